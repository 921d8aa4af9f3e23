# The backends: what kind BPPARAM is (the one place it is asked), workers
# lost in a call (the results when BiocParallel itself failed) and the
# clean-up that leaves the session as it was (the backend stopped, forked
# children ended and reaped).

# The kind of the backend BPPARAM: "none" (NULL: this process alone),
# "serial", "multicore", "snow" (a SnowParam; MulticoreParam, which
# BiocParallel derives from it, is "multicore"), "batchtools", "other" (any
# other BiocParallelParam, such as DoparParam), or NA for a value that is
# no backend.
backend_kind <- function(BPPARAM) {
  if (is.null(BPPARAM)) return("none")
  if (!inherits(BPPARAM, "BiocParallelParam")) return(NA_character_)
  kinds <- c(SerialParam = "serial", MulticoreParam = "multicore",
             SnowParam = "snow", BatchtoolsParam = "batchtools")
  for (k in names(kinds)) if (inherits(BPPARAM, k)) return(kinds[[k]])
  "other"
}

# Runs worker(task, <more_args>) once per element of `tasks` on the
# workers of BPPARAM and returns the values in the order of `tasks`: one
# scheduler job each on a BatchtoolsParam (run_batchtools_jobs()), else
# BiocParallel::bplapply(). `what(k)` names the rows of `expr` that tasks
# `k` hold ("rows 11 to 20"). A task that fails, in its code or because its
# worker died, stops the call with an error for `call` once every worker
# has returned (stop_for_failed_task()); whatever ends the wait (a lost
# worker, an interrupt such as Ctrl-C or setTimeLimit()), no worker or job
# of this call outlives it.
run_on_workers <- function(tasks, worker, more_args, BPPARAM, what, call) {
  if (backend_kind(BPPARAM) == "batchtools") {
    return(run_batchtools_jobs(tasks, worker, more_args, BPPARAM, what, call))
  }
  children <- forked_children()
  finished <- FALSE
  on.exit(if (!finished) end_workers(BPPARAM, children), add = TRUE)
  res <- tryCatch(
    BiocParallel::bptry(do.call(BiocParallel::bplapply,
                                c(list(tasks, worker), more_args,
                                  list(BPPARAM = BPPARAM)))),
    error = function(e) lost_workers(e, BPPARAM, children))
  finished <- TRUE
  n <- length(tasks)
  rm(tasks)
  if (inherits(res, "varnelo_lost_workers")) {
    varnelo_error(call,
      "the workers of the genes at ", what(seq_len(n)), " of `expr` stopped ",
      "before returning (a worker process may have died, e.g. out of ",
      "memory): ", res$message, class = "varnelo_worker_error")
  }
  stop_for_failed_task(res, what, function(k) {
    paste0("on its worker (", k, " of ", n, ")")
  }, call)
  res
}

# Stops the call when a task failed (`res`: the values of the tasks, as
# the backend returned them): names the first that failed in its own code
# (a "varnelo_block_failure" record), else the first that the backend
# skipped or lost (an error in its place), as "the block of genes at
# <what(k)> of `expr` failed <where(k)>: <its message>". NA or NaN in the
# data gives the error of one process, whichever task met it.
stop_for_failed_task <- function(res, what, where, call) {
  own <- vapply(res, inherits, logical(1), "varnelo_block_failure")
  failed <- own | vapply(res, inherits, logical(1), c("error", "condition"))
  if (!any(failed)) return(invisible())
  na <- which(vapply(res, function(r) {
    inherits(r, "varnelo_block_failure") && isTRUE(r$na_values)
  }, logical(1)))
  if (length(na)) {
    varnelo_error(call, res[[na[[1L]]]]$message, class = "varnelo_na_values")
  }
  k <- if (any(own)) which(own)[[1L]] else which(failed)[[1L]]
  msg <- if (own[[k]]) res[[k]]$message else conditionMessage(res[[k]])
  varnelo_error(call, "the block of genes at ", what(k), " of `expr` failed ",
                where(k), ": ", msg, class = "varnelo_worker_error")
}

# The results of a call in which BiocParallel itself failed, as when a
# worker process died (killed, out of memory): BiocParallel then raises an
# error of its own that names no share. Every share is marked failed with
# that error, and the session is left as it was before the call: a backend
# left running is stopped, and forked workers that outlive the call (a
# MulticoreParam's other workers, still at their shares) are ended and
# reaped, since the next call's workers would otherwise meet them and fail
# in turn. `before`: the processes forked before the call (forked_children()).
lost_workers <- function(e, BPPARAM, before) {
  end_workers(BPPARAM, before)
  failure_record("varnelo_lost_workers", conditionMessage(e))
}

# Stops the backend of BPPARAM when it is running, and ends and reaps the
# processes forked since `before` (forked_children()) that are still
# there (killed first: a backend's stop could wait for busy ones), after a
# lost worker and after an interrupt alike. A SnowParam's workers are
# stopped through their connections, whose end also ends them when this
# process ends.
end_workers <- function(BPPARAM, before) {
  end_forked(before)
  if (BiocParallel::bpisup(BPPARAM)) {
    try(suppressWarnings(BiocParallel::bpstop(BPPARAM)), silent = TRUE)
  }
  invisible()
}

# Ends (killed) and reaps the processes forked since `before`
# (forked_children()) that are still there.
end_forked <- function(before) {
  stale <- setdiff(forked_children(), before)
  if (length(stale)) {
    tools::pskill(stale, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(stale, wait = TRUE))
  }
  invisible()
}

# The process ids of this R process's children, where the system lists
# them (Linux's /proc); integer(0) elsewhere.
forked_children <- function() {
  pid <- Sys.getpid()
  file <- sprintf("/proc/%d/task/%d/children", pid, pid)
  ids <- if (file.exists(file)) suppressWarnings(readLines(file, warn = FALSE))
  as.integer(strsplit(trimws(paste(ids, collapse = " ")), " +")[[1L]])
}
