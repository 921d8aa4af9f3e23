# partner_subunits(): which genes of the data stand for each ligand or
# receptor of a table. Other work (the analysis, per-partner statistics)
# relies on exactly these rules, so they are pinned case by case.

partner_subunits <- varnelo:::partner_subunits

test_that("a partner is a gene, a complex of genes, or absent", {
  genes <- c("A", "B", "C", "A_B", "X.1")
  cases <- list(
    list("A", "_", "A"),
    list("X.1", "_", "X.1"),
    # a name that is a row is a gene, separator or not
    list("A_B", "_", "A_B"),
    list("B_C", "_", c("B", "C")),
    list("C_B_A", "_", c("C", "B", "A")),     # the order written
    list("A_A", "_", c("A", "A")),
    list("A_Z", "_", character(0)),           # one part missing
    list("Z", "_", character(0)),
    list("_A", "_", character(0)),
    list("A_", "_", character(0)),
    list("B__C", "_", character(0)),          # an empty part
    list("B_C", NULL, character(0)),          # complexes off
    list("B_C", "", character(0)),
    list("A", NULL, "A"),
    list("B+C", "+", c("B", "C")),            # taken as text, not a pattern
    list("B_C", "+", character(0)),
    list("B.C", ".", c("B", "C"))
  )
  for (case in cases) {
    got <- partner_subunits(case[[1]], genes, case[[2]])
    expect_identical(got, stats::setNames(list(case[[3]]), case[[1]]),
                     label = paste0("partner_subunits(\"", case[[1]],
                                    "\", sep = ", deparse(case[[2]]), ")"))
  }
})

test_that("one element per unique partner, in order of first appearance", {
  genes <- c("CXCL12", "CXCR4", "ITGA4", "ITGB1", "VCAM1")
  got <- partner_subunits(c("VCAM1", "ITGA4_ITGB1", "CXCL12", "VCAM1",
                            "CXCR4", "ITGA4_ITGB1", "IL6"), genes)
  expect_identical(got, list(VCAM1 = "VCAM1", ITGA4_ITGB1 = c("ITGA4", "ITGB1"),
                             CXCL12 = "CXCL12", CXCR4 = "CXCR4",
                             IL6 = character(0)))
  expect_identical(partner_subunits(character(0), genes),
                   stats::setNames(list(), character(0)))
  # A factor reads as its labels.
  expect_identical(partner_subunits(factor(c("CXCR4", "CXCL12")), genes),
                   list(CXCR4 = "CXCR4", CXCL12 = "CXCL12"))
})

# ---- complexes through lr_analysis() ---------------------------------------

# 40 cells of two types; ITGA4 and TGFBR1 mark type A, ITGB1 marks type B,
# the other genes are noise.
complex_fixture <- function() {
  set.seed(21)
  genes <- c("CXCL12", "CXCR4", "ITGA4", "ITGB1", "VCAM1", "TGFBR1",
             "TGFBR2", "TGFB1", "FILLER")
  labels <- rep(c("A", "B"), each = 20)
  expr <- matrix(round(stats::runif(length(genes) * 40), 2), length(genes), 40,
                 dimnames = list(genes, NULL))
  expr["ITGA4", labels == "A"] <- expr["ITGA4", labels == "A"] + 5
  expr["TGFBR1", labels == "A"] <- expr["TGFBR1", labels == "A"] + 5
  expr["ITGB1", labels == "B"] <- expr["ITGB1", labels == "B"] + 5
  table <- data.frame(
    ligand = c("VCAM1", "TGFB1", "CXCL12", "TGFB1", "MADCAM1"),
    receptor = c("ITGA4_ITGB1", "TGFBR1_TGFBR2", "CXCR4", "TGFBR1",
                 "ITGA4_ITGB7"),
    interaction = paste0("LR", 1:5), stringsAsFactors = FALSE)
  list(expr = expr, labels = labels, table = table)
}

test_that("complexes: subunits kept, over-expressed when all subunits are", {
  fx <- complex_fixture()
  res <- lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 1e-4)
  # ITGB7 and MADCAM1 are not in the data: ITGA4_ITGB7 is absent.
  expect_identical(res$kept_genes, c("CXCL12", "CXCR4", "ITGA4", "ITGB1",
                                     "VCAM1", "TGFBR1", "TGFBR2", "TGFB1"))
  # Genes only; the complex ITGA4_ITGB1 is over-expressed (each subunit in
  # its own cell type), TGFBR1_TGFBR2 is not (TGFBR2 is noise).
  expect_identical(res$overexpressed, c("ITGA4", "ITGB1", "TGFBR1"))
  expect_identical(res$interactions, data.frame(
    ligand = c("VCAM1", "TGFB1"), receptor = c("ITGA4_ITGB1", "TGFBR1"),
    name = c("LR1", "LR4"), stringsAsFactors = FALSE))

  # The same from a dgCMatrix, and through a custom separator.
  if (requireNamespace("Matrix", quietly = TRUE)) {
    expect_identical(lr_analysis(Matrix::Matrix(fx$expr, sparse = TRUE),
                                 fx$labels, fx$table, pval_threshold = 1e-4),
                     res)
  }
  plus <- fx$table
  plus$receptor <- sub("_", "+", plus$receptor, fixed = TRUE)
  res_plus <- lr_analysis(fx$expr, fx$labels, plus, pval_threshold = 1e-4,
                          complex_sep = "+")
  expect_identical(res_plus$interactions$name, res$interactions$name)
  expect_identical(res_plus$kept_genes, res$kept_genes)

  # Complexes off: each name is one gene, and the complexes are absent.
  for (sep in list(NULL, "")) {
    off <- lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 1e-4,
                       complex_sep = sep)
    expect_identical(off$kept_genes, c("CXCL12", "CXCR4", "VCAM1", "TGFBR1",
                                       "TGFB1"))
    expect_identical(off$overexpressed, "TGFBR1")
    expect_identical(off$interactions$name, "LR4")
  }
})

test_that("a name that is a row is a gene, and single-gene tables do not change", {
  fx <- complex_fixture()
  rownames(fx$expr)[rownames(fx$expr) == "FILLER"] <- "ITGA4_ITGB1"
  fx$expr["ITGA4_ITGB1", ] <- stats::runif(40)        # noise, not a marker
  res <- lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 1e-4)
  expect_true("ITGA4_ITGB1" %in% res$kept_genes)
  expect_identical(res$interactions$name, "LR4")

  single <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
  expect_identical(lr_analysis(sim_expr, sim_cell_types, lr_pairs,
                               complex_sep = NULL), single)
  expect_identical(single$interactions$name, sim_truth$interactions)
})

test_that("complex_sep is checked, and another species is warned about", {
  fx <- complex_fixture()
  for (bad in list(1, NA_character_, c("_", "+"), TRUE)) {
    expect_error(lr_analysis(fx$expr, fx$labels, fx$table, complex_sep = bad),
                 paste0("`complex_sep` must be NULL or a single string (the ",
                        "text that joins a complex's subunits, such as ",
                        "\"_\"), not "), fixed = TRUE)
  }

  # Mouse-style symbols against the (human) example table.
  in_table <- rownames(sim_expr) %in% c(lr_pairs$ligand, lr_pairs$receptor)
  mouse <- sim_expr[in_table, 1:300]
  rownames(mouse) <- paste0(substr(rownames(mouse), 1, 1),
                            tolower(substring(rownames(mouse), 2)))
  expect_warning(
    lr_analysis(mouse, sim_cell_types[1:300], lr_pairs),
    paste0("are rows of `expr` (0.0% of its 81 rows); but 81 are when case ",
           "is ignored: the data and the table are most likely of different ",
           "species"), fixed = TRUE)
  # Ensembl ids as row names.
  ids <- sim_expr[1:100, 1:300]
  rownames(ids) <- sprintf("ENSG%011d", seq_len(100))
  expect_warning(lr_analysis(ids, sim_cell_types[1:300], lr_pairs),
                 "the row names of `expr` look like Ensembl gene ids",
                 fixed = TRUE)
  expect_no_warning(lr_analysis(sim_expr[, 1:300], sim_cell_types[1:300],
                                lr_pairs))
})
