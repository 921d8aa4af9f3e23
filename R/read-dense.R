# The block engine's method for a base matrix (read_blocks(), R/read-.R).

# A base matrix is in memory already: a block is a copy of its rows, made
# double. A block of all its rows is the matrix itself: not copied when it
# holds doubles, converted once when it holds integers.
read_blocks.default <- function(x, rows, call_fun, block_rows, index, ...) {
  heights <- even_heights(length(rows), block_rows %||% length(rows))
  ends <- cumsum(heights)
  out <- vector("list", length(heights))
  for (b in seq_along(heights)) {
    at <- (ends[[b]] - heights[[b]] + 1L):ends[[b]]
    block <- if (length(at) == nrow(x)) x else x[rows[at], , drop = FALSE]
    check_block_values(block, rownames(x)[rows[at]])
    if (!is.double(block)) block <- as_double_matrix(block)
    out[[b]] <- call_fun(block, index[at])
    rm(block)
  }
  out
}

block_session.default <- function(x) list(packages = character(), options = list())

worker_share.default <- function(rows, x) {
  list(x = x[rows, , drop = FALSE], rows = seq_along(rows), index = rows)
}
