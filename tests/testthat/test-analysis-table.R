# lr_analysis(): the whole analysis on top of the three native steps (its
# argument checks: test-arg-checks.R; its read of the matrix in blocks:
# test-block-engine.R).

# The small fixture: small_fixture() (helper-small-fixture.R).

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

test_that("keeps row order, repeated names of unused rows and repeated interaction names", {
  fx <- small_fixture()
  res <- lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 0.01,
                     ligand_col = "lig", receptor_col = "rec", name_col = "id")
  expect_identical(res$kept_genes, c("CXCL12", "KDR", "FLT1", "TGFB1"))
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
  tab <- fx$table
  tab[] <- lapply(tab, factor)
  expect_identical(
    lr_analysis(int_expr, factor(fx$labels), tab, pval_threshold = 0.01,
                ligand_col = "lig", receptor_col = "rec", name_col = "id"),
    lr_analysis(fx$expr * 2, fx$labels, fx$table, pval_threshold = 0.01,
                ligand_col = "lig", receptor_col = "rec", name_col = "id"))

  # No gene in the table, or nothing over-expressed: empty results, same shape.
  none <- lr_analysis(fx$expr[c(2, 2), ], fx$labels, fx$table,
                      ligand_col = "lig", receptor_col = "rec", name_col = "id")
  expect_identical(none$kept_genes, character(0))
  expect_identical(none$overexpressed, character(0))
  expect_identical(none$interactions, res$interactions[0, ])
})

test_that("a dgCMatrix gives the dense result, names repeated among unused rows too", {
  skip_if_not_installed("Matrix")
  # Cells with nothing stored first and last, too.
  fx <- small_fixture()
  fx$expr[, c(1, 2, 30)] <- 0
  args <- list(fx$labels, fx$table, pval_threshold = 0.01,
               ligand_col = "lig", receptor_col = "rec", name_col = "id",
               block_rows = 2)
  dense <- do.call(lr_analysis, c(list(fx$expr), args))
  expect_identical(dense$overexpressed, c("CXCL12", "FLT1"))
  expect_identical(
    do.call(lr_analysis, c(list(Matrix::Matrix(fx$expr, sparse = TRUE)), args)),
    dense)
})

test_that("no cells or no genes give a result of the same shape as any other", {
  fx <- small_fixture()
  args <- list(lr_table = fx$table, ligand_col = "lig", receptor_col = "rec",
               name_col = "id")
  none <- function(kept) list(kept_genes = kept, overexpressed = character(0),
                              interactions = data.frame(ligand = character(0),
                                                        receptor = character(0),
                                                        name = character(0)))
  no_cells <- fx$expr[, 0]
  kept <- c("CXCL12", "KDR", "FLT1", "TGFB1")
  inputs <- list(dense = no_cells)
  if (requireNamespace("Matrix", quietly = TRUE)) {
    inputs$sparse <- Matrix::Matrix(no_cells, sparse = TRUE)
  }
  first3 <- function(res) unclass(res)[c("kept_genes", "overexpressed", "interactions")]
  for (name in names(inputs)) {
    res <- do.call(lr_analysis, c(list(inputs[[name]], character(0)), args))
    expect_identical(first3(res), none(kept), info = name)
    expect_identical(nrow(res$communication), 0L, info = name)
    expect_identical(res$cell_types, structure(integer(0), names = character(0)),
                     info = name)
  }
  res <- do.call(lr_analysis, c(list(matrix(0, 0, 30), fx$labels), args))
  expect_identical(first3(res), none(character(0)))
  expect_identical(nrow(res$communication), 0L)
})

test_that("a triangular or symmetric sparse matrix is read as the general one", {
  skip_if_not_installed("Matrix")
  genes <- c("CXCL12", "KDR", "FLT1", "VEGFA", "TGFB1", "CXCR4")
  set.seed(4)
  # Square, with the same names on both sides, as Matrix() needs to see symmetry.
  upper <- matrix(round(stats::rexp(36), 1), 6, 6, dimnames = list(genes, genes))
  upper[lower.tri(upper)] <- 0
  labels <- c("A", "B", "A", "B", "A", "B")
  tab <- table_of(genes)
  for (x in list(upper, upper + t(upper))) {
    sparse <- Matrix::Matrix(x, sparse = TRUE)
    expect_false(methods::is(sparse, "generalMatrix"))
    expect_identical(lr_analysis(sparse, labels, tab, pval_threshold = 0.5),
                     lr_analysis(x, labels, tab, pval_threshold = 0.5),
                     info = class(sparse))
  }
})

test_that("a gene of the table on several rows is refused before any work, in every container", {
  # rbind(CXCL12 = 0, sim_expr) used to be analysed: the test read both
  # CXCL12 rows and found CXCL12 over-expressed (its real row), the table
  # read the first, all-zero row, and all 6 rows of CXCL12 in
  # `communication` (the example's second best among them) vanished
  # without a word.
  used <- rownames(sim_expr) %in% sim_truth$kept_genes
  base <- sim_expr[used | seq_len(nrow(sim_expr)) <= 20, ]
  expr <- rbind(CXCL12 = 0, base)
  before <- expr
  said <- paste0(
    "`expr` has 1 gene name of `lr_table` on more than one row: \"CXCL12\" ",
    "(rows 1, ", 1L + which(rownames(base) == "CXCL12"), "). Give each gene ",
    "one row: sum the rows of each gene (for a base matrix, rowsum(expr, ",
    "rownames(expr))), or make the names unique with rownames(expr) <- ",
    "make.unique(rownames(expr)) (then only the first row of each keeps the ",
    "gene's name).")
  for (container in names(usable_containers())) {
    x <- usable_containers()[[container]](expr)
    read <- record_calls("for_each_block", record_calls("read_by_cell",
      err <- tryCatch(lr_analysis(x, sim_cell_types, lr_pairs),
                      error = identity)))
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), said, info = container)
    expect_identical(conditionCall(err)[[1]], quote(lr_analysis),
                     info = container)
    expect_length(read, 0)
    expect_length(attr(read, "value"), 0)
  }
  expect_identical(expr, before)

  # Both ways out give a sound result: the summed rows are the gene's row
  # (0 + x is x), and its 6 rows are back.
  want <- lr_analysis(base, sim_cell_types, lr_pairs)
  expect_identical(sum(want$communication$ligand == "CXCL12"), 6L)
  summed <- lr_analysis(rowsum(expr, rownames(expr)), sim_cell_types, lr_pairs)
  expect_identical(summed$communication, want$communication)
  expect_identical(summed$partner_stats, want$partner_stats)
  unique_names <- expr
  rownames(unique_names) <- make.unique(rownames(unique_names))
  expect_no_error(lr_analysis(unique_names, sim_cell_types, lr_pairs))

  # Several genes, and names repeated only among rows the analysis does not
  # use (not an error: those rows are not read).
  two <- rbind(VEGFA = 1, expr)
  expect_error(lr_analysis(two, sim_cell_types, lr_pairs),
               "`expr` has 2 gene names of `lr_table` on more than one row: \"VEGFA\" (rows 1, ",
               fixed = TRUE)
  unused <- rbind(NOTINTABLE = 1, base, NOTINTABLE = 2)
  expect_identical(lr_analysis(unused, sim_cell_types, lr_pairs), want)
})

test_that("a repeated ligand-receptor pair is read once, with as_lr_table()'s message", {
  # lr_analysis() used to match the interaction twice and write each of its
  # rows of `communication` twice.
  want <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
  first <- match(want$interactions$name[[1]], lr_pairs$interaction)
  again <- lr_pairs[first, ]
  again$interaction <- "another name"
  tab <- rbind(lr_pairs, again, lr_pairs[first, ])
  before <- tab
  said <- paste0("2 interactions repeat the ligand and receptor of an ",
                 "earlier row and are kept once: ", lr_pairs$ligand[[first]],
                 ":", lr_pairs$receptor[[first]], ".")
  expect_message(res <- lr_analysis(sim_expr, sim_cell_types, tab), said,
                 fixed = TRUE)
  expect_identical(res, want)
  expect_message(as_lr_table(tab), said, fixed = TRUE)
  expect_identical(tab, before)
})
