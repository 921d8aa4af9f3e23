# The block engine's method for a dgCMatrix (any CsparseMatrix made
# general): no dense blocks. The consumers read a dgCMatrix's slots where
# they lie, in compiled code (the per cell type statistics,
# R/stats-cell-types.R: the block's kept rows' stored entries gathered gene
# after gene on the package's threads, 12 bytes an entry, the zeros only
# counted), so a block is the matrix itself and the rows to read in it
# (sparse_block()). No dense block and no R copy of the rows is made: the
# values that are not finite are found as the gathered genes are ranked,
# in the kept rows only.

# The method of read_blocks() (R/read-.R) for a dgCMatrix: the kept
# rows cut into blocks of at most `block_rows` rows (NULL: every kept row
# in one block, whose stored entries the compiled pass copies once), each
# handed over as sparse_block(x, rows of the block).
read_blocks.CsparseMatrix <- function(x, rows, call_fun, block_rows, index,
                                      ...) {
  spans <- block_spans(rows, ncol(x), block_rows)
  out <- vector("list", length(spans))
  for (b in seq_along(spans)) {
    at <- spans[[b]]
    out[[b]] <- call_fun(sparse_block(x, rows[at]), index[at])
  }
  out
}

block_session.CsparseMatrix <- function(x) {
  list(packages = "Matrix", options = list())
}

# Any CsparseMatrix that Matrix makes general as a dgCMatrix: a triangular
# or symmetric one is made general here, the one copy of the data such
# input costs. The other Matrix classes are refused with the conversion to
# use (as_readable.Matrix()).
as_readable.CsparseMatrix <- function(x, call) {
  need_package("Matrix", "to read a sparse matrix", call)
  general <- methods::as(x, "generalMatrix")
  if (!inherits(general, "dgCMatrix")) {
    arg_error(call, "`expr` is a ", class(x)[[1L]], " (not numbers); ",
              "convert it with as(expr, \"dMatrix\") or as.matrix(expr) + 0.")
  }
  general
}

as_readable.Matrix <- function(x, call) {
  arg_error(call, "`expr` is a ", class(x)[[1L]], "; convert it with ",
            "as(expr, \"CsparseMatrix\") or as.matrix(expr).")
}

# Its slots, checked in one compiled pass (check_sparse_slots()).
check_stored_type.CsparseMatrix <- function(x, call) {
  check_sparse_slots(call, x)
}

in_place_form.CsparseMatrix <- function(x) "sparse"

# The rows `rows` of the dgCMatrix `x` as one block for the consumers of
# the block engine: the matrix itself and the rows to read in it, so that
# the statistics read its slots where they lie.
sparse_block <- function(x, rows) {
  structure(list(x = x, rows = rows), class = "varnelo_sparse_block")
}

# Refuses a dgCMatrix whose slots do not describe a matrix (one built with
# new() or changed slot by slot, which Matrix does not check): p not
# starting at 0 or decreasing, lengths that disagree, rows out of range or
# not ascending within a column. Checked in compiled code, in one pass over
# the row indices, before anything reads the matrix; the error names
# `expr` and the first fault.
check_sparse_slots <- function(call, expr) {
  fault <- stats_call(stats__check_dgcmatrix, expr)
  if (nzchar(fault)) arg_error(call, fault, ".")
  invisible(expr)
}

# The non-zeros where they lie; the zeros count in the smallest value.
whole_values.CsparseMatrix <- function(x) {
  v <- x@x
  zeros <- as.double(nrow(x)) * ncol(x) > length(v)
  list(sum = sum(v), min = min(v, if (zeros) 0, Inf))
}
