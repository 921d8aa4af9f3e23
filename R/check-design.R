# The design of lr_compare(): the reference level, the contrasts between
# the levels of `condition`, and, with samples, the design formula over
# per-cell variables made into one design matrix of the samples. Every
# check runs here, before any work; compare_design() returns the one
# object the flow and the tests between samples read (`design`: the
# levels, the contrasts, and with samples the design matrix of the samples
# and the contrasts of its coefficients).

# The condition with the reference level first. `reference` NULL keeps the
# first level (a factor's first level, or the first in sorted order).
check_reference <- function(call, reference, condition, where) {
  if (is.null(reference)) return(condition)
  lv <- levels(condition)
  if (!is.character(reference) && !is.factor(reference) ||
      length(reference) != 1L || is.na(reference)) {
    arg_error(call, "`reference` must be NULL or one level of ", where,
              " (one of ", quoted(few(lv)), ").")
  }
  reference <- as.character(reference)
  if (!reference %in% lv) {
    arg_error(call, "`reference`: \"", reference, "\" is not a level of ",
              where, "; its levels are ", quoted(few(lv)), ".")
  }
  stats::relevel(condition, ref = reference)
}

# The contrasts as a matrix of weights, levels x contrasts, its columns
# named by the contrasts' labels. NULL: each level against the reference
# ("B - A"). A contrast is a text such as "treated - control" or
# "A - (B + C)/2": a weighted sum of levels (a level whose name is not a
# syntactic R name is written in backticks), with weights that sum to 0 and
# no constant. Without samples (`by_sample` FALSE), only "A - B".
check_contrasts <- function(call, contrasts, levels, by_sample) {
  ref <- levels[[1L]]
  if (is.null(contrasts)) {
    others <- levels[-1L]
    w <- matrix(0, length(levels), length(others),
                dimnames = list(levels, paste(others, "-", ref)))
    w[cbind(match(others, levels), seq_along(others))] <- 1
    w[1L, ] <- -1
    return(w)
  }
  if (!is.character(contrasts) || !length(contrasts) || anyNA(contrasts)) {
    arg_error(call, "`contrasts` must be NULL (each level against the ",
              "reference) or a character vector of contrasts between the ",
              "levels of the condition, such as \"", levels[[2L]], " - ",
              ref, "\".")
  }
  labels <- trimws(contrasts)
  if (anyDuplicated(labels)) {
    arg_error(call, "`contrasts`: ", quoted(labels[duplicated(labels)][1L]),
              " is given twice.")
  }
  w <- vapply(labels, function(text) {
    contrast_weights(call, text, levels)
  }, numeric(length(levels)))
  w <- matrix(w, length(levels), length(labels),
              dimnames = list(levels, labels))
  if (!by_sample) {
    simple <- apply(w, 2L, function(v) {
      sum(v != 0) == 2L && any(v == 1) && any(v == -1)
    })
    if (!all(simple)) {
      arg_error(call, "`contrasts`: ", quoted(labels[!simple][1L]),
                " is not of the form \"A - B\". Without `samples`, each ",
                "contrast compares one level with another by shuffles of ",
                "the cells; a contrast that pools or weighs levels needs ",
                "samples (the test between samples).")
    }
  }
  w
}

# The weights over `levels` of one contrast's text: a weighted sum of
# level names with numbers, +, -, * and /, whose weights sum to 0.
contrast_weights <- function(call, text, levels) {
  fail <- function(...) {
    arg_error(call, "`contrasts`: \"", text, "\" ", ...)
  }
  expr <- tryCatch(str2lang(text), error = function(e) NULL)
  if (is.null(expr)) {
    fail("cannot be read as a contrast; write it as in \"", levels[[2L]],
         " - ", levels[[1L]], "\", with a level whose name has blanks or ",
         "signs in backticks (`T cell`).")
  }
  n <- length(levels)
  # Each value: c(constant, weight of each level).
  walk <- function(e) {
    if (is.numeric(e) && length(e) == 1L && is.finite(e)) {
      return(c(e, rep(0, n)))
    }
    if (is.name(e)) {
      at <- match(as.character(e), levels)
      if (is.na(at)) {
        fail("names \"", as.character(e), "\", which is not a level of the ",
             "condition; its levels are ", quoted(few(levels)), ".")
      }
      return(c(0, replace(rep(0, n), at, 1)))
    }
    if (is.call(e) && is.name(e[[1L]])) {
      op <- as.character(e[[1L]])
      args <- lapply(as.list(e)[-1L], walk)
      is_constant <- function(v) all(v[-1L] == 0)
      if (op == "(" && length(args) == 1L) return(args[[1L]])
      if (op == "+" && length(args) == 1L) return(args[[1L]])
      if (op == "-" && length(args) == 1L) return(-args[[1L]])
      if (op == "+" && length(args) == 2L) return(args[[1L]] + args[[2L]])
      if (op == "-" && length(args) == 2L) return(args[[1L]] - args[[2L]])
      if (op == "*" && length(args) == 2L) {
        if (is_constant(args[[1L]])) return(args[[1L]][[1L]] * args[[2L]])
        if (is_constant(args[[2L]])) return(args[[2L]][[1L]] * args[[1L]])
      }
      if (op == "/" && length(args) == 2L && is_constant(args[[2L]]) &&
          args[[2L]][[1L]] != 0) {
        return(args[[1L]] / args[[2L]][[1L]])
      }
    }
    fail("is not a weighted sum of levels (levels, numbers, +, -, * and / ",
         "by a number), such as \"", levels[[2L]], " - ", levels[[1L]], "\".")
  }
  v <- walk(expr)
  w <- v[-1L]
  if (v[[1L]] != 0 || all(w == 0) || abs(sum(w)) > 1e-8 * max(abs(w))) {
    fail("is not estimable: a contrast compares levels, its weights summing ",
         "to 0 with no constant (its weights sum to ", format(sum(w)),
         if (v[[1L]] != 0) paste0(" and it adds ", format(v[[1L]])),
         "), as in \"", levels[[2L]], " - ", levels[[1L]], "\".")
  }
  w
}

# The design of the call: a list of `formula` (NULL without samples),
# `levels` (the reference first), `weights` (levels x contrasts, from
# check_contrasts()), `sides` (for each contrast, the levels it compares:
# `ref` those of negative weight, `test` of positive weight) and, with
# samples, `sample_names` (in the order of their first cells),
# `sample_code` (each cell's sample), `sample_condition` (each sample's
# level), `sample_data` (the design variables per sample), `matrix` (the
# design matrix, samples x coefficients, of full rank) and `coefficients`
# (the contrasts of its coefficients, coefficients x contrasts).
compare_design <- function(call, design, condition, contrasts, samples,
                           cell_data, where) {
  lv <- levels(condition)
  by_sample <- !is.null(samples)
  if (!by_sample && !is.null(design)) {
    arg_error(call, "`design` needs `samples`: a design is fitted to the ",
              "samples (one row per sample). Without samples, each level ",
              "is compared with the reference by shuffles of the cells; ",
              "give `samples`, or leave `design` out.")
  }
  w <- check_contrasts(call, contrasts, lv, by_sample)
  sides <- lapply(seq_len(ncol(w)), function(j) {
    list(ref = lv[w[, j] < 0], test = lv[w[, j] > 0])
  })
  out <- list(formula = NULL, levels = lv, weights = w, sides = sides)
  if (!by_sample) return(out)
  sample_names <- unique(samples)
  sample_code <- match(samples, sample_names)
  first <- match(seq_along(sample_names), sample_code)
  formula <- check_design_formula(call, design, where)
  vars <- design_variables(call, formula, condition, cell_data, where)
  sample_data <- sample_design_data(call, vars, sample_code, sample_names,
                                    first)
  cond_var <- attr(vars, "condition")
  x <- design_matrix(call, formula, sample_data, cond_var)
  coefs <- coefficient_contrasts(call, x, cond_var, w)
  c(out, list(formula = formula, sample_names = sample_names,
              sample_code = sample_code,
              sample_condition = condition[first],
              sample_data = sample_data, matrix = x, coefficients = coefs))
}

# A one-sided formula; NULL is ~ condition.
check_design_formula <- function(call, design, where) {
  if (is.null(design)) return(~condition)
  if (!inherits(design, "formula") || length(design) != 2L) {
    arg_error(call, "`design` must be NULL or a one-sided formula over ",
              "per-cell variables, such as ~ batch + condition (not ",
              describe(design), ").")
  }
  design
}

# The design variables, one value per cell, as a data frame: `condition`
# (also under the name of its column, `where$condition_column`, when an
# object's column named it) and the others from `cell_data`. The name
# under which the condition enters the formula is the attribute
# "condition". Refuses a variable that is missing and one holding NA.
design_variables <- function(call, formula, condition, cell_data, where) {
  vars <- all.vars(formula)
  cond_names <- unique(c("condition", where$condition_column))
  terms_of <- attr(stats::terms(formula), "term.labels")
  cond_var <- intersect(cond_names, terms_of)
  if (!length(cond_var)) {
    arg_error(call, "`design` must have the condition as a term of its own ",
              "(", paste0("`", cond_names, "`", collapse = " or "),
              "), as in ~ batch + condition: its contrasts are those of the ",
              "condition's levels; it has ",
              if (length(terms_of)) quoted(terms_of) else "no term", ".")
  }
  cond_var <- cond_var[[1L]]
  others <- setdiff(vars, cond_names)
  n_cells <- length(condition)
  held <- if (is.null(cell_data)) character() else colnames(cell_data)
  absent <- setdiff(others, held)
  if (length(absent)) {
    arg_error(call, "`design` names ", quoted(absent), ", which ",
              if (is.null(cell_data)) {
                paste0("needs per-cell variables: give ", where$cell_data,
                       ", a data frame with one row per cell")
              } else {
                paste0(if (length(absent) > 1L) "are" else "is", " not a ",
                       "column of ", where$cell_data, "; ",
                       if (length(held)) {
                         paste0("its columns are: ", quoted(few(held, 20L)))
                       } else {
                         "it has no columns"
                       })
              }, ".")
  }
  if (length(others) && NROW(cell_data) != n_cells) {
    arg_error(call, where$cell_data, " has ", NROW(cell_data), " rows but ",
              "`expr` has ", n_cells, " cells: one row per cell is needed.")
  }
  out <- list()
  for (v in others) {
    value <- cell_data[[v]]
    if (!is.atomic(value) || is.null(value) || length(value) != n_cells ||
        !is.null(dim(value))) {
      arg_error(call, "`design`: the variable \"", v, "\" of ",
                where$cell_data, " must be a vector with one value per cell.")
    }
    if (anyNA(value)) {
      arg_error(call, "`design`: the variable \"", v, "\" of ",
                where$cell_data, " must not contain NA (", sum(is.na(value)),
                " cells).")
    }
    out[[v]] <- value
  }
  out[[cond_var]] <- condition
  out <- as.data.frame(out, optional = TRUE, stringsAsFactors = FALSE)
  attr(out, "condition") <- cond_var
  out
}

# The design variables per sample, in the order of `sample_names`: each
# must be constant within a sample. Factors keep only the levels of the
# samples.
sample_design_data <- function(call, vars, sample_code, sample_names,
                               first) {
  cond_var <- attr(vars, "condition")
  for (v in setdiff(names(vars), cond_var)) {
    value <- vars[[v]]
    ok <- value == value[first][sample_code]
    if (!all(ok)) {
      bad <- unique(sample_names[sample_code[!ok]])
      arg_error(call, "`design`: the variable \"", v, "\" changes within ",
                "sample(s) ", quoted(few(bad)), ": a variable of the design ",
                "describes samples, one value per sample. Leave it out, or ",
                "split the samples by it.")
    }
  }
  out <- vars[first, , drop = FALSE]
  for (v in names(out)) {
    if (is.factor(out[[v]])) out[[v]] <- droplevels(out[[v]])
  }
  rownames(out) <- sample_names
  out
}

# The design matrix of the samples, with treatment contrasts for the
# condition (its reference first). Refuses a matrix not of full rank,
# naming the terms whose coefficients cannot be told apart.
design_matrix <- function(call, formula, sample_data, cond_var) {
  cnt <- stats::setNames(list("contr.treatment"), cond_var)
  x <- tryCatch(
    stats::model.matrix(formula, data = sample_data, contrasts.arg = cnt),
    error = function(e) {
      arg_error(call, "`design` cannot be made into a design matrix of the ",
                "samples: ", conditionMessage(e))
    })
  q <- qr(x)
  if (q$rank < ncol(x)) {
    labels <- c("(Intercept)", attr(stats::terms(formula), "term.labels"))
    term_of <- function(j) {
      labels[attr(x, "assign")[j] + 1L]
    }
    dropped <- q$pivot[seq.int(q$rank + 1L, ncol(x))]
    kept <- q$pivot[seq_len(q$rank)]
    # The kept columns each dropped one is a combination of.
    fit <- qr.coef(qr(x[, kept, drop = FALSE]), x[, dropped, drop = FALSE])
    with_them <- kept[rowSums(abs(as.matrix(fit)) > 1e-8) > 0]
    terms <- unique(c(term_of(dropped), term_of(with_them)))
    arg_error(call, "`design` is not of full rank: its terms ",
              quoted(terms), " are confounded in the samples (the ",
              "coefficient(s) ", quoted(few(colnames(x)[dropped])),
              " cannot be told apart from the others). Leave one of them ",
              "out, or give samples that tell them apart.")
  }
  attr(x, "contrasts") <- NULL
  x
}

# The contrasts of the condition's levels as contrasts of the coefficients
# of `x` (coefficients x contrasts): a level's coefficient is the
# condition's column of its level, none for the reference under an
# intercept.
coefficient_contrasts <- function(call, x, cond_var, w) {
  lv <- rownames(w)
  at <- match(paste0(cond_var, lv), colnames(x))
  has_intercept <- "(Intercept)" %in% colnames(x)
  if (anyNA(at[-1L]) || (is.na(at[[1L]]) && !has_intercept)) {
    varnelo_error(call, "internal error: the design matrix has no column ",
                  "of each level of the condition (", quoted(colnames(x)),
                  ")")
  }
  out <- matrix(0, ncol(x), ncol(w),
                dimnames = list(colnames(x), colnames(w)))
  for (k in seq_along(lv)) {
    if (!is.na(at[[k]])) out[at[[k]], ] <- out[at[[k]], ] + w[k, ]
  }
  out
}

# `cell_data` serves the design only: given without `design`, it would be
# left unused without a word, so it is refused.
check_cell_data_need_design <- function(call, cell_data, design) {
  if (is.null(cell_data)) return(invisible())
  if (!is.data.frame(cell_data) && !methods::is(cell_data, "DataFrame")) {
    arg_error(call, "`cell_data` must be NULL or a data frame with one row ",
              "per cell (the variables of `design`), not ",
              describe(cell_data), ".")
  }
  if (is.null(design)) {
    arg_error(call, "`cell_data` is used only by `design`: give `design` ",
              "too (with `samples`), or leave `cell_data` out.")
  }
  invisible()
}
