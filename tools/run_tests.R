# Runs the testthat suite against the installed package and ends with one
# line "N passed, N failed"; exits non-zero when anything failed. The
# summary reporter writes one line per test file (a dot per expectation)
# and then the failures, skips and warnings in full.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else ".lib"
.libPaths(c(lib, .libPaths()))
library(testthat)
res <- testthat::test_dir("tests/testthat", package = "varnelo",
  load_package = "installed", reporter = SummaryReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("%d passed, %d failed\n", passed, failed))
if (failed > 0) quit(status = 1)
