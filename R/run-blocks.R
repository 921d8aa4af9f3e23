# The block engine on the workers of a BiocParallel backend: BPPARAM
# decides only who reads which contiguous share of the rows. Every worker
# calls for_each_block() with the same consumer, arguments and block
# height as a single process would, on its own share, and the values come
# back joined in row order, so every backend gives the serial result.

# for_each_block(x, rows, fun, args, block_rows), run in this process
# without BPPARAM, else spread over its workers: the kept rows are cut into
# one contiguous share per worker (fewer when there are fewer rows), each
# sent with what reading it needs (worker_share()), and fun's values come
# back in row order. `fun` must be a function of this package, its data in
# `args`: it is sent without its environment and finds the package's
# namespace in the worker. `threads` native threads per worker (NULL:
# default_worker_threads()). A share that fails, in fun or because its
# worker died, stops the call with an error for `call` naming the share's
# rows of `expr`, once every worker has returned; nothing of the other
# shares is returned (see stop_for_failed_share()). NA or NaN in a share's
# blocks gives the error it gives in one process.
run_blocks <- function(x, rows, fun, args = list(), block_rows = NULL,
                       BPPARAM = NULL, threads = NULL, call = NULL) {
  if (is.null(BPPARAM)) {
    return(for_user_call(call, for_each_block(x, rows, fun, args, block_rows)))
  }
  if (!length(rows)) return(list())
  n_workers <- BiocParallel::bpnworkers(BPPARAM)
  n_shares <- min(n_workers, length(rows))
  bounds <- floor(seq(0, length(rows), length.out = n_shares + 1))
  shares <- lapply(seq_len(n_shares),
                   function(k) rows[(bounds[[k]] + 1):bounds[[k + 1L]]])
  tasks <- lapply(shares, function(r) worker_share(r, x))
  # Session state (DelayedArray's block size) is read here, not in the
  # workers, whose sessions have their own.
  session <- block_session(x)
  threads <- threads %||% default_worker_threads(BPPARAM, n_workers)
  # What is shipped carries no environment of its own (a closure of this
  # frame would take `x` along to every worker); the worker finds the
  # package on this process's library paths if its own do not have it.
  worker <- block_worker
  environment(worker) <- baseenv()
  environment(fun) <- baseenv()
  libs <- unique(c(dirname(getNamespaceInfo("varnelo", "path")), .libPaths()))
  if (is_batchtools_backend(BPPARAM)) {
    # One scheduler job per share, watched job by job (R/run-batchtools.R).
    what <- function(k) {
      r <- shares[[k]]
      paste0("the block of genes at rows ", r[[1L]], " to ", r[[length(r)]],
             " of `expr`")
    }
    res <- run_batchtools_jobs(
      tasks, worker, list(fun = fun, args = args, block_rows = block_rows,
                          session = session, threads = threads, libs = libs),
      BPPARAM, what, call)
    return(unlist(res, recursive = FALSE, use.names = FALSE))
  }
  # An interrupt (Ctrl-C, setTimeLimit()) while the workers read leaves the
  # session as a lost worker does: whatever ends the wait, the backend and
  # the workers of this call are gone before the call returns.
  children <- forked_children()
  finished <- FALSE
  on.exit(if (!finished) end_workers(BPPARAM, children), add = TRUE)
  res <- tryCatch(
    BiocParallel::bptry(BiocParallel::bplapply(
      tasks, worker, fun = fun, args = args, block_rows = block_rows,
      session = session, threads = threads, libs = libs,
      BPPARAM = BPPARAM)),
    error = function(e) lost_workers(e, BPPARAM, children))
  finished <- TRUE
  rm(tasks)
  stop_for_failed_share(res, shares, call)
  unlist(res, recursive = FALSE, use.names = FALSE)
}

# Runs on a worker: makes sure the package is loaded, then reads one
# share. An R error becomes a value that names it, so that the caller can
# tell which share failed whatever the backend does with errors.
block_worker <- function(task, fun, args, block_rows, session, threads,
                         libs) {
  tryCatch({
    if (!requireNamespace("varnelo", quietly = TRUE)) {
      .libPaths(c(libs, .libPaths()))
      loadNamespace("varnelo")
    }
    run_share <- get("run_share", envir = asNamespace("varnelo"))
    run_share(task, fun, args, block_rows, session, threads)
  }, error = function(e) {
    # failure_record(), spelled out: this function runs on a worker without
    # its environment, where the package may have failed to load.
    structure(list(message = conditionMessage(e),
                   na_values = inherits(e, "varnelo_na_values")),
              class = c("varnelo_block_failure", "varnelo_failure",
                        "varnelo_condition"))
  })
}

# The engine on one share, with `threads` threads for the native steps; the
# process's thread setting is put back afterwards (with SerialParam the
# "worker" is the caller's own process).
run_share <- function(task, fun, args, block_rows, session, threads) {
  for (p in session$packages) loadNamespace(p)
  environment(fun) <- asNamespace("varnelo")
  old <- Sys.getenv("VARNELO_NUM_THREADS", unset = NA)
  Sys.setenv(VARNELO_NUM_THREADS = threads)
  on.exit(if (is.na(old)) Sys.unsetenv("VARNELO_NUM_THREADS") else
    Sys.setenv(VARNELO_NUM_THREADS = old))
  do.call(for_each_block,
          c(list(task$x, task$rows, fun, args, block_rows), session$options,
            list(index = task$index)))
}

# Stops the call when a share failed: names the first share that failed in
# its own code, else the first that a backend skipped or lost, with the
# rows of `expr` it held.
stop_for_failed_share <- function(res, shares, call) {
  n <- length(shares)
  if (inherits(res, "varnelo_lost_workers")) {
    varnelo_error(call,
      "the workers of the genes at rows ", shares[[1L]][[1L]], " to ",
      shares[[n]][[length(shares[[n]])]], " of `expr` stopped before ",
      "returning (a worker process may have died, e.g. out of memory): ",
      res$message, class = "varnelo_worker_error")
  }
  failed <- vapply(res, function(r) inherits(r, c("varnelo_block_failure",
                                                  "error", "condition")),
                   logical(1))
  if (!any(failed)) return(invisible())
  own <- vapply(res, inherits, logical(1), "varnelo_block_failure")
  k <- if (any(own)) which(own)[[1L]] else which(failed)[[1L]]
  # NA or NaN in the data: the error of one process, whichever share met it.
  na <- which(vapply(res, function(r) {
    inherits(r, "varnelo_block_failure") && isTRUE(r$na_values)
  }, logical(1)))
  if (length(na)) {
    varnelo_error(call, res[[na[[1L]]]]$message, class = "varnelo_na_values")
  }
  r <- shares[[k]]
  msg <- if (own[[k]]) res[[k]]$message else conditionMessage(res[[k]])
  varnelo_error(call,
    "the block of genes at rows ", r[[1L]], " to ", r[[length(r)]],
    " of `expr` failed on its worker (", k, " of ", n, "): ", msg,
    class = "varnelo_worker_error")
}
