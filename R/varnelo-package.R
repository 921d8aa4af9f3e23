# Package documentation and the native library. The library registers its
# routines at load; with `.registration = TRUE` the namespace gets one
# native symbol object per routine (wrap__tovi_subset_genes, ...), which is
# what the generated wrappers in R/wrappers.R pass to .Call.

#' @keywords internal
"_PACKAGE"

#' @useDynLib varnelo, .registration = TRUE
NULL
