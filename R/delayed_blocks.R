# The on-disk path of lr_analysis(): the Wilcoxon filter over a DelayedMatrix
# (an HDF5Matrix, a TENxMatrix, or any other DelayedArray), one block of
# genes at a time, read with DelayedArray's own block machinery.

# Runs tovi_wilcoxon_filter() over the rows `rows` (ascending) of a
# DelayedMatrix, at most block_rows genes at a time. The kept rows are first
# taken as a delayed subset (nothing is read), then a grid of row blocks is
# laid over it and each block is read on its own with read_block(): only
# one block of the data is in memory at a time, whatever the data's size.
# Each block is made a dense double matrix and tested; the names of the
# over-expressed rows come out in row order, as one call on the whole matrix
# in memory would give them. With `align`, block edges fall on the edges of
# the file's chunks where they can (see block_heights()). The caller has
# loaded DelayedArray and the packages of its seed classes.
wilcoxon_delayed_blocks <- function(expr, rows, labels, pval_threshold,
                                    block_rows, align = FALSE) {
  if (!length(rows)) return(character())
  genes <- rownames(expr)[rows]
  chunk_rows <- if (align) DelayedArray::chunkdim(expr)[1L] else NULL
  heights <- block_heights(rows, block_rows, chunk_rows)
  ends <- cumsum(as.integer(heights))
  kept <- if (length(rows) == nrow(expr)) expr else expr[rows, , drop = FALSE]
  grid <- DelayedArray::ArbitraryArrayGrid(list(ends, ncol(kept)))
  out <- vector("list", length(heights))
  for (b in seq_along(out)) {
    block <- DelayedArray::read_block(kept, grid[[b]])
    # An integer block becomes double; the block as read is dropped at once.
    storage.mode(block) <- "double"
    out[[b]] <- tovi_wilcoxon_filter(block, labels,
                                     genes[(ends[[b]] - heights[[b]] + 1):ends[[b]]],
                                     pval_threshold)
    rm(block)
  }
  as.character(unlist(out))
}

# Heights of the row blocks over the kept rows `rows`. Without chunk_rows,
# all are block_rows but the last. With chunk_rows (the height of the
# file's chunks), the kept rows are grouped by the band of chunks they lie
# in, and a block takes whole bands while they fit in block_rows, or one
# band alone when a band is taller: a chunk is then decompressed once, not
# once for each block it straddles (reading every gene of a default-chunked
# HDF5Matrix took half the time with aligned blocks). A block then holds at
# most max(block_rows, chunk_rows) genes.
block_heights <- function(rows, block_rows, chunk_rows = NULL) {
  n <- length(rows)
  if (is.null(chunk_rows) || is.na(chunk_rows) || chunk_rows <= 1) {
    return(as.integer(c(rep(block_rows, n %/% block_rows),
             if (n %% block_rows) n %% block_rows)))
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

# Default block height for a DelayedMatrix: as many genes as fit in
# DelayedArray's automatic block size (getAutoBlockSize(), 100 MB unless the
# user set it) as doubles, at least one.
delayed_block_rows <- function(n_cells) {
  max(1, floor(DelayedArray::getAutoBlockSize() / (8 * max(1, n_cells))))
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
