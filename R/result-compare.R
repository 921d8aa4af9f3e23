# The result of lr_compare(): its constructor, print() and summary() (the
# UP and DOWN rows per sender -> receiver).

# Refuses anything but a result of lr_compare().
check_lr_compare <- function(call, x) {
  if (!inherits(x, "lr_compare") || !is.data.frame(x$table)) {
    arg_error(call, "`x` must be a result of lr_compare(), not ",
              describe(x), ".")
  }
  invisible(x)
}

# What a result of lr_compare() holds, written once: its elements in order
# and the columns of its tables in order. The differential table has the
# columns `rows`, then `per_condition` with the suffix of each condition
# (`suffixes`), then, with samples, `samples`, then `call`
# (compare_table_columns()); `unmeasured` is as in lr_analysis()'s.
lr_compare_schema <- list(
  elements = c("table", "sample_scores", "partner_tests", "conditions",
               "cell_types", "samples", "unmeasured", "settings"),
  rows = c("ligand", "receptor", "name", "sender", "receiver"),
  per_condition = c("score", "ligand_mean", "receptor_mean",
                    "ligand_fraction", "receptor_fraction", "sender_cells",
                    "receiver_cells", "detected"),
  suffixes = c("_ref", "_test"),
  samples = c("ligand_logFC", "ligand_p", "ligand_FDR", "receptor_logFC",
              "receptor_p", "receptor_FDR", "interaction_change",
              "interaction_t", "interaction_p", "interaction_padj"),
  call = c("change", "p", "padj", "call", "note"),
  sample_scores = c("name", "sender", "receiver", "sample", "condition",
                    "score", "interaction_score"),
  partner_tests = c("gene", "cell_type", "logFC", "logCPM", "F", "p", "FDR")
)

# The columns of the differential table, in order, of the route with
# samples (`by_sample`) or without.
compare_table_columns <- function(by_sample) {
  sc <- lr_compare_schema
  c(sc$rows,
    unlist(lapply(sc$suffixes, function(k) paste0(sc$per_condition, k))),
    if (by_sample) sc$samples, sc$call)
}

# The result of lr_compare(), its elements in the schema's order; an
# internal error when the differential table's columns are not the
# schema's.
new_lr_compare <- function(...) {
  x <- schema_list(list(...), lr_compare_schema)
  expected <- compare_table_columns(!is.null(x$sample_scores))
  if (!identical(names(x$table), expected)) {
    varnelo_error(NULL, "internal error: a differential table with the ",
                  "columns ", quoted(names(x$table)), " instead of ",
                  quoted(expected))
  }
  structure(x, class = c("lr_compare", "list"))
}

#' Print and summarise a comparison of two conditions
#'
#' `print()` shows what [lr_compare()] found: the conditions, the route,
#' the numbers of rows of each call and the senders -> receivers with the
#' most UP and DOWN rows, then the rows with a call and the smallest
#' `padj`: among rows of equal `padj` (without samples, many rows reach the
#' smallest p-value the shuffles give), those with a finite change first,
#' the largest `abs(change)` first, then those with an infinite change
#' (a score of 0 in one condition), then by the larger of the two scores.
#' `summary()` counts the UP and DOWN rows of each sender -> receiver.
#'
#' @param x,object The result of [lr_compare()].
#' @param n The number of rows (and of sender -> receiver pairs) to show.
#' @param ... Unused.
#' @return `print()` returns `x` invisibly. `summary()` returns a data frame
#'   with columns `sender`, `receiver`, `UP`, `DOWN` and `rows` (all rows of
#'   the pair), one row per sender -> receiver pair of the table, by `UP +
#'   DOWN`, most first.
#' @name lr_compare_result
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' cells <- sim_conditions$cells
#' res <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
#'                   lr_pairs, permutations = 99)
#' print(res, n = 5)
#' head(summary(res))
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
#' @export
print.lr_compare <- function(x, n = 10, ...) {
  tab <- x$table
  s <- x$settings
  cond <- x$conditions
  print_line("Comparison of two conditions: \"", cond[["test"]],
             "\" against \"", cond[["reference"]], "\" (the reference)")
  sizes <- colSums(x$cell_types)
  print_line(format_count(sizes[[1L]]), " and ",
             format_count(sizes[[2L]]), " cells in ",
             format_count(nrow(x$cell_types)), " cell types; ",
             describe_route(x))
  calls <- table(factor(tab$call, levels = c("UP", "DOWN", "FLAT", "NS")),
                 useNA = "no")
  print_line(format_count(nrow(tab)), " sender -> receiver rows: ",
             paste(format_count(as.vector(calls)), names(calls),
                   collapse = ", "),
             if (any(is.na(tab$call))) {
               paste0(", ", format_count(sum(is.na(tab$call))),
                      " without a call (see `note`)")
             },
             " (padj < ", format(s$padj_threshold), ", |change| >= ",
             format(s$lfc_threshold, digits = 3), ")")
  print_changed_pairs(summary(x), n)
  print_smallest_padj(tab, n)
  invisible(x)
}

# How a comparison tested its rows, for print(): its samples per
# condition, or its shuffles.
describe_route <- function(x) {
  s <- x$settings
  if (identical(s$route, "samples")) {
    per_condition <- as.vector(table(x$samples$condition)[x$conditions])
    paste0("samples: ", paste(format_count(per_condition), collapse = " and "),
           " per condition, ",
           if (identical(s$test, "interaction")) {
             "each interaction's pseudobulk score tested with limma"
           } else {
             "pseudobulk counts tested with edgeR"
           })
  } else {
    paste0(format_count(s$permutations), " shuffles of the ",
           "condition labels within each type (cells stand in for ",
           "replicates)")
  }
}

# Prints the `n` senders -> receivers of summary() `sm` with the most UP and
# DOWN rows, if any.
print_changed_pairs <- function(sm, n) {
  sm <- sm[sm$UP + sm$DOWN > 0, , drop = FALSE]
  if (!nrow(sm)) return(invisible())
  print_line("")
  print_line("UP and DOWN rows per sender -> receiver",
             if (nrow(sm) > n) {
               paste0(" (top ", format_count(n), " of ", format_count(nrow(sm)),
                      ")")
             },
             ":")
  shown <- utils::head(sm, n)
  print(data.frame(`sender -> receiver` = paste(shown$sender, "->",
                                                shown$receiver),
                   UP = shown$UP, DOWN = shown$DOWN, check.names = FALSE),
        row.names = FALSE)
}

# Prints the first `n` rows with a call of the differential table `tab`, if
# any, by padj, then among equal padj (shuffles at their floor) the finite
# changes first, largest first, then the infinite ones (a score of 0 in a
# condition), then by the larger of the two scores.
print_smallest_padj <- function(tab, n) {
  called <- tab[!is.na(tab$call), , drop = FALSE]
  o <- order(called$padj, is.infinite(called$change), -abs(called$change),
             -pmax(called$score_ref, called$score_test), method = "radix",
             na.last = TRUE)
  top <- utils::head(called[o, , drop = FALSE], n)
  if (!nrow(top)) return(invisible())
  print_line("")
  print_line("Rows of smallest padj:")
  print(data.frame(
    interaction = top$name,
    `sender -> receiver` = paste(top$sender, "->", top$receiver),
    change = formatC(top$change, digits = 3, format = "g"),
    padj = formatC(top$padj, digits = 2, format = "g"),
    call = top$call, check.names = FALSE, stringsAsFactors = FALSE),
    row.names = FALSE)
}

#' @rdname lr_compare_result
#' @export
summary.lr_compare <- function(object, ...) {
  tab <- object$table
  types <- rownames(object$cell_types)
  key <- paste(match(tab$sender, types), match(tab$receiver, types))
  pairs <- unique(data.frame(sender = tab$sender, receiver = tab$receiver,
                             key = key, stringsAsFactors = FALSE))
  count <- function(what) {
    as.vector(tapply(tab$call %in% what, factor(key, levels = pairs$key), sum))
  }
  out <- data.frame(sender = pairs$sender, receiver = pairs$receiver,
                    UP = as.integer(count("UP") %||% integer()),
                    DOWN = as.integer(count("DOWN") %||% integer()),
                    rows = as.integer(tabulate(match(key, pairs$key),
                                               nrow(pairs))),
                    stringsAsFactors = FALSE)
  o <- order(-(out$UP + out$DOWN), -out$UP, match(out$sender, types),
             match(out$receiver, types))
  out <- out[o, , drop = FALSE]
  rownames(out) <- NULL
  out
}

#' Per-sample scores of a comparison, as a long table or an array
#'
#' With samples, [lr_compare()] scores every row of its table (interaction,
#' sender, receiver) in each sample. `lr_sample_scores()` gives these
#' scores as the long table the result holds (`x$sample_scores`) or as an
#' array sample x interaction x sender x receiver, the input of tensor
#' decompositions of cell-cell communication (tensor-cell2cell's
#' `InteractionTensor`, with the samples as contexts) or of a factor
#' analysis across samples (MOFA+, one view per sender -> receiver or per
#' interaction).
#'
#' @param x A result of [lr_compare()] with samples.
#' @param form `"long"` (the default): a data frame with columns `name`,
#'   `sender`, `receiver`, `sample`, `condition`, `score` and
#'   `interaction_score`, one row per table row and sample that has cells of
#'   both types; `"array"`: an array of the values `value`, with dimensions
#'   `sample`, `interaction`, `sender` and `receiver` (named; the samples in
#'   the order of `x$samples`, the interactions in that of the table, the
#'   types in that of `x$cell_types`), NA where a row has no score (not a
#'   row of the table, or a sample without the type).
#' @param value For `form = "array"`: `"score"` (the default, the geometric
#'   mean of the ligand's mean in the sender's cells of the sample and the
#'   receptor's in its receiver's cells, on `expr`'s scale) or
#'   `"interaction_score"` (the score the interaction's test fits: the mean
#'   of the two partners' log2-CPM in the sample's pseudobulk counts, NA
#'   where a type has fewer than `min_sample_cells` cells in the sample).
#' @return A data frame (`"long"`) or a four-dimensional numeric array
#'   (`"array"`).
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' \donttest{
#' if (requireNamespace("edgeR", quietly = TRUE)) {
#'   cells <- sim_conditions$cells
#'   res <- lr_compare(sim_conditions$counts, cells$cell_type,
#'                     cells$condition, lr_pairs, samples = cells$sample)
#'   print(head(lr_sample_scores(res)))
#'   a <- lr_sample_scores(res, "array", value = "interaction_score")
#'   print(dim(a))
#'   # Samples x (interaction, sender, receiver), complete rows only: the
#'   # matrix a factor analysis across samples (MOFA+) or a PCA takes.
#'   m <- matrix(a, dim(a)[[1L]], dimnames = list(dimnames(a)$sample, NULL))
#'   m <- m[, colSums(is.na(m)) == 0, drop = FALSE]
#'   print(dim(m))
#'   # For tensor-cell2cell, the array as it is (NA as missing values), or
#'   # with 0 for the rows without a score: a[is.na(a)] <- 0
#' }
#' }
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
#' @export
lr_sample_scores <- function(x, form = c("long", "array"),
                             value = c("score", "interaction_score")) {
  call <- sys.call()
  check_lr_compare(call, x)
  form <- check_choice(call, form, "form", c("long", "array"))
  value <- check_choice(call, value, "value", c("score", "interaction_score"))
  ss <- x$sample_scores
  if (is.null(ss)) {
    arg_error(call, "`x` has no scores per sample: it was made without ",
              "`samples` (give lr_compare() the samples).")
  }
  if (form == "long") return(ss)
  types <- rownames(x$cell_types)
  dn <- list(sample = x$samples$sample, interaction = unique(x$table$name),
             sender = types, receiver = types)
  out <- array(NA_real_, lengths(dn), dn)
  out[cbind(match(ss$sample, dn$sample), match(ss$name, dn$interaction),
            match(ss$sender, types), match(ss$receiver, types))] <- ss[[value]]
  out
}
