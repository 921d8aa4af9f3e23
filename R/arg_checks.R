# Errors about the arguments of the package's R functions, raised for the
# user's own call.

arg_error <- function(call, ...) {
  stop(simpleError(paste0(...), call))
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  kind <- if (is.matrix(x)) paste(typeof(x), "matrix") else class(x)[[1L]]
  article <- if (grepl("^[aeiou]", kind)) "an " else "a "
  paste0(article, kind)
}

# Names for a list in an error: "a", "b", "c".
quoted <- function(x) paste0("\"", x, "\"", collapse = ", ")

# A single whole number; Inf counts as one (floor(Inf) is Inf).
is_whole_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && x == floor(x)
}

# Refuses `x`, the argument `arg`, unless it is a single whole number >= 1,
# or NULL when `or_null` allows it.
check_count <- function(call, x, arg, or_null = FALSE) {
  if (or_null && is.null(x)) return(invisible(x))
  if (!is_whole_number(x) || x < 1) {
    arg_error(call, "`", arg, "` must be ", if (or_null) "NULL or ",
              "a single whole number >= 1.")
  }
  invisible(x)
}

# Checks the cell-type labels: one per column of `expr`, without NA. `where`
# names them in the errors: `labels` itself, or, for an object method, where
# in the object they were found. Returns them as text, without names.
check_cell_labels <- function(call, labels, n_cells, where = "`labels`") {
  if (!is.atomic(labels) || is.null(labels) || !is.null(dim(labels))) {
    arg_error(call, where, " must be a character vector or factor with one ",
              "cell type per column of `expr`, not ", describe(labels), ".")
  }
  if (length(labels) != n_cells) {
    arg_error(call, where, " has ", length(labels), " elements but `expr` ",
              "has ", n_cells, " columns: give one label per cell.")
  }
  if (anyNA(labels)) {
    arg_error(call, where, " must not contain NA.")
  }
  as.character(labels)
}

# Refuses arguments that no method took: a misspelt argument name would
# otherwise vanish into `...` without a word.
check_dots_empty <- function(call, ...) {
  if (...length()) {
    dots <- names(list(...))
    what <- if (is.null(dots) || all(!nzchar(dots))) {
      paste0(...length(), " unnamed argument(s)")
    } else {
      paste0("`", dots[nzchar(dots)], "`", collapse = ", ")
    }
    arg_error(call, "unused argument(s): ", what, ".")
  }
}

# The call as the user wrote it: inside a method, sys.call() carries the
# method's name in place of the generic's.
user_call <- function(call) {
  call[[1L]] <- quote(lr_analysis)
  call
}

# Refuses, before any data is read, a BatchtoolsParam that cannot submit a
# job: a scheduler backend whose template file is missing or unreadable, or
# whose submit command (sbatch, qsub, bsub) is not on the PATH. A started
# backend has passed these already; anything else that goes wrong at
# submission comes back with the scheduler's message.
check_batchtools_backend <- function(call, BPPARAM) {
  if (!inherits(BPPARAM, "BatchtoolsParam") || BiocParallel::bpisup(BPPARAM)) {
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
