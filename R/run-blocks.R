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
# shares is returned (run_on_workers(), R/run-workers.R). NA or NaN in a
# share's blocks gives the error it gives in one process.
run_blocks <- function(x, rows, fun, args = list(), block_rows = NULL,
                       BPPARAM = NULL, threads = NULL, call = NULL) {
  if (is.null(BPPARAM)) {
    return(for_user_call(call, for_each_block(x, rows, fun, args, block_rows)))
  }
  if (!length(rows)) return(list())
  n_workers <- BiocParallel::bpnworkers(BPPARAM)
  shares <- worker_shares(rows, n_workers)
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
  res <- run_on_workers(
    lapply(shares, function(r) worker_share(r, x)), worker,
    list(fun = fun, args = args, block_rows = block_rows, session = session,
         threads = threads, libs = libs),
    BPPARAM, function(k) share_rows(shares[k]), call)
  unlist(res, recursive = FALSE, use.names = FALSE)
}

# "rows 11 to 20": the rows of `expr` that the shares `shares` (consecutive)
# span, as the errors of a worker name them.
share_rows <- function(shares) {
  last <- shares[[length(shares)]]
  paste0("rows ", shares[[1L]][[1L]], " to ", last[[length(last)]])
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
