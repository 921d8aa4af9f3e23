# edgeR's quasi-likelihood test (what lr_compare() uses between samples)
# against limma-voom, on the simulated data set sim_conditions (4 partners
# planted as changed fourfold in one type; data-raw/sim_conditions.R):
#   - recovery of the planted partners and false calls (FDR < 0.05), with
#     the 3 + 3 samples and with every choice of 2 + 2 of them;
#   - calibration under a null: the condition labels of the samples
#     shuffled (every split that mixes the conditions), p-values of the
#     partners that were not planted.
# Both tests see the same pseudobulk counts and the same normalisation, as
# lr_compare() does: per type, filterByExpr() and TMM on every gene, then
# the partner genes tested. voom is run twice: on the partner genes only
# (as edgeR is in the package) and on every kept gene (its mean-variance
# trend from the transcriptome), its results then read for the partners.
# Then a harder case: data sets drawn from the same model (the script of
# data-raw/sim_conditions.R, here as a function) with a twofold change
# instead of fourfold, 20 of them, at 3 + 3 and 2 + 2 samples.
# One thread, about a minute. Run from the package root, with the package
# installed:
#   Rscript bench/peers_voom.R
suppressPackageStartupMessages({
  library(varnelo)
  library(Matrix)
})
cells <- sim_conditions$cells
counts <- sim_conditions$counts
truth <- sim_conditions$truth
partners <- intersect(rownames(counts),
                      unique(unlist(strsplit(c(lr_pairs$ligand,
                                               lr_pairs$receptor), "_"))))
types <- unique(cells$cell_type)
smp <- unique(cells[c("sample", "condition")])

# Pseudobulk: genes x (sample, type).
key <- paste(cells$sample, cells$cell_type, sep = "\r")
design_cells <- sparseMatrix(i = seq_len(nrow(cells)), j = match(key, unique(key)),
                             x = 1)
pb <- as.matrix(counts %*% design_cells)
colnames(pb) <- unique(key)

# One type, the samples `use` with conditions `cond` (reference first).
test_type <- function(type, use, cond, method) {
  y <- edgeR::DGEList(pb[, paste(use, type, sep = "\r")], group = cond)
  keep <- edgeR::filterByExpr(y, group = cond)
  y <- y[keep, , keep.lib.sizes = FALSE]
  y <- edgeR::calcNormFactors(y)
  design <- stats::model.matrix(~cond)
  tested <- rownames(y) %in% partners
  if (method == "edgeR QL") {
    y <- y[tested, , keep.lib.sizes = TRUE]
    y <- edgeR::estimateDisp(y, design, tagwise = FALSE)
    fit <- edgeR::glmQLFit(y, design, robust = TRUE)
    tt <- edgeR::topTags(edgeR::glmQLFTest(fit, coef = 2), n = Inf,
                         sort.by = "none")$table
    out <- data.frame(gene = rownames(tt), logFC = tt$logFC, p = tt$PValue)
  } else {
    if (method == "voom, partners") y <- y[tested, , keep.lib.sizes = TRUE]
    v <- limma::voom(y, design)
    fit <- limma::eBayes(limma::lmFit(v, design), robust = TRUE)
    tt <- limma::topTable(fit, coef = 2, number = Inf, sort.by = "none")
    out <- data.frame(gene = rownames(tt), logFC = tt$logFC, p = tt$P.Value)
    out <- out[out$gene %in% partners, ]
  }
  out$FDR <- stats::p.adjust(out$p, "BH")
  out$cell_type <- type
  out
}
methods <- c("edgeR QL", "voom, partners", "voom, all genes")
run <- function(use, cond, method) {
  do.call(rbind, lapply(types, test_type, use = use, cond = cond,
                        method = method))
}
planted <- function(res) {
  paste(res$gene, res$cell_type) %in% paste(truth$gene, truth$cell_type)
}

# The package's own edgeR results must be those re-made here.
own <- suppressMessages(lr_compare(counts, cells$cell_type, cells$condition,
                                   lr_pairs, samples = cells$sample))$partner_tests
own <- own[!is.na(own$p), ]
mine <- run(smp$sample, factor(smp$condition, levels = c("control", "treated")),
            "edgeR QL")
m <- match(paste(own$gene, own$cell_type), paste(mine$gene, mine$cell_type))
stopifnot(!anyNA(m), isTRUE(all.equal(own$p, mine$p[m])))

# ---- recovery: 3 + 3, and every 2 + 2 -------------------------------------------
ctrl <- smp$sample[smp$condition == "control"]
trt <- smp$sample[smp$condition == "treated"]
designs <- list("3 + 3" = list(c(ctrl, trt)))
pairs2 <- expand.grid(c = seq_len(3), t = seq_len(3))
designs[["2 + 2"]] <- lapply(seq_len(nrow(pairs2)), function(k) {
  c(ctrl[-pairs2$c[k]], trt[-pairs2$t[k]])
})
recovery <- do.call(rbind, lapply(names(designs), function(d) {
  do.call(rbind, lapply(methods, function(meth) {
    per <- sapply(designs[[d]], function(use) {
      cond <- factor(smp$condition[match(use, smp$sample)],
                     levels = c("control", "treated"))
      res <- run(use, cond, meth)
      hit <- planted(res)
      c(found = sum(hit & res$FDR < 0.05), false = sum(!hit & res$FDR < 0.05),
        tested = nrow(res),
        median_p_planted = stats::median(res$p[hit]))
    })
    data.frame(design = d, method = meth, runs = ncol(per),
               planted_found = mean(per["found", ]),
               of = nrow(truth), false_calls = mean(per["false", ]),
               partners_tested = mean(per["tested", ]),
               median_p_planted = signif(stats::median(per["median_p_planted", ]), 2))
  }))
}))
cat("\nrecovery of the 4 planted partners (FDR < 0.05), mean over runs:\n")
print(recovery, row.names = FALSE)

# ---- calibration under a null -----------------------------------------------------
# Every split of the samples into two equal halves that mixes the
# conditions; the planted partners are left out of the p-values.
null_splits <- function(use) {
  n <- length(use)
  first <- utils::combn(n, n / 2, simplify = FALSE)
  first <- first[vapply(first, function(s) 1 %in% s, TRUE)]  # each split once
  cond_true <- smp$condition[match(use, smp$sample)]
  lapply(Filter(function(s) length(unique(cond_true[s])) > 1L, first),
         function(s) factor(ifelse(seq_len(n) %in% s, "a", "b")))
}
null <- do.call(rbind, lapply(names(designs), function(d) {
  do.call(rbind, lapply(methods, function(meth) {
    p <- unlist(lapply(designs[[d]], function(use) {
      lapply(null_splits(use), function(cond) {
        res <- run(use, cond, meth)
        res$p[!planted(res)]
      })
    }))
    data.frame(design = d, method = meth, p_values = length(p),
               below_0.05 = round(mean(p < 0.05), 3),
               below_0.01 = round(mean(p < 0.01), 4),
               ks_p = signif(suppressWarnings(stats::ks.test(p, "punif")$p.value), 2))
  }))
}))
cat("\nnull (condition labels of the samples shuffled): share of p-values below",
    "0.05 and 0.01 (0.05 and 0.01 if calibrated), and a KS test against uniform\n")
print(null, row.names = FALSE)

# ---- harder: twofold changes, 20 data sets ------------------------------------------
# The model of data-raw/sim_conditions.R with `fold` for the planted changes
# and `n` samples per condition.
simulate <- function(fold, n, seed) {
  set.seed(seed)
  per_sample <- c("T cell" = 40, "B cell" = 30, "Monocyte" = 30, "Fibroblast" = 25)
  s_tab <- data.frame(sample = c(paste0("ctrl", 1:n), paste0("trt", 1:n)),
                      condition = rep(c("control", "treated"), each = n))
  cl <- do.call(rbind, lapply(seq_len(nrow(s_tab)), function(k) {
    data.frame(cell_type = rep(names(per_sample), per_sample),
               sample = s_tab$sample[k], condition = s_tab$condition[k])
  }))
  genes <- c(partners, sprintf("FILL%03d", 1:200))
  base <- matrix(exp(stats::runif(length(genes) * 4, log(0.3), log(3))),
                 length(genes), 4, dimnames = list(genes, names(per_sample)))
  fill <- grepl("^FILL", genes)
  base[fill, ] <- exp(stats::rnorm(sum(fill) * 4))
  for (k in seq_len(nrow(truth))) base[truth$gene[k], truth$cell_type[k]] <- 3
  mu <- matrix(0, length(genes), nrow(cl))
  up <- ifelse(truth$change == "UP", fold, 1 / fold)
  for (sm in s_tab$sample) for (t in names(per_sample)) {
    at <- which(cl$sample == sm & cl$cell_type == t)
    m <- base[, t] * stats::rgamma(length(genes), 25, 25)
    if (startsWith(sm, "trt")) {
      hit <- truth$cell_type == t
      m[match(truth$gene[hit], genes)] <- m[match(truth$gene[hit], genes)] * up[hit]
    }
    mu[, at] <- outer(m, exp(stats::rnorm(length(at), 0, 0.3)))
  }
  x <- matrix(stats::rnbinom(length(mu), mu = mu, size = 2), length(genes),
              dimnames = list(genes, NULL))
  key <- paste(cl$sample, cl$cell_type, sep = "\r")
  g <- match(key, unique(key))
  pbk <- t(rowsum(t(x), g))
  colnames(pbk) <- unique(key)
  list(pb = pbk, smp = s_tab)
}
harder <- do.call(rbind, lapply(c(3, 2), function(n) {
  sets <- lapply(seq_len(20), function(r) simulate(2, n, 1000 + r))
  do.call(rbind, lapply(methods, function(meth) {
    per <- sapply(sets, function(set) {
      pb <<- set$pb  # test_type() reads the pseudobulk of the data set in hand
      cond <- factor(set$smp$condition, levels = c("control", "treated"))
      res <- run(set$smp$sample, cond, meth)
      hit <- planted(res)
      c(found = sum(hit & res$FDR < 0.05), false = sum(!hit & res$FDR < 0.05))
    })
    data.frame(design = paste(n, "+", n), method = meth, data_sets = ncol(per),
               planted_found = sprintf("%d of %d", sum(per["found", ]),
                                       ncol(per) * nrow(truth)),
               false_calls = sum(per["false", ]))
  }))
}))
cat("\ntwofold changes, 20 simulated data sets each: planted partners found and",
    "false calls (FDR < 0.05), summed over the data sets\n")
print(harder, row.names = FALSE)
