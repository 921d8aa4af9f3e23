# lr_spatial() on a SingleCellExperiment (or any SummarizedExperiment, and a
# SpatialExperiment) and on a Seurat object. Each method takes out of the
# object the values (one assay or layer, as stored), the per-cell columns
# (cell types, slides) and the cells' positions, checks them against what
# the object holds, and hands them with the user's call to the matrix
# method's body, spatial_matrix() (R/analysis-spatial.R): the result is the
# one the matrix call gives. The positions come, in this order, from:
# `coords` given as a matrix; `coords` naming columns of the cell data; the
# object's own place for them (reducedDim "spatial", spatialCoords() of a
# SpatialExperiment, the images of a Seurat object); for a Seurat object,
# columns x and y of its cell data. The classes' packages are optional.

#' Spatial ligand-receptor analysis of a SingleCellExperiment or Seurat object
#'
#' Runs [lr_spatial()] on one assay of a `SingleCellExperiment` (or any
#' `SummarizedExperiment`, a `SpatialExperiment` among them) or on a layer
#' of a `Seurat` object, with the cell types, the slides and the cells'
#' positions taken from the object or given.
#'
#' The values are passed on as they are stored (a `dgCMatrix` stays
#' sparse). The result is identical to that of `lr_spatial(mat, coords,
#' lr_table, cell_types = , samples = , ...)` on the assay's (layer's)
#' matrix and the positions, cell types and slides of its cells.
#'
#' @section Where the positions come from:
#' The first of these that applies:
#' \enumerate{
#'   \item `coords` given as a numeric matrix (or data frame) of one row
#'     per cell and 2 or 3 columns; where it has row names they must be the
#'     object's cells, in order;
#'   \item `coords` given as 2 or 3 names of numeric columns of the cell
#'     data (`colData(expr)`, or the Seurat object's metadata `expr[[]]`),
#'     e.g. `coords = c("x_centroid", "y_centroid")`;
#'   \item a SingleCellExperiment's `reducedDim(expr, "spatial")`, when it
#'     holds one;
#'   \item a SpatialExperiment's `SpatialExperiment::spatialCoords(expr)`
#'     (the package \pkg{SpatialExperiment} must then be installed);
#'   \item a Seurat object's images (`SeuratObject::Images()`): the
#'     coordinates `SeuratObject::GetTissueCoordinates()` gives for each
#'     (columns `x` and `y`, or a Visium image's `imagecol` and
#'     `imagerow`). Each cell must sit in one image. With several images
#'     and `samples = NULL`, each image is a slide of its own: no cell
#'     neighbours a cell of another image;
#'   \item a Seurat object's metadata columns named `x` and `y` (and `z`
#'     when present).
#' }
#' Otherwise the error lists what the object holds: its reduced
#' dimensions, images and columns.
#'
#' Every argument is checked before any work: a missing assay or layer, a
#' column the object lacks, positions that are not numbers, cells of the
#' positions that are not the object's, each give an error that names the
#' argument and lists what the object has.
#'
#' @param expr A `SingleCellExperiment`, `SummarizedExperiment` or
#'   `SpatialExperiment`, or a `Seurat` object: genes in rows (gene names as
#'   row names), cells in columns.
#' @param coords The cells' positions: `NULL` (the default) to take them
#'   from the object (see "Where the positions come from"); a numeric
#'   matrix of one row per cell and 2 or 3 columns; or 2 or 3 names of
#'   columns of the cell data.
#' @param lr_table Ligand-receptor table, as for [lr_analysis()]. As
#'   `coords` comes before it, name it: `lr_spatial(obj, lr_table =
#'   lr_pairs)`.
#' @param cell_types Optional cell type of each cell, for the sender ->
#'   receiver table: the name of a column of the cell data, or one value
#'   per cell. `NULL` (the default): none, the analysis is per cell (for a
#'   Seurat object's identities, give `cell_types = Idents(obj)`).
#' @param samples Optional slide of each cell: the name of a column of the
#'   cell data, or one value per cell. Slides are kept apart.
#' @param ... Further arguments of the matrix method of [lr_spatial()]:
#'   `graph`, `k`, `radius`, `kernel`, `bandwidth`, `symmetric`,
#'   `permutations`, `seed`, `local`, `local_padj` and any others it takes.
#' @param assay For a SingleCellExperiment, the assay to use, by name or
#'   position (`"logcounts"` by default); for a Seurat object, the assay's
#'   name (`NULL`: its default assay).
#' @param layer For a Seurat object, the layer (SeuratObject 5) or slot
#'   (SeuratObject 4) of normalised values: `"data"` by default.
#'
#' @return The `lr_spatial` result of [lr_spatial()].
#' @seealso [lr_spatial()]; [lr_analysis.SingleCellExperiment()] and
#'   [lr_analysis.Seurat()] for the same object arguments;
#'   `vignette("spatial", package = "varnelo")`.
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
#'   sl <- sim_slide
#'   sce <- SingleCellExperiment::SingleCellExperiment(
#'     list(logcounts = sl$expr), colData = sl$cells,
#'     reducedDims = list(spatial = sl$coords))
#'   lr_spatial(sce, lr_table = lr_pairs, cell_types = "cell_type",
#'              permutations = 99)
#' }
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
#' @name lr_spatial.SingleCellExperiment
#' @aliases lr_spatial.SummarizedExperiment lr_spatial.SpatialExperiment
#' @exportS3Method lr_spatial SingleCellExperiment
lr_spatial.SingleCellExperiment <- function(expr, coords = NULL, lr_table,
                                            cell_types = NULL, samples = NULL,
                                            ..., assay = "logcounts") {
  sce_spatial(user_call(sys.call(), "lr_spatial"), expr, coords, lr_table,
              missing(lr_table), cell_types, samples, assay,
              spatial_coords = FALSE, ...)
}

#' @exportS3Method lr_spatial SummarizedExperiment
lr_spatial.SummarizedExperiment <- lr_spatial.SingleCellExperiment

# A SpatialExperiment keeps its positions in spatialCoords(), read when
# `coords` is NULL and there is no reducedDim "spatial".
#' @exportS3Method lr_spatial SpatialExperiment
lr_spatial.SpatialExperiment <- function(expr, coords = NULL, lr_table,
                                         cell_types = NULL, samples = NULL,
                                         ..., assay = "logcounts") {
  sce_spatial(user_call(sys.call(), "lr_spatial"), expr, coords, lr_table,
              missing(lr_table), cell_types, samples, assay,
              spatial_coords = TRUE, ...)
}

#' @rdname lr_spatial.SingleCellExperiment
#' @exportS3Method lr_spatial Seurat
lr_spatial.Seurat <- function(expr, coords = NULL, lr_table,
                              cell_types = NULL, samples = NULL, ...,
                              assay = NULL, layer = "data") {
  call <- user_call(sys.call(), "lr_spatial")
  need_package("SeuratObject", "to read a Seurat object", call)
  check_spatial_table_given(call, missing(lr_table), coords)
  if (is.null(assay)) assay <- SeuratObject::DefaultAssay(expr)
  mat <- seurat_analysis_layer(call, expr, assay, layer)
  meta <- expr[[]]
  what <- "the cell metadata"
  # The layer may hold its cells in another order than the metadata, or
  # some of them (SeuratObject 5 after split()): each per-cell value is
  # taken for the layer's cells.
  cells <- colnames(mat)
  at <- match(cells, rownames(meta))
  if (anyNA(at)) {
    arg_error(call, "`layer`: layer \"", layer, "\" of assay \"", assay,
              "\" of `expr` holds cells that the object's metadata does ",
              "not list, such as \"", cells[is.na(at)][[1L]],
              "\": the object is inconsistent.")
  }
  for_layer <- function(v) {
    if (is.null(v) || identical(at, seq_len(nrow(meta)))) v else v[at]
  }
  ct <- for_layer(spatial_column(call, cell_types, "cell_types", meta, what))
  smp <- for_layer(spatial_column(call, samples, "samples", meta, what))
  if (is.null(coords)) {
    found <- seurat_coords(call, expr, meta)
    if (is.null(smp) && !is.null(found$image)) smp <- found$image[at]
    xy <- found$coords[at, , drop = FALSE]
  } else {
    xy <- for_layer_rows(given_coords(call, coords, meta, what), at,
                         nrow(meta))
  }
  spatial_matrix(call, mat, named_coords(xy, cells), lr_table,
                 cell_types = ct, samples = smp, ...)
}

# ---- shared pieces ----------------------------------------------------------

# With coords before lr_table, lr_spatial(obj, lr_pairs) would take the
# table for the positions: say so instead of complaining about them.
check_spatial_table_given <- function(call, lr_missing, coords) {
  if (!lr_missing) return(invisible(NULL))
  if (is.data.frame(coords) && !all(vapply(coords, is.numeric, TRUE))) {
    arg_error(call, "`lr_table` is missing and `coords` is a data frame that ",
              "is not positions: give the table by name, lr_table = ...")
  }
  arg_error(call, "`lr_table` is missing: give the ligand-receptor table, ",
            "e.g. lr_table = lr_pairs.")
}

# A per-cell argument (`cell_types`, `samples`): NULL, the name of a column
# of the cell data `cells` (called `what`), or the values themselves.
spatial_column <- function(call, value, arg, cells, what) {
  if (is.null(value)) return(NULL)
  object_column(call, value, arg, cells, what)$value
}

# `coords` as the user gave it: a matrix or data frame of positions, kept
# as it is (check_coords() checks it), or 2 or 3 names of numeric columns
# of the cell data `cells`, bound into a matrix.
given_coords <- function(call, coords, cells, what) {
  if (!is.character(coords)) return(coords)
  cols <- colnames(cells)
  if (!length(coords) %in% 2:3 || anyNA(coords)) {
    arg_error(call, "`coords` given as names must name 2 or 3 columns of ",
              what, " (x, y and optionally z), not ", length(coords), "; ",
              columns_held(cells, what), ".")
  }
  absent <- setdiff(coords, cols)
  if (length(absent)) {
    arg_error(call, "`coords`: ", what, " has no column ", quoted(absent),
              "; ", columns_held(cells, what), ".")
  }
  numeric <- vapply(coords, function(col) is.numeric(cells[[col]]), TRUE)
  if (!all(numeric)) {
    arg_error(call, "`coords`: column ", quoted(coords[!numeric]), " of ",
              what, " is not numeric: positions must be numbers.")
  }
  out <- do.call(cbind, lapply(coords, function(col) as.double(cells[[col]])))
  colnames(out) <- coords
  out
}

# Rows `at` of the positions of all `n` cells of the object, when they are
# one row per cell of the object and the layer holds another set or order.
for_layer_rows <- function(xy, at, n) {
  if (!(is.matrix(xy) || is.data.frame(xy)) || nrow(xy) != n ||
      identical(at, seq_len(n))) {
    return(xy)
  }
  xy[at, , drop = FALSE]
}

# Positions for the cells `cells` (the columns of the matrix analysed): a
# matrix from the object's own store gets them as row names, so that
# check_coords() matches them; positions the user gave keep their names.
named_coords <- function(xy, cells) {
  if ((is.matrix(xy) || is.data.frame(xy)) && is.null(rownames(xy)) &&
      nrow(xy) == length(cells)) {
    xy <- as.matrix(xy)
    rownames(xy) <- cells
  }
  xy
}

# ---- SingleCellExperiment and SpatialExperiment -----------------------------

# The body of the methods of the SummarizedExperiment family, for the
# user's call `call`; `spatial_coords`: the object is a SpatialExperiment.
sce_spatial <- function(call, expr, coords, lr_table, lr_missing, cell_types,
                        samples, assay, spatial_coords, ...) {
  need_package("SummarizedExperiment",
               paste0("to read a ", class(expr)[[1L]], " object"), call)
  check_spatial_table_given(call, lr_missing, coords)
  mat <- sce_spatial_assay(call, expr, assay)
  cell_data <- SummarizedExperiment::colData(expr)
  what <- "colData(expr)"
  ct <- spatial_column(call, cell_types, "cell_types", cell_data, what)
  smp <- spatial_column(call, samples, "samples", cell_data, what)
  xy <- if (is.null(coords)) {
    sce_coords(call, expr, cell_data, spatial_coords)
  } else {
    given_coords(call, coords, cell_data, what)
  }
  spatial_matrix(call, mat, named_coords(xy, colnames(mat)), lr_table,
                 cell_types = ct, samples = smp, ...)
}

# The assay `assay` (a name or a position among the assays) of `expr`.
sce_spatial_assay <- function(call, expr, assay) {
  assays <- SummarizedExperiment::assayNames(expr)
  ok <- (is.character(assay) && length(assay) == 1L && !is.na(assay) &&
           assay %in% assays) ||
    (is.numeric(assay) && length(assay) == 1L && !is.na(assay) &&
       assay >= 1 && assay <= length(assays) && assay == round(assay))
  if (!ok) {
    arg_error(call, "`assay`: `expr` has no assay ",
              if (is.character(assay) && length(assay) == 1L)
                paste0("\"", assay, "\"") else "of that name or position",
              "; its assays are: ",
              if (length(assays)) quoted(assays) else "none", ".")
  }
  SummarizedExperiment::assay(expr, assay, withDimnames = TRUE)
}

# The positions an object of the SummarizedExperiment family holds itself:
# reducedDim "spatial" (a SingleCellExperiment), else spatialCoords() (a
# SpatialExperiment, read with its package), else an error listing where
# they were looked for.
sce_coords <- function(call, expr, cell_data, spatial_coords) {
  dims <- sce_reduced_dims(expr)
  if ("spatial" %in% dims) {
    return(SingleCellExperiment::reducedDim(expr, "spatial"))
  }
  if (spatial_coords) {
    need_package("SpatialExperiment",
                 "to read the positions of a SpatialExperiment", call)
    # Bioconductor's package, not a dependency (nor a suggestion: it is not
    # in every distribution), looked up by name when it is installed.
    return(getExportedValue("SpatialExperiment", "spatialCoords")(expr))
  }
  arg_error(call, "`coords` is NULL and `expr` holds no positions: it has ",
            "no reduced dimension \"spatial\" (",
            if (length(dims)) paste0("its reduced dimensions are: ",
                                     quoted(dims)) else "it has none",
            ") and is not a SpatialExperiment. Give `coords` as a matrix ",
            "of one row per cell, or as the names of its columns in ",
            "colData(expr); ", columns_held(cell_data, "colData(expr)"), ".")
}

# The names of the reduced dimensions of `expr`; none for a
# SummarizedExperiment that is not a SingleCellExperiment.
sce_reduced_dims <- function(expr) {
  if (!requireNamespace("SingleCellExperiment", quietly = TRUE)) {
    return(character(0))
  }
  tryCatch(SingleCellExperiment::reducedDimNames(expr),
           error = function(e) character(0))
}

# ---- Seurat -----------------------------------------------------------------

# The positions a Seurat object holds itself, one row per cell of its
# metadata `meta`, in that order: from its images (and then `image`, each
# cell's image, when there are several), else from metadata columns x, y
# (and z), else an error listing what it has.
seurat_coords <- function(call, expr, meta) {
  images <- SeuratObject::Images(expr)
  cells <- rownames(meta)
  if (length(images)) {
    xy <- matrix(NA_real_, length(cells), 2L,
                 dimnames = list(NULL, c("x", "y")))
    image <- rep(NA_character_, length(cells))
    for (name in images) {
      tc <- image_coords(call, expr, name)
      at <- match(tc$cell, cells)
      if (anyNA(at)) {
        arg_error(call, "image \"", name, "\" of `expr` places cells that ",
                  "the object does not hold, such as \"",
                  tc$cell[is.na(at)][[1L]], "\".")
      }
      twice <- at[!is.na(image[at])]
      if (length(twice)) {
        arg_error(call, "cell \"", cells[twice[[1L]]], "\" of `expr` sits ",
                  "in two images (\"", image[twice[[1L]]], "\" and \"", name,
                  "\"): give `coords` (and `samples`) for the cells.")
      }
      xy[at, ] <- tc$xy
      image[at] <- name
    }
    if (anyNA(image)) {
      arg_error(call, sum(is.na(image)), " cells of `expr` sit in none of ",
                "its images (", quoted(images), "), such as \"",
                cells[is.na(image)][[1L]], "\": give `coords` for every cell.")
    }
    return(list(coords = xy,
                image = if (length(images) > 1L) image))
  }
  named <- intersect(c("x", "y", "z"), colnames(meta))
  if (all(c("x", "y") %in% named)) {
    return(list(coords = given_coords(call, named, meta, "the cell metadata")))
  }
  arg_error(call, "`coords` is NULL and `expr` holds no positions: it has ",
            "no image (Images() is empty) and its cell metadata has no ",
            "columns \"x\" and \"y\". Give `coords` as a matrix of one row ",
            "per cell, or as the names of its columns in the cell ",
            "metadata; ", columns_held(meta, "the cell metadata"), ".")
}

# One image's positions: its cells and their x, y (columns x and y, or a
# Visium image's imagecol and imagerow).
image_coords <- function(call, expr, name) {
  # From the images' slot: expr[[name]] would give a metadata column of
  # the same name.
  img <- methods::slot(expr, "images")[[name]]
  tc <- as.data.frame(SeuratObject::GetTissueCoordinates(img))
  cell <- if ("cell" %in% names(tc)) as.character(tc$cell) else rownames(tc)
  cols <- if (all(c("x", "y") %in% names(tc))) c("x", "y") else
    if (all(c("imagecol", "imagerow") %in% names(tc)))
      c("imagecol", "imagerow")
  if (is.null(cols) || is.null(cell)) {
    arg_error(call, "image \"", name, "\" of `expr`: GetTissueCoordinates() ",
              "gives no columns x and y (its columns are: ",
              quoted(names(tc)), "): give `coords` for the cells.")
  }
  list(cell = cell, xy = cbind(as.double(tc[[cols[[1L]]]]),
                               as.double(tc[[cols[[2L]]]])))
}
