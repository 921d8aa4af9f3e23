# Every method of lr_analysis(methods = ), their consensus and 1,000
# shuffles, beside today's lr_analysis(permutations = 1000) on the same
# data: sparse_data.R's matrix (cached), as many of its genes as the curated
# human resource has partner genes (rows drawn with atlas_data()'s seed)
# renamed after them, and every interaction of that resource, complexes on.
# The two calls alternate, `--reps` times each, in one process; medians of
# elapsed and CPU seconds and of the peak extra resident memory, and the
# ratio of the medians. Also checks that the table's own columns are the
# same with and without methods.
#
#   VARNELO_NUM_THREADS=2 Rscript bench/methods.R LIB --genes 5000 \
#     --cells 100000 --reps 3 --perms 1000 --cache DIR
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
source(file.path(here, "sparse_data.R"))
use_lib(positional_args(c("--genes", "--cells", "--reps", "--perms", "--cache"))[1])
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
n_genes <- as.numeric(opt_value("--genes", 5000))
n_cells <- as.numeric(opt_value("--cells", 100000))
reps <- as.integer(opt_value("--reps", 3))
perms <- as.numeric(opt_value("--perms", 1000))
cache <- opt_value("--cache", "")

d <- cached_sparse_data(n_genes, n_cells, cache)
db <- lr_database("scDiffCom", "human")
partner_genes <- unique(unlist(strsplit(c(db$ligand, db$receptor), "_", fixed = TRUE)))
set.seed(2027)
rows <- sample.int(nrow(d$counts), length(partner_genes))
genes <- rownames(d$counts)
genes[rows] <- partner_genes
rownames(d$counts) <- genes
x <- d$counts
labels <- d$labels
rm(d)
invisible(gc(FALSE))

methods <- c("liana", "geometric_mean")
calls <- list(
  today = function() lr_analysis(x, labels, db, permutations = perms),
  methods = function() lr_analysis(x, labels, db, permutations = perms,
                                   methods = methods))
runs <- list(today = list(), methods = list())
for (k in seq_len(reps)) {
  for (what in names(calls)) {
    m <- measure(calls[[what]])
    runs[[what]][[k]] <- m[c("elapsed", "cpu", "peak")]
    last <- m$value
    cat(sprintf("%s, run %d: %.2f s, %.2f CPU s, peak extra %.0f MB\n", what, k,
                m$elapsed, m$cpu, m$peak))
    if (what == "today") today_table <- last$communication else
      methods_table <- last$communication
  }
}
med <- function(what, field) median(vapply(runs[[what]], `[[`, 0, field))
rng <- function(what) range(vapply(runs[[what]], `[[`, 0, "elapsed"))
cat(sprintf("\n%s genes x %s cells, %d genes kept, %d table rows, %g shuffles, %s threads\n",
            format(n_genes, big.mark = ","), format(n_cells, big.mark = ","),
            length(last$kept_genes), nrow(methods_table), perms,
            Sys.getenv("VARNELO_NUM_THREADS")))
cat("| call | seconds | range | CPU seconds | peak extra MB |\n|---|---:|---:|---:|---:|\n")
for (what in names(calls)) {
  r <- rng(what)
  cat(sprintf("| %s | %.2f | %.2f-%.2f | %.2f | %.0f |\n",
              if (what == "today") "`lr_analysis(permutations = 1000)`" else
                "`lr_analysis(permutations = 1000, methods = c(\"liana\", \"geometric_mean\"))`",
              med(what, "elapsed"), r[1], r[2], med(what, "cpu"), med(what, "peak")))
}
cat(sprintf("ratio of the medians: %.2f\n", med("methods", "elapsed") / med("today", "elapsed")))
cat("table's own columns identical:",
    identical(methods_table[names(today_table)], today_table), "\n")
