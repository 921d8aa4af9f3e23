# Every condition the package makes is made here, under one parent class,
# "varnelo_condition", so that a caller can catch any of them by that class
# and a reader finds them all in one file.
#
# Errors: class c(<kind>, "varnelo_error", "varnelo_condition", "error",
# "condition"), raised for the user's own call where it is known (the
# message then reads "Error in lr_analysis(...) : ..."), else without one.
#   "varnelo_arg_error"      an argument the call cannot take (arg_error());
#   "varnelo_na_values"      NA, NaN or an infinite value met in `expr`;
#   "varnelo_read_failure"   data on disk that could not be read;
#   "varnelo_worker_error"   a worker, a scheduler job or a backend failed;
#   "varnelo_resource_error" the curated resource could not be had or read;
#   "varnelo_test_error"     a statistical test of another package failed;
#   "varnelo_native_error"   a compiled routine refused its input;
#   "varnelo_internal_error" the package broke one of its own invariants.
#
# Messages: class c(<kind>, "varnelo_message", "varnelo_condition",
# "message", "condition"), so that a user can silence one kind, e.g.
# suppressMessages(..., classes = "varnelo_sample_left_out").
#   "varnelo_sample_left_out" lr_compare() left a sample out of a type's test;
#   "varnelo_type_untested"   lr_compare() could not test a cell type;
#   "varnelo_step"            a step of a verb's work, with `verbose = TRUE`.
#
# Warnings: class c(<kind>, "varnelo_warning", "varnelo_condition",
# "warning", "condition"), for the user's call.
#   "varnelo_deprecated"      an argument under an old name (also of R's
#                             own class "deprecatedWarning").
#
# Records: what a worker or a backend sends back in place of a value, never
# raised (a returned condition would be taken for an error by some
# backends): class c(<kind>, "varnelo_failure", "varnelo_condition").
#   "varnelo_block_failure"  the error a worker met in its share;
#   "varnelo_lost_workers"   BiocParallel itself failed (a worker died).

# The error of kind `class` with `message`, for `call`.
varnelo_error_condition <- function(message, call = NULL,
                                    class = "varnelo_internal_error") {
  structure(class = c(class, "varnelo_error", "varnelo_condition", "error",
                      "condition"),
            list(message = message, call = call))
}

# Raises the error of kind `class` for `call`; the message is `...` pasted.
varnelo_error <- function(call, ..., class = "varnelo_internal_error") {
  stop(varnelo_error_condition(paste0(...), call, class))
}

# The error of an argument the user's call `call` cannot take.
arg_error <- function(call, ...) {
  varnelo_error(call, ..., class = "varnelo_arg_error")
}

# Raises the condition `e` again for the user's call `call`, with its
# message; a condition of this package keeps its kind.
raise_for_call <- function(e, call, class = "varnelo_native_error") {
  own <- setdiff(class(e), c("varnelo_error", "varnelo_condition", "error",
                             "condition", "simpleError"))
  if (inherits(e, "varnelo_error") && length(own)) class <- own[[1L]]
  varnelo_error(call, conditionMessage(e), class = class)
}

# Signals again, as itself, a condition that a forked worker met and sent
# back (run_fits(), R/run-fits.R): an error is raised, a warning or a
# message signalled, each keeping its class, message and call. An
# interrupt is made as R makes one, from its signal: SIGINT sent to this
# process, taken at the wait that follows (where interrupts are held off,
# the call stops with an error saying so instead).
signal_again <- function(s) {
  if (inherits(s, "interrupt")) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    for (i in seq_len(100L)) Sys.sleep(0.05)
    varnelo_error(NULL, "a worker process was interrupted.",
                  class = "varnelo_worker_error")
  }
  if (inherits(s, "error")) stop(s)
  if (inherits(s, "warning")) warning(s) else message(s)
}

# A record of kind `class` ("varnelo_block_failure" or
# "varnelo_lost_workers") holding `message` and further fields.
failure_record <- function(class, message, ...) {
  structure(list(message = message, ...),
            class = c(class, "varnelo_failure", "varnelo_condition"))
}

# Signals the message of kind `class` (see above); the text is `...`
# pasted, ended by a newline.
varnelo_message <- function(..., class) {
  message(structure(
    class = c(class, "varnelo_message", "varnelo_condition", "message",
              "condition"),
    list(message = paste0(..., "\n"), call = NULL)))
}

# Signals the warning of kind `class` (see above) for `call`; the message
# is `...` pasted.
varnelo_warning <- function(call, ..., class) {
  warning(structure(class = c(class, "varnelo_warning", "varnelo_condition",
                              "warning", "condition"),
                    list(message = paste0(...), call = call)))
}

# Whether the steps of the current call are told (`verbose`), for the
# duration of the verb's call: set by tell_steps(), read by step_message().
step_state <- new.env(parent = emptyenv())
step_state$verbose <- FALSE

# Makes the steps told (or not) until the function it returns is called,
# which puts the previous setting back.
tell_steps <- function(verbose) {
  old <- step_state$verbose
  step_state$verbose <- isTRUE(verbose)
  function() step_state$verbose <- old
}

# One step of the work, as a message of kind "varnelo_step" ("varnelo: "
# and `...` pasted) when the call is verbose; nothing otherwise.
step_message <- function(...) {
  if (!isTRUE(step_state$verbose)) return(invisible())
  varnelo_message("varnelo: ", ..., class = "varnelo_step")
}

# Evaluates `code` for the user's call `call`, the one way an error met
# below the call is given the call's name: the errors that a read raises
# about the data (NA, NaN or an infinite value among the kept genes'
# values, a file that cannot be read) are raised again for `call`, with the
# same message; with `every`, any error is (a compiled routine's refusal,
# as "varnelo_native_error" unless it is one of this package's own kinds).
for_user_call <- function(call, code, every = FALSE) {
  if (every) return(tryCatch(code, error = function(e) raise_for_call(e, call)))
  tryCatch(code, varnelo_na_values = function(e) raise_for_call(e, call),
           varnelo_read_failure = function(e) raise_for_call(e, call))
}
