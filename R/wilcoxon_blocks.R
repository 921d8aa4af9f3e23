# The sparse path of lr_analysis(): the Wilcoxon filter over a dgCMatrix,
# one block of genes at a time.
#
# What costs time here is fresh memory more than arithmetic: on the virtual
# machines this runs on, the first touch of each new 4 KiB page costs about
# 10 microseconds, several seconds per gigabyte, while the work done on a
# value is a few nanoseconds. So the path touches as little new memory as
# it can:
#   - the kept rows are put in row order once, by the Matrix package's own
#     transpose (compiled, one pass): the only copy as long as the
#     non-zeros, 12 bytes each;
#   - one dense block of `block_rows` genes is allocated once and reused:
#     after each block only the entries written into it are set back to 0.
#     The last, shorter block is padded with the all-zero rows that are
#     left over, never reported (see below), so no block of another shape
#     is made;
#   - the index vectors of a block are released at once by a minor garbage
#     collection, so that the next block's vectors reuse the same pages
#     instead of new ones (R would otherwise free them only at its next full
#     collection, by which time hundreds of blocks' worth of fresh pages
#     have been touched).
# The native filter copies each block out of R's memory into buffers of
# its own; that copy scales with the block, not with the data.
#
# Genes are passed to the filter under their position in the block ("1",
# "2", ...), and the answer is read back as positions: rows with the same
# name stay apart, and the padding rows, whose positions lie past the
# block's real rows, are dropped whatever the filter says of them. (An
# all-zero row does not always get p = 1: with more than about 330,000
# cells the tie correction's rounding can leave its variance just above 0,
# and then its p-value is 0.5.)

# Runs tovi_wilcoxon_filter() over the rows `rows` (ascending indices) of a
# dgCMatrix, `block_rows` genes at a time, and gives the names of the
# over-expressed rows in row order: the answer of one call on the dense
# matrix of those rows. The arguments are taken as checked by
# lr_analysis.default(); the Matrix package must be installed.
wilcoxon_sparse_blocks <- function(expr, rows, labels, pval_threshold,
                                   block_rows) {
  n_rows <- length(rows)
  if (n_rows == 0L) return(character(0))
  genes <- expr@Dimnames[[1L]][rows]
  n_cells <- expr@Dim[[2L]]

  by_row <- sparse_rows_in_order(expr, rows)
  start <- by_row@p  # row k's entries are start[k] + 1 to start[k + 1]
  cell <- by_row@i   # 0-based column of each entry
  value <- by_row@x
  rm(by_row)

  size <- as.integer(min(block_rows, n_rows))
  # Positions in the block are computed in doubles when the block holds
  # more values than an integer index reaches.
  stride <- if (as.double(size) * n_cells > .Machine$integer.max) {
    as.double(size)
  } else {
    size
  }
  block <- matrix(0, size, n_cells)
  slot_names <- as.character(seq_len(size))

  n_blocks <- (n_rows - 1L) %/% size + 1L
  found <- vector("list", n_blocks)
  for (b in seq_len(n_blocks)) {
    before <- (b - 1L) * size  # kept rows in earlier blocks
    in_block <- min(size, n_rows - before)
    lo <- start[[before + 1L]]
    hi <- start[[before + in_block + 1L]]
    written <- NULL
    if (hi > lo) {
      entries <- (lo + 1L):hi  # a compact sequence: no memory
      written <- rep.int(seq_len(in_block),
                         diff(start[(before + 1L):(before + in_block + 1L)])) +
        cell[entries] * stride
      block[written] <- value[entries]
    }
    hit <- as.integer(tovi_wilcoxon_filter(block, labels, slot_names,
                                           pval_threshold))
    found[[b]] <- before + hit[hit <= in_block]
    if (!is.null(written) && b < n_blocks) {
      block[written] <- 0
      rm(written)
      gc(full = FALSE)
    }
  }
  genes[unlist(found)]
}

# The rows `rows` of a dgCMatrix in row order: the transpose of those rows,
# a dgCMatrix with one column per kept row (slot p), the 0-based cell of
# each entry in slot i and its value in slot x. When every row is kept, the
# matrix is transposed as it is; otherwise the rows are taken first, so
# that only their entries are copied.
sparse_rows_in_order <- function(expr, rows) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop("the Matrix package is needed to read a dgCMatrix; install it with ",
         "install.packages(\"Matrix\").", call. = FALSE)
  }
  kept <- if (length(rows) == expr@Dim[[1L]]) {
    expr
  } else {
    expr[rows, , drop = FALSE]
  }
  Matrix::t(kept)
}
