# Installs into the project library whatever the package's tests and tools
# need and the machine lacks. Packages already installed anywhere on the
# library path are left alone.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else ".lib"
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, .libPaths()))
needed <- c("testthat")
extra <- Sys.getenv("VARNELO_EXTRA_DEPS")
if (nzchar(extra)) needed <- c(needed, strsplit(extra, "[ ,]+")[[1]])
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  message("installing: ", paste(missing, collapse = ", "))
  # Two builds at a time: source packages with C code (xfun, yaml, ...)
  # compile side by side; more would oversubscribe the 2-core machines.
  install.packages(missing, lib = lib, repos = "https://cloud.r-project.org",
                   Ncpus = 2L)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
