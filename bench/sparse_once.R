# One lr_analysis() call on cached sparse benchmark data, in a fresh process:
# time and peak extra resident memory, with nothing else run before it (in
# bench_sparse.R's rounds a run can reuse memory an earlier run freed, and
# its peak then reads low).
#
#   VARNELO_NUM_THREADS=2 Rscript bench/sparse_once.R LIB FILE [every|db] [BLOCK_ROWS]
#
# FILE: a data file cached by bench_sparse.R --cache (for example
# DIR/sparse_5000x1000000.rds). The tables are bench_sparse.R's: every gene,
# or 2,000 interactions among 7.5 % of the genes.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[[1]], .libPaths()))
what <- if (length(args) >= 3) args[[3]] else "every"
block_rows <- if (length(args) >= 4) as.numeric(args[[4]]) else NULL
if (Sys.getenv("VARNELO_NUM_THREADS") == "") Sys.setenv(VARNELO_NUM_THREADS = "2")
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
d <- readRDS(args[[2]])
x <- d$counts
labels <- d$labels
rm(d)
genes <- rownames(x)
n_genes <- length(genes)
tab <- if (what == "every") {
  data.frame(ligand = genes, receptor = genes[c(2:n_genes, 1L)],
             interaction = paste0("E", seq_len(n_genes)))
} else {
  set.seed(7)
  db_genes <- sample(genes, round(0.075 * n_genes))
  data.frame(ligand = sample(db_genes, 2000, replace = TRUE),
             receptor = sample(db_genes, 2000, replace = TRUE),
             interaction = paste0("D", seq_len(2000)))
}
read_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
sparse_mb <- (12 * length(x@x) + 4 * length(x@p)) / 2^20
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
before <- read_kb("VmRSS")
t <- system.time(r <- lr_analysis(x, labels, tab, pval_threshold = 1e-6,
                                  block_rows = block_rows))
peak <- (read_kb("VmHWM") - before) / 1024
cat(sprintf(paste0("%s: %.1f s elapsed, %.1f CPU, peak extra %.0f MB (%.2f of the ",
                   "sparse matrix, %.0f MB); %d genes kept, %d over-expressed\n"),
            what, t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], peak,
            peak / sparse_mb, sparse_mb, length(r$kept_genes), length(r$overexpressed)))
