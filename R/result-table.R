# The result of lr_analysis(): its constructor, print() and summary(), and
# the columns the plots read from it, checked once for every plot.

# What a result of lr_analysis() holds, written once: its elements in
# order, the columns of each of its tables in order (`communication` gains
# `permutation` with `permutations > 0`), and the columns the plots read.
# The tables are made with schema_frame(), the result with
# new_lr_result(), and the plots' check reads `plotted`.
lr_result_schema <- list(
  elements = c("kept_genes", "overexpressed", "interactions",
               "communication", "partner_stats", "cell_types",
               "pval_threshold", "unmeasured", "detection"),
  interactions = c("ligand", "receptor", "name"),
  communication = c("ligand", "receptor", "name", "sender", "receiver",
                    "ligand_mean", "receptor_mean", "ligand_fraction",
                    "receptor_fraction", "ligand_p", "receptor_p", "score"),
  permutation = c("perm_p", "perm_padj"),
  # With `methods` (R/stats-methods.R, lr_methods): each method's columns,
  # after those above, in this order, and the consensus of two or more.
  methods = c("cellphonedb_mean", "cellphonedb_p", "connectome_product",
              "connectome_weight", "log2fc", "natmi_product",
              "natmi_specificity", "singlecellsignalr_score"),
  consensus = c("aggregate_rank", "mean_rank"),
  partner_stats = c("partner", "cell_type", "mean", "fraction", "p",
                    "overexpressed"),
  unmeasured = c("ligand", "receptor", "name", "absent"),
  plotted = list(
    communication = c("ligand", "receptor", "name", "sender", "receiver",
                      "ligand_p", "receptor_p", "score"),
    partner_stats = c("partner", "cell_type", "mean", "fraction", "p",
                      "overexpressed")
  )
)

# The named columns `values` as a data frame of the columns `columns` of a
# schema, in that order; an internal error when they name other columns.
schema_frame <- function(values, columns) {
  if (!identical(sort(names(values)), sort(columns))) {
    varnelo_error(NULL, "internal error: a table with the columns ",
                  quoted(names(values)), " instead of ", quoted(columns))
  }
  data.frame(values[columns], stringsAsFactors = FALSE, check.names = FALSE)
}

# The `elements` of a result, in the order of its schema's `elements`; an
# internal error when they are others.
schema_list <- function(elements, schema) {
  if (!identical(sort(names(elements)), sort(schema$elements))) {
    varnelo_error(NULL, "internal error: a result with the elements ",
                  quoted(names(elements)), " instead of ",
                  quoted(schema$elements))
  }
  elements[schema$elements]
}

# Refuses `x` unless it is a result of lr_analysis() that holds the table
# `table` ("communication" or "partner_stats") with the columns the plots
# read, and the cell counts `cell_types`. A result made before these tables
# existed gets an error that says how to make one that has them.
check_lr_result <- function(call, x, table) {
  if (!is.list(x) || is.data.frame(x) || !"interactions" %in% names(x)) {
    arg_error(call, "`x` must be a result of lr_analysis(), not ",
              describe(x), ".")
  }
  if (table %in% names(x) && is.null(x[[table]])) {
    arg_error(call, "`x` has no sender -> receiver table (`x$", table,
              "` is NULL): it was made with `communication = FALSE`. Run ",
              "lr_analysis() again with `communication = TRUE` (the default).")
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
  lacking <- setdiff(lr_result_schema$plotted[[table]], names(tab))
  if (length(lacking)) {
    arg_error(call, "`x$", table, "` has no column(s) ", quoted(lacking),
              ": it was made by another version of varnelo. Run ",
              "lr_analysis() again on the data with this version.")
  }
  invisible(x)
}

# The result of lr_analysis(): a plain list with the class "lr_result", so
# that `res$interactions` and the other elements work as on any list, and
# printing gives a short summary instead of every table in full.

new_lr_result <- function(...) {
  structure(schema_list(list(...), lr_result_schema),
            class = c("lr_result", "list"))
}

#' Print and summarise a ligand-receptor analysis
#'
#' `print()` shows what [lr_analysis()] found: the numbers of cells, cell
#' types, kept and over-expressed genes and matched interactions, then the
#' rows of the sender -> receiver table with the highest scores.
#' `summary()` counts the rows of that table for each sender and receiver.
#'
#' @param x,object The result of [lr_analysis()].
#' @param n The number of rows of the sender -> receiver table to show.
#' @param ... Unused.
#' @return `print()` returns `x` invisibly. `summary()` returns a table
#'   (class `"table"`) of the numbers of rows of `communication`, senders
#'   in rows and receivers in columns, both in the order of `cell_types`.
#' @name lr_result
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' res
#' summary(res)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
NULL

#' @rdname lr_result
#' @export
print.lr_result <- function(x, n = 10, ...) {
  types <- x$cell_types
  comm <- x$communication
  count <- function(k, what) paste(format_count(k), what)
  print_line("Ligand-receptor analysis: ", count(sum(types), "cells"), " in ",
             count(length(types), "cell types"))
  print_line(count(length(x$kept_genes), "genes"), " of the table kept, ",
             format_count(length(x$overexpressed)), " over-expressed (p < ",
             format(x$pval_threshold, digits = 3), " in some cell type)")
  if (!length(x$overexpressed) && length(x$kept_genes)) {
    print_line(nothing_passed_hint(types, length(x$kept_genes),
                                   x$pval_threshold))
  }
  if (is.null(comm)) {
    print_line(count(nrow(x$interactions), "interactions"), " matched ",
               "(no sender -> receiver table: made with ",
               "`communication = FALSE`)")
    return(invisible(x))
  }
  if (!is.null(x$unmeasured) && nrow(x$unmeasured)) {
    print_line(count(nrow(x$unmeasured), "interactions"), " of the table ",
               "have a partner absent from the data (listed in ",
               "`$unmeasured`)")
  }
  detection <- describe_detection(x$detection, types)
  if (!is.null(detection)) print_line(detection)
  print_line(count(nrow(x$interactions), "interactions"), " matched, ",
             count(nrow(comm), "sender -> receiver rows"),
             if ("perm_p" %in% names(comm)) " (with permutation p-values)")
  print_top_scores(comm, n)
  invisible(x)
}

# One line of print(), its pieces pasted together and wrapped at
# getOption("width"), the lines after the first indented.
print_line <- function(...) {
  text <- paste0(...)
  if (!nzchar(text)) return(cat("\n"))
  writeLines(strwrap(text, width = getOption("width"), exdent = 2L))
}

# One line saying what the rule asks, for print().
describe_detection <- function(detection, cell_types) {
  if (is.null(detection)) return(NULL)
  share <- detection[["min_fraction"]]
  cells <- detection[["min_cells"]]
  small <- names(cell_types)[cell_types < cells]
  paste0("Detection: each partner above 0 in >= ",
         format(100 * share, digits = 3), "% and >= ", format(cells),
         " cells of its type",
         if (length(small)) {
           paste0("; ", length(small), " type(s) of fewer cells neither send ",
                  "nor receive (", paste(few_names(small), collapse = ", "),
                  ")")
         })
}

few_names <- function(x, n = 4L) {
  if (length(x) > n) c(x[seq_len(n)], paste("and", length(x) - n, "more")) else x
}

# What print() says when no gene passed the threshold: with few cells in a
# type, the rank-sum test's p-values cannot get very small, so a threshold
# meant for thousands of cells finds nothing. `types`: the cells of each
# type; `n_genes`: the genes tested.
nothing_passed_hint <- function(types, n_genes, threshold) {
  if (length(types) < 2L) {
    return(paste("No gene can pass: with a single cell type, there is no",
                 "other cell to compare it with."))
  }
  paste0("No gene passed: p-values this small need many cells per type, and ",
         "the smallest of the ", length(types), " types here has ",
         format_count(min(types)), ". On small data, try a larger ",
         "`pval_threshold`", if (threshold < 1e-3) ", such as 1e-3",
         " (no correction for multiple testing is made: weigh it against ",
         "the ", format_count(n_genes), " genes x ", length(types),
         " types tested).")
}

# Prints the first `n` rows of the sender -> receiver table `comm` (ordered
# by score), if any.
print_top_scores <- function(comm, n) {
  if (!nrow(comm)) return(invisible())
  top <- comm[seq_len(min(n, nrow(comm))), , drop = FALSE]
  shown <- data.frame(
    interaction = top$name,
    `sender -> receiver` = paste(top$sender, "->", top$receiver),
    score = formatC(top$score, digits = 3, format = "g"),
    ligand_p = formatC(top$ligand_p, digits = 2, format = "g"),
    receptor_p = formatC(top$receptor_p, digits = 2, format = "g"),
    check.names = FALSE, stringsAsFactors = FALSE)
  if ("perm_p" %in% names(comm)) {
    shown$perm_p <- formatC(top$perm_p, digits = 2, format = "g")
  }
  print_line("")
  print_line(if (nrow(comm) > n) paste("Top", n, "by score:") else "By score:")
  print(shown, row.names = FALSE)
}

#' @rdname lr_result
#' @export
summary.lr_result <- function(object, ...) {
  types <- names(object$cell_types)
  comm <- object$communication
  if (is.null(comm)) {
    arg_error(NULL, "this result has no sender -> receiver table (it was ",
              "made with `communication = FALSE`); run lr_analysis() again ",
              "with `communication = TRUE` (the default).")
  }
  table(sender = factor(comm$sender, levels = types),
        receiver = factor(comm$receiver, levels = types))
}
