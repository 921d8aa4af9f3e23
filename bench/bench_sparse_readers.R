# The two ways the block engine fills a dgCMatrix's dense blocks, timed
# against each other in one R process: the stripe table (one R-level pass
# over the non-zeros for all blocks) and the Matrix package's compiled row
# subset per block (one compiled pass over all non-zeros per block). Each
# runs the Wilcoxon step through the engine with the default block height,
# in rounds (stripes, subset, stripes, ...), and the table shows the
# median over the rounds.
#
#   VARNELO_NUM_THREADS=2 Rscript bench/bench_sparse_readers.R [LIB]
#       [--reps N] [--sizes 2000x50000,20000x100000] [--cache DIR]
#
# The data are those of bench_sparse.R (bench/sparse_data.R), read from
# --cache DIR when they were kept there. Both tables of bench_sparse.R are
# timed: every gene, and the 1,500 genes of a database-sized table.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- which(args == name)
  if (length(i)) args[[i + 1L]] else default
}
reps <- as.integer(opt("--reps", "3"))
sizes <- strsplit(strsplit(opt("--sizes", "2000x50000,20000x100000"), ",")[[1]], "x")
cache <- opt("--cache", "")
values <- args[which(args %in% c("--reps", "--sizes", "--cache")) + 1L]
lib <- setdiff(args[!startsWith(args, "--")], values)
if (length(lib)) .libPaths(c(lib, .libPaths()))
if (Sys.getenv("VARNELO_NUM_THREADS") == "") Sys.setenv(VARNELO_NUM_THREADS = "2")
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "sparse_data.R"))
ns <- asNamespace("varnelo")

cat(sprintf("R %s, Matrix %s; VARNELO_NUM_THREADS=%s; %d rounds\n", getRversion(),
            packageVersion("Matrix"), Sys.getenv("VARNELO_NUM_THREADS"), reps))
for (s in sizes) {
  n_genes <- as.integer(s[[1]])
  n_cells <- as.integer(s[[2]])
  d <- cached_sparse_data(n_genes, n_cells, cache)
  x <- d$counts
  set.seed(7)
  gene_sets <- list(every = seq_len(n_genes),
                    database = sort(sample(n_genes, round(0.075 * n_genes))))
  cat(sprintf("\n## %s genes x %s cells, %.1f M non-zeros\n\n", format(n_genes, big.mark = ","),
              format(n_cells, big.mark = ","), length(x@x) / 1e6))
  cat("| genes | blocks | stripes s (median) | subset s (median) | subset / stripes | same result |\n")
  cat("|---|---:|---:|---:|---:|---|\n")
  for (set in names(gene_sets)) {
    rows <- gene_sets[[set]]
    nnz <- if (length(rows) == n_genes) length(x@x) else length(x[rows, , drop = FALSE]@x)
    height <- ns$block_height(length(rows), n_cells, n_entries = nnz)
    n_blocks <- ceiling(length(rows) / height)
    times <- list(stripes = numeric(), subset = numeric())
    out <- list()
    for (r in seq_len(reps)) {
      for (reader in names(times)) {
        gc(FALSE)
        t <- system.time(out[[reader]] <- ns$for_each_block(
          x, rows, ns$wilcoxon_block, list(labels = d$labels, pval_threshold = 1e-6),
          reader = reader))[["elapsed"]]
        times[[reader]] <- c(times[[reader]], t)
      }
    }
    m <- vapply(times, median, 1)
    cat(sprintf("| %s (%d) | %d | %.2f | %.2f | %.2f | %s |\n", set, length(rows), n_blocks,
                m[["stripes"]], m[["subset"]], m[["subset"]] / m[["stripes"]],
                identical(out$stripes, out$subset)))
  }
  rm(d, x)
  gc(FALSE)
}
