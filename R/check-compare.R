# The arguments of lr_compare(): the conditions (two or more), the samples (each in
# one condition, at least 2 per condition), the thresholds of the call, the
# counts of the test between samples (their shape, and that they need
# samples), the arguments every method needs and a table that measures
# some interaction.

check_condition <- function(call, condition, n_cells, where = "`condition`") {
  check_per_cell(call, condition, n_cells, where,
                 shape = "a vector or factor with one condition per cell",
                 each = "condition",
                 na_note = "; drop those cells or give them a condition")
  condition <- droplevels(as.factor(condition))
  refuse_blank(call, levels(condition)[condition], where, "conditions",
               "a condition")
  if (nlevels(condition) < 2L) {
    arg_error(call, where, " must have at least two conditions; it has ",
              nlevels(condition),
              if (nlevels(condition)) paste0(" (", quoted(few(levels(condition))), ")"),
              ".")
  }
  condition
}

check_samples <- function(call, samples, condition, n_cells,
                          where = "`samples`") {
  check_per_cell(call, samples, n_cells, where,
                 shape = "NULL or a vector with one sample per cell",
                 each = "sample", na_note = "")
  samples <- as.character(samples)
  refuse_blank(call, samples, where, "sample names", "a sample")
  per <- table(samples, condition)
  both <- rownames(per)[rowSums(per > 0) > 1L]
  if (length(both)) {
    arg_error(call, where, ": a sample must belong to one condition, but ",
              "sample(s) ", quoted(few(both)), " have cells in both. Name ",
              "the samples uniquely per condition (e.g. paste(sample, ",
              "condition)).")
  }
  n <- colSums(per > 0)
  if (any(n < 2L)) {
    arg_error(call, where, ": at least 2 samples per condition are needed ",
              "for a test between samples; ",
              paste0("\"", names(n), "\" has ", n, collapse = ", "),
              ". Without replicates, use samples = NULL (shuffles of the ",
              "cells, which stand in for replicates).")
  }
  if (any(n < 3L)) {
    message("lr_compare(): only ", min(n), " samples in condition \"",
            names(n)[which.min(n)], "\"; with fewer than 3 per condition ",
            "the dispersions of edgeR rest on very few degrees of freedom ",
            "and the test has little power.")
  }
  samples
}

check_min_sample_cells <- function(call, x) {
  if (!is_whole_number(x) || !is.finite(x) || x < 1) {
    arg_error(call, "`min_sample_cells` must be a single whole number >= 1.")
  }
  invisible(x)
}

check_thresholds <- function(call, lfc_threshold, padj_threshold) {
  if (!is.numeric(lfc_threshold) || length(lfc_threshold) != 1L ||
      is.na(lfc_threshold) || lfc_threshold < 0 || !is.finite(lfc_threshold)) {
    arg_error(call, "`lfc_threshold` must be a single finite number >= 0 ",
              "(a log2 fold change).")
  }
  if (!is.numeric(padj_threshold) || length(padj_threshold) != 1L ||
      is.na(padj_threshold) || padj_threshold <= 0 || padj_threshold > 1) {
    arg_error(call, "`padj_threshold` must be a single number in (0, 1].")
  }
  invisible(TRUE)
}

# The counts for the test between samples: a matrix of the cells and genes
# of `expr`, in any container lr_analysis() reads, holding numbers (a
# dgCMatrix's slots checked as those of `expr` are). The errors of the
# checks of `expr` name `counts_from` instead.
check_counts_shape <- function(call, counts, expr, counts_from) {
  counts <- tryCatch({
    counts <- check_expr(call, counts)
    check_stored_type(counts, call)
    counts
  }, error = function(e) {
    arg_error(call, sub("`expr`", counts_from, conditionMessage(e),
                        fixed = TRUE))
  })
  if (!identical(dim(counts), dim(expr))) {
    arg_error(call, counts_from, " must have the cells and genes of `expr` (",
              nrow(expr), " x ", ncol(expr), "), not ", nrow(counts), " x ",
              ncol(counts), ".")
  }
  if (!identical(rownames(counts), rownames(expr))) {
    arg_error(call, counts_from, " must have the genes of `expr`, in the ",
              "same order.")
  }
  if (!is.null(colnames(counts)) && !is.null(colnames(expr)) &&
      !identical(colnames(counts), colnames(expr))) {
    arg_error(call, counts_from, " must have the cells of `expr`, in the ",
              "same order.")
  }
  counts
}

# Refuses a table of which no interaction has both partners among the
# genes `genes` of `expr` (`measured`: one flag per interaction of `lr`):
# there is nothing to compare, whatever the samples.
check_measured <- function(call, measured, lr, genes) {
  if (any(measured)) return(invisible(measured))
  some <- function(x) {
    paste0(quoted(utils::head(x, 3L)), if (length(x) > 3L) ", ...")
  }
  arg_error(call, "no interaction of `lr_table` (", length(measured),
            " in all) has both partners (every subunit of a complex) among ",
            "the row names of `expr`: nothing to compare (the table names ",
            some(unique(c(lr$ligand, lr$receptor))), "; `expr` has ",
            if (length(genes)) some(genes) else "no genes", "). Give a ",
            "table of the data's species and gene names (symbols or IDs, as ",
            "the row names of `expr`).")
}

# `counts` serve the test between samples only: given without `samples`,
# they would be left unused without a word, so they are refused.
check_counts_need_samples <- function(call, counts) {
  if (is.null(counts)) return(invisible())
  arg_error(call, "`counts` is used only by the test between samples: give ",
            "`samples` too (one sample per cell), or leave `counts` out (the ",
            "route without samples compares the values of `expr`).")
}

# Refuses a call without one of the arguments every method needs: `given`
# holds, for each of them (`cell_types`, `condition`, `lr_table`, in order;
# an object method that has a default for one leaves it out), whether the
# call gave it; `first` is the value given after `expr`, NULL when none.
check_compare_given <- function(call, given, first = NULL) {
  missing <- names(given)[!given]
  if (!length(missing)) return(invisible())
  listed <- paste0("`", missing, "`", collapse = " and ")
  hint <- if (is.data.frame(first) && "lr_table" %in% missing) {
    paste0(" A data frame came after `expr`: give the ligand-receptor ",
           "table by name, lr_table = ...")
  }
  arg_error(call, listed, if (length(missing) > 1L) " are" else " is",
            " missing: lr_compare() needs the cell type and the condition of ",
            "each cell and the ligand-receptor table, as in ",
            "lr_compare(expr, cell_types, condition, lr_table).", hint)
}
