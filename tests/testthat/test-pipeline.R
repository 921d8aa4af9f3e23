# lr_analysis(): the whole analysis on top of the three native steps.

# Small fixture: 6 genes x 30 cells of types A, B, C (interleaved). CXCL12
# marks A and FLT1 marks C; NOTREAL marks B but is in no table; KDR and
# TGFB1 are flat. The second CXCL12 row is flat too: rows with the same name
# are decided each on its own.
fixture_expr <- function() {
  labels <- rep(c("A", "B", "C"), 10)
  marker <- function(type) ifelse(labels == type, 3, 0) + rep(c(0, 0.5), 15)
  expr <- rbind(CXCL12 = marker("A"), NOTREAL = marker("B"), KDR = rep(0, 30),
                FLT1 = marker("C"), TGFB1 = rep(1, 30), CXCL12 = rep(0, 30))
  list(expr = expr, labels = labels)
}
fixture_table <- data.frame(
  lig = c("VEGFA", "CXCL12", "TGFB1", "VEGFA"),
  rec = c("KDR", "CXCR4", "TGFBR1", "FLT1"),
  id = c("VEGF", "CXCL12_CXCR4", "TGFB1_TGFBR1", "VEGF"),  # a repeated name
  stringsAsFactors = FALSE
)

test_that("finds the answer planted in the example data", {
  res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs,
                     pval_threshold = sim_truth$pval_threshold)
  expect_identical(res$kept_genes, sim_truth$kept_genes)
  expect_identical(res$overexpressed, sim_truth$overexpressed)
  hit <- match(sim_truth$interactions, lr_pairs$interaction)
  expect_identical(res$interactions, data.frame(
    ligand = lr_pairs$ligand[hit], receptor = lr_pairs$receptor[hit],
    name = sim_truth$interactions, stringsAsFactors = FALSE))
})

test_that("keeps row order, repeated row names and repeated interaction names", {
  fx <- fixture_expr()
  res <- lr_analysis(fx$expr, fx$labels, fixture_table, pval_threshold = 0.01,
                     ligand_col = "lig", receptor_col = "rec", name_col = "id")
  expect_identical(res$kept_genes, c("CXCL12", "KDR", "FLT1", "TGFB1", "CXCL12"))
  expect_identical(res$overexpressed, c("CXCL12", "FLT1"))
  expect_identical(res$interactions, data.frame(
    ligand = c("CXCL12", "VEGFA"), receptor = c("CXCR4", "FLT1"),
    name = c("CXCL12_CXCR4", "VEGF"), stringsAsFactors = FALSE))

  # The same answer from R's own test.
  p <- vapply(c("A", "B", "C"), function(t) stats::wilcox.test(
    fx$expr[1, fx$labels == t], fx$expr[1, fx$labels != t],
    alternative = "greater", exact = FALSE, correct = FALSE)$p.value, 1)
  expect_lt(min(p), 0.01)

  # Integer matrices, factor labels and factor table columns are accepted.
  int_expr <- fx$expr * 2
  storage.mode(int_expr) <- "integer"
  tab <- fixture_table
  tab[] <- lapply(tab, factor)
  expect_identical(
    lr_analysis(int_expr, factor(fx$labels), tab, pval_threshold = 0.01,
                ligand_col = "lig", receptor_col = "rec", name_col = "id"),
    lr_analysis(fx$expr * 2, fx$labels, fixture_table, pval_threshold = 0.01,
                ligand_col = "lig", receptor_col = "rec", name_col = "id"))

  # No gene in the table, or nothing over-expressed: empty results, same shape.
  none <- lr_analysis(fx$expr[c(2, 2), ], fx$labels, fixture_table,
                      ligand_col = "lig", receptor_col = "rec", name_col = "id")
  expect_identical(none$kept_genes, character(0))
  expect_identical(none$overexpressed, character(0))
  expect_identical(none$interactions, res$interactions[0, ])
})

test_that("a dgCMatrix decides rows with the same name each on its own", {
  skip_if_not_installed("Matrix")
  # Cells with nothing stored first and last, too.
  fx <- fixture_expr()
  fx$expr[, c(1, 2, 30)] <- 0
  args <- list(fx$labels, fixture_table, pval_threshold = 0.01,
               ligand_col = "lig", receptor_col = "rec", name_col = "id",
               block_rows = 2)
  dense <- do.call(lr_analysis, c(list(fx$expr), args))
  expect_identical(dense$overexpressed, c("CXCL12", "FLT1"))
  expect_identical(
    do.call(lr_analysis, c(list(Matrix::Matrix(fx$expr, sparse = TRUE)), args)),
    dense)
})

test_that("bad input is refused before any work, naming the argument", {
  fx <- fixture_expr()
  good <- list(expr = fx$expr, labels = fx$labels, lr_table = fixture_table,
               ligand_col = "lig", receptor_col = "rec", name_col = "id")
  with_na <- function(x, i = 1) { x[i] <- NA; x }
  no_names <- unname(fx$expr)
  na_name <- fx$expr
  rownames(na_name)[3] <- NA
  cols <- "its columns are: \"lig\", \"rec\", \"id\"."
  perm <- "`permutations` must be a single whole number >= 0 (0: no permutation p-values)."
  seed <- "`seed` must be a single whole number (of at most 2147483647 in absolute value)."
  tiny <- paste0("`pval_threshold` must be at least 2^-52 (about 2.2e-16): the test's p-values ",
                 "are computed as 1 - Phi in double precision, so every p-value below 2^-53 ",
                 "comes out as 0 and smaller thresholds cannot be told apart.")
  cases <- list(
    expr_df = list(list(expr = as.data.frame(fx$expr)),
      "`expr` must be a numeric matrix or a dgCMatrix (genes in rows, cells in columns), not a data.frame."),
    expr_chr = list(list(expr = matrix("1", 6, 30, dimnames = dimnames(fx$expr))),
      "`expr` must be a numeric matrix or a dgCMatrix (genes in rows, cells in columns), not a character matrix."),
    expr_vector = list(list(expr = fx$expr[1, ]),
      "`expr` must be a numeric matrix or a dgCMatrix (genes in rows, cells in columns), not a numeric."),
    no_row_names = list(list(expr = no_names), "`expr` must have gene names as row names."),
    na_row_name = list(list(expr = na_name), "`expr` has NA among its row names."),
    na_value = list(list(expr = with_na(fx$expr, 40)), "`expr` must not contain NA or NaN values."),
    nan_value = list(list(expr = replace(fx$expr, 7, NaN)), "`expr` must not contain NA or NaN values."),
    labels_short = list(list(labels = fx$labels[-1]),
      "`labels` has 29 elements but `expr` has 30 columns: give one label per cell."),
    labels_na = list(list(labels = with_na(fx$labels, 30)), "`labels` must not contain NA."),
    labels_list = list(list(labels = as.list(fx$labels)),
      "`labels` must be a character vector or factor with one cell type per column of `expr`, not a list."),
    labels_null = list(list(labels = NULL),
      "`labels` must be a character vector or factor with one cell type per column of `expr`, not NULL."),
    table_matrix = list(list(lr_table = as.matrix(fixture_table)),
      "`lr_table` must be a data frame, not a character matrix."),
    missing_ligand_col = list(list(ligand_col = "ligand"),
      paste("`lr_table` has no column \"ligand\" (`ligand_col`);", cols)),
    missing_name_col = list(list(name_col = "interaction"),
      paste("`lr_table` has no column \"interaction\" (`name_col`);", cols)),
    two_receptor_cols = list(list(receptor_col = c("rec", "lig")),
      "`receptor_col` must be a single column name."),
    numeric_column = list(list(lr_table = transform(fixture_table, id = seq_len(4))),
      "`lr_table$id` must be a character vector or factor, not an integer."),
    na_in_column = list(list(lr_table = transform(fixture_table, rec = with_na(rec))),
      "`lr_table$rec` must not contain NA."),
    pval_zero = list(list(pval_threshold = 0), "`pval_threshold` must be a single number in (0, 1]."),
    pval_above_one = list(list(pval_threshold = 1.5), "`pval_threshold` must be a single number in (0, 1]."),
    pval_na = list(list(pval_threshold = NA_real_), "`pval_threshold` must be a single number in (0, 1]."),
    pval_text = list(list(pval_threshold = "0.05"), "`pval_threshold` must be a single number in (0, 1]."),
    pval_two = list(list(pval_threshold = c(0.01, 0.05)), "`pval_threshold` must be a single number in (0, 1]."),
    pval_unresolved = list(list(pval_threshold = 2^-53), tiny),
    pval_far_below = list(list(pval_threshold = 1e-20), tiny),
    block_zero = list(list(block_rows = 0), "`block_rows` must be a single whole number >= 1."),
    block_fraction = list(list(block_rows = 2.5), "`block_rows` must be a single whole number >= 1."),
    block_na = list(list(block_rows = NA_real_), "`block_rows` must be a single whole number >= 1."),
    threads_fraction = list(list(worker_threads = 1.5),
      "`worker_threads` must be NULL or a single whole number >= 1."),
    perm_negative = list(list(permutations = -1), perm),
    perm_fraction = list(list(permutations = 2.5), perm),
    perm_na = list(list(permutations = NA_real_), perm),
    perm_two = list(list(permutations = c(10, 20)), perm),
    perm_text = list(list(permutations = "100"), perm),
    perm_infinite = list(list(permutations = Inf), perm),
    seed_fraction = list(list(seed = 1.5), seed),
    seed_na = list(list(seed = NA_integer_), seed),
    seed_two = list(list(seed = 1:2), seed),
    seed_text = list(list(seed = "42"), seed),
    seed_huge = list(list(seed = 2^31), seed),
    misspelt_argument = list(list(pval_treshold = 0.01), "unused argument(s): `pval_treshold`.")
  )
  for (name in names(cases)) {
    args <- modifyList(good, cases[[name]][[1]], keep.null = TRUE)
    err <- tryCatch(do.call("lr_analysis", args), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), cases[[name]][[2]], info = name)
    expect_identical(conditionCall(err)[[1]], quote(lr_analysis), info = name)
  }
  # The smallest threshold the test resolves is accepted.
  expect_identical(do.call("lr_analysis", c(good, pval_threshold = 2^-52))$kept_genes,
                   c("CXCL12", "KDR", "FLT1", "TGFB1", "CXCL12"))
})
