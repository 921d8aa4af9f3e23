# The number of threads: the help topic, the one place where the setting is
# described (the other help pages, the README and the vignette link here),
# and, beside it, how the workers of BPPARAM share this process's count.

#' Threads used by varnelo
#'
#' [tovi_wilcoxon_filter()], and so [lr_analysis()], tests genes in
#' parallel, and the shuffles of [lr_analysis()] and [lr_compare()] run in
#' parallel. By default they use one thread per processor that R is allotted:
#' not every core of a shared node, but the share a scheduler or a
#' container gives (see below). The other routines run on R's thread.
#'
#' The number of threads of a call of [lr_analysis()] or [lr_compare()] is
#' its argument `threads`, when given. Otherwise, and for the native steps
#' called directly, it is read at every call, from:
#' \enumerate{
#'   \item the environment variable `VARNELO_NUM_THREADS`, if it is a whole
#'     number of at least 1 written in decimal digits (anything else, such
#'     as `"0"`, `"two"` or `"1.5"`, is ignored);
#'   \item otherwise `OMP_NUM_THREADS`, read the same way;
#'   \item otherwise the processors allotted to R: the smallest of the
#'     processors it may run on (its CPU affinity, as `taskset` or a cgroup
#'     cpuset narrows it; `parallel::detectCores()`), Slurm's
#'     `SLURM_CPUS_PER_TASK`, and the CPU quota of its cgroup (cgroup v2's
#'     `cpu.max`, cgroup v1's `cpu.cfs_quota_us` over `cpu.cfs_period_us`,
#'     rounded up; a container's `--cpus`), each where it is set.
#' }
#' The count is then capped by `OMP_THREAD_LIMIT` and by the number of
#' processors. Since it is read at every call,
#' `Sys.setenv(VARNELO_NUM_THREADS = 2)` takes effect at the next call
#' without restarting R; to make it last, put `VARNELO_NUM_THREADS=2` in
#' your `~/.Renviron`. A verb's call sets `VARNELO_NUM_THREADS` to its count
#' while it runs and puts it back at its end.
#'
#' With `BPPARAM`, [lr_analysis()] gives each worker on this machine
#' `max(1, floor(n / workers))` threads, `n` being the count above (read in
#' the calling process, allocation included), and each worker on another
#' machine 1, unless `worker_threads` says otherwise (see the section
#' "Workers" of [lr_analysis()]).
#'
#' [lr_compare()] with samples fits its cell types with edgeR in forked
#' worker processes, up to the count (one type at a time on R's thread
#' with 1 thread or on Windows); the result is the same for any count.
#'
#' Inputs of fewer than 65,536 values are tested on R's thread alone. A
#' process forked after the filter has run (for example by
#' `parallel::mclapply()`) runs it on one thread, since the thread pool does
#' not survive a fork. The package's examples, tests and vignettes use at
#' most 2 threads.
#'
#' The result does not depend on the number of threads: every gene's
#' p-value is computed the same way, bit for bit, on any thread (see
#' [tovi_wilcoxon_filter()]), and so is every shuffle.
#'
#' @name varnelo_threads
#' @aliases VARNELO_NUM_THREADS
#' @examples
#' Sys.getenv("VARNELO_NUM_THREADS")  # "" when unset: the allotted processors
#' one <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, threads = 1)
#' identical(lr_analysis(sim_expr, sim_cell_types, lr_pairs, threads = 2), one)
#'
#' # The same through the environment variable.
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

# The number of threads the native steps use in this process, computed as
# they do (src/common/parallel.cpp; test-threads.R holds the two
# together): VARNELO_NUM_THREADS, else OMP_NUM_THREADS (each only when it
# is a whole decimal number >= 1), else the processors allocated to this
# process (allocated_cores()); capped by the number of processors and by
# OMP_THREAD_LIMIT. Inside a verb's call, VARNELO_NUM_THREADS holds the
# call's count (with_threads()).
thread_budget <- function() {
  cores <- processor_count()
  n <- thread_setting("VARNELO_NUM_THREADS")
  if (n == 0) n <- thread_setting("OMP_NUM_THREADS")
  if (n == 0) n <- allocated_cores()
  n <- min(n, cores)
  limit <- thread_setting("OMP_THREAD_LIMIT")
  if (limit > 0) n <- min(n, limit)
  max(1, n)
}

# A thread-count setting: its value when it is a whole decimal number >= 1,
# else 0.
thread_setting <- function(name) {
  v <- Sys.getenv(name)
  if (grepl("^[0-9]+$", v) && as.numeric(v) >= 1) as.numeric(v) else 0
}

# The processors this process may run on, as the native side counts them:
# a CPU affinity mask (taskset, cgroup cpusets) narrows them.
processor_count <- function() {
  cores <- length(parallel::mcaffinity())
  if (cores < 1) cores <- parallel::detectCores()
  if (is.na(cores) || cores < 1) cores <- 1
  cores
}

# The default count: the processors of this process, fewer when a
# scheduler or a container allots fewer. The smallest of the processors
# (processor_count(), parallel::detectCores()), Slurm's
# SLURM_CPUS_PER_TASK and the cgroup's CPU quota (cgroup_cpu_quota()),
# each where it is known.
allocated_cores <- function(root = "/") {
  n <- processor_count()
  detected <- parallel::detectCores()
  if (!is.na(detected) && detected >= 1) n <- min(n, detected)
  slurm <- thread_setting("SLURM_CPUS_PER_TASK")
  if (slurm > 0) n <- min(n, slurm)
  quota <- cgroup_cpu_quota(root)
  if (!is.na(quota)) n <- min(n, quota)
  max(1, n)
}

# The CPU quota of this process's cgroup, in whole processors (rounded up,
# at least 1), NA when there is none, read as the native side reads it
# (cgroup_quota(), src/common/parallel.cpp): cgroup v2's cpu.max ("max 100000"
# when unlimited, "200000 100000" for 2 processors), cgroup v1's
# cpu.cfs_quota_us over cpu.cfs_period_us (-1 when unlimited). The files
# are read in the process's own cgroup (/proc/self/cgroup) and in each
# cgroup above it; the smallest quota holds. `root` is the file system's
# root (a test gives a tree of its own).
cgroup_cpu_quota <- function(root = "/") {
  at <- function(...) file.path(root, ...)
  first_line <- function(path) {
    if (!file.exists(path)) return(NA_character_)
    line <- tryCatch(readLines(path, n = 1L, warn = FALSE),
                     error = function(e) character())
    if (length(line)) line else NA_character_
  }
  up <- function(path) {
    # The cgroup `path` and every cgroup above it, down to the root.
    parts <- strsplit(path, "/", fixed = TRUE)[[1L]]
    parts <- parts[nzchar(parts)]
    c(vapply(rev(seq_along(parts)), function(k) {
      paste(parts[seq_len(k)], collapse = "/")
    }, ""), "")
  }
  quotas <- numeric()
  groups <- lines_or_none(at("proc", "self", "cgroup"))
  for (g in groups) {
    fields <- strsplit(g, ":", fixed = TRUE)[[1L]]
    if (length(fields) < 3L) next
    path <- paste(fields[-(1:2)], collapse = ":")
    controllers <- strsplit(fields[[2L]], ",", fixed = TRUE)[[1L]]
    if (fields[[1L]] == "0" && !nzchar(fields[[2L]])) {
      for (p in up(path)) {
        v <- strsplit(first_line(at("sys", "fs", "cgroup", p, "cpu.max")),
                      " ", fixed = TRUE)[[1L]]
        if (length(v) == 2L && grepl("^[0-9]+$", v[[1L]]) &&
            grepl("^[0-9]+$", v[[2L]]) && as.numeric(v[[2L]]) > 0) {
          quotas <- c(quotas, as.numeric(v[[1L]]) / as.numeric(v[[2L]]))
        }
      }
    } else if ("cpu" %in% controllers) {
      for (p in up(path)) {
        dir <- at("sys", "fs", "cgroup", fields[[2L]], p)
        if (!file.exists(file.path(dir, "cpu.cfs_quota_us"))) {
          dir <- at("sys", "fs", "cgroup", "cpu", p)
        }
        quota <- suppressWarnings(as.numeric(first_line(
          file.path(dir, "cpu.cfs_quota_us"))))
        period <- suppressWarnings(as.numeric(first_line(
          file.path(dir, "cpu.cfs_period_us"))))
        if (!is.na(quota) && !is.na(period) && quota > 0 && period > 0) {
          quotas <- c(quotas, quota / period)
        }
      }
    }
  }
  if (!length(quotas)) return(NA_real_)
  max(1, ceiling(min(quotas) - 1e-9))
}

# The lines of the file at `path`, none when it cannot be read.
lines_or_none <- function(path) {
  if (!file.exists(path)) return(character())
  tryCatch(readLines(path, warn = FALSE), error = function(e) character())
}

# The settings of one verb's call, for the user's call `call`: `threads`
# native threads (NULL: thread_budget(), from the settings and the
# allocation) and whether its steps are told (`verbose`,
# step_message()). VARNELO_NUM_THREADS holds the count during the call, so
# that the compiled steps, the workers' share (default_worker_threads())
# and any nested call read the one count. Returns the function that puts
# both back, for on.exit().
enter_call <- function(call, threads, verbose) {
  check_count(call, threads, "threads", or_null = TRUE)
  check_flag(call, verbose, "verbose")
  old <- Sys.getenv("VARNELO_NUM_THREADS", unset = NA)
  if (!is.null(threads)) {
    Sys.setenv(VARNELO_NUM_THREADS = format(min(threads, 1e6),
                                            scientific = FALSE))
  }
  n <- thread_budget()
  Sys.setenv(VARNELO_NUM_THREADS = format(n, scientific = FALSE))
  untell <- tell_steps(verbose)
  step_message("using ", n, if (n == 1) " thread" else " threads")
  function() {
    untell()
    put_back_threads(old)
  }
}

put_back_threads <- function(old) {
  if (is.na(old)) Sys.unsetenv("VARNELO_NUM_THREADS") else
    Sys.setenv(VARNELO_NUM_THREADS = old)
}
