# Chunks run as scheduler jobs: a BiocParallel::BatchtoolsParam (Slurm, SGE,
# LSF, OpenLava, TORQUE, or batchtools' local backends) gets one batchtools
# job per chunk, submitted to its registry and watched by this process, so
# that a job that fails is known by its state ("error": an R error inside
# it; "expired": gone from the scheduler without a result, such as a job
# cancelled with scancel or killed at its time limit) and the scheduler's
# last word about it. The first failure stops the call: the other jobs are
# cancelled, the registry is emptied (removed when this call started the
# backend) and nothing is returned.

# The scheduler names of batchtools' cluster backends, and the command each
# submits jobs with.
batchtools_submit_commands <- c(slurm = "sbatch", sge = "qsub", lsf = "bsub",
                                openlava = "bsub", torque = "qsub")

batchtools_schedulers <- c(slurm = "Slurm", sge = "SGE", lsf = "LSF",
                           openlava = "OpenLava", torque = "TORQUE",
                           interactive = "interactive", socket = "socket",
                           multicore = "multicore")

# "BatchtoolsParam(cluster = \"slurm\")", as errors name the backend.
batchtools_label <- function(BPPARAM) {
  paste0("BatchtoolsParam(cluster = \"", BPPARAM$cluster, "\")")
}

# Runs `worker(task, ...)` once per element of `tasks` as batchtools jobs on
# the backend of BPPARAM, with `more_args` as further arguments, and returns
# the values in the order of `tasks` (run_on_workers(), R/run-workers.R).
# `worker` must carry no environment of its own (it is serialised into the
# registry and read by a fresh R on the node) and may return a
# "varnelo_block_failure" value for an error it caught. `what(k)` names the
# rows of `expr` task k holds, for the error messages.
run_batchtools_jobs <- function(tasks, worker, more_args, BPPARAM, what,
                                call) {
  need_package("batchtools", "to run jobs through a BatchtoolsParam", call)
  label <- batchtools_label(BPPARAM)
  where <- function(k) {
    paste0("in job ", k, " of ", length(tasks), " on the ", label, " backend")
  }
  # batchtools finds its jobs in the scheduler's queue by the user name in
  # $USER (squeue --user=$USER and the like); where it is unset, as in some
  # containers and CI runners, every job would look gone after a few polls.
  if (!nzchar(Sys.getenv("USER"))) {
    Sys.setenv(USER = Sys.info()[["effective_user"]])
    on.exit(Sys.unsetenv("USER"), add = TRUE)
  }
  started <- batchtools_start(BPPARAM, label, call)
  reg <- BPPARAM$registry
  # Whatever happens from here on (an error, an interrupt), no job of this
  # call is left on the scheduler and the registry keeps nothing of it
  # (before $USER is put back: the jobs are found by it).
  on.exit(batchtools_cleanup(BPPARAM, reg, started), add = TRUE,
          after = FALSE)
  dir <- file.path(reg$file.dir, "varnelo-tasks")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ids <- batchtools_submit(tasks, dir, worker, more_args, BPPARAM, reg,
                           what, label, call)
  stop_for_failed_job(ids, BPPARAM, reg, what, where, call)
  res <- lapply(ids$job.id, batchtools::loadResult, reg = reg)
  # Only where the worker did not raise its error.
  stop_for_failed_task(res, what, where, call)
  res
}

# Starts the backend of BPPARAM unless it is up; TRUE when this call
# started it (and so stops it at the end).
batchtools_start <- function(BPPARAM, label, call) {
  if (BiocParallel::bpisup(BPPARAM)) return(FALSE)
  tryCatch(BiocParallel::bpstart(BPPARAM), error = function(e) {
    varnelo_error(call, "could not start the ", label, " backend: ",
                  conditionMessage(e), class = "varnelo_worker_error")
  })
  TRUE
}

# Submits one job per task to the registry `reg` and returns their ids.
# Each task (a share's rows of an in-memory matrix can be hundreds of MB)
# goes to a file of its own in `dir`, written once, uncompressed; the
# registry holds only its path. As a job parameter it would be compressed
# into the registry's own file at each of the several times batchtools
# saves it (tens of seconds for 100 MB).
batchtools_submit <- function(tasks, dir, worker, more_args, BPPARAM, reg,
                              what, label, call) {
  dir.create(dir, showWarnings = FALSE)
  paths <- file.path(dir, paste0(seq_along(tasks), ".rds"))
  for (k in seq_along(tasks)) saveRDS(tasks[[k]], paths[[k]], compress = FALSE)
  job <- batchtools_job
  environment(job) <- baseenv()
  ids <- quietly_batchtools(batchtools::batchMap(
    job, path = paths, more.args = c(list(worker = worker), more_args),
    reg = reg))
  submitted <- tryCatch(
    quietly_batchtools(batchtools::submitJobs(
      ids, resources = BPPARAM$resources, reg = reg)),
    error = function(e) e)
  if (inherits(submitted, "error")) {
    k <- batchtools::findNotSubmitted(ids, reg = reg)$job.id
    k <- if (length(k)) k[[1L]] else 1L
    varnelo_error(call,
      "the block of genes at ", what(k), " of `expr` could not be submitted ",
      "as job ", k, " of ", length(tasks), " to the ", label, " backend: ",
      conditionMessage(submitted), class = "varnelo_worker_error")
  }
  ids
}

# Waits for the jobs `ids` and stops the call at the first that failed
# (in state "error" or "expired", else one still running when the wait
# ran out of BPPARAM's timeout), naming it by its state and the scheduler's
# last word. A value that is not finite in the data gives the error the
# analysis gives in one process (the job's message from its own text on).
stop_for_failed_job <- function(ids, BPPARAM, reg, what, where, call) {
  timeout <- BiocParallel::bptimeout(BPPARAM)
  if (is.na(timeout)) timeout <- Inf
  finished <- wait_for_jobs(ids, reg, min(timeout, 604800))
  if (isTRUE(finished)) return(invisible())
  states <- batchtools_job_states(reg, ids$job.id)
  bad <- which(states %in% c("error", "expired"))
  k <- if (length(bad)) bad[[1L]] else which(states != "done")[[1L]]
  if (states[[k]] == "error") {
    job_error <- batchtools::getJobTable(k, reg = reg)$error
    at <- regexpr(values_message_start, job_error, fixed = TRUE)
    if (!is.na(at) && at > 0) {
      varnelo_error(call, sub("[[:space:]]+$", "", substring(job_error, at)),
                    class = "varnelo_na_values")
    }
  }
  varnelo_error(call,
    "the block of genes at ", what(k), " of `expr` failed ", where(k), " (",
    batchtools_job_detail(reg, k, states[[k]]), ")",
    class = "varnelo_worker_error")
}

# Waits at most `timeout` seconds for the jobs `ids`: TRUE when every one
# is done, FALSE as soon as one failed or left the scheduler, or when the
# time ran out. The jobs that end are reported (progress_steps()) at the
# end of each slice of `slice` seconds of batchtools' own wait. That wait
# finds a job gone from the scheduler after more than 3 of its polls (5 s
# apart at first), within a slice; since its count starts again with each
# slice, a job seen gone at the end of more than `expire_after` slices in a
# row counts as gone too (one that left near the end of a slice).
wait_for_jobs <- function(ids, reg, timeout, slice = 30, expire_after = 1L) {
  tick <- progress_steps(nrow(ids), "scheduler jobs")
  end <- proc.time()[[3L]] + timeout
  ended <- 0L
  gone <- integer(nrow(ids))
  repeat {
    started <- proc.time()[[3L]]
    left <- end - started
    # waitForJobs() warns of jobs that left the scheduler or of the time
    # running out: the error of the caller says it.
    finished <- quietly_batchtools(suppressWarnings(batchtools::waitForJobs(
      ids, timeout = max(0, min(left, slice)), stop.on.error = TRUE,
      stop.on.expire = TRUE, reg = reg)))
    done <- nrow(batchtools::findDone(ids, reg = reg))
    if (done > ended) {
      tick(done - ended)
      ended <- done
    }
    if (isTRUE(finished)) return(TRUE)
    # Back before its time: a job failed or left the scheduler.
    early <- proc.time()[[3L]] - started < min(left, slice) - 0.5
    if (early || left <= slice ||
        nrow(batchtools::findErrors(ids, reg = reg))) {
      return(FALSE)
    }
    expired <- ids$job.id %in% batchtools::findExpired(ids, reg = reg)$job.id
    gone <- ifelse(expired, gone + 1L, 0L)
    if (any(gone > expire_after)) return(FALSE)
  }
}

# The function of every job: reads its task from `path`, runs the worker
# on it and turns the failure it reports into an R error, so that
# batchtools records the job in state "error" with that message.
batchtools_job <- function(path, worker, ...) {
  value <- worker(readRDS(path), ...)
  if (inherits(value, "varnelo_block_failure")) {
    # varnelo_error(), spelled out: this function runs in the job without
    # its environment (the package's namespace is not its parent).
    classes <- c("varnelo_worker_error", "varnelo_error", "varnelo_condition",
                 "error", "condition")
    stop(structure(class = classes,  # own condition
                   list(message = value$message, call = NULL)))
  }
  value
}

# batchtools' state of each job: "queued", "running", "done", "error",
# "expired" (left the scheduler without a result) or "submitted" (in none
# of those yet).
batchtools_job_states <- function(reg, ids) {
  states <- rep("submitted", length(ids))
  tab <- batchtools::getJobTable(ids, reg = reg)
  is_in <- function(found) ids %in% found$job.id
  states[is_in(batchtools::findQueued(ids, reg = reg))] <- "queued"
  states[is_in(batchtools::findRunning(ids, reg = reg))] <- "running"
  states[is_in(batchtools::findExpired(ids, reg = reg))] <- "expired"
  states[!is.na(tab$done[match(ids, tab$job.id)])] <- "done"
  states[is_in(batchtools::findErrors(ids, reg = reg))] <- "error"
  states
}

# "state \"expired\", scheduler job 12: <the log's last line>" for job k:
# the R error of a job in state "error", else the last line of its log
# (where the scheduler says why it ended it).
batchtools_job_detail <- function(reg, k, state) {
  tab <- batchtools::getJobTable(k, reg = reg)
  out <- paste0("state \"", state, "\"")
  if (!is.na(tab$batch.id)) out <- paste0(out, ", scheduler job ", tab$batch.id)
  said <- if (state == "error") {
    sub("^Error( in .*?)? : ", "", tab$error)
  } else {
    log <- tryCatch(batchtools::getLog(k, reg = reg), error = function(e) {
      character()
    })
    log <- trimws(log[nzchar(trimws(log))])
    if (length(log)) log[[length(log)]]
  }
  if (length(said) && !is.na(said)) out <- paste0(out, ": ", said)
  out
}

# Cancels the jobs of `reg` still on the scheduler, then removes the
# registry when this call started the backend (bpstop() does) or empties it
# for the next call when the user had started it. bpstop() would first
# wait 5 s (batchtools' grace period before deleting a registry, for a user
# at the console to change their mind): the jobs of this call are over,
# so it does not.
batchtools_cleanup <- function(BPPARAM, reg, started) {
  old <- options(BIOCPARALLEL_BATCHTOOLS_REMOVE_REGISTRY_WAIT = 0)
  on.exit(options(old))
  quietly_batchtools({
    left <- tryCatch(batchtools::findOnSystem(reg = reg),
                     error = function(e) NULL)
    if (length(left) && nrow(left)) {
      try(batchtools::killJobs(left, reg = reg), silent = TRUE)
    }
    if (started) {
      BiocParallel::bpstop(BPPARAM)
    } else {
      batchtools::clearRegistry(reg = reg)
    }
  })
}

# batchtools reports its progress through messages and, with its
# `batchtools.verbose` option (on by default), a progress bar: a call of
# this package stays quiet.
quietly_batchtools <- function(expr) {
  old <- options(batchtools.verbose = FALSE, batchtools.progress = FALSE)
  on.exit(options(old))
  suppressMessages(expr)
}
