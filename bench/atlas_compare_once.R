# lr_compare() with samples at the atlas run's size, in a fresh process: the
# data and the resource of atlas_once.R (sparse_data.R's 5,000 x 1,000,000
# matrix, 1,854 of its genes named after the partner genes of
# lr_database("scDiffCom", "human"), every interaction), the cells split at
# random into 2 conditions x 4 samples, the counts ceiling(expm1(x)) of the
# log-normalised values (whole numbers at the same places). Time and peak
# extra resident memory of the call alone (as atlas_once.R measures them),
# and, with --analysis, lr_analysis() on the same data in the same process
# for the ratio.
#
#   VARNELO_NUM_THREADS=2 Rscript bench/atlas_compare_once.R LIB DIR/sparse_5000x1000000.rds [--analysis]
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
args <- bench_args
use_lib(args[[1]])
with_analysis <- has_flag("--analysis")
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
d <- atlas_data(args[[2]])
x <- d$counts
labels <- d$labels
db <- d$db
rm(d)
sample_of <- sample.int(8L, ncol(x), replace = TRUE)
samples <- paste0("s", sample_of)
condition <- factor(ifelse(sample_of <= 4L, "A", "B"))
counts <- x
counts@x <- ceiling(expm1(counts@x))
sparse_mb <- sparse_size_mb(x)
cat(sprintf("# %s genes x %s cells, %.1f M non-zeros (%.0f MB sparse); load %s\n",
            format(nrow(x), big.mark = ","), format(ncol(x), big.mark = ","),
            length(x@x) / 1e6, sparse_mb, paste(readLines("/proc/loadavg"), collapse = "")))
m <- measure(function() suppressMessages(lr_compare(x, labels, condition, db, samples = samples,
                                                    counts = counts)))
r <- m$value
cat(sprintf(paste0("lr_compare(samples = ): %.1f s elapsed, %.1f CPU, peak extra %.0f MB ",
                   "(%.2f of the sparse matrix); %d rows, %d partner genes x %d types tested\n"),
            m$elapsed, m$cpu, m$peak, m$peak / sparse_mb, nrow(r$table),
            length(unique(r$partner_tests$gene)), length(unique(r$partner_tests$cell_type))))
if (with_analysis) {
  a <- measure(function() lr_analysis(x, labels, db))
  cat(sprintf("lr_analysis(): %.1f s elapsed, %.1f CPU, peak extra %.0f MB; compare / analysis %.2fx\n",
              a$elapsed, a$cpu, a$peak, m$elapsed / a$elapsed))
}
