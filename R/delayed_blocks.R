# The block engine's method for a DelayedMatrix (an HDF5Matrix, a
# TENxMatrix, or any other DelayedArray): blocks of genes read with
# DelayedArray's own block machinery, one at a time.

# The method of read_blocks() (R/block_engine.R) for a DelayedMatrix. The
# kept rows are first taken as a delayed subset (nothing is read), then a
# grid of row blocks is laid over it and each block is read on its own
# with read_block(): only one block of the data is in memory at a time,
# whatever the data's size. Each block is made a dense double matrix.
# Without `block_rows`, a block holds as many rows as `block_bytes` (this
# session's DelayedArray::getAutoBlockSize(), see block_session()) holds as
# doubles, and its edges fall on the edges of the file's chunks where they
# can (see block_bands()).
read_blocks.DelayedMatrix <- function(x, rows, call_fun, block_rows, index,
                                      block_bytes = DelayedArray::getAutoBlockSize(),
                                      ...) {
  heights <- if (is.null(block_rows)) {
    block_bands(rows, block_height(length(rows), ncol(x),
                                   block_bytes = block_bytes),
                DelayedArray::chunkdim(x)[1L])
  } else {
    even_heights(length(rows), block_rows)
  }
  ends <- cumsum(heights)
  kept <- if (length(rows) == nrow(x)) x else x[rows, , drop = FALSE]
  grid <- DelayedArray::ArbitraryArrayGrid(list(ends, ncol(kept)))
  out <- vector("list", length(heights))
  for (b in seq_along(out)) {
    block <- DelayedArray::read_block(kept, grid[[b]])
    # An integer block becomes double; the block as read is dropped at once.
    if (!is.double(block)) storage.mode(block) <- "double"
    out[[b]] <- call_fun(block, index[(ends[[b]] - heights[[b]] + 1L):ends[[b]]])
    rm(block)
  }
  out
}

block_session.DelayedMatrix <- function(x) {
  list(packages = delayed_packages(x),
       options = list(block_bytes = DelayedArray::getAutoBlockSize()))
}

# Heights of the row blocks over the kept rows `rows`, at most block_rows
# each, grouped by the band of the file's chunks (chunk_rows high) they lie
# in: a block takes whole bands while they fit in block_rows, or one band
# alone when a band is taller, so that a chunk is decompressed once, not
# once for each block it straddles (reading every gene of a default-chunked
# HDF5Matrix took half the time with aligned blocks). A block then holds at
# most max(block_rows, chunk_rows) genes. Without chunks (chunk_rows NULL,
# NA or 1), the blocks are made even.
block_bands <- function(rows, block_rows, chunk_rows = NULL) {
  if (is.null(chunk_rows) || is.na(chunk_rows) || chunk_rows <= 1) {
    return(even_heights(length(rows), block_rows))
  }
  block_rows <- max(block_rows, chunk_rows)
  bands <- rle((rows - 1) %/% chunk_rows)$lengths
  heights <- integer()
  current <- 0
  for (s in bands) {
    if (current + s <= block_rows) {
      current <- current + s
      next
    }
    if (current > 0) heights <- c(heights, current)
    while (s > block_rows) {
      heights <- c(heights, block_rows)
      s <- s - block_rows
    }
    current <- s
  }
  if (current > 0) heights <- c(heights, current)
  as.integer(heights)
}

# The packages whose classes make up a DelayedMatrix (the DelayedArray
# classes, seed classes such as HDF5ArraySeed): a process that reads the
# matrix must have them loaded, since methods of a class whose package is
# not loaded are not found.
delayed_packages <- function(expr) {
  pkgs <- DelayedArray::seedApply(expr, function(s) attr(class(s), "package"))
  pkgs <- unique(c("DelayedArray", attr(class(expr), "package"),
                   unlist(pkgs, use.names = FALSE)))
  setdiff(pkgs, c(".GlobalEnv", "base", "methods"))
}
