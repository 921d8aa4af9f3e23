# The block engine's method for a dgCMatrix (any CsparseMatrix made
# general): dense blocks of genes made from the sparse columns.
#
# What costs time here is memory, more than arithmetic. On the virtual
# machines this runs on, the first touch of each new 4 KiB page costs about
# 10 microseconds (several seconds per gigabyte), and a read or write that
# lands on a page far from the last one costs a walk of the page tables.
# A transpose of the matrix (Matrix::t) has both faults: 12 new bytes per
# non-zero, each written to one of as many places as there are genes. At
# 20,000 x 100,000 with 155 M non-zeros it took over a minute here, more
# than the whole rest of the work. So the matrix is read where it lies:
#   - one pass over the row indices, in column chunks, counts for every
#     cell where each stripe of genes ends in that cell's column (`ends`, a
#     cells x stripes integer table, at most one value per four non-zeros:
#     a stripe is one block, or several when blocks are small);
#   - a stripe's entries are then a run in each column, found by
#     sequence(); read in column order, they fill the dense block in its own
#     (column-major) order, front to back;
#   - one dense block of at most `block_rows` genes is allocated once and
#     reused: after each block only the entries written into it are set
#     back to 0. The blocks are made as even as they can be, and the last,
#     shorter one is padded with the zero rows left over (fewer than one per
#     block), so no block of another shape is made;
#   - the index vectors are made a chunk of about 2^16 entries at a time,
#     small enough for the C allocator to hand freed pages out again.
# Nothing as long as all the non-zeros is made. When only some genes are
# kept, the Matrix package first takes their rows (compiled, one pass), and
# the above runs on that smaller matrix.
#
# Every block has the same height: the last one is padded with zero rows,
# which the consumers ignore (block_rows is met by blocks made as even as
# they can be, so the padding stays below one row per block).

# The method of read_blocks() (R/block_engine.R) for a dgCMatrix. Two
# ways to fill the blocks give the same blocks: the stripe table above
# ("stripes"), or the Matrix package's compiled row subset of each block's
# rows ("subset": one pass over all the non-zeros per block, then the
# block's own entries written into the dense block). `reader` chooses one
# (NULL: sparse_reader()).
read_blocks.CsparseMatrix <- function(x, rows, call_fun, block_rows, index,
                                      reader = NULL, ...) {
  n_rows <- length(rows)
  kept <- kept_rows(x, rows)
  # NA and NaN among the kept rows' values, all checked before the first
  # block (a pass over their non-zeros, not over every dense block).
  check_block_values(kept@x)
  n_cells <- kept@Dim[[2L]]
  if (is.null(block_rows)) {
    block_rows <- block_height(n_rows, n_cells, n_entries = length(kept@i))
  }
  n_blocks <- as.integer(ceiling(n_rows / min(block_rows, n_rows)))
  reader <- reader %||% sparse_reader(n_blocks)
  if (reader == "subset") {
    return(subset_blocks(kept, n_blocks, call_fun, index))
  }
  col_start <- kept@p   # column c's entries are col_start[c] + 1 to col_start[c + 1]
  entry_row <- kept@i   # 0-based
  entry_value <- kept@x
  rm(kept)

  # As many blocks as `block_rows` asks for, made as even as they can be,
  # so that the padding of the last one stays below one row per block.
  size <- as.integer(ceiling(n_rows / n_blocks))
  per_stripe <- blocks_per_stripe(n_blocks, n_cells, length(entry_row))
  stripe_rows <- size * per_stripe
  n_stripes <- (n_blocks - 1L) %/% per_stripe + 1L
  ends <- stripe_ends(col_start, entry_row, stripe_rows, n_stripes,
                      n_rows)

  # Positions in the block are computed in doubles when the block holds
  # more values than an integer index reaches.
  stride <- if (as.double(size) * n_cells > .Machine$integer.max) {
    as.double(size)
  } else {
    size
  }
  block <- matrix(0, size, n_cells)
  col_offset <- seq.int(0L, by = stride, length.out = n_cells) + 1L

  found <- vector("list", n_blocks)
  stripe_total <- colSums(ends) -
    c(sum(as.double(col_start[-(n_cells + 1L)])), colSums(ends)[-n_stripes])
  for (s in seq_len(n_stripes)) {
    row0 <- (s - 1L) * stripe_rows
    blocks <- ((s - 1L) * per_stripe + 1L):min(s * per_stripe, n_blocks)
    if (length(blocks) == 1L) {
      # One block: filled a chunk of columns at a time, each chunk's
      # positions kept for the reset.
      width <- max(1L, as.integer(n_cells * chunk_entries /
                                    max(1, stripe_total[[s]])))
      from <- if (n_cells) seq.int(1L, n_cells, by = width) else integer()
      written <- vector("list", length(from))
      for (k in seq_along(from)) {
        cols <- from[[k]]:min(n_cells, from[[k]] + width - 1L)
        first <- if (s == 1L) col_start[cols] else ends[cols, s - 1L]
        count <- ends[cols, s] - first
        entry <- sequence(count, from = first + 1L)
        at <- rep.int(col_offset[cols] - row0, count) + entry_row[entry]
        block[at] <- entry_value[entry]
        written[[k]] <- at
        rm(first, count, entry, at)
      }
      b <- blocks[[1L]]
      found[[b]] <- call_fun(block, index[(row0 + 1L):min(row0 + size, n_rows)])
      if (b < n_blocks) {
        for (at in written) block[at] <- 0
      }
      rm(written)
      next
    }
    # Several blocks per stripe (blocks of a few genes): the stripe's
    # entries in column order, then in block order, each block's still in
    # column order (the sort is stable).
    first <- if (s == 1L) col_start[-(n_cells + 1L)] else ends[, s - 1L]
    count <- ends[, s] - first
    entry <- sequence(count, from = first + 1L)
    row_in_stripe <- entry_row[entry] - row0
    at <- rep.int(col_offset, count)
    rm(first, count)
    block_of <- row_in_stripe %/% size
    order_in <- order(block_of, method = "radix")
    bounds <- c(0L, cumsum(tabulate(block_of + 1L, length(blocks))))
    rm(block_of)
    for (k in seq_along(blocks)) {
      b <- blocks[[k]]
      before <- (b - 1L) * size  # kept rows in earlier blocks
      take <- order_in[seq_len(bounds[[k + 1L]] - bounds[[k]]) + bounds[[k]]]
      written <- at[take] + (row_in_stripe[take] - (k - 1L) * size)
      block[written] <- entry_value[entry[take]]
      rm(take)
      found[[b]] <- call_fun(block, index[(before + 1L):min(before + size, n_rows)])
      if (b < n_blocks) block[written] <- 0
      rm(written)
    }
    rm(entry, row_in_stripe, at, order_in, bounds)
  }
  found
}

# The blocks of the rows of the dgCMatrix `kept` (every row read), taken
# from it by the Matrix package a block at a time, of the same heights and
# padding as the stripes give.
subset_blocks <- function(kept, n_blocks, call_fun, index) {
  n_rows <- kept@Dim[[1L]]
  n_cells <- kept@Dim[[2L]]
  size <- as.integer(ceiling(n_rows / n_blocks))
  stride <- if (as.double(size) * n_cells > .Machine$integer.max) {
    as.double(size)
  } else {
    size
  }
  block <- matrix(0, size, n_cells)
  col_offset <- seq.int(1L, by = stride, length.out = n_cells)
  found <- vector("list", n_blocks)
  for (b in seq_len(n_blocks)) {
    at <- ((b - 1L) * size + 1L):min(b * size, n_rows)
    part <- if (n_blocks == 1L) kept else kept[at, , drop = FALSE]
    written <- rep.int(col_offset, diff(part@p)) + part@i
    block[written] <- part@x
    rm(part)
    found[[b]] <- call_fun(block, index[at])
    if (b < n_blocks) block[written] <- 0
    rm(written)
  }
  found
}

# The dgCMatrix of the rows `rows` (ascending) of `expr`: `expr` itself
# when every row is kept, else the rows taken by the Matrix package.
kept_rows <- function(expr, rows) {
  if (length(rows) == expr@Dim[[1L]]) return(expr)
  expr[rows, , drop = FALSE]
}

# Entries handled at a time. The vectors made for a chunk stay under 1 MB:
# once R's garbage collector has freed them, the C allocator hands the same
# pages out again, and most of the next chunks' vectors cost no new page.
# Vectors of a few MB and more are mapped afresh each time, every page a
# fault. (Collecting after every chunk would reuse all pages, but a minor
# collection costs about 3 ms here, more than the faults it saves.)
chunk_entries <- 2^16

# How many blocks a stripe holds: one, unless the table of stripe ends
# (one integer per cell and stripe) would then outgrow a quarter of the
# non-zeros, as it does when blocks are a few genes tall.
blocks_per_stripe <- function(n_blocks, n_cells, n_entries) {
  most_stripes <- max(1, floor(n_entries / 4 / max(1, n_cells)))
  as.integer(ceiling(n_blocks / min(n_blocks, most_stripes)))
}

# For every cell (row) and stripe (column): the 0-based index one past the
# stripe's last entry in the cell's column. Found a chunk of columns at a
# time: the entries' keys (column within the chunk times the number of rows,
# plus the row) ascend in entry order, since each column's entries are in
# row order, so a stripe ends in a column where the chunk's keys pass the
# key of the next stripe's first row (findInterval(), a binary search that
# starts from its previous answer). That is three passes over the entries;
# counting them per column and stripe (tabulate) took five.
stripe_ends <- function(col_start, entry_row, stripe_rows, n_stripes, n_rows) {
  n_cells <- length(col_start) - 1L
  ends <- matrix(0L, n_cells, n_stripes)
  ends[, n_stripes] <- col_start[-1L]
  if (n_stripes == 1L) return(ends)
  per_chunk <- max(1L, as.integer(chunk_entries * n_cells /
                                    max(1, length(entry_row))))
  # Keys are doubles when a chunk's span would overflow an integer.
  span <- if (as.double(per_chunk) * n_rows > .Machine$integer.max) {
    as.double(n_rows)
  } else {
    as.integer(n_rows)
  }
  # Halfway below each inner stripe's first row.
  inner_start <- seq_len(n_stripes - 1L) * stripe_rows - 0.5
  for (c0 in seq.int(1L, n_cells, by = per_chunk)) {
    cols <- c0:min(n_cells, c0 + per_chunk - 1L)
    lo <- col_start[[c0]]
    hi <- col_start[[cols[[length(cols)]] + 1L]]
    if (hi == lo) {
      ends[cols, -n_stripes] <- lo
      next
    }
    base <- seq.int(0L, by = span, length.out = length(cols))
    key <- rep.int(base, diff(col_start[c(cols, cols[[length(cols)]] + 1L)])) +
      entry_row[(lo + 1L):hi]
    below <- findInterval(rep(base, each = n_stripes - 1L) + inner_start, key)
    ends[cols, -n_stripes] <- t(matrix(lo + below, n_stripes - 1L,
                                       length(cols)))
    rm(key, below)
  }
  ends
}

block_session.CsparseMatrix <- function(x) {
  list(packages = "Matrix", options = list())
}

# Which way a dgCMatrix's blocks are filled, by their number: the subset
# costs a compiled pass over every non-zero per block, the stripe table
# about 100 ns of R-level index work per non-zero once. At 2,000 x 50,000
# (bench/README.md, "Stripes or subsets"), with 3 blocks the subsets took
# 0.91 of the stripes' time, with 13 blocks 1.01: subsets for a few blocks.
sparse_reader <- function(n_blocks) {
  if (n_blocks <= subset_most_blocks) "subset" else "stripes"
}
subset_most_blocks <- 4L
