# The multi-worker path of lr_analysis(): the kept genes are split into one
# contiguous chunk per worker of a BiocParallel backend, each worker runs
# the same blocked Wilcoxon step as a single process on its chunk, and the
# names come back joined in row order, so every backend gives the serial
# result.

# Runs the Wilcoxon step over the rows `rows` (ascending) of `expr` on the
# workers of BPPARAM. `kind` is "dense", "sparse" or "delayed". What a
# worker receives is only its own chunk: the row subset for a dense matrix
# or a dgCMatrix; for a DelayedMatrix the (small) delayed object and the
# row numbers, so that the worker reads its rows from disk itself. A chunk
# that fails stops the call with an error naming its rows, after every
# worker has returned; nothing of the other chunks is returned.
wilcoxon_parallel <- function(expr, kind, rows, labels, pval_threshold,
                              block_rows, align, BPPARAM, worker_threads,
                              call) {
  if (!length(rows)) return(character())
  n_workers <- BiocParallel::bpnworkers(BPPARAM)
  n_chunks <- min(n_workers, length(rows))
  bounds <- floor(seq(0, length(rows), length.out = n_chunks + 1))
  chunks <- lapply(seq_len(n_chunks),
                   function(k) rows[(bounds[[k]] + 1):bounds[[k + 1L]]])
  packages <- if (kind == "delayed") delayed_packages(expr) else character()
  tasks <- lapply(chunks, function(r) {
    if (kind == "delayed") {
      list(kind = kind, data = expr, rows = r, align = align,
           packages = packages)
    } else {
      list(kind = kind, data = expr[r, , drop = FALSE], rows = NULL,
           packages = packages)
    }
  })
  threads <- if (is.null(worker_threads)) {
    default_worker_threads(BPPARAM, n_workers)
  } else {
    worker_threads
  }
  # The function shipped to the workers carries no environment of its own
  # (a closure of this frame would take `expr` along to every worker); it
  # finds the package in the worker, on this process's library paths if
  # the worker's own do not have it.
  worker <- block_worker
  environment(worker) <- baseenv()
  libs <- unique(c(dirname(getNamespaceInfo("varnelo", "path")), .libPaths()))
  res <- BiocParallel::bptry(BiocParallel::bplapply(
    tasks, worker, labels = labels, pval_threshold = pval_threshold,
    block_rows = block_rows, threads = threads, libs = libs,
    BPPARAM = BPPARAM))
  rm(tasks)

  failed <- vapply(res, function(r) inherits(r, c("varnelo_block_failure",
                                                  "error", "condition")),
                   logical(1))
  if (any(failed)) {
    # A chunk that failed in its own code is named before one that a
    # backend skipped because another had failed.
    own <- vapply(res, inherits, logical(1), "varnelo_block_failure")
    k <- if (any(own)) which(own)[[1L]] else which(failed)[[1L]]
    r <- chunks[[k]]
    msg <- if (own[[k]]) res[[k]]$message else conditionMessage(res[[k]])
    stop(simpleError(paste0(
      "the block of genes at rows ", r[[1L]], " to ", r[[length(r)]],
      " of `expr` failed on its worker (", k, " of ", n_chunks, "): ", msg),
      call))
  }
  as.character(unlist(res, use.names = FALSE))
}

# Runs on a worker: makes sure the package is loaded, then tests one chunk.
# An R error becomes a value that names it, so that the caller can tell
# which chunk failed whatever the backend does with errors.
block_worker <- function(task, labels, pval_threshold, block_rows, threads,
                         libs) {
  tryCatch({
    if (!requireNamespace("varnelo", quietly = TRUE)) {
      .libPaths(c(libs, .libPaths()))
      loadNamespace("varnelo")
    }
    run_task <- get("run_block_task", envir = asNamespace("varnelo"))
    run_task(task, labels, pval_threshold, block_rows, threads)
  }, error = function(e) {
    structure(list(message = conditionMessage(e)),
              class = "varnelo_block_failure")
  })
}

# Tests one chunk with `threads` threads for the native filter; the
# process's thread setting is put back afterwards (with SerialParam the
# "worker" is the caller's own process).
run_block_task <- function(task, labels, pval_threshold, block_rows,
                           threads) {
  for (p in task$packages) loadNamespace(p)
  old <- Sys.getenv("VARNELO_NUM_THREADS", unset = NA)
  Sys.setenv(VARNELO_NUM_THREADS = threads)
  on.exit(if (is.na(old)) Sys.unsetenv("VARNELO_NUM_THREADS") else
    Sys.setenv(VARNELO_NUM_THREADS = old))
  x <- task$data
  switch(task$kind,
    dense = {
      storage.mode(x) <- "double"
      tovi_wilcoxon_filter(x, labels, rownames(x), pval_threshold)
    },
    sparse = wilcoxon_sparse_blocks(x, seq_len(x@Dim[[1L]]), labels,
                                    pval_threshold, block_rows),
    delayed = wilcoxon_delayed_blocks(x, task$rows, labels, pval_threshold,
                                      block_rows, task$align))
}

# Threads of the native filter in each worker. A backend whose workers share
# this machine (SerialParam, MulticoreParam, a SnowParam of local workers)
# splits this process's thread budget between its workers, at least one
# each: never cores x workers threads. Any other backend (a cluster through
# BatchtoolsParam, a SnowParam over other hosts, DoparParam) gets one
# thread per worker, since its workers' share of their machines is not
# known here; `worker_threads` overrides both.
default_worker_threads <- function(BPPARAM, n_workers) {
  if (!is_local_backend(BPPARAM)) return(1L)
  as.integer(max(1, thread_budget() %/% n_workers))
}

is_local_backend <- function(BPPARAM) {
  if (inherits(BPPARAM, c("SerialParam", "MulticoreParam"))) return(TRUE)
  if (!inherits(BPPARAM, "SnowParam")) return(FALSE)
  hosts <- BiocParallel::bpworkers(BPPARAM)
  is.numeric(hosts) ||
    all(hosts %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]]))
}

# The number of threads the native filter uses in this process, computed
# as it does: VARNELO_NUM_THREADS, else OMP_NUM_THREADS (each only when it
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
