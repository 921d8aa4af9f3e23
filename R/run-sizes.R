# How much work goes in one piece: the rows of a block, the rows of a
# worker's share, the shuffles of a call of the kernel. Every size the
# package chooses is chosen here, its constants beside the rule that uses
# them; the measurements behind the figures are in bench/README.md. The
# results never depend on them: every block, share and batch gives the same
# values, bit for bit.

# The number of rows a block holds when the user gives no `block_rows`:
# the one rule for the containers read in dense blocks, chosen by what is
# known of the data. In memory (a base matrix: no block_bytes), every kept
# row in one block: the data are there already, and one call of a step on
# all genes is its fastest use. On disk (a DelayedMatrix, with
# DelayedArray's block size block_bytes), as many rows as fit in
# block_bytes as doubles, at least one; its method then widens the blocks
# to whole bands of the file's chunks. (A dgCMatrix is not read in dense
# blocks: its method takes every kept row at once, R/read-sparse.R.) The
# measurements behind these figures are in bench/README.md.
block_height <- function(n_rows, n_cells, block_bytes = NULL) {
  if (!is.null(block_bytes)) {
    return(max(1, floor(block_bytes / (8 * max(1, n_cells)))))
  }
  max(1, n_rows)
}

# The bytes a block of data on disk may take: DelayedArray's block size of
# this session (DelayedArray::setAutoBlockSize()), read in the process that
# asks for the work and sent to its workers (block_session()).
disk_block_bytes <- function() DelayedArray::getAutoBlockSize()

# Heights of `n` rows cut into as few blocks of at most `most` rows as
# can hold them, made as even as they can be: the blocks differ by at
# most one row, the taller first.
even_heights <- function(n, most) {
  n_blocks <- as.integer(ceiling(n / min(most, n)))
  size <- n %/% n_blocks
  as.integer(size + (seq_len(n_blocks) <= n %% n_blocks))
}

# The blocks over the kept rows `rows` (ascending) of a container of
# `n_cells` cells, as the positions of each block's rows among them
# (spans_of()): the one rule for every container. At most `block_rows`
# rows a block when the user gives it, made even; else block_height()'s
# rows, made even in memory, and on disk (`block_bytes` given) laid on the
# bands of the file's chunks (chunk_rows high; block_bands()).
block_spans <- function(rows, n_cells, block_rows = NULL, block_bytes = NULL,
                        chunk_rows = NULL) {
  n_rows <- length(rows)
  heights <- if (!is.null(block_rows)) {
    even_heights(n_rows, block_rows)
  } else if (!is.null(block_bytes)) {
    block_bands(rows, block_height(n_rows, n_cells, block_bytes), chunk_rows)
  } else {
    even_heights(n_rows, block_height(n_rows, n_cells))
  }
  spans_of(heights)
}

# Blocks of heights `heights` as the positions of their rows: block b holds
# positions sum(heights[1:(b-1)]) + 1 to sum(heights[1:b]).
spans_of <- function(heights) {
  ends <- cumsum(heights)
  lapply(seq_along(heights), function(b) (ends[[b]] - heights[[b]] + 1L):ends[[b]])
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

# The contiguous shares of the kept rows `rows` for `n_workers` workers:
# one per worker (fewer when there are fewer rows), as even as they can be.
worker_shares <- function(rows, n_workers) {
  n_shares <- min(n_workers, length(rows))
  bounds <- floor(seq(0, length(rows), length.out = n_shares + 1))
  lapply(seq_len(n_shares),
         function(k) rows[(bounds[[k]] + 1):bounds[[k + 1L]]])
}

# Work of one call of the shuffle kernel: shuffles x (partner non-zeros +
# 20 x cells) at most this much, at least one shuffle a call (a shuffle
# costs about 0.35 ns per partner non-zero and 2 ns per cell on two cores
# here at a million cells, the cells for the draw): a call takes under
# 0.1 s, and an interrupt is answered within a few of them.
perm_batch_work <- 2^29

# Values of the means a batch of the comparison's shuffles holds at most
# (genes x groups x shuffles): 128 MB of doubles.
compare_batch_values <- 2^24

# What a partner non-zero costs in the comparison's shuffles (two conditions
# within types: the kernel's vector pass) beside the general pass's.
compare_nonzero_cost <- 1 / 4

# The number of shuffles in one call of the kernel, out of `permutations`:
# as many as perm_batch_work allows for `n_nonzeros` partner non-zeros (each
# costing `nonzero_cost` of the general pass's) and `n_cells` cells and,
# when each shuffle keeps `n_values` means, as many as compare_batch_values
# holds; at least one.
shuffle_batch <- function(permutations, n_nonzeros, n_cells, n_values = NULL,
                          nonzero_cost = 1) {
  per_shuffle <- nonzero_cost * n_nonzeros + 20 * n_cells
  most <- floor(perm_batch_work / per_shuffle)
  if (!is.null(n_values)) {
    most <- min(most, floor(compare_batch_values / max(1, n_values)))
  }
  max(1, min(permutations, most))
}

# Permutations of the cells per compiled call of the spatial statistics: a
# batch's draws take 4 bytes per cell and permutation, held to
# `spatial_batch_bytes`. Each call spreads every pair's ligand over the
# graph once for its whole batch, so batches are as large as that allows
# (a call of 128 permutations at a million cells takes some seconds; an
# interrupt is answered between two calls).
spatial_batch <- function(permutations, n_cells) {
  max(1, min(permutations, floor(spatial_batch_bytes / (4 * max(1, n_cells)))))
}
spatial_batch_bytes <- 2^29
