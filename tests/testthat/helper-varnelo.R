# Runs `expr` in a fresh R process with the installed package and returns
# what it wrote to standard error. Failure reports go there.
callr_stderr <- function(expr) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(deparse(expr), script)
  err <- tempfile()
  on.exit(unlink(err), add = TRUE)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          stdout = FALSE, stderr = err, env = r_child_env())
  paste(readLines(err, warn = FALSE), collapse = "\n")
}

# Environment for child R processes: the library path of this one, so the
# child loads the same installed package.
r_child_env <- function(...) {
  c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)), ...)
}

# Evaluates `expr` with R's error console sent to a file: failure reports
# (routine errors, captured failures) would otherwise flood the output of
# tests that provoke thousands of them.
quietly <- function(expr) {
  sink_file <- file(tempfile(), open = "wt")
  sink(sink_file, type = "message")
  on.exit({
    sink(type = "message")
    close(sink_file)
  })
  expr
}
