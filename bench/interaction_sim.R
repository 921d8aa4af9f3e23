# A simulator of pseudobulk studies for the test of each interaction
# between samples (bench/interaction_test.R): the summed counts of every
# gene in each sample x cell type, as lr_compare() makes them from cells.
#
# The study: `donors` donors, each sampled once in each of two conditions
# (paired), a batch of two levels crossed with the condition within donors
# (odd donors: reference in batch 1, test in batch 2; even donors the other
# way round), `n_types` cell types. The genes: `n_inter` ligands and as many
# receptors (interaction i is ligand i -> receptor i, distinct genes, so
# that the rows are independent) and `n_background` others. A gene's mean
# in a group is the product of
#   - its baseline share of the type's library (log-normal, sd 1.2),
#   - its donor effect (log-normal, sd 0.3, the same in every type),
#   - its batch effect (log-normal, sd 0.4, the same in every type),
#   - an activity of each interaction in each sample, shared by its ligand
#     and its receptor in every type (log-normal, sd 0.3): the ligand in the
#     sender and the receptor in the receiver of one sample covary through
#     it, and the rows stay independent of each other,
#   - a biological variation of the group (gamma, cv 0.2),
#   - the planted fold in the test condition,
# and the group's library, its cells (20 to 80) x 2,000 counts; the count
# is Poisson around it (negative binomial over the gamma).
# `planted`: a data frame of `gene` (position), `type` and `lfc` (log2 fold
# of the test condition).
sim_pseudobulk <- function(seed, donors = 6, n_types = 2, n_inter = 2000,
                           n_background = 1000, planted = NULL) {
  set.seed(seed)
  n_genes <- 2L * n_inter + n_background
  samples <- expand.grid(donor = seq_len(donors), condition = c("A", "B"))
  samples$batch <- ifelse((samples$donor %% 2L == 1L) ==
                            (samples$condition == "A"), "b1", "b2")
  n_samples <- nrow(samples)
  base <- matrix(exp(stats::rnorm(n_genes * n_types, 0, 1.2)), n_genes,
                 n_types)
  base <- sweep(base, 2L, colSums(base), "/")
  donor_eff <- matrix(exp(stats::rnorm(n_genes * donors, 0, 0.3)), n_genes)
  batch_eff <- matrix(exp(stats::rnorm(n_genes * 2L, 0, 0.4)), n_genes)
  activity <- matrix(stats::rnorm(n_inter * n_samples, 0, 0.3), n_inter)
  activity <- rbind(activity, activity,
                    matrix(0, n_background, n_samples))
  fold <- matrix(1, n_genes, n_types)
  if (!is.null(planted)) fold[cbind(planted$gene, planted$type)] <- 2^planted$lfc
  n_groups <- n_samples * n_types
  pb <- matrix(0, n_genes, n_groups)
  size <- integer(n_groups)
  for (j in seq_len(n_samples)) {
    b <- match(samples$batch[[j]], c("b1", "b2"))
    for (k in seq_len(n_types)) {
      g <- (j - 1L) * n_types + k
      size[[g]] <- sample(20:80, 1L)
      m <- base[, k] * donor_eff[, samples$donor[[j]]] * batch_eff[, b] *
        exp(activity[, j]) * stats::rgamma(n_genes, 25, 25)
      if (samples$condition[[j]] == "B") m <- m * fold[, k]
      pb[, g] <- stats::rpois(n_genes, m * size[[g]] * 2000)
    }
  }
  rownames(pb) <- c(paste0("L", seq_len(n_inter)), paste0("R", seq_len(n_inter)),
                    paste0("G", seq_len(n_background)))
  samples$donor <- factor(samples$donor)
  design <- stats::model.matrix(~ donor + batch + condition, samples)
  contrasts <- matrix(as.numeric(colnames(design) == "conditionB"),
                      ncol(design), 1L,
                      dimnames = list(colnames(design), "B_vs_A"))
  list(pb = pb, size = size, samples = samples, design = design,
       contrasts = contrasts, n_types = n_types, n_inter = n_inter,
       gene_rows = seq_len(2L * n_inter),
       columns = as.list(seq_len(2L * n_inter)),
       # every interaction from type 1 (sender) to type 2 (receiver)
       rows = data.frame(l = seq_len(n_inter), r = n_inter + seq_len(n_inter),
                         s = 1L, t = min(2L, n_types)))
}

# The planted changes of `n_both` interactions whose two partners change
# by `lfc` (the ligand in type 1, the receptor in type 2) and of `n_one`
# whose ligand alone changes, among the first interactions; and the truth
# of each row ("both", "one", "null").
plant <- function(n_inter, n_both, n_one, lfc = 1) {
  both <- seq_len(n_both)
  one <- n_both + seq_len(n_one)
  planted <- data.frame(gene = c(both, n_inter + both, one),
                        type = c(rep(1L, n_both), rep(2L, n_both),
                                 rep(1L, n_one)),
                        lfc = lfc)
  truth <- rep("null", n_inter)
  truth[both] <- "both"
  truth[one] <- "one"
  list(planted = planted, truth = truth)
}

# Today's rule on the same counts and design: edgeR's quasi-likelihood test
# of each partner gene in its type (filterByExpr() and TMM on every gene,
# the fit on the partner genes, as the package's edger_test() but under
# `design`), then per row the mean of the two logFCs and the p-value of the
# partner with the smaller FDR.
partner_rule <- function(sim) {
  n_samples <- nrow(sim$design)
  coef <- which(sim$contrasts[, 1L] != 0)
  gene_test <- function(k) {
    cols <- (seq_len(n_samples) - 1L) * sim$n_types + k
    y <- edgeR::DGEList(sim$pb[, cols])
    keep <- edgeR::filterByExpr(y, design = sim$design)
    y <- edgeR::calcNormFactors(y[keep, , keep.lib.sizes = FALSE])
    rows <- which(keep)
    tested <- rows %in% sim$gene_rows
    y <- y[tested, , keep.lib.sizes = TRUE]
    y <- edgeR::estimateDisp(y, sim$design, tagwise = FALSE)
    fit <- edgeR::glmQLFit(y, sim$design, robust = TRUE)
    tt <- edgeR::topTags(edgeR::glmQLFTest(fit, coef = coef), n = Inf,
                         sort.by = "none")$table
    out <- data.frame(logFC = rep(NA_real_, nrow(sim$pb)), p = NA_real_,
                      FDR = NA_real_)
    out[rows[tested], ] <- tt[c("logFC", "PValue", "FDR")]
    out
  }
  lig <- gene_test(1L)[sim$rows$l, ]
  rec <- gene_test(min(2L, sim$n_types))[sim$rows$r, ]
  use_lig <- !is.na(lig$FDR) & (is.na(rec$FDR) | lig$FDR <= rec$FDR)
  data.frame(change = (lig$logFC + rec$logFC) / 2,
             p = ifelse(use_lig, lig$p, rec$p),
             padj = ifelse(use_lig, lig$FDR, rec$FDR),
             ligand_p = lig$p, ligand_FDR = lig$FDR, receptor_FDR = rec$FDR)
}
