# The number of threads: the help topic, the one place where the setting is
# described (the other help pages, the README and the vignette link here),
# and, beside it, how the workers of BPPARAM share this process's count.

#' Threads used by varnelo
#'
#' [tovi_wilcoxon_filter()], and so [lr_analysis()], tests genes in
#' parallel. By default it uses one thread per processor core of the
#' machine: every core. The other routines run on R's thread.
#'
#' The number of threads is read at every call, from:
#' \enumerate{
#'   \item the environment variable `VARNELO_NUM_THREADS`, if it is a whole
#'     number of at least 1 written in decimal digits (anything else, such
#'     as `"0"`, `"two"` or `"1.5"`, is ignored);
#'   \item otherwise `OMP_NUM_THREADS`, read the same way;
#'   \item otherwise the number of processors available to R (its CPU
#'     affinity).
#' }
#' The count is then capped by `OMP_THREAD_LIMIT` and by the number of
#' processors. Since it is read at every call,
#' `Sys.setenv(VARNELO_NUM_THREADS = 2)` takes effect at the next call
#' without restarting R; to make it last, put `VARNELO_NUM_THREADS=2` in
#' your `~/.Renviron`.
#'
#' With `BPPARAM`, [lr_analysis()] gives each worker on this machine
#' `max(1, floor(n / workers))` threads, `n` being the count above (read in
#' the calling process, affinity included), and each worker on another
#' machine 1, unless `worker_threads` says otherwise (see the section
#' "Workers" of [lr_analysis()]).
#'
#' Inputs of fewer than 65,536 values are tested on R's thread alone. A
#' process forked after the filter has run (for example by
#' `parallel::mclapply()`) runs it on one thread, since the thread pool does
#' not survive a fork. The package's examples, tests and vignettes use at
#' most 2 threads.
#'
#' The result does not depend on the number of threads: every gene's
#' p-value is computed the same way, bit for bit, on any thread (see
#' [tovi_wilcoxon_filter()]).
#'
#' @name varnelo_threads
#' @aliases VARNELO_NUM_THREADS
#' @examples
#' Sys.getenv("VARNELO_NUM_THREADS")  # "" when unset: every core
#' old <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 1)
#' one <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)
#' identical(lr_analysis(sim_expr, sim_cell_types, lr_pairs), one)
#' if (is.na(old)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = old)
NULL

# ---- threads of the workers of BPPARAM (R/run-blocks.R) -------------------
# Threads of the native filter in each worker. A backend whose workers share
# this machine (SerialParam, MulticoreParam, a SnowParam of local workers)
# splits this process's thread budget between its workers, at least one
# each: never cores x workers threads. A BatchtoolsParam whose jobs ask for
# `ncpus` cores (its resources) gets that many per job. Any other backend
# (a cluster through BatchtoolsParam without `ncpus`, a SnowParam over other
# hosts, DoparParam) gets one thread per worker, since its workers' share of
# their machines is not known here; `worker_threads` overrides all of them.
default_worker_threads <- function(BPPARAM, n_workers) {
  kind <- backend_kind(BPPARAM)
  if (kind == "batchtools") {
    ncpus <- BPPARAM$resources$ncpus
    if (is_whole_number(ncpus) && ncpus >= 1 && is.finite(ncpus)) {
      return(as.integer(ncpus))
    }
  }
  if (!is_local_backend(BPPARAM, kind)) return(1L)
  as.integer(max(1, thread_budget() %/% n_workers))
}

# Whether the workers of BPPARAM, of kind `kind` (backend_kind()), share
# this machine: a SnowParam's when its workers are a count or this host.
is_local_backend <- function(BPPARAM, kind = backend_kind(BPPARAM)) {
  if (kind %in% c("serial", "multicore")) return(TRUE)
  if (kind != "snow") return(FALSE)
  hosts <- BiocParallel::bpworkers(BPPARAM)
  is.numeric(hosts) ||
    all(hosts %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]]))
}

# The number of threads the native filter uses in this process, computed
# as it does (src/common/parallel.cpp; test-threads.R holds the two
# together): VARNELO_NUM_THREADS, else OMP_NUM_THREADS (each only when it
# is a whole decimal number >= 1), else the number of cores; capped by the
# number of cores and by OMP_THREAD_LIMIT.
thread_budget <- function() {
  setting <- function(name) {
    v <- Sys.getenv(name)
    if (grepl("^[0-9]+$", v) && as.numeric(v) >= 1) as.numeric(v) else 0
  }
  # The processors this process may run on, as the native side counts
  # them: a CPU affinity mask (taskset, cgroup cpusets) narrows them.
  cores <- length(parallel::mcaffinity())
  if (cores < 1) cores <- parallel::detectCores()
  if (is.na(cores) || cores < 1) cores <- 1
  n <- setting("VARNELO_NUM_THREADS")
  if (n == 0) n <- setting("OMP_NUM_THREADS")
  if (n == 0) n <- cores
  n <- min(n, cores)
  limit <- setting("OMP_THREAD_LIMIT")
  if (limit > 0) n <- min(n, limit)
  max(1, n)
}
