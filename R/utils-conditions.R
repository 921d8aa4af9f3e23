# Errors about the arguments of the package's R functions, raised for the
# user's own call.

arg_error <- function(call, ...) {
  stop(simpleError(paste0(...), call))
}
