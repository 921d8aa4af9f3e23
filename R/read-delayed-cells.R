# Data on disk stored by cell: a TENxMatrix (the 10x Genomics HDF5 layout,
# compressed sparse columns, one column per cell) or an HDF5Matrix chunked
# by columns. Read gene block by gene block, every block would decompress
# the whole file; instead the file is read once, in blocks of cells, and
# the kept genes' rows are kept as a sparse matrix in memory. The analysis
# then runs on that dgCMatrix exactly as on one the user gave.

# Whether lr_analysis() reads the DelayedMatrix `x` by cells (its method
# of reads_by_cell(); every other container is read by genes): its chunks
# span a share of the genes more than twice their share of the cells
# (chunk_rows / n_genes > 2 * chunk_cols / n_cells). A TENxMatrix's chunk
# is one whole column; a file chunked by columns has chunks of every gene
# and a few cells. Data with chunks shaped like the matrix (as
# HDF5Array::writeHDF5Array() makes them), chunked by rows, or in memory
# (no chunks) are read by genes (R/read-delayed.R). This is the one
# place the layout is told.
reads_by_cell.DelayedMatrix <- function(x) {
  if (!all(dim(x) > 0L)) return(FALSE)
  chunk <- DelayedArray::chunkdim(x)
  if (is.null(chunk)) return(FALSE)
  chunk[[1L]] / nrow(x) > 2 * chunk[[2L]] / ncol(x)
}

# The rows `rows` (ascending) of the DelayedMatrix `x` as a dgCMatrix
# (holding the zeros a sparse file stores, as the dgCMatrix path allows),
# named by their genes, read in one pass over the
# file in blocks of cells. A block holds every gene and as many cells as
# `block_bytes` holds as doubles (block_height() with genes and cells
# swapped), widened to whole columns of the file's chunks; sparse data (a
# TENxMatrix) are read sparse, so a block of them costs its non-zeros
# only. Only the kept rows' non-zeros are kept from each block: the memory
# besides one block is theirs, as index and value vectors of the blocks
# and, at the end, the matrix made from them (12 bytes per non-zero, held
# about 1.7 times while the matrix is made). NA, NaN and infinite values
# among the kept rows' values stop the read (check_block_values(), which
# names the first gene holding one in the first block of cells that has
# one).
read_by_cell <- function(x, rows,
                         block_bytes = disk_block_bytes()) {
  n_genes <- nrow(x)
  n_cells <- ncol(x)
  slot <- integer(n_genes)
  slot[rows] <- seq_along(rows)
  sparse <- DelayedArray::is_sparse(x)
  file <- delayed_file(x)
  kept_genes <- rownames(x)[rows]
  width <- block_height(n_cells, n_genes, block_bytes = block_bytes)
  ranges <- if (length(rows)) {
    split_columns(n_cells, width, DelayedArray::chunkdim(x)[[2L]])
  } else {
    list()
  }
  entry_row <- entry_value <- vector("list", length(ranges))
  count <- integer(n_cells)
  # Progress by the cells read (R/utils-progress.R).
  tick <- progress_steps(if (length(ranges)) n_cells else 0,
                         "reading blocks of cells")
  for (k in seq_along(ranges)) {
    cols <- ranges[[k]]
    part <- read_cell_block(x, slot, cols, sparse, file, kept_genes)
    entry_row[[k]] <- part$row
    entry_value[[k]] <- part$value
    count[cols[[1L]]:cols[[2L]]] <- part$count
    rm(part)
    tick(cols[[2L]] - cols[[1L]] + 1)
  }
  if (sum(as.double(count)) > .Machine$integer.max) {
    varnelo_error(NULL, "the kept genes of `expr` hold more non-zero values (",
                  sum(as.double(count)), ") than a dgCMatrix can (2^31 - 1)",
                  class = "varnelo_read_failure")
  }
  entry_row <- unlist(entry_row, use.names = FALSE) %||% integer()
  entry_value <- unlist(entry_value, use.names = FALSE) %||% double()
  methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")),
               i = entry_row, p = c(0L, cumsum(count)), x = entry_value,
               Dim = c(length(rows), n_cells),
               Dimnames = list(rownames(x)[rows], NULL))
}

# The kept rows' non-zeros in the columns cols[1] to cols[2] of `x`:
# `row` (0-based, among the kept rows), `value` (double), in column-major
# order, and `count`, the number in each column. `slot` maps a row of `x`
# to its place among the kept rows (0: not kept).
read_cell_block <- function(x, slot, cols, sparse, file, kept_genes) {
  n_genes <- length(slot)
  width <- cols[[2L]] - cols[[1L]] + 1L
  viewport <- viewport_of(dim(x), 1L, n_genes, cols[[1L]], cols[[2L]])
  what <- paste0("rows 1 to ", n_genes, ", columns ", cols[[1L]], " to ",
                 cols[[2L]])
  read <- function() DelayedArray::read_block(x, viewport, as.sparse = sparse)
  block <- if (is.null(file)) read() else {
    tryCatch(read(), error = function(e) read_failure(file, what, e))
  }
  if (sparse) {
    at <- DelayedArray::nzindex(block)
    value <- DelayedArray::nzdata(block)
    row <- slot[at[, 1L]]
    keep <- which(row > 0L)
    col <- at[keep, 2L]
    rm(at, block)
    row <- row[keep]
    value <- as.double(value[keep])
    check_block_values(value, kept_genes, row = row, file = file)
    # Column-major order, rows ascending in each column.
    if (is.unsorted(col) || any(diff(row)[diff(col) == 0L] <= 0L)) {
      o <- order(col, row, method = "radix")
      row <- row[o]
      col <- col[o]
      value <- value[o]
    }
    return(list(row = row - 1L, value = value,
                count = tabulate(col, width)))
  }
  kept <- block[slot > 0L, , drop = FALSE]
  rm(block)
  check_block_values(kept, kept_genes, file = file)
  at <- which(kept != 0)
  n_kept <- nrow(kept)
  list(row = as.integer((at - 1) %% n_kept),
       value = as.double(kept[at]),
       count = tabulate((at - 1) %/% n_kept + 1, width))
}
