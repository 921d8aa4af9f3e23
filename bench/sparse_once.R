# One lr_analysis() call on cached sparse benchmark data, in a fresh process:
# time and peak extra resident memory, with nothing else run before it (in
# bench_sparse.R's rounds a run can reuse memory an earlier run freed, and
# its peak then reads low).
#
#   VARNELO_NUM_THREADS=2 Rscript bench/sparse_once.R LIB FILE [every|db] [BLOCK_ROWS|NA] [no-table]
#
# FILE: a data file cached by bench_sparse.R --cache (for example
# DIR/sparse_5000x1000000.rds). The tables are bench_sparse.R's: every gene,
# or 2,000 interactions among 7.5 % of the genes. BLOCK_ROWS NA: the
# default. no-table: without the sender -> receiver table
# (`communication = FALSE`).
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[[1]], .libPaths()))
what <- if (length(args) >= 3) args[[3]] else "every"
block_rows <- if (length(args) >= 4 && args[[4]] != "NA") as.numeric(args[[4]]) else NULL
table_arg <- if ("no-table" %in% args[-(1:2)]) list(communication = FALSE) else list()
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
t <- system.time(r <- do.call(lr_analysis, c(list(x, labels, tab, pval_threshold = 1e-6,
                                                  block_rows = block_rows), table_arg)))
peak <- (read_kb("VmHWM") - before) / 1024
cat(sprintf(paste0("%s%s: %.1f s elapsed, %.1f CPU, peak extra %.0f MB (%.2f of the ",
                   "sparse matrix, %.0f MB); %d genes kept, %d over-expressed\n"),
            what, if (length(table_arg)) " (no table)" else "", t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], peak,
            peak / sparse_mb, sparse_mb, length(r$kept_genes), length(r$overexpressed)))
