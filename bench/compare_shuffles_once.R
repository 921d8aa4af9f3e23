# One lr_compare() call without samples (1,000 shuffles of the condition
# labels within each type, scDiffCom's default) in a fresh process, for
# compare_shuffles.R: time, CPU and peak extra resident memory of the call,
# the process's peak resident memory, and the result saved to OUT.
#
#   Rscript bench/compare_shuffles_once.R LIB CASE CACHE OUT
#
# CASE: "liver" (scDiffCom's liver sample) or "sim" (200,000 cells,
# compare_shuffles_data.R).
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
args <- bench_args
use_lib(args[[1]])
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
source(file.path(here, "sparse_data.R"))
source(file.path(here, "compare_shuffles_data.R"))
d <- suppressPackageStartupMessages(compare_shuffles_data(args[[2]], cache = args[[3]]))
m <- measure(function() lr_compare(d$x, d$types, d$condition, d$db,
                                   permutations = 1000, seed = d$seed))
saveRDS(m$value, args[[4]])
cat(sprintf("%.3f %.3f %.1f %.1f %d\n", m$elapsed, m$cpu, m$peak,
            status_kb("VmHWM") / 1024, nrow(m$value$table)))
