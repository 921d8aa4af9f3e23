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
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
args <- bench_args
use_lib(args[[1]])
what <- if (length(args) >= 3) args[[3]] else "every"
block_rows <- if (length(args) >= 4 && args[[4]] != "NA") as.numeric(args[[4]]) else NULL
table_arg <- if ("no-table" %in% args[-(1:2)]) list(communication = FALSE) else list()
default_threads()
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
tab <- if (what == "every") every_gene_table(genes) else database_table(genes)
sparse_mb <- sparse_size_mb(x)
m <- measure(function() do.call(lr_analysis, c(list(x, labels, tab, pval_threshold = 1e-6,
                                                   block_rows = block_rows), table_arg)))
r <- m$value
t <- c(elapsed = m$elapsed, cpu = m$cpu)
peak <- m$peak
cat(sprintf(paste0("%s%s: %.1f s elapsed, %.1f CPU, peak extra %.0f MB (%.2f of the ",
                   "sparse matrix, %.0f MB); %d genes kept, %d over-expressed\n"),
            what, if (length(table_arg)) " (no table)" else "", t[["elapsed"]], t[["cpu"]], peak,
            peak / sparse_mb, sparse_mb, length(r$kept_genes), length(r$overexpressed)))
