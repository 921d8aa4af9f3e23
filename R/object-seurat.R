# lr_analysis() and lr_compare() on a Seurat object: the cell types,
# conditions and samples may be columns of its cell data, the values come
# from a layer of normalised data (SeuratObject 5) or slot (version 4), the
# counts of the test between samples from its counts. As for a
# SingleCellExperiment (R/object-sce.R), the matrices are handed as they are
# stored to the matrix methods' bodies, and SeuratObject is optional.

#' @rdname lr_compare
#' @exportS3Method lr_compare Seurat
lr_compare.Seurat <- function(expr, cell_types = NULL, condition, lr_table,
                              samples = NULL, ..., design = NULL,
                              reference = NULL, contrasts = NULL,
                              assay = NULL,
                              layer = "data", counts_layer = "counts",
                              store = FALSE) {
  call <- user_call(sys.call(), "lr_compare")
  need_package("SeuratObject", "to read a Seurat object", call)
  check_compare_given(call, c(condition = !missing(condition),
                              lr_table = !missing(lr_table)), cell_types)
  name <- store_name(call, store, "lr_compare")
  if (is.null(assay)) assay <- SeuratObject::DefaultAssay(expr)
  assays <- SeuratObject::Assays(expr)
  if (!is.character(assay) || length(assay) != 1L || !assay %in% assays) {
    arg_error(call, "`assay`: `expr` has no such assay; its assays are: ",
              quoted(assays), ".")
  }
  layers <- seurat_layers(expr, assay)
  mat <- seurat_compare_layer(call, expr, assay, layers, layer, "layer")
  meta <- expr[[]]
  ct <- if (is.null(cell_types)) {
    list(value = SeuratObject::Idents(expr),
         where = "the identities of `expr` (Idents())")
  } else {
    object_column(call, cell_types, "cell_types", meta, "the cell metadata")
  }
  cond <- object_column(call, condition, "condition", meta,
                        "the cell metadata")
  smp <- if (is.null(samples)) list(value = NULL, where = "`samples`") else
    object_column(call, samples, "samples", meta, "the cell metadata")
  counts <- NULL
  if (!is.null(samples)) {
    counts <- seurat_compare_layer(
      call, expr, assay, layers, counts_layer, "counts_layer",
      paste0(" The test between samples needs raw counts; or use ",
             "samples = NULL (shuffles of the cells)."))
  }
  stored_in_seurat(expr, compare_matrix(
    call, mat, ct$value, cond$value, lr_table, smp$value, counts = counts,
    design = design, reference = reference, contrasts = contrasts,
    cell_data = if (!is.null(design)) meta, ...,
    counts_from = paste0("layer \"", counts_layer, "\""),
    where = list(cell_types = ct$where, condition = cond$where,
                 samples = smp$where, cell_data = "the cell metadata",
                 condition_column = if (is_column_name(condition)) condition)),
    name)
}

# The result, or with a name the Seurat object `expr` with the result
# stored under that name in its Misc(). Written to the slot that Misc()
# reads: `Misc<-` would drop the result's class (it stores c(value) of a
# list) and warn when the name is taken, where a new result replaces the
# old, as in metadata() of a SingleCellExperiment.
stored_in_seurat <- function(expr, result, name) {
  if (is.null(name)) return(result)
  methods::slot(expr, "misc")[[name]] <- result
  expr
}

#' Ligand-receptor analysis of a Seurat object
#'
#' Runs [lr_analysis()] on the normalised data of one assay of a `Seurat`
#' object (package \pkg{SeuratObject}; \pkg{Seurat} itself is not needed),
#' with the cell types taken from the object's identities, from a column of
#' its cell metadata, or given as a vector.
#'
#' The layer is passed on as it is stored (a `dgCMatrix` stays sparse). The
#' result is identical to that of `lr_analysis()` on the layer's matrix and
#' the labels of its cells.
#'
#' SeuratObject 5 keeps an assay's matrices in layers; SeuratObject 4 keeps
#' them in the slots `"counts"`, `"data"` and `"scale.data"`, and `layer`
#' then names the slot. Both are read, by `LayerData()` where it exists and
#' by `GetAssayData(slot = )` otherwise. When a layer holds only some of the
#' cells (SeuratObject 5 after `split()`), the labels of those cells are
#' used.
#'
#' The object's normalised data are its `"data"` layer. An object without
#' them is refused rather than tested on raw counts: the `"data"` layer is
#' missing or empty (SeuratObject 5 before `NormalizeData()`), or it is
#' identical to the `"counts"` layer (SeuratObject 4 fills `"data"` with
#' the counts until `NormalizeData()` is run). To test another layer, even
#' the raw counts, name it with `layer`.
#'
#' Every argument is checked before any work; errors name the argument and
#' list the assays, layers or metadata columns that the object has.
#'
#' @param expr A `Seurat` object whose features (row names) are the gene
#'   names used in `lr_table`.
#' @param cell_types The cell type of each cell, without NA or empty labels:
#'   `NULL` (the default) for the object's identities (`Idents(expr)`); a
#'   single string, the name of a column of the cell metadata (`expr[[]]`);
#'   or a vector (character or factor) with one label per cell of `expr`, in
#'   the order of `colnames(expr)`.
#' @param labels Deprecated: the old name of `cell_types`, still taken
#'   with a warning of class `"varnelo_deprecated"`.
#' @param lr_table Ligand-receptor table, as for [lr_analysis()]. As
#'   `cell_types` comes before it and has a default, name it:
#'   `lr_analysis(obj, lr_table = lr_pairs)`.
#' @param ... Further arguments of the matrix method of [lr_analysis()]:
#'   `pval_threshold`, `ligand_col`, `receptor_col`, `name_col`,
#'   `block_rows`, `complex_sep`, `permutations`, `seed` and any others it
#'   takes.
#' @param assay Name of the assay to test; `NULL` (the default) for the
#'   object's default assay (`DefaultAssay(expr)`).
#' @param layer Name of the layer (SeuratObject 5) or slot (SeuratObject 4)
#'   of the assay to test: by default `"data"`, the normalised values.
#' @param store `FALSE` (the default) to return the result; `TRUE` to
#'   store it in the object's `Misc()`, under `"lr_analysis"`, and return
#'   the object; or a name to store it under.
#'
#' @return The `lr_result` list that [lr_analysis()] returns: `kept_genes`,
#'   `overexpressed`, `interactions`, the sender -> receiver table
#'   `communication`, `partner_stats`, `cell_types` and `pval_threshold`.
#'   With `store`, the object `expr`, the result in
#'   `SeuratObject::Misc(expr, store)` (`Misc(expr, "lr_analysis")` for
#'   `store = TRUE`).
#'
#' @seealso [lr_analysis()] for the analysis and its result;
#'   [lr_analysis.SingleCellExperiment()]; `vignette("pbmc", package =
#'   "varnelo")` for a worked example on `SeuratObject::pbmc_small`.
#' @exportS3Method lr_analysis Seurat
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   # Identities as cell types; 80 cells call for a milder threshold.
#'   res <- lr_analysis(pbmc, lr_table = lr_pairs, pval_threshold = 1e-3)
#'   res$interactions
#'
#'   # A metadata column as cell types.
#'   lr_analysis(pbmc, "groups", lr_pairs, pval_threshold = 1e-3)$overexpressed
#' }
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_analysis.Seurat <- function(expr, cell_types = NULL, lr_table, ...,
                               assay = NULL, layer = "data", store = FALSE,
                               labels) {
  call <- user_call(sys.call())
  need_package("SeuratObject", "to read a Seurat object", call)
  if (!missing(labels)) {
    if (labels_renamed(call, !missing(cell_types), !missing(lr_table))) {
      lr_table <- cell_types
    }
    cell_types <- labels
  }
  check_lr_table_given(call, missing(lr_table), cell_types)
  name <- store_name(call, store, "lr_analysis")
  if (is.null(assay)) assay <- SeuratObject::DefaultAssay(expr)
  mat <- seurat_analysis_layer(call, expr, assay, layer)
  cell_types <- seurat_labels(call, expr, cell_types, colnames(mat), assay,
                              layer)
  stored_in_seurat(expr, analyse_matrix(call, mat, cell_types, lr_table, ...),
                   name)
}

# The matrix that lr_analysis() tests: layer `layer` of assay `assay` of
# the Seurat object `expr`, once both are checked, and refused when the
# "data" layer is the counts themselves (not normalised).
seurat_analysis_layer <- function(call, expr, assay, layer) {
  assays <- SeuratObject::Assays(expr)
  if (!is.character(assay) || length(assay) != 1L || is.na(assay)) {
    arg_error(call, "`assay` must be a single assay name or NULL, not ",
              describe(assay), "; the assays of `expr` are: ", quoted(assays),
              ".")
  } else if (!assay %in% assays) {
    arg_error(call, "`assay`: `expr` has no assay \"", assay, "\"; its ",
              "assays are: ", quoted(assays), ".")
  }
  layers <- seurat_layers(expr, assay)
  held <- if (length(layers)) {
    paste0("its layers with data are: ", quoted(layers))
  } else {
    "it has no layer with data"
  }
  if (!is.character(layer) || length(layer) != 1L || is.na(layer)) {
    arg_error(call, "`layer` must be a single layer name, not ",
              describe(layer), "; assay \"", assay, "\" of `expr`: ", held,
              ".")
  }
  if (!layer %in% layers) {
    hint <- if (identical(layer, "data")) {
      " It holds no normalised data: run NormalizeData() first, or name the layer to test with `layer`."
    } else ""
    arg_error(call, "`layer`: assay \"", assay, "\" of `expr` has no \"",
              layer, "\" layer; ", held, ".", hint)
  }
  mat <- seurat_layer(expr, assay, layer)
  if (identical(layer, "data") && "counts" %in% layers &&
      identical(mat, seurat_layer(expr, assay, "counts"))) {
    arg_error(call, "`layer`: the \"data\" layer of assay \"", assay,
              "\" of `expr` is identical to its \"counts\" layer: the data ",
              "have not been normalised. Run NormalizeData() first, or name ",
              "the layer to test with `layer` (", held, ").")
  }
  mat
}

# The checked cell types of the Seurat object `expr` (`labels`: NULL for
# its identities, a column of its metadata, or the values), one per cell
# of the layer whose cells are `layer_cells`. The object's cells are the
# rows of its metadata, in their order, which is also the order of the
# identities and of colnames(expr); a layer may hold a subset of them, or
# hold them in another order: each of its columns gets its cell's label.
seurat_labels <- function(call, expr, labels, layer_cells, assay, layer) {
  meta <- expr[[]]
  cells <- rownames(meta)
  if (is.null(labels)) {
    labels <- check_cell_labels(call, SeuratObject::Idents(expr),
                                length(cells),
                                "the identities of `expr` (Idents())")
  } else {
    where <- "`cell_types`"
    if (is_column_name(labels)) {
      where <- column_where(labels, "the cell metadata")
      labels <- column_labels(call, labels, meta, "the cell metadata")
    }
    labels <- check_cell_labels(call, labels, length(cells), where)
  }
  if (!identical(layer_cells, cells)) {
    at <- match(layer_cells, cells)
    if (anyNA(at)) {
      arg_error(call, "`layer`: layer \"", layer, "\" of assay \"", assay,
                "\" of `expr` holds cells that the object's metadata does ",
                "not list, such as \"", layer_cells[is.na(at)][[1L]],
                "\": the object is inconsistent.")
    }
    labels <- labels[at]
  }
  labels
}

# Layer `name` (the argument `arg`) of assay `assay` of the Seurat object
# `expr`, whose layers with data are `layers`, with its cells in the order
# of colnames(expr); refused when it does not hold every cell. `why` ends
# the error of a missing layer.
seurat_compare_layer <- function(call, expr, assay, layers, name, arg,
                                 why = "") {
  if (!is.character(name) || length(name) != 1L || !name %in% layers) {
    arg_error(call, "`", arg, "`: assay \"", assay, "\" of `expr` has no ",
              "layer ", if (is.character(name) && length(name) == 1L)
                paste0("\"", name, "\"") else "of that name",
              "; its layers with data are: ", quoted(layers), ".", why)
  }
  m <- seurat_layer(expr, assay, name)
  cells <- colnames(expr)
  if (!identical(colnames(m), cells)) {
    at <- match(cells, colnames(m))
    if (anyNA(at)) {
      arg_error(call, "`", arg, "`: layer \"", name, "\" does not hold ",
                "every cell of `expr`; lr_compare() needs all of them.")
    }
    m <- m[, at, drop = FALSE]
  }
  m
}

# The layers (SeuratObject 5) or filled slots (SeuratObject 4) of an assay.
# The functions of version 5 are looked up by name, so that the package
# builds and runs against either version.
seurat_layers <- function(obj, assay) {
  ns <- asNamespace("SeuratObject")
  if (exists("Layers", envir = ns, inherits = FALSE)) {
    return(as.character(get("Layers", envir = ns)(obj[[assay]])))
  }
  slots <- c("counts", "data", "scale.data")
  filled <- vapply(slots, function(s) {
    m <- SeuratObject::GetAssayData(obj, slot = s, assay = assay)
    all(dim(m) > 0L)
  }, logical(1))
  slots[filled]
}

seurat_layer <- function(obj, assay, layer) {
  ns <- asNamespace("SeuratObject")
  if (exists("LayerData", envir = ns, inherits = FALSE)) {
    get("LayerData", envir = ns)(obj, layer = layer, assay = assay)
  } else {
    SeuratObject::GetAssayData(obj, slot = layer, assay = assay)
  }
}
