# Thread setting and fork safety inside the thread-sanitized process (the
# testthat fork test runs its R processes without the sanitizer): the
# Wilcoxon filter with the thread count changed between calls, then, after a
# two-thread pass, in forked children, which must run it on one thread and
# finish with the parent's result. Exits non-zero on a wrong result; the
# sanitizer ends the process on a race.
#
#   R -f tools/checks/tsan_fork.R --args LIB      (see run_checks.sh)
lib <- commandArgs(trailingOnly = TRUE)[[1]]
Sys.unsetenv("LD_PRELOAD")  # for child processes; R itself has the runtimes
.libPaths(c(lib, .libPaths()))
loadNamespace("varnelo")
wf <- function(...) .Call("wrap__tovi_wilcoxon_filter", ..., PACKAGE = "varnelo")

set.seed(5)
labels <- sample(c("A", "B", "C"), 500, replace = TRUE)
counts <- log1p(matrix(rpois(200 * 500, 0.4), 200, 500))  # 100,000 values: the pool runs
counts[1:50, labels == "B"] <- counts[1:50, labels == "B"] + 1
genes <- paste0("G", 1:200)

settings <- list(
  one = c(VARNELO_NUM_THREADS = "1"),
  two = c(VARNELO_NUM_THREADS = "2"),
  omp_two = c(VARNELO_NUM_THREADS = "", OMP_NUM_THREADS = "2"),
  limited = c(VARNELO_NUM_THREADS = "2", OMP_THREAD_LIMIT = "1"),
  two_again = c(VARNELO_NUM_THREADS = "2", OMP_THREAD_LIMIT = "")
)
results <- lapply(settings, function(s) {
  do.call(Sys.setenv, as.list(s))
  wf(counts, labels, genes, 0.01)
})
stopifnot(length(results$one) > 10, length(results$one) < 200)
for (name in names(results)) {
  if (!identical(results[[name]], results$one)) stop("result differs with setting ", name)
}

Sys.setenv(VARNELO_NUM_THREADS = "2")
parent <- wf(counts, labels, genes, 0.01)
children <- parallel::mclapply(1:2, function(i) wf(counts, labels, genes, 0.01), mc.cores = 2)
if (!identical(children, list(parent, parent))) stop("forked children gave other results")
# An R error and a failure raised with the pool started leave it usable.
bad <- tryCatch(wf(counts, labels[-1], genes, 0.01), error = conditionMessage)
stopifnot(identical(bad, "length(labels) (499) must equal ncol(counts) (500)"))
stopifnot(identical(wf(counts, labels, genes, 0.01), parent))
cat("tsan scenario: thread settings and fork ok\n")
