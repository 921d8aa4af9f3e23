# Errors about the arguments of the package's R functions, raised for the
# user's own call.

arg_error <- function(call, ...) {
  stop(simpleError(paste0(...), call))
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  kind <- if (is.matrix(x)) paste(typeof(x), "matrix") else class(x)[[1L]]
  article <- if (grepl("^[aeiou]", kind)) "an " else "a "
  paste0(article, kind)
}

# Names for a list in an error: "a", "b", "c".
quoted <- function(x) paste0("\"", x, "\"", collapse = ", ")

# A single whole number; Inf counts as one (floor(Inf) is Inf).
is_whole_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && x == floor(x)
}

# Refuses `x`, the argument `arg`, unless it is a single whole number >= 1,
# or NULL when `or_null` allows it.
check_count <- function(call, x, arg, or_null = FALSE) {
  if (or_null && is.null(x)) return(invisible(x))
  if (!is_whole_number(x) || x < 1) {
    arg_error(call, "`", arg, "` must be ", if (or_null) "NULL or ",
              "a single whole number >= 1.")
  }
  invisible(x)
}

# Checks the cell-type labels: one per column of `expr`, without NA. `where`
# names them in the errors: `labels` itself, or, for an object method, where
# in the object they were found. Returns them as text, without names.
check_cell_labels <- function(call, labels, n_cells, where = "`labels`") {
  if (!is.atomic(labels) || is.null(labels) || !is.null(dim(labels))) {
    arg_error(call, where, " must be a character vector or factor with one ",
              "cell type per column of `expr`, not ", describe(labels), ".")
  }
  if (length(labels) != n_cells) {
    arg_error(call, where, " has ", length(labels), " elements but `expr` ",
              "has ", n_cells, " columns: give one label per cell.")
  }
  if (anyNA(labels)) {
    arg_error(call, where, " must not contain NA.")
  }
  as.character(labels)
}

# Refuses arguments that no method took: a misspelt argument name would
# otherwise vanish into `...` without a word.
check_dots_empty <- function(call, ...) {
  if (...length()) {
    dots <- names(list(...))
    what <- if (is.null(dots) || all(!nzchar(dots))) {
      paste0(...length(), " unnamed argument(s)")
    } else {
      paste0("`", dots[nzchar(dots)], "`", collapse = ", ")
    }
    arg_error(call, "unused argument(s): ", what, ".")
  }
}

# The call as the user wrote it: inside a method, sys.call() carries the
# method's name in place of the generic's.
user_call <- function(call) {
  call[[1L]] <- quote(lr_analysis)
  call
}

# ---- the plots of a result ------------------------------------------------

# The columns the plots read from each table of a result of lr_analysis().
lr_result_columns <- list(
  communication = c("ligand", "receptor", "name", "sender", "receiver",
                    "ligand_p", "receptor_p", "score"),
  partner_stats = c("partner", "cell_type", "mean", "fraction", "p",
                    "overexpressed")
)

# Refuses `x` unless it is a result of lr_analysis() that holds the table
# `table` ("communication" or "partner_stats") with the columns the plots
# read, and the cell counts `cell_types`. A result made before these tables
# existed gets an error that says how to make one that has them.
check_lr_result <- function(call, x, table) {
  if (!is.list(x) || is.data.frame(x) || !"interactions" %in% names(x)) {
    arg_error(call, "`x` must be a result of lr_analysis(), not ",
              describe(x), ".")
  }
  absent <- setdiff(c(table, "cell_types"), names(x))
  if (length(absent)) {
    arg_error(call, "`x` has no per-cell-type statistics (no ",
              paste0("`", absent, "`", collapse = " or "), "): it was made ",
              "by an older version of varnelo. Run lr_analysis() again on ",
              "the data to get a result that has them.")
  }
  types <- x$cell_types
  if (!is.numeric(types) || is.null(names(types)) || anyNA(names(types))) {
    arg_error(call, "`x$cell_types` must be the number of cells of each ",
              "cell type, named by the types, not ", describe(types), ".")
  }
  tab <- x[[table]]
  if (!is.data.frame(tab)) {
    arg_error(call, "`x$", table, "` must be a data frame, not ",
              describe(tab), ".")
  }
  lacking <- setdiff(lr_result_columns[[table]], names(tab))
  if (length(lacking)) {
    arg_error(call, "`x$", table, "` has no column(s) ", quoted(lacking),
              ": it was made by another version of varnelo. Run ",
              "lr_analysis() again on the data with this version.")
  }
  invisible(x)
}

# `arg` as one of `choices`; its default (all the choices) gives the first.
check_choice <- function(call, value, choices, arg) {
  if (identical(value, choices)) return(choices[[1L]])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    arg_error(call, "`", arg, "` must be one of ", quoted(choices), ".")
  }
  value
}

# Cell types the user picked among those of the result (`types`), in the
# user's order; NULL picks them all, in the result's order.
check_cell_type_choice <- function(call, chosen, types, arg) {
  if (is.null(chosen)) return(types)
  if (is.factor(chosen)) chosen <- as.character(chosen)
  if (!is.character(chosen) || !length(chosen) || anyNA(chosen)) {
    arg_error(call, "`", arg, "` must be NULL or names of cell types of ",
              "`x`, not ", describe(chosen), ".")
  }
  unknown <- setdiff(chosen, types)
  if (length(unknown)) {
    arg_error(call, "`", arg, "` names cell type(s) that `x` does not ",
              "have: ", quoted(unknown), "; its cell types are: ",
              quoted(types), ".")
  }
  unique(chosen)
}
