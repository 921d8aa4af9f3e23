# The block engine's container for a matrix in an HDF5 file, read by the
# package's own compiled reader (library varnelo_stats, src/h5/): a 10x
# file (Cell Ranger's v3 `matrix/` group or the v2 genome group), an
# `.h5ad` file's X, a layer or raw/X (CSR, CSC or dense), or a dense
# dataset of cells x genes as HDF5Array writes them. The object is small:
# the file's path, where the matrix lies in it and how it is stored, its
# dimensions and names; nothing of the data is read until the analysis asks
# for its rows. Then only the kept genes are taken, in one pass over the
# file: the raw chunks are read on R's thread and decompressed and
# gathered on the package's threads, straight into the gene-major arrays
# the statistics and the shuffles read. A file that changed or went away
# since the object was made is refused at every read.

#' Matrices in HDF5 files, read without Python
#'
#' `h5ad_matrix()` and `tenx_matrix()` stand for the expression matrix of an
#' `.h5ad` file (AnnData, as scanpy and CELLxGENE write it) or of a 10x
#' HDF5 file (Cell Ranger's `filtered_feature_bc_matrix.h5`, v3 or v2), and
#' `h5_dense_matrix()` for a dense dataset of cells x genes (as
#' HDF5Array's `writeHDF5Array()` writes a genes x cells matrix). Each is a
#' small object that [lr_analysis()] and [lr_compare()] take in place of a
#' matrix; a path to an `.h5ad` or `.h5` file can be given to them
#' directly as well. Nothing but the names is read when the object is
#' made: the analysis reads the genes of the ligand-receptor table only,
#' with the package's compiled reader, once for the statistics and the
#' shuffles together. The reader decompresses the file's chunks (deflate,
#' with or without the shuffle filter) on the package's threads
#' ([varnelo_threads]); datasets stored otherwise are read through HDF5 on
#' one thread. The results are the same, bit for bit, as for the same
#' values in memory (a `dgCMatrix`). The genes read are held in a compact
#' form, 6 to 12 bytes a non-zero, for any number of non-zeros (see the
#' section "Files" of [lr_analysis()]).
#'
#' The reader is built when the HDF5 C library is found at installation
#' (Debian and Ubuntu: `apt-get install libhdf5-dev`, then reinstall
#' varnelo); otherwise these functions say so. HDF5Array's `TENxMatrix()`
#' and `H5ADMatrix()` remain usable for what the reader does not cover.
#'
#' @param path The file's path.
#' @param values For `h5ad_matrix()`, which values: `"X"` (the default),
#'   `"raw"` (`raw/X`, with the genes of `raw/var`) or the name of a layer
#'   (`"counts"`, or `"layers/counts"`). An error lists the ones the file
#'   holds.
#' @param genes The gene names: for `h5ad_matrix()`, `NULL` for the index
#'   of `var` or the name of a column of `var` (CELLxGENE files keep
#'   Ensembl IDs in the index and symbols in `"feature_name"`); for
#'   `tenx_matrix()`, `"name"` (symbols) or `"id"` (Ensembl IDs); for
#'   `h5_dense_matrix()`, the names themselves, one per gene.
#' @param genome For a v2 10x file holding several genomes, the genome's
#'   group (`NULL`: the only one).
#' @param dataset For `h5_dense_matrix()`, the dataset's name in the file.
#' @param cells For `h5_dense_matrix()`, optional cell names.
#' @return An object of class `"varnelo_h5_matrix"`, with `dim()` and
#'   `dimnames()` (genes x cells); for an `.h5ad` file, [h5ad_obs()] reads
#'   its per-cell columns.
#' @seealso [h5ad_obs()], [h5ad_obsm()]; [lr_analysis()], [lr_compare()].
#' @examplesIf varnelo:::h5_reader_built() && requireNamespace("rhdf5", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' # A small .h5ad file written with rhdf5: X dense (cells x genes, as
#' # anndata stores it) and the genes in the index of var.
#' path <- tempfile(fileext = ".h5ad")
#' rhdf5::h5createFile(path)
#' rhdf5::h5write(sim_expr, path, "X")  # rhdf5 stores R's genes x cells transposed
#' rhdf5::h5createGroup(path, "var")
#' rhdf5::h5write(rownames(sim_expr), path, "var/_index")
#' m <- h5ad_matrix(path)
#' m
#' res <- lr_analysis(m, sim_cell_types, lr_pairs)
#' identical(res, lr_analysis(sim_expr, sim_cell_types, lr_pairs))
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
#' @export
h5ad_matrix <- function(path, values = "X", genes = NULL) {
  call <- sys.call()
  path <- check_h5_path(call, path)
  source <- h5ad_values_source(call, path, values)
  var <- source$var
  gene_names <- if (is.null(genes)) {
    h5ad_index(call, path, var)
  } else {
    if (!is.character(genes) || length(genes) != 1L || is.na(genes)) {
      arg_error(call, "`genes` must be NULL (the index of ", var,
                ") or the name of a column of ", var, ".")
    }
    as.character(h5ad_frame_column(call, path, var, genes, "genes"))
  }
  # Cell names from the index of obs, when the file has one.
  cells <- if ("obs" %in% h5_node(path, "/", call)$children) {
    h5ad_index(call, path, "obs")
  }
  new_h5_matrix(call, path, source, gene_names, cells, kind = "h5ad")
}

#' @rdname h5ad_matrix
#' @export
tenx_matrix <- function(path, genes = "name", genome = NULL) {
  call <- sys.call()
  path <- check_h5_path(call, path)
  if (!is.character(genes) || length(genes) != 1L || !genes %in% c("name", "id")) {
    arg_error(call, "`genes` must be \"name\" (gene symbols) or \"id\" ",
              "(Ensembl IDs).")
  }
  root <- h5_node(path, "/")
  if ("matrix" %in% root$children) {
    group <- "matrix"
    names_at <- paste0(group, "/features/", genes)
    barcodes <- paste0(group, "/barcodes")
  } else {
    groups <- root$children
    if (!is.null(genome)) {
      if (!genome %in% groups) {
        arg_error(call, "`genome`: the file \"", path, "\" has no group \"",
                  genome, "\"; its groups are: ", quoted(groups), ".")
      }
      groups <- genome
    }
    groups <- groups[vapply(groups, function(g) {
      all(c("data", "indices", "indptr", "shape") %in% h5_node(path, g)$children)
    }, TRUE)]
    if (length(groups) != 1L) {
      arg_error(call, "the file \"", path, "\" is not a 10x HDF5 file: ",
                if (!length(groups)) {
                  paste0("it has neither a group \"matrix\" (v3) nor a genome ",
                         "group with data, indices, indptr and shape (v2)")
                } else {
                  paste0("it holds several genomes (", quoted(groups),
                         "): choose one with `genome`")
                }, ".")
    }
    group <- groups
    names_at <- paste0(group, if (genes == "name") "/gene_names" else "/genes")
    barcodes <- paste0(group, "/barcodes")
  }
  shape <- h5_values(call, path, paste0(group, "/shape"))
  if (!is.numeric(shape) || length(shape) != 2L) {
    varnelo_error(call, "the dataset \"", group, "/shape\" of the file \"",
                  path, "\" must hold two numbers (genes, cells).",
                  class = "varnelo_read_failure")
  }
  source <- list(layout = "by_cell",
                 names = paste0(group, c("/data", "/indices", "/indptr")),
                 dims = as.double(shape), what = group)
  gene_names <- as.character(h5_values(call, path, names_at))
  cells <- if (h5_node(path, barcodes)$kind == "dataset") {
    as.character(h5_values(call, path, barcodes))
  }
  new_h5_matrix(call, path, source, gene_names, cells, kind = "10x")
}

#' @rdname h5ad_matrix
#' @export
h5_dense_matrix <- function(path, dataset, genes, cells = NULL) {
  call <- sys.call()
  path <- check_h5_path(call, path)
  node <- h5_node(path, dataset)
  if (node$kind != "dataset" || length(node$dims) != 2L) {
    arg_error(call, "`dataset`: the file \"", path, "\" has no two-dimensional ",
              "dataset \"", dataset, "\".")
  }
  source <- list(layout = "dense", names = dataset,
                 dims = rev(as.double(node$dims)), what = dataset)
  new_h5_matrix(call, path, source, as.character(genes), cells, kind = "dense")
}

#' The per-cell columns of an `.h5ad` file
#'
#' `h5ad_obs()` reads columns of `obs` (cell types, conditions, samples) as
#' R vectors: categoricals (every anndata encoding, from 0.7's
#' `__categories` to 0.8's `categorical` groups) as factors, nullable
#' integers and booleans with `NA` where masked, strings as text.
#' `h5ad_obsm()` reads a matrix of `obsm`, such as the spatial coordinates
#' `"spatial"`, with one row per cell.
#'
#' @param x An `.h5ad` file's path or an [h5ad_matrix()].
#' @param columns The columns to read (`NULL`: every column).
#' @param name The name of the matrix in `obsm`.
#' @return `h5ad_obs()`: a data frame, one row per cell; `h5ad_obsm()`: a
#'   numeric matrix, cells in rows.
#' @export
h5ad_obs <- function(x, columns = NULL) {
  call <- sys.call()
  path <- h5ad_path_of(call, x)
  held <- h5ad_frame_columns(path, "obs")
  columns <- columns %||% held
  out <- lapply(columns, function(col) {
    h5ad_frame_column(call, path, "obs", col, "columns")
  })
  names(out) <- columns
  cells <- h5ad_index(call, path, "obs")
  frame <- as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
  if (!length(columns)) frame <- data.frame(row.names = seq_along(cells))
  rownames(frame) <- make.unique(cells)
  frame
}

#' @rdname h5ad_obs
#' @export
h5ad_obsm <- function(x, name = "spatial") {
  call <- sys.call()
  path <- h5ad_path_of(call, x)
  at <- paste0("obsm/", name)
  node <- h5_node(path, at)
  if (node$kind != "dataset") {
    held <- h5_node(path, "obsm")$children
    arg_error(call, "`name`: the file \"", path, "\" has no matrix \"", at,
              "\"; ", if (length(held)) paste0("obsm holds: ", quoted(held))
              else "it has no obsm matrices", ".")
  }
  v <- h5_values(call, path, at)
  d <- as.integer(node$dims)
  # HDF5 stores cells x dimensions row-major: R reads it transposed.
  if (length(d) == 1L) return(matrix(v, ncol = 1L))
  t(matrix(v, nrow = d[[2L]], ncol = d[[1L]]))
}

# ---- the object ----------------------------------------------------------

new_h5_matrix <- function(call, path, source, genes, cells, kind) {
  dims <- source$dims
  if (length(genes) != dims[[1L]]) {
    varnelo_error(call, "the file \"", path, "\" names ", length(genes),
                  " genes but its matrix (", source$what, ") has ", dims[[1L]],
                  " rows of genes.", class = "varnelo_read_failure")
  }
  if (!is.null(cells) && length(cells) != dims[[2L]]) {
    varnelo_error(call, "the file \"", path, "\" names ", length(cells),
                  " cells but its matrix (", source$what, ") has ", dims[[2L]],
                  " cells.", class = "varnelo_read_failure")
  }
  check_h5_lengths(call, path, source)
  info <- file.info(path, extra_cols = FALSE)
  structure(list(path = path, layout = source$layout, names = source$names,
                 dims = dims, what = source$what, genes = genes,
                 cells = cells, kind = kind,
                 stamp = list(size = info$size, mtime = info$mtime)),
            class = "varnelo_h5_matrix")
}

#' @export
dim.varnelo_h5_matrix <- function(x) as.integer(x$dims)

#' @export
dimnames.varnelo_h5_matrix <- function(x) list(x$genes, x$cells)

#' @export
print.varnelo_h5_matrix <- function(x, ...) {
  layout <- c(by_cell = "compressed by cell", by_gene = "compressed by gene",
              dense = "dense")[[x$layout]]
  cat("<", x$kind, " matrix in an HDF5 file> ", format(x$dims[[1L]], big.mark = ","),
      " genes x ", format(x$dims[[2L]], big.mark = ","), " cells, ", layout,
      "\n  file:   ", x$path, "\n  values: ", x$what, "\n", sep = "")
  invisible(x)
}

# ---- the read family's methods ---------------------------------------------

as_readable.varnelo_h5_matrix <- function(x, call) {
  check_h5_unchanged(x, call)
  x
}

# The values' type was checked when the object was made.
check_stored_type.varnelo_h5_matrix <- function(x, call) invisible(x)

# Read by the compiled reader: the statistics take its blocks as
# h5_block()s of the compact rows, and the shuffles and the counts its rows
# gene-major from them (read_h5_gene_major()).
in_place_form.varnelo_h5_matrix <- function(x) "file"

reads_by_cell.varnelo_h5_matrix <- function(x) FALSE

# The reader is the package's own: a worker loads nothing else.
block_session.varnelo_h5_matrix <- function(x) {
  list(packages = character(), options = list())
}

# The file's values streamed through the compiled reader, never the whole
# matrix at once (src/h5/whole_values.hpp): a compressed matrix's stored
# values, its zeros counted as a dgCMatrix's are; a dense dataset's every
# value. Added in the file's order, as sum() adds: the in-memory sum, bit
# for bit, for a matrix stored by cell (10x, CSR, dense); one stored by
# gene (CSC) adds the same values in another order.
whole_values.varnelo_h5_matrix <- function(x) {
  check_h5_unchanged(x, NULL)
  v <- stats_call(stats__h5_whole_values, x$path, x$layout, x$names, x$dims)
  if (!is.null(v$error)) h5_read_failure(x, v$error)
  check_h5_unchanged(x, NULL)
  list(sum = v$sum, min = min(v$min, if (v$zeros) 0, Inf))
}

# A worker reads its share from the file itself (at the same path).
worker_share.varnelo_h5_matrix <- function(rows, x) {
  list(x = x, rows = rows, index = rows)
}

# Every kept row read in one pass over the file into their compact form
# (read_h5_rows()), then handed over block by block as h5_block()s of it,
# which the statistics read where they lie.
read_blocks.varnelo_h5_matrix <- function(x, rows, call_fun, block_rows,
                                          index, ...) {
  m <- read_h5_rows(x, rows)
  spans <- block_spans(rows, ncol(x), block_rows)
  out <- vector("list", length(spans))
  for (b in seq_along(spans)) {
    at <- spans[[b]]
    out[[b]] <- call_fun(h5_block(m$x, m$at[at]), index[at])
  }
  out
}

# Some rows of the compact rows `holder` (read_h5_rows()): `rows`, their
# positions among the rows read.
h5_block <- function(holder, rows) {
  structure(list(x = holder, rows = rows), class = "varnelo_h5_block")
}

# The rows `rows` (ascending) of `x` gene after gene: list(start, cell,
# value) as partner_gene_major() gives, written from their compact form.
# The shuffles' genes are the last read of a call: the compact rows are
# released piece by piece as the copy is written (drained), so that the two
# are not both held whole, and a later read in the call (none in the
# verbs' flows) reads the file again.
read_h5_gene_major <- function(x, rows) {
  m <- read_h5_rows(x, rows)
  key <- h5_key(x)
  if (!is.null(h5_rows_kept[[key]])) h5_rows_kept[[key]] <- list()
  stats_call(stats__h5_rows_gene_major, m$x, m$at, TRUE)
}

# The rows `rows` (ascending) of `x`: list(x = their compact form, at =
# their positions in it), read in one pass over the file. The compact form
# is held by compiled code (src/h5/partner_rows.hpp): each gene's
# non-zeros gene after gene, their cells in 32 bits and their values in the
# smallest of 16-bit whole numbers, floats or doubles that gives each back
# exactly, chosen for each piece of the read; no dgCMatrix, so any number
# of non-zeros. A value that is not finite among them is the error
# check_block_values() gives, naming the file. Within with_h5_rows() the
# rows read are kept, and a later read of some of them (the shuffles'
# genes, after the statistics read every kept gene) is taken from them
# instead of the file.
read_h5_rows <- function(x, rows) {
  check_h5_unchanged(x, NULL)
  key <- h5_key(x)
  kept <- h5_rows_kept[[key]]
  if (length(kept$rows) && all(rows %in% kept$rows)) {
    return(list(x = kept$x, at = match(rows, kept$rows)))
  }
  s <- stats_call(stats__h5_partner_rows, x$path, x$layout, x$names, x$dims,
                  as.integer(rows))
  if (!is.null(s$error)) h5_read_failure(x, s$error)
  check_h5_unchanged(x, NULL)
  if (s$bad_gene > 0) {
    refuse_values(s$bad_missing, x$genes[[rows[[s$bad_gene]]]], x$path)
  }
  class(s) <- "varnelo_h5_rows"
  if (!is.null(kept)) h5_rows_kept[[key]] <- list(rows = rows, x = s)
  list(x = s, at = seq_along(rows))
}

# The rows read from each matrix in a file during one call of the verbs
# (with_h5_rows()), by h5_key(); a matrix is read once per call.
h5_rows_kept <- new.env(parent = emptyenv())

h5_key <- function(x) {
  paste(c(x$path, x$names), collapse = "\r")
}

# Evaluates `code` with the rows read from `x` kept until it ends (also
# when it fails): the file is read once for the statistics and the
# shuffles. Calls within it share the outermost's.
with_h5_rows <- function(x, code) {
  key <- h5_key(x)
  if (is.null(h5_rows_kept[[key]])) {
    h5_rows_kept[[key]] <- list()
    on.exit(rm(list = key, envir = h5_rows_kept), add = TRUE)
  }
  code
}

# ---- files -------------------------------------------------------------

# Whether the compiled reader was built (HDF5 found at installation).
h5_reader_built <- function() {
  isTRUE(stats_call(stats__h5_available, TRUE))
}

check_h5_path <- function(call, path) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    arg_error(call, "`path` must be the path of one file, not ",
              describe(path), ".")
  }
  if (!h5_reader_built()) {
    arg_error(call, "varnelo was installed without the HDF5 library, so it ",
              "cannot read \"", path, "\" itself: install HDF5's development ",
              "files (Debian and Ubuntu: apt-get install libhdf5-dev; Fedora: ",
              "dnf install hdf5-devel; macOS: brew install hdf5) and reinstall ",
              "varnelo, or read the file with HDF5Array (TENxMatrix(), ",
              "H5ADMatrix()).")
  }
  if (!file.exists(path)) {
    arg_error(call, "the file \"", path, "\" does not exist.")
  }
  if (file.access(path, 4L) != 0L) {
    arg_error(call, "the file \"", path, "\" cannot be read (permissions).")
  }
  normalizePath(path)
}

# The file must be the one the object was made from: same size and time.
check_h5_unchanged <- function(x, call) {
  info <- file.info(x$path, extra_cols = FALSE)
  if (is.na(info$size)) {
    varnelo_error(call, "the file \"", x$path, "\" is gone: it was removed or ",
                  "moved since ", x$kind, "_matrix() opened it.",
                  class = "varnelo_read_failure")
  }
  if (info$size != x$stamp$size || info$mtime != x$stamp$mtime) {
    varnelo_error(call, "the file \"", x$path, "\" changed since it was ",
                  "opened (its size or time differ): open it again with ",
                  if (x$kind == "dense") "h5_dense_matrix" else
                    paste0(x$kind, "_matrix"), "().",
                  class = "varnelo_read_failure")
  }
  invisible(x)
}

h5_read_failure <- function(x, message) {
  varnelo_error(NULL, "could not read `expr` (", x$what, ") from the file \"",
                x$path, "\": ", message, class = "varnelo_read_failure")
}

# What `name` is in the file (h5_node() of the compiled reader); a file
# that cannot be opened is a read error.
h5_node <- function(path, name, call = NULL) {
  node <- stats_call(stats__h5_node, path, name)
  if (!is.null(node$error)) {
    varnelo_error(call, node$error, ".", class = "varnelo_read_failure")
  }
  node
}

h5_values <- function(call, path, name) {
  v <- stats_call(stats__h5_read, path, name)
  if (!is.null(v$error)) {
    varnelo_error(call, v$error, ".", class = "varnelo_read_failure")
  }
  v$value
}

# The lengths of a compressed matrix's datasets against its shape: read
# from the file's metadata, no data.
check_h5_lengths <- function(call, path, source) {
  if (source$layout == "dense") return(invisible(TRUE))
  n <- lapply(source$names, function(s) h5_node(path, s, call))
  for (k in seq_along(n)) {
    if (n[[k]]$kind != "dataset" || length(n[[k]]$dims) != 1L) {
      varnelo_error(call, "the file \"", path, "\" has no one-dimensional ",
                    "dataset \"", source$names[[k]], "\".",
                    class = "varnelo_read_failure")
    }
  }
  len <- vapply(n, function(d) d$dims[[1L]], 0)
  major <- if (source$layout == "by_cell") source$dims[[2L]] else source$dims[[1L]]
  if (len[[1L]] != len[[2L]]) {
    varnelo_error(call, "the file \"", path, "\" is damaged: \"",
                  source$names[[1L]], "\" holds ", len[[1L]], " values but \"",
                  source$names[[2L]], "\" ", len[[2L]], " indices.",
                  class = "varnelo_read_failure")
  }
  if (len[[3L]] != major + 1) {
    varnelo_error(call, "the file \"", path, "\" is damaged: \"",
                  source$names[[3L]], "\" holds ", len[[3L]], " offsets but ",
                  "the shape (", source$dims[[1L]], " genes x ",
                  source$dims[[2L]], " cells) needs ", major + 1, ".",
                  class = "varnelo_read_failure")
  }
  if (!all(vapply(n[1:2], function(d) d$type %in% c("integer", "float"), TRUE))) {
    varnelo_error(call, "the file \"", path, "\": \"", source$names[[1L]],
                  "\" and \"", source$names[[2L]], "\" must hold numbers.",
                  class = "varnelo_read_failure")
  }
  invisible(TRUE)
}

# ---- .h5ad -------------------------------------------------------------

h5ad_path_of <- function(call, x) {
  if (inherits(x, "varnelo_h5_matrix")) {
    if (x$kind != "h5ad") {
      arg_error(call, "`x` is a ", x$kind, " matrix: only an .h5ad file has ",
                "obs and obsm.")
    }
    return(x$path)
  }
  check_h5_path(call, x)
}

# Where the values named `values` lie in an .h5ad file, and the data frame
# of their genes ("var", or "raw/var" for raw/X): list(layout, names,
# dims (genes, cells), what, var).
h5ad_values_source <- function(call, path, values) {
  root <- h5_node(path, "/", call)
  layers <- if ("layers" %in% root$children) h5_node(path, "layers", call)$children
  held <- c(if ("X" %in% root$children) "X",
            if ("raw" %in% root$children &&
                "X" %in% h5_node(path, "raw", call)$children) "raw",
            layers)
  if (!is.character(values) || length(values) != 1L || is.na(values)) {
    arg_error(call, "`values` must be \"X\", \"raw\" or the name of a layer; ",
              "the file \"", path, "\" holds: ", quoted(held), ".")
  }
  at <- if (values %in% c("X", "/X")) "X" else if (values %in% c("raw", "raw/X", "raw.X")) {
    "raw/X"
  } else {
    paste0("layers/", sub("^layers/", "", values))
  }
  short <- if (at == "raw/X") "raw" else sub("^layers/", "", at)
  if (!short %in% held) {
    arg_error(call, "`values`: the file \"", path, "\" has no ",
              if (at %in% c("X", "raw/X")) at else paste0("layer \"", short, "\""),
              "; it holds: ", if (length(held)) quoted(held) else "no matrix", ".")
  }
  var <- if (at == "raw/X") "raw/var" else "var"
  node <- h5_node(path, at, call)
  if (node$kind == "dataset") {
    if (length(node$dims) != 2L) {
      varnelo_error(call, "the file \"", path, "\": \"", at, "\" is not a ",
                    "matrix (", length(node$dims), " dimensions).",
                    class = "varnelo_read_failure")
    }
    if (!node$type %in% c("integer", "float")) {
      varnelo_error(call, "the file \"", path, "\": \"", at, "\" does not ",
                    "hold numbers.", class = "varnelo_read_failure")
    }
    return(list(layout = "dense", names = at, dims = rev(node$dims),
                what = at, var = var))
  }
  enc <- node$attributes[["encoding-type"]] %||%
    node$attributes[["h5sparse_format"]]
  shape <- node$attributes[["shape"]] %||% node$attributes[["h5sparse_shape"]]
  if (node$kind != "group" || is.null(enc) || is.null(shape) ||
      !enc[[1L]] %in% c("csr_matrix", "csc_matrix", "csr", "csc")) {
    varnelo_error(call, "the file \"", path, "\": \"", at, "\" is neither a ",
                  "dense matrix nor a sparse one of anndata's encodings ",
                  "(csr_matrix, csc_matrix)",
                  if (!is.null(enc)) paste0("; its encoding is \"", enc[[1L]], "\""),
                  ".", class = "varnelo_read_failure")
  }
  # shape is (cells, genes); CSR is compressed over the cells.
  layout <- if (enc[[1L]] %in% c("csr_matrix", "csr")) "by_cell" else "by_gene"
  list(layout = layout, names = paste0(at, c("/data", "/indices", "/indptr")),
       dims = rev(as.double(shape)), what = at, var = var)
}

# The index of the data frame `frame` ("obs", "var", "raw/var"): the
# dataset its `_index` attribute names.
h5ad_index <- function(call, path, frame) {
  node <- h5_node(path, frame, call)
  if (node$kind != "group") {
    varnelo_error(call, "the file \"", path, "\" has no data frame \"", frame,
                  "\" (not an .h5ad file of anndata 0.7 or later).",
                  class = "varnelo_read_failure")
  }
  index <- node$attributes[["_index"]] %||% "_index"
  as.character(h5ad_column_values(call, path, paste0(frame, "/", index[[1L]])))
}

# The columns of a data frame of an .h5ad file, in their order.
h5ad_frame_columns <- function(path, frame) {
  node <- h5_node(path, frame)
  order <- node$attributes[["column-order"]]
  index <- node$attributes[["_index"]] %||% "_index"
  cols <- if (!is.null(order)) order else
    setdiff(node$children, c(index, "__categories"))
  as.character(cols)
}

# The column `col` of the data frame `frame`, as an R vector; an error for
# a column that is not there lists those that are (`arg` names the
# argument that gave the name).
h5ad_frame_column <- function(call, path, frame, col, arg) {
  held <- h5ad_frame_columns(path, frame)
  if (!col %in% held) {
    arg_error(call, "`", arg, "`: ", frame, " of the file \"", path,
              "\" has no column \"", col, "\"; ",
              if (length(held)) paste0("its columns are: ", quoted(held))
              else paste0(frame, " has no columns"), ".")
  }
  h5ad_column_values(call, path, paste0(frame, "/", col))
}

# A column of a data frame of an .h5ad file, whatever anndata wrote:
# a categorical (0.8's group of codes and categories, or 0.7's codes with a
# reference to __categories) as a factor, a nullable integer or boolean
# (values and mask) with NA where masked, strings, numbers or booleans.
h5ad_column_values <- function(call, path, at) {
  node <- h5_node(path, at, call)
  enc <- node$attributes[["encoding-type"]]
  enc <- if (is.null(enc)) "" else enc[[1L]]
  bad <- function(...) {
    varnelo_error(call, "the file \"", path, "\": the column \"", at, "\" ",
                  ..., ".", class = "varnelo_read_failure")
  }
  if (node$kind == "group") {
    if (enc == "categorical") {
      codes <- h5_values(call, path, paste0(at, "/codes"))
      cats <- h5_values(call, path, paste0(at, "/categories"))
      return(categorical(codes, cats, bad))
    }
    if (enc %in% c("nullable-integer", "nullable-boolean")) {
      v <- h5_values(call, path, paste0(at, "/values"))
      mask <- h5_values(call, path, paste0(at, "/mask"))
      if (length(mask) != length(v)) bad("has a mask of another length than its values")
      v[as.logical(mask)] <- NA
      return(if (enc == "nullable-boolean") as.logical(v) else v)
    }
    bad("has an encoding the reader does not know (\"", enc, "\")")
  }
  if (node$kind != "dataset") bad("is not there")
  if (length(node$dims) > 1L) bad("is not one-dimensional")
  v <- h5_values(call, path, at)
  refs <- node$attributes[["categories"]]
  if (!is.null(refs)) {
    # anndata 0.7: the categories are the dataset the attribute refers to.
    cats <- h5_values(call, path, refs[[1L]])
    return(categorical(v, cats, bad))
  }
  v
}

# Codes (0-based, -1 for NA) and their categories as a factor.
categorical <- function(codes, cats, bad) {
  if (length(codes) && any(codes >= length(cats) | codes < -1, na.rm = TRUE)) {
    bad("is a categorical whose codes run past its ", length(cats),
        " categories (codes ", min(codes), " to ", max(codes), ")")
  }
  codes[codes < 0] <- NA
  factor(as.character(cats)[codes + 1], levels = unique(as.character(cats)))
}
