# The on-disk path of lr_analysis(): the Wilcoxon filter over a DelayedMatrix
# (an HDF5Matrix, a TENxMatrix, or any other DelayedArray), one block of
# genes at a time, read with DelayedArray's own block machinery.

# Runs tovi_wilcoxon_filter() over the rows `rows` (ascending) of a
# DelayedMatrix, block_rows genes at a time. The kept rows are first taken
# as a delayed subset (nothing is read), then a regular grid of row blocks
# is laid over it and each block is read on its own with read_block(): only
# one block of the data is in memory at a time, whatever the data's size.
# Each block is made a dense double matrix and tested; the names of the
# over-expressed rows come out in row order, as one call on the whole matrix
# in memory would give them. The caller has loaded DelayedArray and the
# packages of the seeds.
wilcoxon_delayed_blocks <- function(expr, rows, labels, pval_threshold,
                                    block_rows) {
  if (!length(rows)) return(character())
  genes <- rownames(expr)[rows]
  kept <- if (length(rows) == nrow(expr)) expr else expr[rows, , drop = FALSE]
  block_rows <- min(block_rows, length(rows))
  grid <- DelayedArray::rowAutoGrid(kept, nrow = block_rows)
  out <- vector("list", length(grid))
  for (b in seq_along(out)) {
    block <- DelayedArray::read_block(kept, grid[[b]])
    # An integer (or logical-free numeric) block becomes double in place:
    # the block read is the only other copy, and it is dropped at once.
    storage.mode(block) <- "double"
    from <- (b - 1) * block_rows + 1
    to <- min(b * block_rows, length(rows))
    out[[b]] <- tovi_wilcoxon_filter(block, labels, genes[from:to],
                                     pval_threshold)
    rm(block)
  }
  as.character(unlist(out))
}

# Default block height for a DelayedMatrix: as many genes as fit in
# DelayedArray's automatic block size (getAutoBlockSize(), 100 MB unless the
# user set it) as doubles, at least one.
delayed_block_rows <- function(n_cells) {
  max(1, floor(DelayedArray::getAutoBlockSize() / (8 * max(1, n_cells))))
}

# The packages whose classes make up a DelayedMatrix (the DelayedArray
# classes, the seeds such as HDF5ArraySeed): a process that reads the
# matrix must have them loaded, since methods of a class whose package is
# not loaded are not found.
delayed_packages <- function(expr) {
  pkgs <- DelayedArray::seedApply(expr, function(s) attr(class(s), "package"))
  pkgs <- unique(c("DelayedArray", attr(class(expr), "package"),
                   unlist(pkgs, use.names = FALSE)))
  setdiff(pkgs, c(".GlobalEnv", "base", "methods"))
}
