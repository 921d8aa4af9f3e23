# The arguments of the sender -> receiver table and of the functions that
# take its result: shuffles (the number of them for lr_compare() too), the
# detection rule and the choice of a table (cell types picked among a
# result's: R/check-.R).

# The number of label shuffles of both verbs: a single whole number from
# `min` (lr_analysis(): 0, no shuffles; lr_compare(): 1) to the largest
# integer; Inf is refused, as every number too large to be run.
check_permutations <- function(call, permutations, min = 0) {
  if (!is.numeric(permutations) || length(permutations) != 1L ||
      is.na(permutations) || !is.finite(permutations) ||
      permutations != floor(permutations) || permutations < min) {
    arg_error(call, "`permutations` must be a single whole number >= ", min,
              if (min == 0) " (0: no permutation p-values)", ".")
  }
  if (permutations > .Machine$integer.max) {
    arg_error(call, "`permutations` must be at most ", .Machine$integer.max,
              ".")
  }
  invisible(permutations)
}

# The detection rule of the sender -> receiver table: `min_fraction`, a
# share of a type's cells in [0, 1], and `min_cells`, a whole number >= 0.
check_detection <- function(call, min_fraction, min_cells) {
  if (!is.numeric(min_fraction) || length(min_fraction) != 1L ||
      is.na(min_fraction) || min_fraction < 0 || min_fraction > 1) {
    arg_error(call, "`min_fraction` must be a single number in [0, 1]: the ",
              "share of a type's cells in which a partner must be above 0 ",
              "(0: no share needed).")
  }
  if (!is_whole_number(min_cells) || !is.finite(min_cells) || min_cells < 0) {
    arg_error(call, "`min_cells` must be a single whole number >= 0: the ",
              "cells of a type in which a partner must be above 0 (0: none ",
              "needed).")
  }
  invisible(TRUE)
}

# `communication`: TRUE or FALSE; the permutation p-values are a column of
# the table, so they need it.
check_communication <- function(call, communication, permutations) {
  if (!is.logical(communication) || length(communication) != 1L ||
      is.na(communication)) {
    arg_error(call, "`communication` must be a single TRUE or FALSE.")
  }
  if (!communication && permutations > 0) {
    arg_error(call, "`permutations` needs the sender -> receiver table: ",
              "use `communication = TRUE` (the default) or `permutations = 0`.")
  }
  invisible(communication)
}
