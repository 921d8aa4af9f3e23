# Who runs the fits of separate cell types (lr_compare()'s test between
# samples, type_tests()): in this process, or in forked worker processes,
# as many as the call's threads. Each fit is R code (edgeR) on R's one
# thread, and the fits of separate types are independent: a forked worker
# runs its share on its own copy of the session and sends back the values
# alone, so the parent's state is never touched and the results are those
# of the serial run, whatever the count.

# fit(k) for each k of `ks`, in that order: a list of the values. With
# more than one thread (thread_budget()), more than one fit and a system
# that forks, the fits run in min(threads, length(ks)) forked workers
# (parallel::mclapply(), the fits dealt out in turn); else here, one after
# the other. What a fit signals comes to this process in the order of
# `ks`: its messages and warnings again as themselves, and the first fit
# (in that order) that failed raises its error as itself (a classed error
# stays of its class; a time limit stays a time limit; an interrupt, such
# as Ctrl-C sent to the workers, interrupts this process). A worker that died
# (killed, out of memory) stops the call with an error of class
# "varnelo_worker_error" naming its first fits through `what(k)`. No worker
# outlives the call, whatever ends it (an error, an interrupt).
run_fits <- function(ks, fit, what) {
  n_workers <- min(thread_budget(), length(ks))
  if (n_workers < 2L || !forks()) return(lapply(ks, fit))
  before <- forked_children()
  on.exit(end_forked(before), add = TRUE)
  # The fits' own warnings come back in their records: a warning here is
  # mclapply()'s about a worker that delivered nothing, told below.
  out <- suppressWarnings(parallel::mclapply(
    ks, function(k) fit_record(fit, k), mc.cores = n_workers,
    mc.preschedule = TRUE, mc.set.seed = FALSE, mc.silent = FALSE))
  lost <- !vapply(out, inherits, logical(1), "varnelo_fit_record")
  if (any(lost)) {
    varnelo_error(NULL, "the worker process fitting ",
                  few(vapply(ks[lost], what, "")), " stopped before returning (it may have died, e.g. out of ",
                  "memory).", class = "varnelo_worker_error")
  }
  for (r in out) {
    for (s in r$signals) signal_again(s)
    if (!is.null(r$error)) signal_again(r$error)
  }
  lapply(out, `[[`, "value")
}

# fit(k) in a worker: its value, or the error (or interrupt) that stopped
# it, and the messages and warnings it signalled on the way (kept, not
# shown there), in order.
fit_record <- function(fit, k) {
  signals <- list()
  keep <- function(s) {
    signals[[length(signals) + 1L]] <<- s
    tryInvokeRestart(if (inherits(s, "warning")) "muffleWarning" else
      "muffleMessage")
  }
  # A forked worker inherits the parent's collection threshold, set by a
  # heap that holds the data: left to itself it would gather the garbage of
  # many fits (over a GB at atlas size) before collecting it. The young
  # generation is collected before each fit, which costs little.
  gc(full = FALSE)
  stopped <- function(e) structure(list(e), class = "fit_stopped")
  value <- tryCatch(withCallingHandlers(fit(k), warning = keep,
                                        message = keep),
                    error = stopped, interrupt = stopped)
  error <- if (inherits(value, "fit_stopped")) value[[1L]]
  structure(list(value = if (is.null(error)) value, error = error,
                 signals = signals),
            class = "varnelo_fit_record")
}

# Whether this system forks worker processes (not on Windows).
forks <- function() .Platform$OS.type == "unix"
