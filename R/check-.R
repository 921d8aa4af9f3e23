# The checks every function shares: counts, flags, choices, cell types
# picked among a result's, p-value thresholds and cut-offs, and the argument
# `seed` (how an argument is described in an error: R/utils-format.R). Each check raises its error for the user's own call
# (arg_error(), R/utils-conditions.R); the checks of one family's arguments
# are in the other check-*.R files.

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

# The call as the user wrote it, for the errors: inside a method, sys.call()
# may carry the method's name, or a qualified one (varnelo::lr_compare), in
# place of the generic's; `generic` names it.
user_call <- function(call, generic = "lr_analysis") {
  call[[1L]] <- as.name(generic)
  call
}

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

check_pval_threshold <- function(call, pval_threshold) {
  if (!is.numeric(pval_threshold) || length(pval_threshold) != 1L ||
      is.na(pval_threshold) || pval_threshold <= 0 || pval_threshold > 1) {
    arg_error(call, "`pval_threshold` must be a single number in (0, 1].")
  }
  if (pval_threshold < min_pval_threshold) {
    arg_error(call, "`pval_threshold` must be at least 2^-52 (about 2.2e-16): ",
              "the test's p-values are computed as 1 - Phi in double ",
              "precision, so every p-value below 2^-53 comes out as 0 and ",
              "smaller thresholds cannot be told apart.")
  }
  invisible(pval_threshold)
}

# The smallest threshold the test resolves: p-values are 1 - Phi with Phi in
# [0.5, 1), so they are multiples of 2^-53, and p < 2^-52 keeps only 0 and
# 2^-53.
min_pval_threshold <- 2^-52

# A cut-off of adjusted p-values (lr_spatial()'s `local_padj`, a plot's
# `max_perm_p`): a single number in (0, 1].
check_padj_cut <- function(call, x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0 || x > 1) {
    arg_error(call, "`", arg, "` must be a single number in (0, 1].")
  }
  invisible(x)
}

# `seed`, from which the shuffles are drawn: a single whole number that
# set.seed() takes.
check_seed <- function(call, seed) {
  if (!is_whole_number(seed) || abs(seed) > .Machine$integer.max) {
    arg_error(call, "`seed` must be a single whole number (of at most ",
              .Machine$integer.max, " in absolute value).")
  }
  invisible(seed)
}
