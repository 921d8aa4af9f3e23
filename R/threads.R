# The help topic on the number of threads: the one place where the setting
# is described; the other help pages, the README and the vignette link here.

#' Threads used by varnelo
#'
#' [tovi_wilcoxon_filter()], and so [lr_analysis()], tests genes in
#' parallel. By default it uses one thread per processor core of the
#' machine: every core. The other routines run on R's thread.
#'
#' The number of threads is read at every call, from:
#' \enumerate{
#'   \item the environment variable `VARNELO_NUM_THREADS`, if it is a whole
#'     number of at least 1 written in decimal digits (anything else, such
#'     as `"0"`, `"two"` or `"1.5"`, is ignored);
#'   \item otherwise `OMP_NUM_THREADS`, read the same way;
#'   \item otherwise the number of processors available to R (its CPU
#'     affinity).
#' }
#' The count is then capped by `OMP_THREAD_LIMIT` and by the number of
#' processors. Since it is read at every call,
#' `Sys.setenv(VARNELO_NUM_THREADS = 2)` takes effect at the next call
#' without restarting R; to make it last, put `VARNELO_NUM_THREADS=2` in
#' your `~/.Renviron`.
#'
#' Inputs of fewer than 65,536 values are tested on R's thread alone. A
#' process forked after the filter has run (for example by
#' `parallel::mclapply()`) runs it on one thread, since the thread pool does
#' not survive a fork. The package's examples, tests and vignettes use at
#' most 2 threads.
#'
#' The result does not depend on the number of threads: every gene's
#' p-value is computed the same way, bit for bit, on any thread (see
#' [tovi_wilcoxon_filter()]).
#'
#' @name varnelo_threads
#' @aliases VARNELO_NUM_THREADS
#' @examples
#' Sys.getenv("VARNELO_NUM_THREADS")  # "" when unset: every core
#' old <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 1)
#' one <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)
#' identical(lr_analysis(sim_expr, sim_cell_types, lr_pairs), one)
#' if (is.na(old)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = old)
NULL
