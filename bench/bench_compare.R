# What lr_compare() costs beside lr_analysis() on sparse single-cell-like
# data (bench/sparse_data.R), in one R process:
#
#   VARNELO_NUM_THREADS=2 Rscript bench/bench_compare.R LIB \
#     [--size 20000x100000] [--reps 1] [--cache DIR] [--perms 1000] [--routes samples,shuffles]
#
# LIB: the library holding the installed package. The cells are split into
# 2 conditions x 4 samples at random (so the conditions do not differ);
# the table is database-sized, 2,000 interactions among 7.5 % of the genes,
# as in bench_communication.R. The data's values are log-normalised; the
# counts of the sample route are made from them, ceiling(expm1(x)), whole
# numbers at the same places. Measured (medians of --reps rounds, CPU
# seconds and peak extra resident memory beside):
#   - lr_analysis() with its table (the default);
#   - lr_compare() with samples (pseudobulk counts, edgeR per type);
#   - lr_compare() without samples, with --perms shuffles.
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
use_lib(bench_args[[1]])
size <- as.numeric(strsplit(opt_value("--size", "20000x100000"), "x")[[1]])
reps <- as.integer(opt_value("--reps", "1"))
cache <- opt_value("--cache", NA)
perms <- as.integer(opt_value("--perms", "1000"))
routes <- strsplit(opt_value("--routes", "samples,shuffles"), ",")[[1]]
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
source(file.path(here, "sparse_data.R"))

d <- cached_sparse_data(size[[1]], size[[2]], cache)
x <- d$counts
labels <- d$labels
rm(d)
genes <- rownames(x)
tab <- database_sized_table(genes)
sample_of <- sample.int(8L, ncol(x), replace = TRUE)
samples <- paste0("s", sample_of)
condition <- factor(ifelse(sample_of <= 4L, "A", "B"))
counts <- x
counts@x <- ceiling(expm1(counts@x))

cat(sprintf("# %s genes x %s cells, %.1f M non-zeros; %s; load %s\n",
            format(nrow(x), big.mark = ","), format(ncol(x), big.mark = ","),
            length(x@x) / 1e6, format(Sys.time()),
            paste(readLines("/proc/loadavg"), collapse = "")))
runs <- list(analysis = list(), samples = list(), shuffles = list())
for (r in seq_len(reps)) {
  runs$analysis[[r]] <- measure(function() lr_analysis(x, labels, tab))
  if ("samples" %in% routes) {
    runs$samples[[r]] <- measure(function() suppressMessages(lr_compare(
      x, labels, condition, tab, samples = samples, counts = counts)))
  }
  if ("shuffles" %in% routes) {
    runs$shuffles[[r]] <- measure(function() lr_compare(
      x, labels, condition, tab, permutations = perms))
  }
}
row <- function(what, rs, base = NULL) {
  med <- function(k) stats::median(vapply(rs, `[[`, 0, k))
  cat(sprintf("| %s | %.2f | %s | %.2f | %.2f GB |\n", what, med("elapsed"),
              if (is.null(base)) "1.0x" else sprintf("%.2fx", med("elapsed") / base),
              med("cpu"), med("peak") / 1024))
  med("elapsed")
}
cat("\n| run | elapsed (s) | vs lr_analysis() | CPU (s) | peak extra memory |\n")
cat("|---|---|---|---|---|\n")
base <- row("lr_analysis() with the table", runs$analysis)
if (length(runs$samples)) {
  row("lr_compare(samples = ), pseudobulk + edgeR", runs$samples, base)
  res <- runs$samples[[1]]$value
  cat(sprintf("# sample route: %d rows, %d UP, %d DOWN (no planted change)\n",
              nrow(res$table), sum(res$table$call %in% "UP"),
              sum(res$table$call %in% "DOWN")))
}
if (length(runs$shuffles)) {
  row(sprintf("lr_compare(), %d shuffles", perms), runs$shuffles, base)
  res <- runs$shuffles[[1]]$value
  cat(sprintf("# shuffle route: %d rows\n", nrow(res$table)))
}
