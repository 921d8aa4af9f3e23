# lr_compare() with more than two conditions, a reference, contrasts and a
# design (R/check-design.R and the flow in R/analysis-compare.R): each
# contrast without samples against the same call on its two levels' cells,
# the sample route against edgeR's pipeline run by hand on the same
# pseudobulk sums and design, the objects, and bad input.

# A small study: 3 types x 3 levels (A, the reference, B and C) x 3 donors,
# one sample per donor and level (paired), 20 cells per sample and type.
# 8 partner genes and 40 others, Poisson counts with a donor effect; CCL5
# is raised fourfold in B's T cells and IL6R lowered eightfold in C's
# monocytes.
design_study <- function() {
  set.seed(36)
  types <- c("T cell", "Monocyte", "Fibro")
  cells <- expand.grid(cell = 1:20, type = types, level = c("A", "B", "C"),
                       donor = c("d1", "d2", "d3"), stringsAsFactors = FALSE)
  cells$sample <- paste(cells$donor, cells$level, sep = "_")
  cells$batch <- ifelse(cells$donor == "d1", "b1", "b2")
  partners <- c("CCL5", "CCR5", "IL6", "IL6R", "CSF1", "CSF1R", "TGFB1",
                "TGFBR1")
  genes <- c(partners, sprintf("G%02d", 1:40))
  base <- stats::setNames(stats::runif(length(genes), 0.5, 4), genes)
  donor_effect <- c(d1 = 0.8, d2 = 1, d3 = 1.3)
  rate <- outer(base, donor_effect[cells$donor])
  rate["CCL5", cells$level == "B" & cells$type == "T cell"] <-
    4 * rate["CCL5", cells$level == "B" & cells$type == "T cell"]
  rate["IL6R", cells$level == "C" & cells$type == "Monocyte"] <-
    rate["IL6R", cells$level == "C" & cells$type == "Monocyte"] / 8
  counts <- matrix(stats::rpois(length(rate), rate), nrow(rate),
                   dimnames = list(genes, paste0("c", seq_len(nrow(cells)))))
  counts <- Matrix::Matrix(counts, sparse = TRUE)
  logn <- counts
  logn@x <- log1p(logn@x)
  lr <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R",
                                             "CSF1:CSF1R", "TGFB1:TGFBR1"), ]
  list(cells = cells, counts = counts, logn = logn, lr = lr)
}
st <- design_study()

test_that("without samples, each level is compared with the reference as a call on its two levels' cells", {
  cells <- st$cells
  res <- lr_compare(st$logn, cells$type, cells$level, st$lr,
                    permutations = 29, seed = 2, min_cells = 3)
  expect_identical(res$contrasts,
                   data.frame(contrast = c("B - A", "C - A"),
                              reference = c("A", "A"), test = c("B", "C"),
                              stringsAsFactors = FALSE))
  expect_identical(res$conditions,
                   c(reference = "A", test = "B", test = "C"))
  expect_identical(colnames(res$cell_types), c("A", "B", "C"))
  expect_identical(unique(res$table$contrast), c("B - A", "C - A"))
  pair <- function(ref, test) {
    at <- cells$level %in% c(ref, test)
    lr_compare(st$logn[, at], cells$type[at],
               factor(cells$level[at], levels = c(ref, test)), st$lr,
               permutations = 29, seed = 2, min_cells = 3)$table
  }
  part <- function(tab, label) {
    tab <- tab[tab$contrast == label, , drop = FALSE]
    rownames(tab) <- NULL
    tab
  }
  expect_identical(part(res$table, "C - A"), pair("A", "C"))
  expect_identical(part(res$table, "B - A"), pair("A", "B"))
  # Another reference, and a contrast between two other levels.
  by_b <- lr_compare(st$logn, cells$type, cells$level, st$lr,
                     permutations = 29, seed = 2, min_cells = 3,
                     reference = "B", contrasts = "C - B")
  expect_identical(by_b$conditions, c(reference = "B", test = "A", test = "C"))
  expect_identical(part(by_b$table, "C - B"), pair("B", "C"))
  # A score redone by hand: the ligand's and receptor's means over C's cells.
  row <- part(res$table, "C - A")
  row <- row[row$name == "IL6:IL6R" & row$sender == "Fibro" &
               row$receiver == "Monocyte", ]
  at <- cells$level == "C"
  lig <- mean(st$logn["IL6", at & cells$type == "Fibro"])
  rec <- mean(st$logn["IL6R", at & cells$type == "Monocyte"])
  expect_equal(row$score_test, sqrt(lig * rec))
  expect_identical(row$sender_cells_test, 60L)
  # print() and the plots take each contrast.
  out <- capture.output(print(res))
  expect_true(any(grepl("Comparison of 3 conditions (\"A\" the reference) in 2 contrasts",
                        out, fixed = TRUE)))
  expect_true(any(grepl("Contrast \"C - A\": \"C\" against \"A\"", out,
                        fixed = TRUE)))
  expect_identical(summary(res, contrast = "C - A"),
                   summary(lr_compare(st$logn[, cells$level != "B"],
                                      cells$type[cells$level != "B"],
                                      cells$level[cells$level != "B"], st$lr,
                                      permutations = 29, seed = 2,
                                      min_cells = 3)))
  two <- lr_compare(st$logn[, cells$level != "B"], cells$type[cells$level != "B"],
                    cells$level[cells$level != "B"], st$lr, permutations = 29,
                    seed = 2, min_cells = 3)
  expect_identical(lr_summarise(res, contrast = "C - A"), lr_summarise(two))
  expect_identical(suppressMessages(lr_enrich(res, by = "pair",
                                              contrast = "C - A")),
                   suppressMessages(lr_enrich(two, by = "pair")))
  expect_error(summary(res, contrast = "B - C"),
               "`contrast` must be NULL (the first) or one of the contrasts of the result: \"B - A\", \"C - A\".",
               fixed = TRUE, class = "varnelo_arg_error")
  skip_if_not_installed("ggplot2")
  for (f in list(lr_plot_volcano, lr_plot_changes, lr_plot_compare_dots)) {
    expect_s3_class(suppressMessages(f(res, contrast = "C - A")), "ggplot")
  }
  expect_error(lr_plot_volcano(res, contrast = "D - A"), "`contrast` must be",
               class = "varnelo_arg_error")
})

# edgeR's pipeline by hand on the pseudobulk sums of one type, with the
# design `design` over the samples' variables `sd` and the contrasts
# `tests` (a coefficient's name, or a vector of weights of the coefficients).
by_hand_edger <- function(type, design, tests) {
  cells <- st$cells
  in_type <- cells$type == type
  pb <- as.matrix(t(rowsum(as.matrix(Matrix::t(st$counts[, in_type])),
                           cells$sample[in_type], reorder = FALSE)))
  sd <- unique(cells[in_type, c("sample", "donor", "batch", "level")])
  sd$condition <- factor(sd$level)
  sd <- sd[match(colnames(pb), sd$sample), ]
  x <- stats::model.matrix(design, data = sd)
  y <- edgeR::DGEList(pb, group = sd$condition)
  y <- y[edgeR::filterByExpr(y, group = sd$condition), , keep.lib.sizes = FALSE]
  y <- edgeR::calcNormFactors(y)
  y <- y[intersect(rownames(y), c(st$lr$ligand, st$lr$receptor)), ,
         keep.lib.sizes = TRUE]
  y <- edgeR::estimateDisp(y, x)
  fit <- edgeR::glmQLFit(y, x,
                         robust = requireNamespace("statmod", quietly = TRUE))
  lapply(tests, function(t) {
    qlf <- if (is.character(t)) edgeR::glmQLFTest(fit, coef = t) else
      edgeR::glmQLFTest(fit, contrast = t)
    edgeR::topTags(qlf, n = Inf, sort.by = "none")$table
  })
}

test_that("with samples, a paired or batch design is edgeR's pipeline by hand, contrast by contrast", {
  skip_if_not_installed("edgeR")
  cells <- st$cells
  cd <- cells[c("donor", "batch")]
  run <- function(design, ...) {
    suppressMessages(lr_compare(st$logn, cells$type, cells$level, st$lr,
                                samples = cells$sample, counts = st$counts,
                                design = design, cell_data = cd,
                                min_cells = 3, ...))
  }
  paired <- run(~ donor + condition,
                contrasts = c("B - A", "C - A", "C - (A + B)/2"))
  expect_identical(paired$contrasts$reference, c("A", "A", "A + B"))
  x <- paired$settings$design_matrix
  expect_identical(colnames(x), c("(Intercept)", "donord2", "donord3",
                                  "conditionB", "conditionC"))
  expect_identical(rownames(x), unique(cells$sample))
  expect_identical(paired$settings$coefficients[, "C - (A + B)/2"],
                   c(`(Intercept)` = 0, donord2 = 0, donord3 = 0,
                     conditionB = -0.5, conditionC = 1))
  hand <- by_hand_edger("Monocyte", ~ donor + condition,
                        list("conditionB", "conditionC",
                             c(0, 0, 0, -0.5, 1)))
  tests <- paired$partner_tests
  for (j in 1:3) {
    mine <- tests[tests$contrast == paired$contrasts$contrast[[j]] &
                    tests$cell_type == "Monocyte" & !is.na(tests$logFC), ]
    tt <- hand[[j]]
    expect_setequal(mine$gene, rownames(tt))
    expect_identical(mine$logFC, tt[mine$gene, "logFC"])
    expect_identical(mine$p, tt[mine$gene, "PValue"])
    expect_identical(mine$FDR, tt[mine$gene, "FDR"])
  }
  # The planted change is found in its contrast, its type, its direction.
  il6r <- tests[tests$contrast == "C - A" & tests$gene == "IL6R" &
                  tests$cell_type == "Monocyte", ]
  expect_lt(il6r$FDR, 0.05)
  expect_lt(il6r$logFC, -2)
  # A batch design and the default contrasts.
  batch <- run(~ batch + condition)
  expect_identical(batch$contrasts$contrast, c("B - A", "C - A"))
  hand <- by_hand_edger("T cell", ~ batch + condition,
                        list("conditionB", "conditionC"))
  for (j in 1:2) {
    mine <- batch$partner_tests
    mine <- mine[mine$contrast == batch$contrasts$contrast[[j]] &
                   mine$cell_type == "T cell" & !is.na(mine$logFC), ]
    expect_identical(mine$logFC, hand[[j]][mine$gene, "logFC"])
    expect_identical(mine$FDR, hand[[j]][mine$gene, "FDR"])
  }
  # The per-condition columns of a pooled contrast: both levels' cells.
  row <- paired$table[paired$table$contrast == "C - (A + B)/2" &
                        paired$table$name == "CCL5:CCR5" &
                        paired$table$sender == "T cell" &
                        paired$table$receiver == "Fibro", ]
  ab <- cells$level %in% c("A", "B")
  expect_equal(row$ligand_mean_ref,
               mean(st$logn["CCL5", ab & cells$type == "T cell"]))
  expect_identical(row$sender_cells_ref, 120L)
  ss <- paired$sample_scores
  expect_setequal(ss$sample[ss$contrast == "B - A"],
                  unique(cells$sample[cells$level != "C"]))
})

test_that("objects take the design's variables from their cell data", {
  skip_if_not_installed("edgeR")
  cells <- st$cells
  mat <- suppressMessages(lr_compare(
    st$logn, cells$type, cells$level, st$lr, samples = cells$sample,
    counts = st$counts, design = ~ donor + condition,
    cell_data = cells["donor"], min_cells = 3))
  skip_if_not_installed("SingleCellExperiment")
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = st$counts, logcounts = st$logn), colData = cells)
  # The condition by its column's name, or as `condition`.
  for (f in list(~ donor + level, ~ donor + condition)) {
    expect_identical(suppressMessages(lr_compare(
      sce, "type", "level", st$lr, samples = "sample", design = f,
      min_cells = 3))[c("table", "partner_tests", "contrasts")],
      mat[c("table", "partner_tests", "contrasts")])
  }
  expect_error(lr_compare(sce, "type", "level", st$lr, samples = "sample",
                          design = ~ donr + level),
               "`design` names \"donr\", which is not a column of colData(expr); its columns are: \"cell, type",
               fixed = TRUE, class = "varnelo_arg_error")
  skip_if_not_installed("SeuratObject")
  seu <- suppressWarnings(SeuratObject::CreateSeuratObject(
    counts = st$counts, meta.data = data.frame(cells, row.names = colnames(st$counts))))
  seu <- SeuratObject::SetAssayData(seu, slot = "data", new.data = st$logn)
  expect_identical(suppressMessages(lr_compare(
    seu, "type", "level", st$lr, samples = "sample",
    design = ~ donor + level, min_cells = 3))[c("table", "partner_tests")],
    mat[c("table", "partner_tests")])
})

test_that("bad designs, references and contrasts are refused before any work, naming the argument or the term", {
  skip_if_not_installed("edgeR")
  cells <- st$cells
  cd <- cells[c("donor", "batch")]
  one_b <- cells$sample
  one_b[cells$level == "B"] <- "dB"
  within <- cd
  within$shift <- rep(c("x", "y"), length.out = nrow(cd))
  run <- function(...) {
    args <- utils::modifyList(list(expr = st$logn, cell_types = cells$type,
                                   condition = cells$level, lr_table = st$lr,
                                   samples = cells$sample, counts = st$counts,
                                   cell_data = cd,
                                   design = ~ donor + condition), list(...))
    do.call(lr_compare, args)
  }
  cases <- list(
    missing_var = list(list(design = ~ site + condition),
                       "`design` names \"site\", which is not a column of `cell_data`; its columns are: \"donor, batch\"."),
    no_cell_data = list(list(cell_data = NULL),
                        "`design` names \"donor\", which needs per-cell variables: give `cell_data`, a data frame with one row per cell."),
    na_var = list(list(cell_data = replace(cd, cbind(3, 1), NA)),
                  "`design`: the variable \"donor\" of `cell_data` must not contain NA (1 cells)."),
    within_sample = list(list(cell_data = within, design = ~ shift + condition),
                         "`design`: the variable \"shift\" changes within sample(s) \"d1_A, d1_B, d1_C, d2_A, d2_B, ...\""),
    not_full_rank = list(list(design = ~ donor + batch + condition),
                         "`design` is not of full rank: its terms \"batch\", \"donor\" are confounded in the samples (the coefficient(s) \"batchb2\" cannot be told apart"),
    no_condition_term = list(list(design = ~ donor),
                             "`design` must have the condition as a term of its own (`condition`)"),
    two_sided = list(list(design = y ~ condition),
                     "`design` must be NULL or a one-sided formula over per-cell variables"),
    unknown_level = list(list(contrasts = "D - A"),
                         "`contrasts`: \"D - A\" names \"D\", which is not a level of the condition; its levels are \"A, B, C\"."),
    not_estimable = list(list(contrasts = c("B - A", "B + C")),
                         "`contrasts`: \"B + C\" is not estimable: a contrast compares levels, its weights summing to 0"),
    not_a_contrast = list(list(contrasts = "B^2 - A"),
                          "`contrasts`: \"B^2 - A\" is not a weighted sum of levels"),
    unreadable = list(list(contrasts = "B -"),
                      "`contrasts`: \"B -\" cannot be read as a contrast"),
    twice = list(list(contrasts = c("B - A", " B - A")),
                 "`contrasts`: \"B - A\" is given twice."),
    reference = list(list(reference = "Z"),
                     "`reference`: \"Z\" is not a level of `condition`; its levels are \"A, B, C\"."),
    one_sample = list(list(samples = one_b, design = NULL, cell_data = NULL),
                      "`samples`: at least 2 samples per condition are needed"),
    design_without_samples = list(list(samples = NULL, counts = NULL),
                                  "`design` needs `samples`"),
    pooled_without_samples = list(list(samples = NULL, counts = NULL,
                                       design = NULL, cell_data = NULL,
                                       contrasts = "C - (A + B)/2"),
                                  "`contrasts`: \"C - (A + B)/2\" is not of the form \"A - B\". Without `samples`"),
    cell_data_alone = list(list(design = NULL),
                           "`cell_data` is used only by `design`")
  )
  for (name in names(cases)) {
    expect_error(do.call(run, cases[[name]][[1L]]), cases[[name]][[2L]],
                 fixed = TRUE, class = "varnelo_arg_error", info = name)
  }
})

test_that("a sample without counts in a type is left out of that type with a message, the call goes on", {
  skip_if_not_installed("edgeR")
  cells <- st$cells
  counts <- st$counts
  silent <- cells$sample == "d2_C" & cells$type == "Fibro"
  counts[, silent] <- 0
  expect_message(
    res <- lr_compare(st$logn, cells$type, cells$level, st$lr,
                      samples = cells$sample, counts = counts,
                      design = ~ donor + condition, cell_data = cells["donor"],
                      min_cells = 3),
    "no counts in any gene are left out of that type's test: Fibro (d2_C)",
    fixed = TRUE, class = "varnelo_sample_left_out")
  expect_s3_class(res, "lr_compare")
  fibro <- res$partner_tests[res$partner_tests$cell_type == "Fibro", ]
  expect_true(any(!is.na(fibro$FDR[fibro$contrast == "C - A"])))
})

test_that("on sim_study, the design route ranks each group's planted two-partner row first", {
  st <- sim_study
  res <- suppressMessages(lr_compare(
    st$counts, st$cells$cell_type, st$cells$group, lr_pairs,
    samples = st$cells$sample, cell_data = st$cells,
    design = ~ donor + batch + condition, test = "interaction",
    threads = 1))
  expect_identical(res$contrasts$contrast, c("B - A", "C - A"))
  tab <- res$table
  both <- st$interactions[st$interactions$partners == "both", ]
  for (k in seq_len(nrow(both))) {
    con <- paste(both$group[[k]], "- A")
    rows <- tab[tab$contrast == con & !is.na(tab$interaction_p), ]
    top <- rows[which.min(rows$interaction_p), ]
    expect_identical(c(top$name, top$sender, top$receiver),
                     c(both$name[[k]], both$sender[[k]], both$receiver[[k]]))
    expect_identical(top$call, both$change[[k]])
  }
})
