# Optional packages (Suggests): loaded only when a user passes an object or
# an argument that needs them, with an error that names the package
# otherwise.

# Loads the namespace of `package`, or raises an error for the user's call
# that names the package, says what it is needed for (`why`, completing
# "lr_analysis() needs the package P ...", with the function `call` names,
# lr_analysis() when `call` is NULL) and how to install it.
need_package <- function(package, why, call) {
  if (requireNamespace(package, quietly = TRUE)) return(invisible(TRUE))
  fun <- if (is.null(call)) quote(lr_analysis) else call[[1L]]
  fun <- if (is.name(fun) || is.call(fun)) {
    paste0(deparse(fun)[[1L]], "()")
  } else {
    "This function"  # called through do.call() with the function itself
  }
  install <- if (package %in% cran_packages) {
    paste0("install.packages(\"", package, "\")")
  } else {
    paste0("BiocManager::install(\"", package, "\")")
  }
  arg_error(call, fun, " needs the package ", package, " ", why,
            "; install it with ", install, ".")
}

# Optional packages that come from CRAN; the others (DelayedArray,
# HDF5Array, BiocParallel, SummarizedExperiment and the packages of other
# on-disk formats) come from Bioconductor.
cran_packages <- c("batchtools", "ggplot2", "Matrix", "SeuratObject", "statmod")
