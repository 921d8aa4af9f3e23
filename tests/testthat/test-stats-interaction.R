# The test of each interaction between samples (R/stats-interaction.R): its
# calibration under a null with paired donors and a batch, a plain-R
# recomputation of the score and of limma's fit, and its place in
# lr_compare()'s route with samples.

skip_if_not_installed("edgeR")
skip_if_not_installed("limma")

# Pseudobulk sums of `n_inter` interactions (ligand i -> receptor i, distinct
# genes) and `n_background` other genes in 2 types x 2 conditions x
# `donors` donors (paired), a batch crossed with the condition within
# donors; every effect multiplies the genes' means (donor, batch, an
# activity of each interaction in each sample shared by its two partners,
# the group's biological variation) and the counts are Poisson around them.
null_pseudobulk <- function(seed, n_inter, n_background, donors = 6) {
  set.seed(seed)
  n_genes <- 2L * n_inter + n_background
  smp <- expand.grid(donor = seq_len(donors), condition = c("A", "B"))
  smp$batch <- ifelse((smp$donor %% 2L == 1L) == (smp$condition == "A"),
                      "b1", "b2")
  n_s <- nrow(smp)
  base <- matrix(exp(rnorm(2L * n_genes, 0, 1.2)), n_genes)
  base <- sweep(base, 2L, colSums(base), "/")
  donor <- matrix(exp(rnorm(n_genes * donors, 0, 0.3)), n_genes)
  batch <- matrix(exp(rnorm(2L * n_genes, 0, 0.4)), n_genes)
  act <- matrix(rnorm(n_inter * n_s, 0, 0.3), n_inter)
  act <- rbind(act, act, matrix(0, n_background, n_s))
  size <- sample(20:80, 2L * n_s, replace = TRUE)
  pb <- matrix(0, n_genes, 2L * n_s)
  for (j in seq_len(n_s)) for (k in 1:2) {
    g <- (j - 1L) * 2L + k
    m <- base[, k] * donor[, smp$donor[[j]]] *
      batch[, match(smp$batch[[j]], c("b1", "b2"))] * exp(act[, j]) *
      rgamma(n_genes, 25, 25)
    pb[, g] <- rpois(n_genes, m * size[[g]] * 2000)
  }
  smp$donor <- factor(smp$donor)
  design <- model.matrix(~ donor + batch + condition, smp)
  contrasts <- matrix(as.numeric(colnames(design) == "conditionB"),
                      dimnames = list(colnames(design), "B_vs_A"))
  list(pb = pb, size = size, design = design, contrasts = contrasts,
       gene_rows = seq_len(2L * n_inter),
       columns = as.list(seq_len(2L * n_inter)),
       rows = data.frame(l = seq_len(n_inter), r = n_inter + seq_len(n_inter),
                         s = 1L, t = 2L))
}

run_test <- function(d, ...) {
  varnelo:::interaction_test(d$pb, d$size, d$gene_rows, d$columns, d$rows,
                             2L, d$design, d$contrasts, ...)
}

test_that("under a null with paired donors and a batch the p-values are uniform", {
  d <- null_pseudobulk(36, n_inter = 2000, n_background = 300)
  res <- run_test(d)
  expect_named(res$tests, "B_vs_A")
  p <- res$tests$B_vs_A$p
  expect_length(p, 2000)
  expect_false(anyNA(p))
  expect_gt(ks.test(p, "punif")$p.value, 0.01)
  expect_equal(mean(p < 0.05), 0.05, tolerance = 0.3)
})

test_that("the score, its weight and limma's fit are those recomputed in plain R", {
  d <- null_pseudobulk(7, n_inter = 6, n_background = 60)
  # a complex receptor (R1 and R2 as its subunits) and a ligand shared
  d$columns <- c(d$columns, list(c(7L, 8L)))
  d$rows <- rbind(d$rows, data.frame(l = 1L, r = 13L, s = 1L, t = 2L),
                  data.frame(l = 2L, r = 9L, s = 2L, t = 1L))
  # sample 3 has too few cells of type 2
  d$size[[(3L - 1L) * 2L + 2L]] <- 4L
  res <- run_test(d, min_sample_cells = 10)
  n_s <- nrow(d$design)

  E <- W <- array(NA_real_, c(12L, 2L, n_s))
  for (k in 1:2) {
    cols <- (seq_len(n_s) - 1L) * 2L + k
    use <- d$size[cols] >= 10
    x <- d$pb[, cols[use]]
    keep <- edgeR::filterByExpr(edgeR::DGEList(x), design = d$design[use, ])
    nf <- edgeR::calcNormFactors(x[keep, ], method = "TMM")
    lib <- colSums(x[keep, ]) * nf
    E[, k, use] <- t(log2((t(x[1:12, ]) + 0.5) / (lib + 1) * 1e6))
    v <- limma::voom(x[sort(union(which(keep), 1:12)), ], d$design[use, ],
                     lib.size = lib)
    W[, k, use] <- v$weights[match(1:12, sort(union(which(keep), 1:12))), ]
  }
  expect_equal(unname(res$weights[1, ]), 4 / (1 / W[1, 1, ] + 1 / W[7, 2, ]))
  # the complex: its subunit of smaller mean log-CPM in the receiver type
  sub <- c(7L, 8L)[which.min(rowMeans(E[7:8, 2, ], na.rm = TRUE))]
  score <- rbind(t(vapply(1:6, function(i) (E[i, 1, ] + E[6 + i, 2, ]) / 2,
                          numeric(n_s))),
                 (E[1, 1, ] + E[sub, 2, ]) / 2, (E[2, 2, ] + E[9, 1, ]) / 2)
  expect_equal(unname(res$scores), score)
  expect_true(all(is.na(res$scores[, 3])))

  # weighted least squares row by row, then limma's moderated t
  con <- drop(d$contrasts)
  fits <- lapply(seq_len(nrow(score)), function(i) {
    ok <- !is.na(score[i, ])
    w <- res$weights[i, ok]
    f <- lm.wfit(d$design[ok, ], score[i, ok], w)
    unscaled <- sqrt(drop(t(con) %*% chol2inv(f$qr$qr) %*% con))
    list(change = sum(f$coefficients * con), df = f$df.residual,
         s2 = sum(w * f$residuals^2) / f$df.residual, unscaled = unscaled)
  })
  df <- vapply(fits, `[[`, 0, "df")
  s2 <- vapply(fits, `[[`, 0, "s2")
  prior <- limma::squeezeVar(s2, df)
  t_stat <- vapply(fits, function(f) f$change / f$unscaled, 0) /
    sqrt(prior$var.post)
  p <- 2 * pt(-abs(t_stat), df + prior$df.prior)
  got <- res$tests$B_vs_A
  expect_equal(got$change, vapply(fits, `[[`, 0, "change"))
  expect_equal(got$t, t_stat)
  expect_equal(got$p, p)
  expect_equal(got$padj, p.adjust(p, "BH"))
})

test_that("lr_compare() carries the interaction's test beside the partners' and calls by `test`", {
  cells <- sim_conditions$cells
  run <- function(...) {
    suppressMessages(lr_compare(sim_conditions$counts, cells$cell_type,
                                cells$condition, lr_pairs,
                                samples = cells$sample, ...))
  }
  by_partners <- run()
  by_inter <- run(test = "interaction")
  expect_identical(by_partners$settings$test, "partners")
  expect_identical(by_inter$settings$test, "interaction")
  key <- function(tab) paste(tab$name, tab$sender, tab$receiver)
  a <- by_partners$table
  b <- by_inter$table[match(key(a), key(by_inter$table)), ]
  cols <- setdiff(names(a), c("change", "p", "padj", "call", "note"))
  expect_identical(`rownames<-`(b[cols], NULL), a[cols])
  expect_identical(b$change, b$interaction_change)
  expect_identical(b$padj, b$interaction_padj)
  # the planted partners (data-raw/sim_conditions.R): nearly every called
  # row has one of them (2 of 15 have both partners moved by chance, by
  # 0.85 log2 each, neither alone significant), and each calls rows
  tab <- by_inter$table
  called <- tab[tab$call %in% c("UP", "DOWN"), ]
  truth <- sim_conditions$truth
  planted <- (paste(called$ligand, called$sender) %in%
                paste(truth$gene, truth$cell_type)) |
    (paste(called$receptor, called$receiver) %in%
       paste(truth$gene, truth$cell_type))
  expect_gte(mean(planted), 0.8)
  expect_true(all(truth$gene %in% c(called$ligand, called$receptor)))
  shown <- paste(capture.output(print(by_inter)), collapse = " ")
  expect_match(gsub("\\s+", " ", shown),
               "each interaction's pseudobulk score tested with limma",
               fixed = TRUE)
  expect_error(run(test = "both"), "`test` must be one of")
})

test_that("lr_sample_scores() gives the long table and the array of the same scores", {
  cells <- sim_conditions$cells
  res <- suppressMessages(lr_compare(sim_conditions$counts, cells$cell_type,
                                     cells$condition, lr_pairs,
                                     samples = cells$sample))
  long <- lr_sample_scores(res)
  expect_identical(long, res$sample_scores)
  expect_named(long, c("name", "sender", "receiver", "sample", "condition",
                       "score", "interaction_score"))
  for (value in c("score", "interaction_score")) {
    a <- lr_sample_scores(res, "array", value = value)
    expect_identical(names(dimnames(a)),
                     c("sample", "interaction", "sender", "receiver"))
    expect_identical(unname(dim(a)), c(nrow(res$samples),
                               length(unique(res$table$name)),
                               nrow(res$cell_types), nrow(res$cell_types)))
    expect_identical(a[cbind(long$sample, long$name, long$sender,
                             long$receiver)], long[[value]])
    expect_identical(sum(!is.na(a)), sum(!is.na(long[[value]])))
  }
  shuffled <- lr_compare(sim_conditions$counts, cells$cell_type,
                         cells$condition, lr_pairs, permutations = 9)
  expect_error(lr_sample_scores(shuffled), "no scores per sample")
  expect_error(lr_sample_scores(res, "wide"), "`form` must be one of")
})

test_that("on sim_study, each group against the reference calls the rows whose two partners were planted", {
  st <- sim_study
  for (g in c("B", "C")) {
    keep <- st$cells$group %in% c("A", g)
    res <- suppressMessages(lr_compare(
      st$counts[, keep], st$cells$cell_type[keep],
      droplevels(st$cells$group[keep]), lr_pairs,
      samples = st$cells$sample[keep], test = "interaction"))
    tab <- res$table
    called <- tab[tab$call %in% c("UP", "DOWN"), ]
    truth <- st$interactions[st$interactions$group == g, ]
    key <- function(x) paste(x$name, x$sender, x$receiver)
    both <- truth[truth$partners == "both", ]
    at <- match(key(both), key(called))
    expect_false(anyNA(at), label = paste("group", g))
    expect_identical(called$call[at], both$change)
    expect_true(all(key(called) %in% key(truth)), label = paste("group", g))
  }
})
