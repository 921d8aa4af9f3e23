# The checks of lr_analysis()'s `methods` and of the values the methods'
# scores can take (R/stats-methods.R), each raising its error for the
# user's call.

# The methods asked for, as their names in lr_methods (in the order given,
# each once): NULL gives none (the table as without methods), "liana" the
# default set; an unknown name is refused, listing the known ones; a
# method scored by shuffles needs `permutations > 0`, and every method the
# sender -> receiver table.
check_methods <- function(call, methods, permutations, communication) {
  if (is.null(methods)) return(character(0))
  if (!is.character(methods) || !length(methods) || anyNA(methods)) {
    arg_error(call, "`methods` must be NULL or names of methods: ",
              quoted(c(names(lr_methods), "liana")), ".")
  }
  given <- tolower(methods)
  given <- ifelse(given %in% names(lr_method_aliases),
                  lr_method_aliases[given], given)
  unknown <- setdiff(given, c(names(lr_methods), "liana"))
  if (length(unknown)) {
    arg_error(call, "unknown method", if (length(unknown) > 1L) "s", " ",
              quoted(methods[match(unknown, given)]),
              " in `methods`: the known methods are ",
              quoted(c(names(lr_methods), "liana")),
              " (\"liana\": ", paste(lr_default_methods, collapse = ", "),
              "; \"sca\" and \"sce\" also name singlecellsignalr).")
  }
  out <- unique(unlist(lapply(given, function(m) {
    if (m == "liana") lr_default_methods else m
  })))
  if (!communication) {
    arg_error(call, "`methods` needs the sender -> receiver table: use ",
              "`communication = TRUE` (the default) or `methods = NULL`.")
  }
  shuffled <- out[vapply(lr_methods[out], `[[`, TRUE, "shuffles")]
  if (permutations == 0 && length(shuffled)) {
    arg_error(call, "the method", if (length(shuffled) > 1L) "s", " ",
              quoted(shuffled), " need", if (length(shuffled) == 1L) "s",
              " shuffles of the cell labels for ",
              if (length(shuffled) > 1L) "their" else "its",
              " p-values: give `permutations` (such as 1000) or leave ",
              if (length(shuffled) > 1L) "them" else "it", " out of `methods`.")
  }
  out
}

# Refuses a matrix with a negative value for the methods `methods` (every
# method but the geometric mean scores means as amounts of expression: a
# mean of the means, a product, a share, a log of expm1(), a square root);
# `whole` is whole_matrix_mean()'s answer, returned.
check_whole_values <- function(call, whole, methods) {
  if (!is.na(whole$min) && whole$min < 0) {
    which <- setdiff(methods, "geometric_mean")
    arg_error(call, "`expr` holds negative values (the smallest is ",
              format(whole$min, digits = 4), "), which the method",
              if (length(which) > 1L) "s", " ", quoted(which),
              " cannot score: give non-negative values, such as ",
              "log-normalised counts, or use `methods = \"geometric_mean\"`.")
  }
  whole
}

# The methods of a consensus: those named (checked as lr_analysis()'s), or
# every method whose columns are in `columns` (the geometric mean only when
# named); each must have its columns there, and there must be two or more.
check_consensus_methods <- function(call, methods, columns) {
  has <- function(m) all(lr_methods[[m]]$columns %in% columns)
  if (is.null(methods)) {
    methods <- Filter(has, setdiff(names(lr_methods), "geometric_mean"))
  } else {
    methods <- check_methods(call, methods, 1, TRUE)
    absent <- methods[!vapply(methods, has, TRUE)]
    if (length(absent)) {
      arg_error(call, "the table of `x` has no columns of ", quoted(absent),
                ": run lr_analysis() with `methods` naming ",
                if (length(absent) > 1L) "them" else "it", ".")
    }
  }
  if (length(methods) < 2L) {
    arg_error(call, "a consensus needs two methods or more, not ",
              if (length(methods)) quoted(methods) else "none",
              ": name more in `methods` (of lr_analysis() and lr_consensus()).")
  }
  methods
}
