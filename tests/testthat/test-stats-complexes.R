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

# 40 cells of two types; ITGA4, ITGB1 and TGFBR1 mark type A, the other
# genes are noise.
complex_fixture <- function() {
  set.seed(21)
  genes <- c("CXCL12", "CXCR4", "ITGA4", "ITGB1", "VCAM1", "TGFBR1",
             "TGFBR2", "TGFB1", "FILLER")
  labels <- rep(c("A", "B"), each = 20)
  expr <- matrix(round(stats::runif(length(genes) * 40), 2), length(genes), 40,
                 dimnames = list(genes, NULL))
  expr["ITGA4", labels == "A"] <- expr["ITGA4", labels == "A"] + 5
  expr["TGFBR1", labels == "A"] <- expr["TGFBR1", labels == "A"] + 5
  expr["ITGB1", labels == "A"] <- expr["ITGB1", labels == "A"] + 5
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
  # Genes only; the complex ITGA4_ITGB1 is over-expressed (both subunits
  # in type A), TGFBR1_TGFBR2 is not (TGFBR2 is noise).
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

test_that("a complex is over-expressed only where all its subunits are, in one same type", {
  # REC1 is raised in type B only, REC3 in type C only, REC2 in B: the
  # complex REC1_REC3 is over-expressed in no type, REC1_REC2 in B. The
  # match used to count REC1_REC3 (each subunit over-expressed in some
  # type), so that LR1 was matched with no row in `communication` and a
  # receptor over-expressed nowhere in `partner_stats`.
  set.seed(5)
  labels <- rep(c("A", "B", "C"), each = 20)
  genes <- c("LIG1", "LIG2", "REC1", "REC2", "REC3", "FILLER")
  expr <- matrix(round(stats::runif(length(genes) * 60), 2), length(genes),
                 60, dimnames = list(genes, NULL))
  expr["LIG2", labels == "A"] <- expr["LIG2", labels == "A"] + 5
  expr[c("REC1", "REC2"), labels == "B"] <- expr[c("REC1", "REC2"), labels == "B"] + 5
  expr["REC3", labels == "C"] <- expr["REC3", labels == "C"] + 5
  table <- data.frame(ligand = c("LIG1", "LIG1", "LIG2"),
                      receptor = c("REC1_REC3", "REC1_REC2", "REC1_REC3"),
                      interaction = paste0("LR", 1:3), stringsAsFactors = FALSE)
  before <- list(expr, table)
  res <- lr_analysis(expr, labels, table, pval_threshold = 1e-4)
  expect_identical(res$overexpressed, c("LIG2", "REC1", "REC2", "REC3"))
  expect_identical(res$interactions$name, c("LR2", "LR3"))
  # The three parts agree: every matched interaction has rows, through a
  # partner over-expressed in `partner_stats`.
  ps <- res$partner_stats
  over <- function(partner) ps$cell_type[ps$partner == partner & ps$overexpressed]
  expect_identical(over("REC1_REC3"), character(0))
  expect_identical(over("REC1_REC2"), "B")
  expect_identical(over("LIG2"), "A")
  expect_setequal(unique(res$communication$name), res$interactions$name)
  expect_identical(unique(res$communication$receiver[res$communication$name == "LR2"]), "B")
  expect_identical(unique(res$communication$sender[res$communication$name == "LR3"]), "A")
  # Alone, REC1_REC3 is matched by nothing: no interaction, no row.
  alone <- lr_analysis(expr, labels, table[1, ], pval_threshold = 1e-4)
  expect_identical(nrow(alone$interactions), 0L)
  expect_identical(nrow(alone$communication), 0L)
  expect_identical(nrow(alone$partner_stats), 0L)

  # The same match in every container, and without the table.
  for (container in names(usable_containers())) {
    x <- usable_containers()[[container]](expr)
    for (communication in c(TRUE, FALSE)) {
      got <- lr_analysis(x, labels, table, pval_threshold = 1e-4,
                         communication = communication)
      expect_identical(got$interactions, res$interactions,
                       info = paste(container, communication))
      if (communication) expect_identical(got, res, info = container)
      got <- lr_analysis(x, labels, table[1, ], pval_threshold = 1e-4,
                         communication = communication)
      expect_identical(nrow(got$interactions), 0L,
                       info = paste(container, communication))
    }
  }
  expect_identical(list(expr, table), before)
})

test_that("a subunit of a complex on several rows is refused", {
  fx <- complex_fixture()
  twice <- rbind(fx$expr, ITGB1 = 0)
  expect_error(lr_analysis(twice, fx$labels, fx$table),
               "`expr` has 1 gene name of `lr_table` on more than one row: \"ITGB1\" (rows 4, 10).",
               fixed = TRUE)
  # A part of a complex that is not complete in the data is not used.
  rownames(twice)[10] <- "ITGB7"
  twice <- rbind(twice, ITGB7 = 1)
  fx$table$receptor[5] <- "ITGB7_ITGB8"
  expect_no_error(lr_analysis(twice, fx$labels, fx$table))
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
