# The first argument unless it is NULL.

`%||%` <- function(a, b) if (is.null(a)) b else a
