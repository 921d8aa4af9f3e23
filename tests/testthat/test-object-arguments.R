# The arguments the two verbs share across their methods (R/object-*.R and
# the matrix methods): `cell_types` (and the old `labels`), colLabels() as a
# SingleCellExperiment's cell types, `assay.type`, `threads`, `verbose` and
# `store`: every spelling of one analysis gives the one result, whatever
# the thread count, and the errors name the argument the call gave.

obj_mat <- sim_expr[, 1:600]
obj_types <- sim_cell_types[1:600]

args_sce <- function(label = TRUE) {
  cells <- data.frame(cell_type = obj_types,
                      cond = rep(c("young", "old"), 300),
                      cond3 = rep(c("a", "b", "c"), 200),
                      smp_na = replace(rep(c("s1", "s2", "s3", "s4"), 150), 5,
                                       NA))
  if (label) cells$label <- obj_types
  SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = round(exp(obj_mat)) - 1, logcounts = obj_mat),
    colData = cells)
}

args_seurat <- function() {
  counts <- methods::as(round(exp(obj_mat)) - 1, "CsparseMatrix")
  seu <- suppressWarnings(SeuratObject::CreateSeuratObject(
    counts = counts,
    meta.data = data.frame(cell_type = obj_types,
                           cond = rep(c("young", "old"), 300),
                           cond3 = rep(c("a", "b", "c"), 200),
                           row.names = colnames(obj_mat))))
  seu <- SeuratObject::SetAssayData(seu, slot = "data",
                                    new.data = methods::as(obj_mat,
                                                           "CsparseMatrix"))
  SeuratObject::Idents(seu) <- factor(obj_types, levels = unique(obj_types))
  seu
}

# The value of `call` (a quoted call) evaluated here, and whether it warned
# that `labels` is deprecated (no other warning is let through).
run_case <- function(call) {
  deprecated <- FALSE
  value <- withCallingHandlers(eval(call, parent.frame()),
    varnelo_deprecated = function(w) {
      deprecated <<- TRUE
      invokeRestart("muffleWarning")
    })
  list(value = value, deprecated = deprecated)
}

test_that("lr_analysis(): old and new names, every method and thread count give one result", {
  skip_if_not_installed("SingleCellExperiment")
  ref <- lr_analysis(obj_mat, obj_types, lr_pairs, pval_threshold = 1e-4,
                     permutations = 19, threads = 1)
  expect_gt(nrow(ref$communication), 5)
  sce <- args_sce()
  cases <- list(
    # call, deprecated?
    matrix_positional = list(quote(lr_analysis(obj_mat, obj_types, lr_pairs,
      pval_threshold = 1e-4, permutations = 19)), FALSE),
    matrix_named = list(quote(lr_analysis(obj_mat, lr_table = lr_pairs,
      cell_types = obj_types, pval_threshold = 1e-4, permutations = 19)),
      FALSE),
    matrix_threads_2 = list(quote(lr_analysis(obj_mat, obj_types, lr_pairs,
      pval_threshold = 1e-4, permutations = 19, threads = 2)), FALSE),
    matrix_labels = list(quote(lr_analysis(obj_mat, labels = obj_types,
      lr_table = lr_pairs, pval_threshold = 1e-4, permutations = 19)), TRUE),
    # The table second in the call: R gives it to `cell_types`.
    matrix_labels_table_second = list(quote(lr_analysis(obj_mat,
      labels = obj_types, lr_pairs, pval_threshold = 1e-4,
      permutations = 19, threads = 2)), TRUE),
    sce_column = list(quote(lr_analysis(sce, "cell_type", lr_pairs,
      pval_threshold = 1e-4, permutations = 19)), FALSE),
    sce_col_labels = list(quote(lr_analysis(sce, lr_table = lr_pairs,
      pval_threshold = 1e-4, permutations = 19, threads = 2)), FALSE),
    sce_assay_type = list(quote(lr_analysis(sce, "cell_type", lr_pairs,
      assay.type = "logcounts", pval_threshold = 1e-4, permutations = 19)),
      FALSE),
    sce_labels = list(quote(lr_analysis(sce, labels = "cell_type", lr_pairs,
      pval_threshold = 1e-4, permutations = 19)), TRUE)
  )
  if (requireNamespace("SeuratObject", quietly = TRUE)) {
    seu <- args_seurat()
    cases <- c(cases, list(
      seurat_idents = list(quote(lr_analysis(seu, lr_table = lr_pairs,
        pval_threshold = 1e-4, permutations = 19, threads = 2)), FALSE),
      seurat_column = list(quote(lr_analysis(seu, "cell_type", lr_pairs,
        pval_threshold = 1e-4, permutations = 19)), FALSE),
      seurat_labels = list(quote(lr_analysis(seu, labels = "cell_type",
        lr_table = lr_pairs, pval_threshold = 1e-4, permutations = 19)),
        TRUE)
    ))
  }
  threads_before <- Sys.getenv("VARNELO_NUM_THREADS", unset = NA)
  for (name in names(cases)) {
    got <- run_case(cases[[name]][[1]])
    expect_identical(got$value, ref, label = name)
    expect_identical(got$deprecated, cases[[name]][[2]], label = name)
    # The call puts the thread setting back.
    expect_identical(Sys.getenv("VARNELO_NUM_THREADS", unset = NA),
                     threads_before, label = name)
  }
  w <- expect_warning(lr_analysis(obj_mat, labels = obj_types, lr_pairs,
                                  pval_threshold = 1e-4),
                      class = "deprecatedWarning")
  expect_identical(conditionMessage(w), paste0(
    "`labels` is deprecated: use `cell_types`, the name lr_compare() and ",
    "the plots use too."))
  expect_identical(conditionCall(w)[[1]], quote(lr_analysis))
})

test_that("lr_compare(): every method and thread count give one result", {
  skip_if_not_installed("SingleCellExperiment")
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R",
                                                 "CXCL12:CXCR4", "VEGFA:KDR"), ]
  cond <- rep(c("young", "old"), 300)
  ref <- lr_compare(obj_mat, obj_types, cond, small, permutations = 49,
                    threads = 1)
  expect_gt(nrow(ref$table), 5)
  sce <- args_sce()
  cases <- list(
    matrix_threads_2 = quote(lr_compare(obj_mat, obj_types, cond, small,
                                        permutations = 49, threads = 2)),
    sce_col_labels = quote(lr_compare(sce, condition = "cond",
                                      lr_table = small, permutations = 49)),
    sce_assay_type = quote(lr_compare(sce, "cell_type", "cond", small,
                                      assay.type = "logcounts",
                                      permutations = 49, threads = 2))
  )
  if (requireNamespace("SeuratObject", quietly = TRUE)) {
    seu <- args_seurat()
    cases$seurat_idents <- quote(lr_compare(seu, condition = "cond",
                                            lr_table = small,
                                            permutations = 49, threads = 2))
  }
  for (name in names(cases)) {
    expect_identical(eval(cases[[name]]), ref, label = name)
  }
})

test_that("store = puts the result in the object; as.data.frame() takes it out", {
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("S4Vectors")
  sce <- args_sce()
  ref <- lr_analysis(obj_mat, obj_types, lr_pairs, pval_threshold = 1e-4)
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R"), ]
  cmp <- lr_compare(obj_mat, obj_types, rep(c("young", "old"), 300), small,
                    permutations = 19)
  # store, where in the object, the result expected there
  cases <- list(
    sce_true = list(quote(lr_analysis(sce, "cell_type", lr_pairs,
                                      pval_threshold = 1e-4, store = TRUE)),
                    "lr_analysis", ref),
    sce_name = list(quote(lr_analysis(sce, lr_table = lr_pairs,
                                      pval_threshold = 1e-4, store = "lr")),
                    "lr", ref),
    sce_compare = list(quote(lr_compare(sce, "cell_type", "cond", small,
                                        permutations = 19, store = TRUE)),
                       "lr_compare", cmp)
  )
  for (name in names(cases)) {
    obj <- eval(cases[[name]][[1]])
    expect_s4_class(obj, "SingleCellExperiment")
    expect_identical(S4Vectors::metadata(obj)[[cases[[name]][[2]]]],
                     cases[[name]][[3]], label = name)
    # Nothing else of the object changes.
    S4Vectors::metadata(obj)[[cases[[name]][[2]]]] <- NULL
    expect_identical(obj, sce, label = name)
  }
  if (requireNamespace("SeuratObject", quietly = TRUE)) {
    seu <- args_seurat()
    got <- lr_analysis(seu, "cell_type", lr_pairs, pval_threshold = 1e-4,
                       store = TRUE)
    expect_identical(SeuratObject::Misc(got, "lr_analysis"), ref)
    got <- lr_compare(got, "cell_type", "cond", small, permutations = 19,
                      store = "cmp")
    expect_identical(SeuratObject::Misc(got, "cmp"), cmp)
  }
  expect_error(lr_analysis(sce, "cell_type", lr_pairs, store = NA),
               "`store` must be TRUE, FALSE or a name to store the result under, not a logical.",
               fixed = TRUE, class = "varnelo_arg_error")

  # The main tables, and the others by name.
  frames <- list(
    communication = list(as.data.frame(ref), ref$communication),
    interactions = list(as.data.frame(ref, table = "interactions"),
                        ref$interactions),
    compare_table = list(as.data.frame(cmp), cmp$table),
    no_samples = list(as.data.frame(cmp, table = "sample_scores"),
                      data.frame())
  )
  for (name in names(frames)) {
    df <- frames[[name]][[1]]
    expect_identical(class(df), "data.frame", label = name)
    expect_equal(df, frames[[name]][[2]], ignore_attr = "row.names",
                 label = name)
  }
  no_table <- lr_analysis(obj_mat, obj_types, lr_pairs,
                          pval_threshold = 1e-4, communication = FALSE)
  expect_equal(as.data.frame(no_table), no_table$interactions,
               ignore_attr = "row.names")
  # As base R's functions call it.
  expect_equal(data.frame(ref), as.data.frame(ref))
  expect_equal(merge(cmp, data.frame(name = cmp$table$name[1])),
               merge(cmp$table, data.frame(name = cmp$table$name[1])))
  expect_error(as.data.frame(ref, table = "tables"),
               "`table` must be one of", class = "varnelo_arg_error")
})

test_that("errors name the argument the call gave, and the old name is not taken twice", {
  skip_if_not_installed("SingleCellExperiment")
  sce <- args_sce()
  nolab <- args_sce(label = FALSE)
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R"), ]
  cases <- list(
    compare_condition_column = list(
      quote(lr_compare(sce, "cell_type", "cond3", small, reference = "z")),
      "^`reference`: \"z\" is not a level of `condition` \\(column \"cond3\" of colData\\(expr\\)\\)"),
    compare_samples_column = list(
      quote(lr_compare(sce, "cell_type", "cond", small, samples = "smp_na")),
      "^`samples` \\(column \"smp_na\" of colData\\(expr\\)\\) must not contain NA"),
    compare_no_col_labels = list(
      quote(lr_compare(nolab, condition = "cond", lr_table = small)),
      "^`cell_types` is missing and colLabels\\(expr\\) is not set"),
    analysis_no_col_labels = list(
      quote(lr_analysis(nolab, lr_table = small)),
      "^`cell_types` is missing and colLabels\\(expr\\) is not set"),
    assay_and_assay_type = list(
      quote(lr_analysis(sce, "cell_type", small, assay = "logcounts",
                        assay.type = "counts")),
      "^`assay` and `assay.type` both name the assay: give one of them.$"),
    assay_type_missing = list(
      quote(lr_analysis(sce, "cell_type", small, assay.type = "normcounts")),
      "^`assay.type`: `expr` has no assay \"normcounts\""),
    compare_assay_type_missing = list(
      quote(lr_compare(sce, "cell_type", "cond", small,
                       assay.type = "normcounts")),
      "^`assay.type`: `expr` has no assay \"normcounts\""),
    labels_and_cell_types = list(
      quote(lr_analysis(obj_mat, obj_types, small, labels = obj_types)),
      "^`labels` is the old name of `cell_types`: give one of them, not both.$"),
    threads_zero = list(
      quote(lr_analysis(obj_mat, obj_types, small, threads = 0)),
      "^`threads` must be NULL or a single whole number >= 1.$"),
    compare_threads_text = list(
      quote(lr_compare(obj_mat, obj_types, rep(c("a", "b"), 300), small,
                       threads = "2")),
      "^`threads` must be NULL or a single whole number >= 1.$"),
    verbose_na = list(
      quote(lr_analysis(obj_mat, obj_types, small, verbose = NA)),
      "^`verbose` must be TRUE or FALSE.$")
  )
  if (requireNamespace("SeuratObject", quietly = TRUE)) {
    seu <- args_seurat()
    cases$seurat_condition_column <- list(
      quote(lr_compare(seu, "cell_type", "cond3", small, reference = "z")),
      "^`reference`: \"z\" is not a level of `condition` \\(column \"cond3\" of the cell metadata\\)")
    cases$seurat_labels_and_cell_types <- list(
      quote(lr_analysis(seu, "cell_type", small, labels = "cell_type")),
      "^`labels` is the old name of `cell_types`: give one of them, not both.$")
  }
  threads_before <- Sys.getenv("VARNELO_NUM_THREADS", unset = NA)
  for (name in names(cases)) {
    err <- tryCatch(eval(cases[[name]][[1]]), error = identity)
    expect_s3_class(err, "varnelo_arg_error")
    expect_match(conditionMessage(err), cases[[name]][[2]], label = name)
    expect_identical(conditionCall(err), cases[[name]][[1]], label = name)
    expect_identical(Sys.getenv("VARNELO_NUM_THREADS", unset = NA),
                     threads_before, label = name)
  }
})
