# Helpers shared by the test files.

# ---- the registered routines, called as the generated wrappers call them --
# Through .Call by name, so that argument counts and values reach the
# routine as given (the wrappers are tested on their own).
wf <- function(counts, labels, gene_names, pval_threshold) {
  .Call("wrap__tovi_wilcoxon_filter", counts, labels, gene_names, pval_threshold,
        PACKAGE = "varnelo")
}
metadata <- function(...) .Call("wrap__get_varnelo_metadata", ..., PACKAGE = "varnelo")
wrappers <- function(use_symbols = TRUE, package_name = "varnelo", ...) {
  .Call("wrap__make_varnelo_wrappers", use_symbols, package_name, ..., PACKAGE = "varnelo")
}

# ---- failure reports ------------------------------------------------------
# A routine that ends in an error of its own (not a conversion error), or in
# an R error raised while it ran, writes a report to R's error console:
#
#   varnelo: failure on thread 'main' at filters/string_filters.cpp:29:
#     <the error's text>
#   [stack trace:, then its lines, with VARNELO_BACKTRACE=1]
#   [note: set the environment variable VARNELO_BACKTRACE=1 ..., once per process]
#
# Tests that provoke failures capture the console and check what it got.

# The reports among `lines` (what R's error console received), as a data
# frame with one row per report: thread, position ("file.cpp:line") and
# text. Lines that belong to no report are kept in attribute "other".
parse_reports <- function(lines) {
  header <- "^varnelo: failure on thread '([^']*)' at (.*):$"
  reports <- data.frame(thread = character(0), position = character(0),
                        text = character(0), stringsAsFactors = FALSE)
  other <- character(0)
  in_report <- in_trace <- FALSE
  for (line in lines) {
    if (grepl(header, line)) {
      reports[nrow(reports) + 1L, ] <- c(sub(header, "\\1", line), sub(header, "\\2", line), NA)
      in_report <- TRUE
      in_trace <- FALSE
    } else if (in_report && is.na(reports$text[nrow(reports)]) && startsWith(line, "  ")) {
      reports$text[nrow(reports)] <- substring(line, 3L)
    } else if (in_report && (identical(line, "stack trace:") || in_trace)) {
      in_trace <- TRUE
    } else if (in_report && startsWith(line, "note: set the environment variable VARNELO_BACKTRACE=1")) {
      in_trace <- FALSE
    } else {
      other <- c(other, line)
    }
  }
  structure(reports, other = other)
}

# The lines R's error console gets while `expr` runs, and expr's value (as
# attribute "value"). The console goes to a file, not to R's heap: the
# memory tests capture thousands of reports between two heap measurements.
console_lines <- function(expr) {
  path <- tempfile()
  con <- file(path, open = "wt")
  sink(con, type = "message")
  on.exit({
    sink(type = "message")
    close(con)
    unlink(path)
  })
  value <- expr
  sink(type = "message")
  close(con)
  lines <- readLines(path, warn = FALSE)
  on.exit(unlink(path))
  structure(lines, value = value)
}

# Evaluates `expr` with R's error console captured. Returns a list: `value`
# (what expr gave, NULL after an error), `error` (the text of the error it
# ended with, or NULL) and `reports` (parse_reports() of what the console
# got).
with_reports <- function(expr) {
  lines <- console_lines(
    tryCatch(list(value = expr), error = function(e) list(error = conditionMessage(e))))
  c(attr(lines, "value"), list(reports = parse_reports(as.vector(lines))))
}

# Expects `expr` to end with the error `text` and to write exactly one
# failure report with that text, on R's thread (`thread = "main"`) or, with
# `thread = NULL`, on R's or a pool thread (a routine whose failing task may
# run on either). Returns the report.
expect_failure_report <- function(expr, text, thread = "main") {
  out <- with_reports(expr)
  expect_identical(out$error, text)
  expect_identical(out$reports$text, text)
  if (is.null(thread)) {
    expect_match(out$reports$thread, "^(main|worker [0-9]+)$")
  } else {
    expect_identical(out$reports$thread, thread)
  }
  expect_match(out$reports$position, "^[a-z_/]+\\.cpp:[0-9]+$")
  expect_identical(attr(out$reports, "other"), character(0))
  invisible(out$reports)
}

# Evaluates `expr` (tables of cases that provoke many failures) with R's
# error console captured, and expects nothing there but failure reports.
# Errors in `expr` itself pass through.
quietly <- function(expr) {
  lines <- console_lines(expr)
  expect_identical(attr(parse_reports(as.vector(lines)), "other"), character(0),
                   label = "what the error console got besides failure reports")
  attr(lines, "value")
}

# ---- child R processes ----------------------------------------------------
# Runs `code` (lines of R code, or an expression) as a script in a fresh R
# process (Rscript --vanilla) with the installed package, in the
# environment r_child_env(env). With `limit_kib`, the process's address
# space is capped at that many KiB (`ulimit -v`, through bash), so that
# running out of memory is an allocation failure and not the system's OOM
# killer. Returns the lines the process wrote to standard output and
# standard error (to standard error alone when `stdout` is FALSE), with its
# exit status as attribute "status" when it is not 0.
run_r_script <- function(code, env = character(), limit_kib = NULL,
                         stdout = TRUE) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(if (is.character(code)) code else deparse(code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- rscript
  args <- c("--vanilla", shQuote(script))
  if (!is.null(limit_kib)) {
    command <- "bash"
    args <- c("-c", shQuote(sprintf("ulimit -v %d; exec '%s' --vanilla '%s'",
                                    limit_kib, rscript, script)))
  }
  if (stdout) {
    return(suppressWarnings(system2(command, args, stdout = TRUE,
                                    stderr = TRUE, env = r_child_env(env))))
  }
  err <- tempfile()
  on.exit(unlink(err), add = TRUE)
  status <- system2(command, args, stdout = FALSE, stderr = err,
                    env = r_child_env(env))
  structure(readLines(err, warn = FALSE),
            status = if (status != 0L) status)
}

# What `expr`, run in a fresh R process with the installed package, wrote
# to standard error, as one string. Failure reports go there.
callr_stderr <- function(expr, env = character()) {
  paste(run_r_script(expr, env, stdout = FALSE), collapse = "\n")
}

# Environment for child R processes: the library path of this one, so the
# child loads the same installed package, and at most 2 threads.
r_child_env <- function(...) {
  c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
    "VARNELO_NUM_THREADS=2", ...)
}

# ---- the shuffles' draws ---------------------------------------------------
# The groups of every cell under shuffles first + 1 to first + count of
# `seed` (a cells x count integer matrix of the codes of `codes`), as the
# package's shuffle kernel draws them (among the cells of each stratum only
# when `strata` gives one per cell), read back from the kernel's own counts:
# gene c is 1 in cell c alone, and row (c, t) scores above 0 under a
# shuffle exactly when that shuffle puts cell c in group t. One call of the
# kernel per shuffle.
kernel_draws <- function(codes, seed, first = 0L, count = 1L, strata = NULL) {
  n <- length(codes)
  n_groups <- max(codes)
  cell <- rep(seq_len(n), n_groups)
  group <- rep(seq_len(n_groups), each = n)
  rows <- cbind(cell, cell, group, group)
  storage.mode(rows) <- "integer"
  task <- .Call(varnelo:::stats__shuffle_task, list(
    start = as.double(0:n), cell = 0:(n - 1L), value = rep(1, n),
    groups = as.integer(codes), strata = if (is.null(strata)) integer() else as.integer(strata),
    partner_start = 0:n, partner_genes = seq_len(n), rows = rows))
  above_0 <- rep(.Machine$double.xmin, nrow(rows))
  draws <- vapply(first + seq_len(count) - 1L, function(k) {
    hit <- matrix(.Call(varnelo:::stats__shuffle_counts, task, above_0,
                        as.integer(c(seed, k, 1L)))$count[, 1L], n, n_groups)
    stopifnot(all(rowSums(hit) == 1))
    max.col(hit, ties.method = "first")
  }, integer(n))
  matrix(draws, n, count)
}
