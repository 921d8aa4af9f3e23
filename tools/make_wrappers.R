# Writes R/wrappers.R: the R wrapper functions of the native routines, with
# their roxygen blocks, exactly as the installed package's own generator
# makes them (symbol objects, not names with PACKAGE). Run through
# `make wrappers`, which installs the package first; then `make docs`.
#
#   Rscript tools/make_wrappers.R [LIB] [OUT]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
out <- if (length(args) >= 2) args[[2]] else file.path("R", "wrappers.R")
.libPaths(c(lib, .libPaths()))
invisible(loadNamespace("varnelo"))
text <- .Call("wrap__make_varnelo_wrappers", TRUE, "varnelo", PACKAGE = "varnelo")
# Written as bytes: the text is UTF-8 (the docs hold an em dash) whatever
# the session's locale.
writeBin(charToRaw(text), out)
message("wrote ", out)
