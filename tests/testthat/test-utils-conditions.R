# The classes of the package's errors (R/utils-conditions.R): each kind of
# error has its own class, under "varnelo_error" and the parent of every
# condition of the package, "varnelo_condition", so that a caller can catch
# them by kind or all at once.

test_that("the package's errors carry their kind and the common parents", {
  with_na <- function(x) {
    x[sim_truth$kept_genes[[1]], 1] <- NA
    x
  }
  cells <- sim_conditions$cells
  # Each case: the call, the class of its error, and whether the error
  # names the user's call (else it has none).
  cases <- list(
    bad_threshold = list(
      quote(lr_analysis(sim_expr, sim_cell_types, lr_pairs, pval_threshold = 2)),
      "varnelo_arg_error", TRUE),
    one_condition = list(
      quote(lr_compare(sim_conditions$counts, cells$cell_type,
                       rep("a", nrow(cells)), lr_pairs)),
      "varnelo_arg_error", TRUE),
    summary_without_table = list(
      quote(summary(lr_analysis(sim_expr, sim_cell_types, lr_pairs,
                                communication = FALSE))),
      "varnelo_arg_error", FALSE),
    not_a_result = list(quote(lr_plot_dots(list(1))), "varnelo_arg_error", TRUE),
    unknown_source = list(quote(lr_database("nonsense")), "varnelo_arg_error",
                          TRUE),
    na_in_dense = list(
      quote(lr_analysis(with_na(sim_expr), sim_cell_types, lr_pairs)),
      "varnelo_na_values", TRUE)
  )
  if (requireNamespace("Matrix", quietly = TRUE)) {
    cases$na_in_sparse <- list(
      quote(lr_analysis(with_na(Matrix::Matrix(sim_expr, sparse = TRUE)),
                        sim_cell_types, lr_pairs)),
      "varnelo_na_values", TRUE)
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, case[[2]])
    expect_identical(utils::tail(class(e), 4L),
                     c("varnelo_error", "varnelo_condition", "error",
                       "condition"), label = name)
    expect_identical(class(e)[[1]], case[[2]], label = name)
    expect_identical(!is.null(conditionCall(e)), case[[3]], label = name)
  }
})
