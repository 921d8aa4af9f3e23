# The backend arguments: a BiocParallelParam, and for a BatchtoolsParam
# the scheduler's own checks before any job is submitted.

check_bpparam <- function(call, BPPARAM) {
  kind <- backend_kind(BPPARAM)
  if (identical(kind, "none")) return(invisible())
  if (is.na(kind)) {
    arg_error(call, "`BPPARAM` must be NULL or a BiocParallel parameter ",
              "object such as BiocParallel::SnowParam(2), not ",
              describe(BPPARAM), ".")
  }
  need_package("BiocParallel", "to use `BPPARAM`", call)
  check_batchtools_backend(call, BPPARAM)
}

# Refuses, before any data is read, a BatchtoolsParam that cannot submit a
# job: a scheduler backend whose template file is missing or unreadable, or
# whose submit command (sbatch, qsub, bsub) is not on the PATH. A started
# backend has passed these already; anything else that goes wrong at
# submission comes back with the scheduler's message.
check_batchtools_backend <- function(call, BPPARAM) {
  if (backend_kind(BPPARAM) != "batchtools" || BiocParallel::bpisup(BPPARAM)) {
    return(invisible(BPPARAM))
  }
  cluster <- BPPARAM$cluster
  command <- batchtools_submit_commands[cluster]
  if (is.na(command)) return(invisible(BPPARAM))
  label <- batchtools_label(BPPARAM)
  template <- BPPARAM$template
  if (!is.character(template) || length(template) != 1L || is.na(template) ||
      file.access(template, 4L) != 0L) {
    arg_error(call, "`BPPARAM` is a ", label, " whose template ",
              if (is.character(template) && length(template) == 1L)
                paste0("\"", template, "\" "),
              "is not a readable file: give the path of your site's ",
              "batchtools template for ", batchtools_schedulers[[cluster]],
              " as `template`.")
  }
  if (!nzchar(Sys.which(command))) {
    arg_error(call, "`BPPARAM` is a ", label, " but `", command, "`, ",
              "which submits its jobs, is not on the PATH: run on a host ",
              "that can submit ", batchtools_schedulers[[cluster]], " jobs.")
  }
  invisible(BPPARAM)
}
