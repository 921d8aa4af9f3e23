# The block engine's method for a dgCMatrix (any CsparseMatrix made
# general): no dense blocks. The consumers read a dgCMatrix's slots where
# they lie, in compiled code (the per cell type statistics,
# R/stats-cell-types.R: every kept row's non-zeros gathered a slice of genes
# at a time, the zeros only counted), so a block is the matrix itself and
# the rows to read in it (sparse_block()). Nothing as large as the kept
# genes' non-zeros is made, and no copy of their rows: the values that are
# not finite are found in the same pass, in the kept rows only.

# The method of read_blocks() (R/read-.R) for a dgCMatrix: the kept
# rows cut into blocks of at most `block_rows` rows (NULL: every kept row
# in one block, which the compiled pass handles in slices of its own), each
# handed over as sparse_block(x, rows of the block).
read_blocks.CsparseMatrix <- function(x, rows, call_fun, block_rows, index,
                                      ...) {
  heights <- even_heights(length(rows), block_rows %||% length(rows))
  ends <- cumsum(heights)
  out <- vector("list", length(heights))
  for (b in seq_along(heights)) {
    at <- (ends[[b]] - heights[[b]] + 1L):ends[[b]]
    out[[b]] <- call_fun(sparse_block(x, rows[at]), index[at])
  }
  out
}

block_session.CsparseMatrix <- function(x) {
  list(packages = "Matrix", options = list())
}
