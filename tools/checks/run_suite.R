# Runs the testthat files whose names match FILTER against the package
# installed in LIB; exits non-zero when an expectation failed or a test
# errored. Used by run_checks.sh under each tool.
#
#   Rscript tools/checks/run_suite.R LIB [FILTER]
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
filter <- if (length(args) >= 2 && nzchar(args[[2]])) args[[2]] else NULL
# Set for R's own binary only (see run_checks.sh): child R processes started
# by the tests must not inherit a preloaded sanitizer runtime.
if (Sys.getenv("VARNELO_CHECK_TOOL") == "tsan") Sys.unsetenv("LD_PRELOAD")
.libPaths(c(lib, .libPaths()))
# The repository: VARNELO_ROOT (run_checks.sh sets it), else two levels up
# from this script.
root <- Sys.getenv("VARNELO_ROOT")
if (!nzchar(root)) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  root <- normalizePath(file.path(dirname(script), "..", ".."))
}
library(testthat)
res <- testthat::test_dir(file.path(root, "tests", "testthat"), filter = filter,
                          package = "varnelo", load_package = "installed",
                          reporter = ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(df$skipped)))
if (failed > 0) quit(status = 1)
