# Progress of long work, reported through progressr when it is installed:
# the package signals how far it is, the user decides whether and how that
# is shown (progressr::handlers()). The help topic ?varnelo_progress.

#' Progress of long work
#'
#' [lr_analysis()] and [lr_compare()] report how far their long steps are
#' through the package \pkg{progressr}, when it is installed: the blocks of
#' genes read (of a large file on disk above all), the shuffles (counted by
#' batch) and the jobs of a scheduler (`BiocParallel::BatchtoolsParam()`),
#' counted as they end (looked at every 30 seconds at most). Nothing is
#' shown unless you ask for it, in one of progressr's ways:
#' \itemize{
#'   \item around one call: `progressr::with_progress(lr_analysis(...))`;
#'   \item for every call of the session: `progressr::handlers(global =
#'     TRUE)`;
#'   \item the look: `progressr::handlers("txtprogressbar")` (the default),
#'     `"cli"`, `"progress"`, or a sound with `"beepr"`.
#' }
#' Without progressr nothing is reported, and nothing else changes: the
#' result is the same with or without progress.
#'
#' Progress is not a message. With `verbose = TRUE` the verbs also tell
#' each step as it starts (the checks, the genes kept, the test, the table,
#' the shuffles), by messages of class `"varnelo_step"`, which
#' `suppressMessages()` or a handler of that class silences.
#'
#' @name varnelo_progress
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' # The steps as messages.
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, verbose = TRUE)
#' if (requireNamespace("progressr", quietly = TRUE)) {
#'   # A bar for the shuffles of one call.
#'   progressr::with_progress(
#'     res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs,
#'                        permutations = 200))
#' }
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
NULL

# A function that reports `amount` more of `steps` units of work done, with
# the text `what`, for the work of the function that called this one (the
# report ends when that function returns). Does nothing without progressr,
# or for no work.
progress_steps <- function(steps, what) {
  if (steps <= 0 || !requireNamespace("progressr", quietly = TRUE)) {
    return(function(amount = 1) invisible())
  }
  p <- progressr::progressor(steps = steps, message = what,
                             envir = parent.frame())
  function(amount = 1) p(amount = amount)
}
