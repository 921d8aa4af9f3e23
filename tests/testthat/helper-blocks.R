# Input of the on-disk and multi-worker tests: the example data cut to the
# 81 genes that lr_pairs knows, scattered among 120 others (so that kept
# rows are not contiguous), and the dense result they must all reproduce.
# A lenient threshold keeps many genes of every kind.
blocks_fixture <- function() {
  kept <- rownames(sim_expr) %in% sim_truth$kept_genes
  rows <- sort(unique(c(seq_len(120), which(kept))))
  expr <- sim_expr[rows, ]
  list(expr = expr, labels = sim_cell_types, table = lr_pairs,
       pval_threshold = 0.05,
       kept_rows = which(rownames(expr) %in% sim_truth$kept_genes),
       dense = lr_analysis(expr, sim_cell_types, lr_pairs,
                           pval_threshold = 0.05))
}

# Writes a matrix to a new HDF5 file in the session's temporary directory
# (removed with it), chunked by rows as data read by genes are best stored;
# gives the HDF5Matrix.
write_h5 <- function(x, chunk_rows = 16) {
  path <- tempfile(fileext = ".h5")
  HDF5Array::writeHDF5Array(x, path, "expr", with.dimnames = TRUE,
                            chunkdim = c(min(chunk_rows, nrow(x)), ncol(x)))
}

# A DelayedMatrix over the matrix x whose reads of data fail with the error
# "cannot read this block" when fails(values) is TRUE for the block's
# values. DelayedArray reads nothing to learn the dimensions or names, and
# only an empty array to learn the type, so the error shows whether, and
# where, data were read. `fails` is shipped to workers: its environment
# holds only what it is given.
failing_reads <- function(x, fails = function(a) TRUE) {
  environment(fails) <- list2env(as.list(environment(fails)), parent = baseenv())
  op <- function(a) {
    if (length(a) && fails(a)) stop("cannot read this block")
    a
  }
  environment(op) <- list2env(list(fails = fails), parent = baseenv())
  DelayedArray:::stash_DelayedUnaryIsoOpStack(DelayedArray::DelayedArray(x), op)
}
