# lr_compare(): the two routes against what was planted in sim_conditions
# and against the statistics redone by hand, the rows and their detection,
# the containers and objects, and bad input.

sim <- sim_conditions
cells <- sim$cells

# The planted change of each row of a table (NA for rows not planted).
planted_calls <- function(tab, truth = sim$truth) {
  out <- rep(NA_character_, nrow(tab))
  for (k in seq_len(nrow(truth))) {
    hit <- if (truth$role[[k]] == "ligand") {
      tab$ligand == truth$gene[[k]] & tab$sender == truth$cell_type[[k]]
    } else {
      tab$receptor == truth$gene[[k]] & tab$receiver == truth$cell_type[[k]]
    }
    out[hit] <- truth$change[[k]]
  }
  out
}

key <- function(tab) paste(tab$name, tab$sender, tab$receiver)

test_that("the sample route recovers the planted changes and calls nothing else", {
  skip_if_not_installed("edgeR")
  res <- suppressMessages(lr_compare(sim$counts, cells$cell_type,
                                     cells$condition, lr_pairs,
                                     samples = cells$sample))
  expect_s3_class(res, "lr_compare")
  expect_identical(res$conditions, c(reference = "control", test = "treated"))
  tab <- res$table
  planted <- planted_calls(tab)
  # Every planted partner is found in its type, in its direction.
  tests <- res$partner_tests
  for (k in seq_len(nrow(sim$truth))) {
    row <- tests[tests$gene == sim$truth$gene[[k]] &
                   tests$cell_type == sim$truth$cell_type[[k]], ]
    expect_lt(row$FDR, 0.01)
    expect_identical(sign(row$logFC),
                     if (sim$truth$change[[k]] == "UP") 1 else -1)
  }
  # No row without a planted partner is called UP or DOWN; nearly every
  # planted row is called in its direction (a row whose other partner
  # moves the other way may average below the threshold).
  expect_false(any(tab$call[is.na(planted)] %in% c("UP", "DOWN")))
  hits <- mean(tab$call[!is.na(planted)] == planted[!is.na(planted)],
               na.rm = TRUE)
  expect_gt(hits, 0.85)
  expect_false(any(tab$call[!is.na(planted)] %in% c("UP", "DOWN") &
                     tab$call[!is.na(planted)] != planted[!is.na(planted)]))

  # The interaction-level columns are redone from the partners' columns.
  lfc <- cbind(tab$ligand_logFC, tab$receptor_logFC)
  change <- rowMeans(lfc, na.rm = TRUE)
  change[is.nan(change)] <- NA
  expect_equal(tab$change, change)
  lig <- !is.na(tab$ligand_FDR) &
    (is.na(tab$receptor_FDR) | tab$ligand_FDR <= tab$receptor_FDR)
  expect_equal(tab$padj, ifelse(lig, tab$ligand_FDR, tab$receptor_FDR))
  ok <- !is.na(tab$call)
  call <- ifelse(abs(tab$change) < log2(1.5), "FLAT", "NS")
  call[tab$padj < 0.05 & tab$change >= log2(1.5)] <- "UP"
  call[tab$padj < 0.05 & tab$change <= -log2(1.5)] <- "DOWN"
  expect_identical(tab$call[ok], call[ok])

  # The per-condition statistics are those of each condition's cells.
  row <- tab[which(tab$name == "CCL5:CCR5" & tab$sender == "T cell" &
                     tab$receiver == "Monocyte"), ]
  for (k in 1:2) {
    suffix <- c("_ref", "_test")[[k]]
    in_cond <- cells$condition == levels(cells$condition)[[k]]
    x <- sim$counts["CCL5", in_cond & cells$cell_type == "T cell"]
    y <- sim$counts["CCR5", in_cond & cells$cell_type == "Monocyte"]
    expect_equal(row[[paste0("ligand_mean", suffix)]], mean(x))
    expect_equal(row[[paste0("receptor_fraction", suffix)]], mean(y > 0))
    expect_equal(row[[paste0("score", suffix)]], sqrt(mean(x) * mean(y)))
    expect_identical(row[[paste0("sender_cells", suffix)]], length(x))
  }
  # Per-sample scores: one per row and sample, from the sample's cells.
  ss <- res$sample_scores
  expect_named(ss, c("contrast", "name", "sender", "receiver", "sample",
                     "condition", "score"))
  expect_identical(nrow(ss), nrow(tab) * 6L)
  one <- ss[ss$name == "CCL5:CCR5" & ss$sender == "T cell" &
              ss$receiver == "Monocyte" & ss$sample == "trt2", ]
  at <- cells$sample == "trt2"
  expect_equal(one$score, sqrt(
    mean(sim$counts["CCL5", at & cells$cell_type == "T cell"]) *
      mean(sim$counts["CCR5", at & cells$cell_type == "Monocyte"])))
  expect_identical(unique(key(ss)), key(tab))

  # edgeR's own pipeline on the pseudobulk of one type, by hand.
  t_cells <- cells$cell_type == "B cell"
  pb <- sapply(split(which(t_cells), cells$sample[t_cells]),
               function(i) Matrix::rowSums(sim$counts[, i, drop = FALSE]))
  cond <- factor(ifelse(grepl("^ctrl", colnames(pb)), "control", "treated"))
  y <- edgeR::DGEList(pb, group = cond)
  y <- y[edgeR::filterByExpr(y, group = cond), , keep.lib.sizes = FALSE]
  y <- edgeR::calcNormFactors(y)
  # Dispersions and fit on the partner genes only.
  partner_genes <- intersect(rownames(y), c(lr_pairs$ligand, lr_pairs$receptor))
  y <- y[partner_genes, , keep.lib.sizes = TRUE]
  design <- model.matrix(~cond)
  y <- edgeR::estimateDisp(y, design)
  fit <- edgeR::glmQLFit(y, design,
                         robust = requireNamespace("statmod", quietly = TRUE))
  tt <- edgeR::topTags(edgeR::glmQLFTest(fit, coef = 2), n = Inf)$table
  mine <- tests[tests$cell_type == "B cell" & tests$gene %in% rownames(tt), ]
  expect_equal(mine$logFC, tt[mine$gene, "logFC"])
  expect_equal(mine$FDR, tt[mine$gene, "FDR"])

  expect_output(print(res), "UP and DOWN rows per sender -> receiver")
  sm <- summary(res)
  expect_named(sm, c("sender", "receiver", "UP", "DOWN", "rows"))
  expect_identical(sum(sm$UP), sum(tab$call %in% "UP"))
  expect_identical(sum(sm$DOWN), sum(tab$call %in% "DOWN"))
  expect_identical(sum(sm$rows), nrow(tab))
})

test_that("the shuffle route: p-values of shuffles within each type, as by hand, reproducible", {
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R",
                                                 "CSF1:CSF1R", "TGFB1:TGFBR1"), ]
  run <- function(seed = 3, n = 59) {
    lr_compare(sim$counts, cells$cell_type, cells$condition, small,
               permutations = n, seed = seed)
  }
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)))
  set.seed(11)
  state <- .Random.seed
  res <- run()
  expect_identical(.Random.seed, state)
  expect_identical(run(), res)
  expect_false(identical(run(seed = 4)$table$p, res$table$p))
  # The same on one thread, and with one shuffle per call of the kernel.
  threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
  work <- varnelo:::perm_batch_work
  on.exit({
    if (is.na(threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
      Sys.setenv(VARNELO_NUM_THREADS = threads)
    assignInNamespace("perm_batch_work", work, "varnelo")
  }, add = TRUE)
  Sys.setenv(VARNELO_NUM_THREADS = 1)
  assignInNamespace("perm_batch_work", 1, "varnelo")
  expect_identical(run(), res)
  Sys.setenv(VARNELO_NUM_THREADS = 2)
  assignInNamespace("perm_batch_work", work, "varnelo")
  tab <- res$table
  expect_equal(tab$p * 60, round(tab$p * 60), tolerance = 1e-12)
  expect_identical(tab$padj, p.adjust(tab$p, "BH"))
  expect_equal(tab$change, log2(tab$score_test / tab$score_ref))
  expect_null(res$sample_scores)
  expect_identical(res$settings$route, "shuffles")

  # By hand, from the package's own draws: shuffle k permutes the groups
  # type x condition among the cells of each type (strata = the types).
  types <- varnelo:::cell_type_codes(cells$cell_type)
  n_types <- length(types$names)
  cond <- cells$condition
  groups <- types$code + (as.integer(factor(cond)) - 1L) * n_types
  draws <- kernel_draws(groups, seed = 3, first = 0, count = 59, strata = types$code)
  expect_identical(dim(draws), c(length(groups), 59L))
  # Each draw keeps every type's cells and its mix of conditions.
  expect_true(all(((draws - 1L) %% n_types) + 1L == types$code))
  expect_true(all(apply(draws, 2L, tabulate, 2L * n_types) == tabulate(groups, 2L * n_types)))
  # Draws depend on (seed, k) alone: shuffles 10 to 19 drawn on their own.
  expect_identical(kernel_draws(groups, 3, first = 10, count = 10, strata = types$code),
                   draws[, 11:20])
  obs <- abs(tab$score_test - tab$score_ref)
  ge <- numeric(nrow(tab))
  m <- function(g, type, lab, cn) mean(sim$counts[g, cells$cell_type == type & lab == cn])
  levels_ <- levels(factor(cond))
  for (s in 1:59) {
    lab <- levels_[(draws[, s] - 1L) %/% n_types + 1L]
    sc <- function(cn) sqrt(mapply(m, tab$ligand, tab$sender, MoreArgs = list(lab = lab, cn = cn)) *
                              mapply(m, tab$receptor, tab$receiver, MoreArgs = list(lab = lab, cn = cn)))
    d <- abs(sc("treated") - sc("control"))
    ge <- ge + (d >= obs - 1e-12)
  }
  expect_equal(tab$p, unname((1 + ge) / 60))
  # The planted rows come first.
  planted <- planted_calls(tab)
  expect_gt(mean(tab$p[!is.na(planted)] <= 2 / 60), 0.8)
  expect_lt(median(tab$p[!is.na(planted)]), median(tab$p[is.na(planted)]))
})

test_that("rows are the measured interactions detected in either condition; a type in one condition only is marked", {
  small <- rbind(lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R"), ],
                 data.frame(ligand = c("CCL5", "NOPE"), receptor = c("NADA", "CCR5"),
                            interaction = c("half", "none")))
  # B cells only in the control condition.
  keep <- !(cells$cell_type == "B cell" & cells$condition == "treated")
  run <- function(...) {
    lr_compare(sim$counts[, keep], cells$cell_type[keep],
               cells$condition[keep], small, permutations = 19, ...)
  }
  res <- run()
  tab <- res$table
  expect_identical(res$unmeasured$name, c("half", "none"))
  expect_false(any(c("half", "none") %in% tab$name))
  b <- tab$sender == "B cell" | tab$receiver == "B cell"
  expect_true(any(b))
  expect_true(all(is.na(tab$call[b]) & !is.na(tab$note[b])))
  expect_match(tab$note[b], "no cells in the test condition", fixed = TRUE)
  expect_true(all(is.na(tab$note[!b])))
  expect_identical(res$cell_types["B cell", "treated"], 0L)
  # A group without cells (NaN means in every shuffle) leaves the other
  # rows' p-values the same for any thread count.
  expect_true(any(!is.na(tab$p)))
  expect_identical(run(threads = 1)$table, tab)
  # Detection in either condition, and the rule's thresholds apply.
  expect_true(all(tab$detected_ref | tab$detected_test))
  strict <- run(min_fraction = 0.6)$table
  expect_true(all(key(strict) %in% key(tab)))
  expect_lt(nrow(strict), nrow(tab))
  det <- with(strict, (ligand_fraction_ref >= 0.6 & receptor_fraction_ref >= 0.6) |
                (ligand_fraction_test >= 0.6 & receptor_fraction_test >= 0.6))
  expect_true(all(det))
  expect_identical(nrow(run(min_cells = 10000)$table), 0L)
  expect_output(print(run(min_cells = 10000)), "0 sender -> receiver rows")
  # No interaction measured: nothing to compare, on either route, and the
  # error says so (not "fewer than 2 samples").
  absent <- data.frame(ligand = "NOPE", receptor = "NADA", interaction = "x")
  for (smp in list(NULL, cells$sample)) {
    if (!is.null(smp)) skip_if_not_installed("edgeR")
    expect_error(lr_compare(sim$counts, cells$cell_type, cells$condition,
                            absent, samples = smp, permutations = 9),
                 "no interaction of `lr_table` (1 in all) has both partners",
                 fixed = TRUE, class = "varnelo_arg_error")
  }
})

test_that("every container and the objects give the matrix's result", {
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R",
                                                 "CXCL12:CXCR4"), ]
  dense <- as.matrix(sim$counts)
  ref <- lr_compare(dense, cells$cell_type, cells$condition, small,
                    permutations = 19)
  for (container in names(usable_containers())) {
    make <- usable_containers()[[container]]
    expect_identical(lr_compare(make(dense), cells$cell_type,
                                cells$condition, small, permutations = 19),
                     ref, label = container)
  }
  skip_if_not_installed("edgeR")
  by_sample <- suppressMessages(lr_compare(dense, cells$cell_type,
                                           cells$condition, small,
                                           samples = cells$sample))
  for (container in names(usable_containers())) {
    make <- usable_containers()[[container]]
    expect_identical(suppressMessages(lr_compare(
      make(dense), cells$cell_type, cells$condition, small,
      samples = cells$sample)), by_sample, label = container)
  }
  # Normalised values with the counts given apart: the same test, the
  # statistics of the normalised values.
  logn <- log1p(t(t(dense) / colSums(dense)) * 1e4)
  apart <- suppressMessages(lr_compare(logn, cells$cell_type,
                                       cells$condition, small,
                                       samples = cells$sample, counts = dense))
  expect_identical(apart$partner_tests, by_sample$partner_tests)
  expect_false(identical(apart$table$score_ref, by_sample$table$score_ref))

  skip_if_not_installed("SingleCellExperiment")
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = sim$counts, logcounts = logn),
    colData = cells)
  expect_identical(suppressMessages(lr_compare(sce, "cell_type", "condition",
                                               small, samples = "sample")),
                   apart)
  expect_identical(lr_compare(sce, "cell_type", "condition", small,
                              permutations = 19),
                   lr_compare(logn, cells$cell_type, cells$condition, small,
                              permutations = 19))
  expect_error(lr_compare(sce, "type", "condition", small),
               "`cell_types`: colData(expr) has no column \"type\"",
               fixed = TRUE)
  no_counts <- SingleCellExperiment::SingleCellExperiment(
    assays = list(logcounts = logn), colData = cells)
  expect_error(lr_compare(no_counts, "cell_type", "condition", small,
                          samples = "sample"),
               "the test between samples needs raw counts, but `expr` has no assay \"counts\"",
               fixed = TRUE)

  skip_if_not_installed("SeuratObject")
  seu <- SeuratObject::CreateSeuratObject(counts = sim$counts,
                                          meta.data = data.frame(
                                            cells, row.names = colnames(sim$counts)))
  seu <- SeuratObject::SetAssayData(seu, slot = "data",
                                    new.data = methods::as(logn, "CsparseMatrix"))
  expect_equal(suppressMessages(lr_compare(seu, "cell_type", "condition",
                                           small, samples = "sample")),
               apart)
})

test_that("bad input gets a clear error naming the argument, or a documented message", {
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R"), ]
  ct <- cells$cell_type
  cond <- cells$condition
  smp <- cells$sample
  counts <- sim$counts
  run <- function(...) {
    args <- utils::modifyList(list(expr = counts, cell_types = ct,
                                   condition = cond, lr_table = small,
                                   permutations = 9), list(...))
    do.call(lr_compare, args)
  }
  three <- as.character(cond)
  three[1:10] <- "other"
  spanning <- smp
  spanning[cond == "treated" & smp == "trt1"][1] <- "ctrl1"
  two_ctrl <- smp
  two_ctrl[two_ctrl == "ctrl3"] <- "ctrl2"
  one_ctrl <- smp
  one_ctrl[grepl("ctrl", one_ctrl)] <- "ctrl1"
  cases <- list(
    one_level = list(list(condition = rep("a", length(cond))),
                     "`condition` must have at least two conditions; it has 1 (\"a\")"),
    three_levels_pooled = list(list(condition = three,
                                    contrasts = "other - (control + treated)/2"),
                               "`contrasts`: \"other - (control + treated)/2\" is not of the form \"A - B\""),
    na_condition = list(list(condition = replace(cond, 5, NA)),
                        "`condition` must not contain NA (1 cells)"),
    short_condition = list(list(condition = cond[-1]),
                           "`condition` has 749 elements but `expr` has 750 columns"),
    na_samples = list(list(samples = replace(smp, 3, NA)),
                      "`samples` must not contain NA (1 cells)."),
    spanning = list(list(samples = spanning),
                    "`samples`: a sample must belong to one condition, but sample(s) \"ctrl1\" have cells in both"),
    one_per_condition = list(list(samples = one_ctrl),
                             "`samples`: at least 2 samples per condition are needed"),
    not_counts = list(list(samples = smp, expr = log1p(counts)),
                      "the test between samples needs raw counts (whole numbers >= 0), but `expr` (taken as the counts: `counts` is NULL) holds"),
    bad_counts_arg = list(list(samples = smp, counts = counts / 2),
                          "the test between samples needs raw counts (whole numbers >= 0), but `counts` holds"),
    counts_shape = list(list(samples = smp, counts = counts[-1, ]),
                        "`counts` must have the cells and genes of `expr`"),
    fraction = list(list(min_fraction = 2), "`min_fraction` must be a single number in [0, 1]"),
    cells = list(list(min_cells = -1), "`min_cells` must be a single whole number >= 0"),
    permutations = list(list(permutations = 0), "`permutations` must be a single whole number >= 1."),
    lfc = list(list(lfc_threshold = -1), "`lfc_threshold` must be a single finite number >= 0"),
    padj = list(list(padj_threshold = 0), "`padj_threshold` must be a single number in (0, 1]."),
    sample_cells = list(list(samples = smp, min_sample_cells = 0),
                        "`min_sample_cells` must be a single whole number >= 1."),
    dots = list(list(permutation = 5), "`permutation`")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    if (name %in% c("not_counts", "bad_counts_arg", "sample_cells")) {
      skip_if_not_installed("edgeR")
    }
    err <- expect_error(suppressMessages(do.call(run, case[[1]])), case[[2]],
                        fixed = TRUE, info = name)
    # The error names the user's function, not another of the package's.
    expect_identical(conditionCall(err)[[1L]], quote(lr_compare), info = name)
  }
  skip_if_not_installed("edgeR")
  # Two samples per condition: a message, and the test runs.
  expect_message(run(samples = two_ctrl),
                 "only 2 samples in condition \"control\"", fixed = TRUE)
  # A sample with too few cells of a type is left out of that type's test.
  few <- !(cells$sample == "trt1" & cells$cell_type == "Monocyte")
  few[which(cells$sample == "trt1" & cells$cell_type == "Monocyte")[1:3]] <- TRUE
  expect_message(
    lr_compare(counts[, few], ct[few], cond[few], small, samples = smp[few]),
    "samples with fewer than 10 cells of a type are left out of that type's test: Monocyte (trt1)",
    fixed = TRUE)
})

test_that("a type with only two partner genes to test still gets its test", {
  skip_if_not_installed("edgeR")
  # One interaction: two genes per type, too few for edgeR's robust prior
  # and for a smooth dispersion trend. The fit falls back to the plain
  # prior; locfit's warnings become one message.
  one <- lr_pairs[lr_pairs$interaction == "CCL5:CCR5", ]
  expect_no_warning(expect_message(
    res <- lr_compare(sim$counts, cells$cell_type, cells$condition, one,
                      samples = cells$sample),
    "edgeR's dispersion trend rests on very few partner genes", fixed = TRUE))
  tests <- res$partner_tests
  expect_setequal(tests$gene, c("CCL5", "CCR5"))
  expect_true(all(is.finite(tests$p)))
  # The planted change of CCL5 in T cells is found.
  t_ccl5 <- tests[tests$gene == "CCL5" & tests$cell_type == "T cell", ]
  expect_gt(t_ccl5$logFC, 1)
  expect_lt(t_ccl5$p, 1e-3)
})

# Runs `code` with `tracer` run first in each call of edgeR's DGEList(),
# the first step of each type's test: a time limit or an interrupt met
# during edgeR's step.
during_edger <- function(tracer, code) {
  suppressMessages(trace("DGEList", tracer = tracer,
                         where = asNamespace("edgeR"), print = FALSE))
  on.exit(suppressMessages(untrace("DGEList", where = asNamespace("edgeR"))))
  code
}

test_that("a time limit or an interrupt during edgeR's step goes on as itself", {
  skip_if_not_installed("edgeR")
  skip_on_os("windows")
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R"), ]
  run <- function() {
    lr_compare(sim$counts, cells$cell_type, cells$condition, small,
               samples = cells$sample)
  }
  on.exit(setTimeLimit(), add = TRUE)
  err <- during_edger(quote({
    setTimeLimit(elapsed = 0.2, transient = TRUE)
    repeat Sys.sleep(0.05)
  }), tryCatch(run(), error = identity))
  setTimeLimit()
  expect_false(inherits(err, "varnelo_condition"))
  expect_identical(conditionMessage(err),
                   gettext("reached elapsed time limit", domain = "R"))
  # An interrupt, as Ctrl-C sends it (SIGINT to this process).
  got <- during_edger(quote({
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
  }), tryCatch(run(), interrupt = function(i) "interrupted", error = identity))
  expect_identical(got, "interrupted")
  # A failure of edgeR itself is still reported as one, naming the type.
  err <- during_edger(quote(stop("no luck")), tryCatch(run(), error = identity))
  expect_s3_class(err, "varnelo_test_error")
  expect_match(conditionMessage(err),
               "^edgeR's test of cell type \"[^\"]+\" failed: no luck$")
  # Nothing is left behind: the next call runs.
  expect_s3_class(suppressMessages(run()), "lr_compare")
})

test_that("a sample without counts in a type is left out of that type's test, with a message", {
  skip_if_not_installed("edgeR")
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R",
                                                 "CCL2:CCR2"), ]
  silent <- cells$sample == "trt1" & cells$cell_type == "Monocyte"
  counts <- sim$counts
  counts[, silent] <- 0
  kept <- counts
  expect_no_warning(expect_message(
    res <- lr_compare(counts, cells$cell_type, cells$condition, small,
                      samples = cells$sample),
    "samples whose cells of a type have no counts in any gene are left out of that type's test: Monocyte (trt1).",
    fixed = TRUE, class = "varnelo_sample_left_out"))
  expect_identical(counts, kept)
  # The message is of a class of its own, which silences it alone.
  expect_no_message(suppressMessages(
    lr_compare(counts, cells$cell_type, cells$condition, small,
               samples = cells$sample),
    classes = "varnelo_sample_left_out"))
  # Monocytes are tested on the other five samples: as if trt1 had none.
  without <- suppressMessages(lr_compare(
    counts[, !silent], cells$cell_type[!silent], cells$condition[!silent],
    small, samples = cells$sample[!silent]))
  expect_identical(res$partner_tests, without$partner_tests)
  mono <- res$partner_tests$cell_type == "Monocyte"
  expect_true(any(is.finite(res$partner_tests$p[mono])))
  # The other types keep trt1.
  full <- suppressMessages(lr_compare(sim$counts, cells$cell_type,
                                      cells$condition, small,
                                      samples = cells$sample))
  expect_identical(res$partner_tests[!mono, ], full$partner_tests[!mono, ])
})

test_that("without samples, rows scoring 0 in both conditions are noted and kept out of the adjustment", {
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R",
                                                 "CCL2:CCR2", "CXCL12:CXCR4"), ]
  dense <- as.matrix(sim$counts)
  logn <- log1p(t(t(dense) / colSums(dense)) * 1e4)
  # Scaled values (each gene centred and scaled, as Seurat's ScaleData()
  # gives): accepted as lr_analysis() accepts them, a negative mean
  # counting as 0.
  scaled <- t(scale(t(logn)))
  scaled[!is.finite(scaled)] <- 0
  expect_no_warning(res <- lr_compare(scaled, cells$cell_type,
                                      cells$condition, small,
                                      permutations = 99))
  tab <- res$table
  zero <- tab$score_ref == 0 & tab$score_test == 0
  expect_true(any(zero))
  expect_true(any(!zero))
  expect_true(all(is.na(tab$change[zero]) & !is.nan(tab$change[zero])))
  expect_true(all(is.na(tab$p[zero]) & is.na(tab$padj[zero]) &
                    is.na(tab$call[zero])))
  expect_identical(unique(tab$note[zero]),
                   "score 0 in both conditions (in each, a partner's mean is 0 or below): no change to test")
  # The other rows: tested, and adjusted among themselves only.
  expect_false(anyNA(tab$p[!zero]))
  expect_equal(tab$padj[!zero], stats::p.adjust(tab$p[!zero], "BH"))
  expect_equal(tab$change[!zero],
               log2(tab$score_test[!zero] / tab$score_ref[!zero]))
  # print() points to the notes it counts.
  expect_output(print(res), paste0(sum(zero), " without a call (see `note`)"),
                fixed = TRUE, width = 200)
})

test_that("print() shows rows of equal padj by finite change, then infinite ones, then by score", {
  res <- lr_compare(sim$counts, cells$cell_type, cells$condition, lr_pairs,
                    permutations = 19)
  tab <- res$table[seq_len(6), ]
  tab$name <- paste0("row", 1:6)
  tab$sender <- "S"
  tab$receiver <- "R"
  tab$call <- "NS"
  tab$note <- NA_character_
  tab$padj <- c(0.5, 0.1, 0.1, 0.1, 0.1, 0.1)
  tab$change <- c(5, Inf, -0.5, 2, -Inf, Inf)
  tab$score_ref <- c(1, 0, 1, 1, 2, 0)
  tab$score_test <- c(1, 3, 1, 1, 0, 1)
  res$table <- tab
  out <- capture.output(print(res, n = 6))
  shown <- regmatches(out, regexpr("row[0-9]", out))
  # padj first; then |change| among finite ones; then the infinite ones by
  # the larger score (row5's 2 and row6's 1 after row2's 3).
  expect_identical(shown, c("row4", "row3", "row2", "row5", "row6", "row1"))
})
