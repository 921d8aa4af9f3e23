# lr_analysis() and lr_compare() on a SingleCellExperiment (or any
# SummarizedExperiment). Each method checks the object-side arguments
# (assays, per-cell columns) against what the object holds, takes the
# matrices out as they are stored (a dgCMatrix stays sparse, a
# DelayedMatrix stays on disk) and hands them with the user's call to the
# matrix methods' own bodies, analyse_matrix() (R/analysis-table.R) and
# compare_matrix() (R/analysis-compare.R): the result is the one they give,
# and every error names the user's call. The class's package is optional:
# the methods are registered on class names and load the accessors only
# when called. The Seurat methods are in R/object-seurat.R, the helpers of
# both in R/object-.R.

#' Ligand-receptor analysis of a SingleCellExperiment
#'
#' Runs [lr_analysis()] on one assay of a `SingleCellExperiment` (package
#' \pkg{SingleCellExperiment}) or any other `SummarizedExperiment`, with the
#' cell-type labels taken from a column of its `colData` or given as a
#' vector.
#'
#' The assay is passed on as it is stored: a `dgCMatrix` is tested sparse,
#' a base matrix dense, and other matrix types go to the matrix method as
#' they are. The result is identical to that of
#' `lr_analysis(assay(expr, assay), labels, lr_table, ...)` with the labels
#' taken out of `colData(expr)`.
#'
#' The row names of the object must be the gene names used in `lr_table`
#' (often gene symbols; an object indexed by Ensembl identifiers needs its
#' row names set to symbols first).
#'
#' Every argument is checked before any work. An object without the assay
#' asked for (by default, one not yet normalised, without `"logcounts"`), a
#' `cell_types` column that `colData` lacks and cell types with NA or empty
#' labels each give an error that names the argument and lists what the
#' object holds.
#'
#' @param expr A `SingleCellExperiment` or other `SummarizedExperiment`:
#'   genes in rows (with gene names as row names), cells in columns.
#' @param cell_types The cell type of each cell, without NA or empty
#'   labels: a single string, the name of a column of `colData(expr)`; a
#'   vector (character or factor) with one label per column of `expr`, in
#'   column order; or, when not given, the object's `colLabels()` (its
#'   `colData` column `"label"`, which clustering tools such as scran fill).
#' @param labels Deprecated: the old name of `cell_types`, still taken
#'   with a warning of class `"varnelo_deprecated"`.
#' @param lr_table Ligand-receptor table, as for [lr_analysis()].
#' @param ... Further arguments of the matrix method of [lr_analysis()]:
#'   `pval_threshold`, `ligand_col`, `receptor_col`, `name_col`,
#'   `block_rows`, `complex_sep`, `permutations`, `seed` and any others it
#'   takes.
#' @param assay The assay to test: its name (by default `"logcounts"`, the
#'   log-normalised values that `scuttle::logNormCounts()` stores) or its
#'   position among `assayNames(expr)`. Raw counts are not what the test is
#'   meant for, but can be tested with `assay = "counts"`.
#' @param assay.type The same as `assay`, spelt as Bioconductor's packages
#'   spell it (scuttle, scran, scater); give one of the two.
#' @param store `FALSE` (the default) to return the result; `TRUE` to
#'   store it in the object's `metadata()`, under `"lr_analysis"`, and
#'   return the object; or a name to store it under.
#'
#' @return The `lr_result` list that [lr_analysis()] returns: `kept_genes`,
#'   `overexpressed`, `interactions`, the sender -> receiver table
#'   `communication`, `partner_stats`, `cell_types` and `pval_threshold`.
#'   With `store`, the object `expr`, the result in
#'   `S4Vectors::metadata(expr)[[store]]` (`metadata(expr)$lr_analysis` for
#'   `store = TRUE`).
#'
#' @seealso [lr_analysis()] for the analysis and its result;
#'   [lr_analysis.Seurat()] for Seurat objects.
#' @aliases lr_analysis.SummarizedExperiment
#' @exportS3Method lr_analysis SingleCellExperiment
#' @examplesIf interactive() && requireNamespace("SingleCellExperiment", quietly = TRUE)
#' # Not run by R CMD check: loading SingleCellExperiment alone takes longer
#' # than an example may (the tests run the same calls).
#' sce <- SingleCellExperiment::SingleCellExperiment(
#'   assays = list(logcounts = sim_expr),
#'   colData = data.frame(cell_type = sim_cell_types))
#' res <- lr_analysis(sce, "cell_type", lr_pairs)
#' res$interactions
#'
#' # The same as the call on the matrix and the labels.
#' identical(res, lr_analysis(sim_expr, sim_cell_types, lr_pairs))
#'
#' # The result kept in the object, under metadata(sce)$lr_analysis.
#' sce <- lr_analysis(sce, "cell_type", lr_pairs, store = TRUE)
#' as.data.frame(S4Vectors::metadata(sce)$lr_analysis)
lr_analysis.SingleCellExperiment <- function(expr, cell_types, lr_table, ...,
                                             assay = "logcounts",
                                             assay.type = NULL, store = FALSE,
                                             labels) {
  call <- user_call(sys.call())
  need_package("SummarizedExperiment",
               paste0("to read a ", class(expr)[[1L]], " object"), call)
  if (!missing(labels)) {
    if (labels_renamed(call, !missing(cell_types), !missing(lr_table))) {
      lr_table <- cell_types
    }
    cell_types <- labels
  }
  if (missing(cell_types)) cell_types <- NULL
  cell_data <- SummarizedExperiment::colData(expr)
  ct <- sce_cell_types(call, cell_types, cell_data)
  check_lr_table_given(call, missing(lr_table), cell_types)
  name <- store_name(call, store, "lr_analysis")
  assay <- sce_assay_arg(call, assay, assay.type, !missing(assay))
  check_sce_assay(call, expr, assay$value, assay$arg)
  cell_types <- check_cell_labels(call, ct$value, ncol(expr), ct$where)

  mat <- SummarizedExperiment::assay(expr, assay$value, withDimnames = TRUE)
  stored_in_sce(expr, analyse_matrix(call, mat, cell_types, lr_table, ...),
                name)
}

# The cell types of a SingleCellExperiment method (`cell_types`: NULL for
# colLabels(expr), the column "label" of `cell_data`, its colData; a column
# name; or the values), with where they came from, for the errors.
sce_cell_types <- function(call, cell_types, cell_data) {
  if (is.null(cell_types)) {
    if (!"label" %in% colnames(cell_data)) {
      arg_error(call, "`cell_types` is missing and colLabels(expr) is not ",
                "set: give the name of a column of colData(expr) or one ",
                "cell type per cell; ", columns_held(cell_data,
                                                    "colData(expr)"), ".")
    }
    return(list(value = cell_data[["label"]],
                where = "colLabels(expr) (column \"label\" of colData(expr))"))
  }
  object_column(call, cell_types, "cell_types", cell_data, "colData(expr)")
}

# The assay asked for: `assay.type`, Bioconductor's name of the argument,
# when given, else `assay` (`assay_given`: whether the call named it). A
# list: the assay and the argument that named it, for the errors.
sce_assay_arg <- function(call, assay, assay.type, assay_given) {
  if (is.null(assay.type)) return(list(value = assay, arg = "assay"))
  if (assay_given) {
    arg_error(call, "`assay` and `assay.type` both name the assay: give ",
              "one of them.")
  }
  list(value = assay.type, arg = "assay.type")
}

# The result, or with a name the object `expr` with the result stored
# under that name in its metadata().
stored_in_sce <- function(expr, result, name) {
  if (is.null(name)) return(result)
  S4Vectors::metadata(expr)[[name]] <- result
  expr
}

# Refuses `assay` (the argument `arg`) unless it names, or numbers, an
# assay of `expr`; the error says which assays it holds.
check_sce_assay <- function(call, expr, assay, arg = "assay") {
  assays <- SummarizedExperiment::assayNames(expr)
  n_assays <- length(SummarizedExperiment::assays(expr, withDimnames = FALSE))
  held <- if (n_assays == 0L) {
    "it has no assays"
  } else if (is.null(assays)) {
    paste0("it has ", n_assays, " unnamed assay(s), chosen by position")
  } else {
    paste0("its assays are: ", quoted(assays))
  }
  if (is.character(assay) && length(assay) == 1L && !is.na(assay)) {
    if (!assay %in% assays) {
      hint <- if (identical(assay, "logcounts")) {
        " Normalise it first (e.g. scuttle::logNormCounts()) or name the assay to test with `assay`."
      } else ""
      arg_error(call, "`", arg, "`: `expr` has no assay \"", assay, "\"; ", held,
                ".", hint)
    }
  } else if (is_whole_number(assay)) {
    if (assay < 1 || assay > n_assays) {
      arg_error(call, "`", arg, "`: `expr` has no assay number ", assay, "; ",
                held, ".")
    }
  } else {
    arg_error(call, "`", arg, "` must be a single assay name or position, not ",
              describe(assay), "; ", held, ".")
  }
  invisible(assay)
}

# A SummarizedExperiment is read the same way; the method above is also
# registered for SingleCellExperiment by name, so that an object read from a
# file dispatches to it before its class's package is loaded.
#' @exportS3Method lr_analysis SummarizedExperiment
lr_analysis.SummarizedExperiment <- lr_analysis.SingleCellExperiment


#' @rdname lr_compare
#' @param assay For a SingleCellExperiment, the assay of normalised values
#'   (`"logcounts"` by default); for a Seurat object, the assay (`NULL`: the
#'   default assay).
#' @param counts_assay For a SingleCellExperiment, the assay of raw counts
#'   for the test between samples (`"counts"`).
#' @param assay.type For a SingleCellExperiment, the same as `assay`,
#'   spelt as Bioconductor's packages spell it; give one of the two. Its
#'   `cell_types`, when not given, are its `colLabels()`.
#' @param store For an object: `FALSE` (the default) to return the result;
#'   `TRUE` to store it in the object, under `"lr_compare"`, and return the
#'   object (in `metadata()` of a SingleCellExperiment, `Misc()` of a Seurat
#'   object); or a name to store it under.
#' @param layer,counts_layer For a Seurat object, the layers of normalised
#'   values (`"data"`) and of raw counts (`"counts"`).
#' @exportS3Method lr_compare SingleCellExperiment
lr_compare.SingleCellExperiment <- function(expr, cell_types, condition,
                                            lr_table, samples = NULL, ...,
                                            design = NULL, reference = NULL,
                                            contrasts = NULL,
                                            assay = "logcounts",
                                            counts_assay = "counts",
                                            assay.type = NULL,
                                            store = FALSE) {
  call <- user_call(sys.call(), "lr_compare")
  need_package("SummarizedExperiment",
               paste0("to read a ", class(expr)[[1L]], " object"), call)
  check_compare_given(call, c(condition = !missing(condition),
                              lr_table = !missing(lr_table)),
                      if (!missing(cell_types)) cell_types)
  name <- store_name(call, store, "lr_compare")
  picked <- sce_assay_arg(call, assay, assay.type, !missing(assay))
  cell_data <- SummarizedExperiment::colData(expr)
  assays <- SummarizedExperiment::assayNames(expr)
  take <- function(value, arg) {
    if (missing(value)) {
      arg_error(call, "`", arg, "` is missing: give the name of a column ",
                "of colData(expr) or one value per cell; ",
                columns_held(cell_data, "colData(expr)"), ".")
    }
    object_column(call, value, arg, cell_data, "colData(expr)")
  }
  ct <- if (missing(cell_types) || is.null(cell_types)) {
    sce_cell_types(call, NULL, cell_data)
  } else {
    take(cell_types, "cell_types")
  }
  cond <- take(condition, "condition")
  smp <- if (is.null(samples)) list(value = NULL, where = "`samples`") else
    take(samples, "samples")
  pick_assay <- function(name, arg) {
    if (!is.character(name) || length(name) != 1L || is.na(name) ||
        !name %in% assays) {
      arg_error(call, "`", arg, "`: `expr` has no assay ",
                if (is.character(name) && length(name) == 1L)
                  paste0("\"", name, "\"") else "of that name",
                "; its assays are: ", quoted(assays), ".")
    }
    SummarizedExperiment::assay(expr, name, withDimnames = TRUE)
  }
  mat <- pick_assay(picked$value, picked$arg)
  counts <- NULL
  if (!is.null(samples)) {
    if (!counts_assay %in% assays) {
      arg_error(call, "`counts_assay`: the test between samples needs raw ",
                "counts, but `expr` has no assay \"", counts_assay, "\"; ",
                "its assays are: ", quoted(assays), ". Name the assay of ",
                "counts, or use samples = NULL (shuffles of the cells).")
    }
    counts <- pick_assay(counts_assay, "counts_assay")
  }
  stored_in_sce(expr, compare_matrix(
    call, mat, ct$value, cond$value, lr_table, smp$value, counts = counts,
    design = design, reference = reference, contrasts = contrasts,
    cell_data = if (!is.null(design)) cell_data, ...,
    counts_from = paste0("assay \"", counts_assay, "\""),
    where = list(cell_types = ct$where, condition = cond$where,
                 samples = smp$where, cell_data = "colData(expr)",
                 condition_column = if (is_column_name(condition)) condition)),
    name)
}

#' @exportS3Method lr_compare SummarizedExperiment
lr_compare.SummarizedExperiment <- lr_compare.SingleCellExperiment
