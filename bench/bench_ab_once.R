# One turn of bench/bench_ab.sh: loads varnelo from LIB, times each workload
# and prints one line per run: "<workload> <elapsed> <cpu>", in seconds (CPU:
# user + system of this process, page faults included).
#
#   Rscript bench/bench_ab_once.R LIB DATA_DIR
#
# Workloads (the data are made once by bench_ab.sh and read from DATA_DIR):
#   wilcoxon  tovi_wilcoxon_filter on 2,000 genes x 10,000 cells, 3 runs;
#   subset    tovi_subset_genes on 1,000,000 names each side, 3 runs;
#   match     tovi_match_lr_pairs on 1,000,000 interactions, 3 runs;
#   block100  100 calls of tovi_wilcoxon_filter on one reused block of
#             2^23 values (2,048 genes x 4,096 cells), as the sparse path of
#             lr_analysis() makes them, timed together, 1 run.
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
args <- bench_args
.libPaths(c(args[[1]], .libPaths()))
suppressPackageStartupMessages(library(varnelo))
data <- readRDS(file.path(args[[2]], "wilcoxon.rds"))
strings <- readRDS(file.path(args[[2]], "strings.rds"))
block <- readRDS(file.path(args[[2]], "block.rds"))

time <- function(name, expr, runs) {
  expr <- substitute(expr)
  for (r in seq_len(runs)) {
    gc()
    t <- system.time(eval(expr, parent.frame()))
    cat(name, sprintf("%.3f %.3f", t[["elapsed"]], t[["user.self"]] + t[["sys.self"]]), "\n")
  }
}
time("wilcoxon", tovi_wilcoxon_filter(data$counts, data$labels, data$gene_names, 0.01), 3)
time("subset", tovi_subset_genes(strings$expr, strings$db), 3)
time("match", tovi_match_lr_pairs(strings$over, strings$lig, strings$rec, strings$nm), 3)
time("block100", for (k in 1:100) {
  tovi_wilcoxon_filter(block$counts, block$labels, block$gene_names, 0.01)
}, 1)
