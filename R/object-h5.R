# lr_analysis() and lr_compare() on a matrix in an HDF5 file: an object of
# h5ad_matrix(), tenx_matrix() or h5_dense_matrix() (R/read-h5.R), or the
# path of an .h5ad or 10x .h5 file. The per-cell arguments may name columns
# of the .h5ad file's obs; the matrix itself is read by the block engine's
# method for the file (R/read-h5.R), so that only the kept genes are read.

#' @rdname lr_analysis
#' @section Files: `expr` may be the path of an `.h5ad` file (its `X`) or
#'   of a 10x `.h5` file, or an object of [h5ad_matrix()] (to read a layer
#'   or `raw/X`, or gene names from a column of `var`), [tenx_matrix()] or
#'   [h5_dense_matrix()]. The file is read by the package's compiled reader,
#'   without Python and without loading the matrix: only the genes of
#'   `lr_table` are read. For an `.h5ad` file, `cell_types` may name a
#'   column of `obs` (`cell_types = "cell_type"`); a categorical column is
#'   read as a factor, so its categories give the cell types' order.
#'
#'   Memory: the genes of `lr_table` are read once per call into a compact
#'   form held by the package's compiled code, never a `dgCMatrix`, so any
#'   number of non-zeros is read (also more than 2^31 - 1). Each of their
#'   non-zeros takes its cell (4 bytes) and its value in the smallest form
#'   that gives it back exactly, chosen for each piece of the read: 2 bytes
#'   for whole numbers from 1 to 65,535 (counts), 4 for values a float holds
#'   exactly (an `.h5ad` file's float32 values), else 8; that is 6 to 12
#'   bytes a non-zero, against 12 for a `dgCMatrix`. The statistics and the
#'   sums per sample read it directly; the shuffles take the genes of the
#'   table's rows from it as 12 bytes a non-zero (cells and doubles), which
#'   is then the larger part of the call's memory.
#' @exportS3Method lr_analysis varnelo_h5_matrix
lr_analysis.varnelo_h5_matrix <- function(expr, cell_types, lr_table, ...,
                                          labels) {
  call <- user_call(sys.call())
  if (!missing(labels)) {
    if (labels_renamed(call, !missing(cell_types), !missing(lr_table))) {
      lr_table <- cell_types
    }
    cell_types <- labels
  }
  if (missing(cell_types)) {
    arg_error(call, "`cell_types` is missing: give one cell type per cell",
              if (expr$kind == "h5ad") " or the name of a column of obs", ".")
  }
  check_lr_table_given(call, missing(lr_table), cell_types)
  cell_types <- h5_per_cell(call, expr, cell_types, "cell_types")
  with_h5_rows(expr, analyse_matrix(call, expr, cell_types$value, lr_table,
                                    ...))
}

#' @exportS3Method lr_analysis character
lr_analysis.character <- function(expr, cell_types, lr_table, ...,
                                  labels) {
  # A character matrix (or any text but one path) is the default method's
  # to refuse.
  if (!is.null(dim(expr)) || length(expr) != 1L) return(NextMethod())
  call <- user_call(sys.call())
  expr <- h5_file_matrix(call, expr)
  if (!missing(labels)) {
    if (labels_renamed(call, !missing(cell_types), !missing(lr_table))) {
      lr_table <- cell_types
    }
    cell_types <- labels
  }
  if (missing(cell_types)) cell_types <- NULL
  if (missing(lr_table)) {
    check_lr_table_given(call, TRUE, cell_types)
  }
  cell_types <- h5_per_cell(call, expr, cell_types, "cell_types")
  with_h5_rows(expr, analyse_matrix(call, expr, cell_types$value, lr_table,
                                    ...))
}

#' @rdname lr_compare
#' @section Files: `expr` may be the path of an `.h5ad` or 10x `.h5` file,
#'   or an object of [h5ad_matrix()], [tenx_matrix()] or
#'   [h5_dense_matrix()] (see [lr_analysis()]); `cell_types`, `condition`
#'   and `samples` may name columns of an `.h5ad` file's `obs`. With
#'   samples, `counts` names where the raw counts lie in the same file
#'   (`"X"`, `"raw"` or a layer, for an `.h5ad` file), or is a matrix or
#'   another file's object; by default `raw/X`, else the layer `"counts"`,
#'   else `X` itself. An error lists the sources the file holds.
#' @exportS3Method lr_compare varnelo_h5_matrix
lr_compare.varnelo_h5_matrix <- function(expr, cell_types, condition,
                                         lr_table, samples = NULL,
                                         counts = NULL, ...) {
  call <- user_call(sys.call(), "lr_compare")
  h5_compare(call, expr, if (!missing(cell_types)) cell_types,
             if (!missing(condition)) condition,
             if (!missing(lr_table)) lr_table, samples, counts, ...)
}

#' @exportS3Method lr_compare character
lr_compare.character <- function(expr, cell_types, condition, lr_table,
                                 samples = NULL, counts = NULL, ...) {
  if (!is.null(dim(expr)) || length(expr) != 1L) return(NextMethod())
  call <- user_call(sys.call(), "lr_compare")
  expr <- h5_file_matrix(call, expr)
  h5_compare(call, expr, if (!missing(cell_types)) cell_types,
             if (!missing(condition)) condition,
             if (!missing(lr_table)) lr_table, samples, counts, ...)
}

h5_compare <- function(call, expr, cell_types, condition, lr_table, samples,
                       counts, ...) {
  check_lr_table_given(call, is.null(lr_table), condition)
  ct <- h5_per_cell(call, expr, cell_types, "cell_types")
  cond <- h5_per_cell(call, expr, condition, "condition")
  smp <- if (is.null(samples)) list(value = NULL, where = "`samples`") else
    h5_per_cell(call, expr, samples, "samples")
  counts_from <- "`counts`"
  if (!is.null(samples)) {
    picked <- h5_counts(call, expr, counts)
    counts <- picked$counts
    counts_from <- picked$from
  }
  with_h5_rows(expr, compare_matrix(
    call, expr, ct$value, cond$value, lr_table, smp$value, counts = counts,
    ..., counts_from = counts_from,
    where = list(cell_types = ct$where, condition = cond$where,
                 samples = smp$where)))
}

# The matrix of the file at `path`: an .h5ad file's X, or a 10x file.
h5_file_matrix <- function(call, path) {
  if (is.na(path)) arg_error(call, "`expr` must not be NA.")
  if (grepl("\\.h5ad$", path, ignore.case = TRUE)) {
    return(for_user_call(call, h5ad_matrix(path), every = TRUE))
  }
  if (grepl("\\.(h5|hdf5)$", path, ignore.case = TRUE)) {
    return(for_user_call(call, tenx_matrix(path), every = TRUE))
  }
  arg_error(call, "`expr` is the text \"", path, "\": give the path of an ",
            ".h5ad or a 10x .h5 file, or a matrix.")
}

# A per-cell argument: a column of obs for an .h5ad file, or the values.
h5_per_cell <- function(call, expr, value, arg) {
  if (is.null(value)) {
    arg_error(call, "`", arg, "` is missing: give one value per cell",
              if (expr$kind == "h5ad") " or the name of a column of obs", ".")
  }
  if (is_column_name(value) && ncol(expr) != 1L) {
    if (expr$kind != "h5ad") {
      arg_error(call, "`", arg, "` is one name, but a ", expr$kind, " file has ",
                "no table of cells: give one value per cell.")
    }
    v <- for_user_call(call, h5ad_frame_column(call, expr$path, "obs", value, arg),
                       every = TRUE)
    return(list(value = v, where = paste0("`", arg, "` (column \"", value,
                                           "\" of obs)")))
  }
  list(value = value, where = paste0("`", arg, "`"))
}

# The raw counts for the test between samples: a source of the same .h5ad
# file named by `counts`, or by default raw/X, the layer "counts", X.
h5_counts <- function(call, expr, counts) {
  if (!is.null(counts) && !is.character(counts)) {
    return(list(counts = counts, from = "`counts`"))
  }
  if (expr$kind != "h5ad") {
    if (is.null(counts)) return(list(counts = expr, from = "`expr`"))
    arg_error(call, "`counts`: a ", expr$kind, " file holds one matrix; give ",
              "counts = NULL (its values are the counts) or a matrix.")
  }
  if (is.null(counts)) {
    root <- h5_node(expr$path, "/", call)
    layers <- if ("layers" %in% root$children) h5_node(expr$path, "layers", call)$children
    counts <- if ("raw" %in% root$children) "raw" else
      if ("counts" %in% layers) "counts" else "X"
  }
  m <- for_user_call(call, h5ad_matrix(expr$path, values = counts), every = TRUE)
  # raw/X has genes of its own (raw/var): the same as X's, or no counts.
  if (identical(dim(m), dim(expr)) && m$what == "raw/X" &&
      !identical(m$genes, h5ad_index(call, expr$path, "var"))) {
    arg_error(call, "`counts`: raw/X of the file \"", expr$path, "\" has ",
              "other genes than X (raw/var and var differ); name a layer of ",
              "counts with `counts`.")
  }
  m$genes <- expr$genes
  if (!identical(dim(m), dim(expr))) {
    arg_error(call, "`counts`: the values \"", counts, "\" of the file \"",
              expr$path, "\" have ", nrow(m), " genes x ", ncol(m), " cells, ",
              "but `expr` has ", nrow(expr), " x ", ncol(expr), ".")
  }
  list(counts = m, from = paste0("the values \"", counts, "\" of the file"))
}
