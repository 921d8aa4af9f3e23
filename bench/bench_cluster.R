# Times lr_analysis() through Slurm jobs (BiocParallel::BatchtoolsParam, 2
# jobs of 1 core) against the same call in this process, on the sparse
# benchmark data with the database-sized table, and the fixed cost of a
# call through jobs on the example data (where the test itself takes
# milliseconds). Prints a Markdown table.
#
#   tools/slurm/start.sh /tmp/slurm.pids      # as root, once
#   VARNELO_NUM_THREADS=2 Rscript bench/bench_cluster.R [LIB] [--reps N]
#       [--size 20000x100000] [--cache DIR] [--sleep S]
#   tools/slurm/stop.sh /tmp/slurm.pids
#
# LIB: a library holding varnelo (the jobs find it there too). The data
# come from bench/sparse_data.R (--cache DIR as in bench_sparse.R: an
# uncompressed .rds per size, built on the first run). The rounds run each
# expression once, in turn; the table shows medians (the range beside).
# batchtools polls the scheduler every --sleep seconds (default 1, through a
# batchtools configuration file; its own default is 5 s or more).
#
# On one node the jobs share the machine with this process, so this
# measures what going through the scheduler costs: writing each job's rows
# to the registry, submitting, starting R and the package in each job,
# polling and reading the results back. It cannot show a speed-up.

here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
reps <- as.integer(opt_value("--reps", "3"))
size <- as.integer(strsplit(opt_value("--size", "20000x100000"), "x")[[1]])
cache <- opt_value("--cache", "")
sleep <- as.numeric(opt_value("--sleep", "1"))
use_lib(positional_args(c("--reps", "--size", "--cache", "--sleep")))
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
  library(BiocParallel)
})
if (!nzchar(Sys.which("sbatch"))) stop("no sbatch: start Slurm first (tools/slurm/start.sh)")

source(file.path(here, "sparse_data.R"))

conf <- tempfile(fileext = ".R")
writeLines(sprintf("sleep <- %s", sleep), conf)
slurm <- BatchtoolsParam(
  workers = 2, cluster = "slurm",
  template = system.file("templates", "slurm-simple.tmpl", package = "batchtools"),
  resources = list(walltime = 3600, ncpus = 1, memory = 4000),
  registryargs = batchtoolsRegistryargs(file.dir = tempfile("registry"),
                                        conf.file = conf))

d <- cached_sparse_data(size[[1]], size[[2]], cache)
x <- d$counts
labels <- d$labels
genes <- rownames(x)
db <- database_table(genes)  # the database-sized table of bench_sparse.R
threshold <- 1e-6

exprs <- list(
  "one process (2 threads), database-sized table" =
    function() lr_analysis(x, labels, db, pval_threshold = threshold),
  "2 Slurm jobs (1 thread each), database-sized table" =
    function() lr_analysis(x, labels, db, pval_threshold = threshold,
                           BPPARAM = slurm),
  "one process, example data (sim_expr)" =
    function() lr_analysis(sim_expr, sim_cell_types, lr_pairs),
  "2 Slurm jobs, example data (sim_expr)" =
    function() lr_analysis(sim_expr, sim_cell_types, lr_pairs, BPPARAM = slurm)
)
times <- lapply(exprs, function(e) numeric())
values <- list()
for (r in seq_len(reps)) {
  for (name in names(exprs)) {
    gc(FALSE)
    t <- system.time(v <- exprs[[name]]())[["elapsed"]]
    times[[name]] <- c(times[[name]], t)
    if (r == 1L) values[[name]] <- v
  }
  cat(sprintf("round %d: %s\n", r,
              paste(sprintf("%.1f", vapply(times, function(z) z[[r]], 1)),
                    collapse = ", ")))
}
same <- identical(values[[1]], values[[2]]) && identical(values[[3]], values[[4]])

nnz <- length(x@x)
cat(sprintf("\n%s genes x %s cells, %.1f M non-zeros; %d kept genes; ",
            format(size[[1]], big.mark = ","), format(size[[2]], big.mark = ","),
            nnz / 1e6, length(values[[1]]$kept_genes)),
    sprintf("batchtools polls every %s s; results %s\n\n", sleep,
            if (same) "identical" else "DIFFER"), sep = "")
cat("| call | median s | range |\n|---|---:|---|\n")
for (name in names(exprs)) {
  z <- times[[name]]
  cat(sprintf("| %s | %.1f | %.1f-%.1f |\n", name, median(z), min(z), max(z)))
}
