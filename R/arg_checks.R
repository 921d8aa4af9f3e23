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

# ---- resources and tables (lr_database(), as_lr_table()) ------------------

# One of `choices`: the argument's default (the whole vector) means the
# first; otherwise a single string among them, or an error that lists them.
check_choice <- function(call, x, arg, choices) {
  if (identical(x, choices)) return(choices[[1L]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    shown <- if (is.character(x) && length(x) == 1L) quoted(x) else describe(x)
    arg_error(call, "`", arg, "` must be one of ", quoted(choices), ", not ",
              shown, ".")
  }
  x
}

# A single TRUE or FALSE.
check_flag <- function(call, x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    arg_error(call, "`", arg, "` must be TRUE or FALSE.")
  }
  invisible(x)
}

# Repositories to download from: NULL (the default CRAN mirror) or URLs.
check_repos <- function(call, repos) {
  if (is.null(repos)) return(default_repos())
  if (!is.character(repos) || length(repos) == 0L || anyNA(repos) ||
      !all(nzchar(repos))) {
    arg_error(call, "`repos` must be NULL or the URLs of package ",
              "repositories (such as \"https://cloud.r-project.org\").")
  }
  repos
}

# A folder for the cache: NULL (the user's cache folder) or a path.
check_cache_dir <- function(call, cache_dir) {
  if (is.null(cache_dir)) return(lr_cache_root())
  if (!is.character(cache_dir) || length(cache_dir) != 1L ||
      is.na(cache_dir) || !nzchar(cache_dir)) {
    arg_error(call, "`cache_dir` must be NULL or the path of a folder.")
  }
  path.expand(cache_dir)
}

# What as_lr_table() reads: a data frame, or the path of a file or folder.
check_lr_input <- function(call, x) {
  if (is.data.frame(x)) return(invisible(x))
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    arg_error(call, "`x` must be a data frame or the path of a file or ",
              "folder, not ", describe(x), ".")
  }
  if (!file.exists(x)) {
    arg_error(call, "`x` is not a data frame and there is no file or ",
              "folder \"", x, "\".")
  }
  invisible(x)
}

# Refuses a table (`what` names it in the errors) without rows or without
# the columns `need`, naming those missing and those found.
check_columns <- function(call, table, need, what) {
  missing <- setdiff(need, names(table))
  if (length(missing)) {
    arg_error(call, what, " lacks the column", if (length(missing) > 1L) "s",
              " ", quoted(missing), "; its columns are: ",
              if (ncol(table)) quoted(names(table)) else "none", ".")
  }
  if (nrow(table) == 0L) {
    arg_error(call, what, " has no rows: there are no interactions to read.")
  }
  invisible(table)
}

# A column of partners (ligand or receptor names): text without NA or empty
# names. `what` names the column in the errors.
check_partner_column <- function(call, v, what) {
  if (!is.character(v) && !is.factor(v)) {
    arg_error(call, what, " must hold text (gene names), not ", describe(v),
              ".")
  }
  v <- as.character(v)
  bad <- which(is.na(v) | !nzchar(trimws(v)))
  if (length(bad)) {
    arg_error(call, what, " has NA or empty names in ", length(bad),
              " row", if (length(bad) > 1L) "s", " (", few(bad), "): every ",
              "interaction needs a ligand and a receptor; remove those rows ",
              "or fill them in.")
  }
  v
}

# At most `n` elements of `x` for a message, with "..." when there are more.
few <- function(x, n = 5L) {
  shown <- paste(utils::head(x, n), collapse = ", ")
  if (length(x) > n) paste0(shown, ", ...") else shown
}
