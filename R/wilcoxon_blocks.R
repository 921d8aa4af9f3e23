# The sparse path of lr_analysis(): the Wilcoxon filter over a dgCMatrix,
# one block of genes at a time.

# Runs tovi_wilcoxon_filter() over the rows `rows` (ascending) of a
# dgCMatrix, block_rows genes at a time. Only one dense block exists at a
# time; the entries of the kept rows are read straight from the slots, so
# the Matrix package need not be loaded. Gives the names of the
# over-expressed rows in row order, as one call on the dense matrix would.
wilcoxon_sparse_blocks <- function(expr, rows, labels, pval_threshold,
                                   block_rows) {
  n_cells <- expr@Dim[[2L]]
  genes <- expr@Dimnames[[1L]][rows]
  # Position of each matrix row among the kept rows (0 = not kept).
  pos <- integer(expr@Dim[[1L]])
  pos[rows] <- seq_along(rows)
  entry_pos <- pos[expr@i + 1L]
  sel <- which(entry_pos > 0L)
  entry_row <- entry_pos[sel]
  # Column of each selected entry: the last column whose start is <= it.
  entry_col <- findInterval(sel - 1L, expr@p)
  entry_val <- expr@x[sel]
  rm(pos, entry_pos, sel)
  # Entries grouped by kept row; `first[k]` is where row k's entries start.
  ord <- order(entry_row, method = "radix")
  first <- c(0L, cumsum(tabulate(entry_row, length(rows))))

  out <- vector("list", ceiling(length(rows) / block_rows))
  for (b in seq_along(out)) {
    from <- (b - 1) * block_rows + 1
    to <- min(b * block_rows, length(rows))
    block <- matrix(0, to - from + 1, n_cells)
    if (first[to + 1L] > first[from]) {
      e <- ord[(first[from] + 1L):first[to + 1L]]
      block[cbind(entry_row[e] - from + 1L, entry_col[e])] <- entry_val[e]
    }
    out[[b]] <- tovi_wilcoxon_filter(block, labels, genes[from:to],
                                     pval_threshold)
  }
  as.character(unlist(out))
}
