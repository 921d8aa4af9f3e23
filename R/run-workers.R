# Workers lost in a call: the results when BiocParallel itself failed, and
# the clean-up that leaves the session as it was (the backend stopped,
# forked children ended and reaped).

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
  stale <- setdiff(forked_children(), before)
  if (length(stale)) {
    tools::pskill(stale, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(stale, wait = TRUE))
  }
  if (BiocParallel::bpisup(BPPARAM)) {
    try(suppressWarnings(BiocParallel::bpstop(BPPARAM)), silent = TRUE)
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
