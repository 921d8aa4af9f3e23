# The test of each interaction between samples (lr_compare(test =
# "interaction"), R/stats-interaction.R) against today's rule (the mean of
# the two partners' logFCs, with the p-value of the partner of smaller FDR),
# on pseudobulk studies simulated by bench/interaction_sim.R: 6 donors
# paired across two conditions, a batch of two levels crossed with the
# condition, fitted under ~ donor + batch + condition.
#   - calibration: 2,000 null rows per data set, `--reps` data sets; a
#     Kolmogorov-Smirnov test of uniformity, the shares of p below 0.05
#     and 0.01, and the p-values' quantiles (a QQ summary);
#   - power: 100 rows whose two partners change twofold (in the same
#     direction) among 2,000, the rows ranked by p, at the number of calls
#     of the interaction test at FDR 0.05; the share of unplanted rows
#     among each rule's calls at FDR 0.05;
#   - the one-partner case: 100 rows whose ligand alone changes twofold (the
#     interaction's score moves by half of it): how many of them each rule
#     and the ligand's own gene test call.
# Two threads at most; about two minutes. Run from the package root, with the
# package installed in a library `lib`:
#   taskset -c 0,1 Rscript bench/interaction_test.R [lib] [--reps 10]
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
source(file.path(here, "interaction_sim.R"))
use_lib(positional_args("--reps")[1L])
suppressPackageStartupMessages(library(varnelo))
reps <- as.integer(opt_value("--reps", 10))

interaction_p <- function(sim, robust = FALSE) {
  it <- varnelo:::interaction_test(sim$pb, sim$size, sim$gene_rows,
                                   sim$columns, sim$rows, sim$n_types,
                                   sim$design, sim$contrasts,
                                   robust = robust)
  it$tests[[1L]]
}

# ---- calibration ------------------------------------------------------------
cal <- lapply(seq_len(reps), function(r) {
  sim <- sim_pseudobulk(1000 + r)
  old <- partner_rule(sim)
  list(interaction = interaction_p(sim)$p,
       interaction_robust = interaction_p(sim, robust = TRUE)$p,
       partners = old$p, ligand_gene = old$ligand_p)
})
qq_at <- c(0.001, 0.01, 0.05, 0.5)
cat("Calibration:", reps, "null data sets of 2,000 rows\n")
for (m in names(cal[[1L]])) {
  ks <- vapply(cal, function(x) stats::ks.test(x[[m]][!is.na(x[[m]])],
                                               "punif")$p.value, 0)
  p <- unlist(lapply(cal, `[[`, m))
  p <- p[!is.na(p)]
  cat(sprintf(paste0("  %-19s rows %5d  KS p per set: %s (pooled %.2g)  ",
                     "p<0.05: %.3f  p<0.01: %.4f  quantiles at %s: %s\n"),
              m, length(p), paste(formatC(ks, digits = 2, format = "g"),
                                  collapse = " "),
              stats::ks.test(p, "punif")$p.value, mean(p < 0.05),
              mean(p < 0.01), paste(qq_at, collapse = "/"),
              paste(formatC(stats::quantile(p, qq_at, names = FALSE),
                            digits = 2, format = "g"), collapse = "/")))
}

# ---- power ------------------------------------------------------------------
power_run <- function(seed, n_both, n_one) {
  pl <- plant(2000, n_both, n_one)
  sim <- sim_pseudobulk(seed, planted = pl$planted)
  new <- interaction_p(sim)
  old <- partner_rule(sim)
  planted <- pl$truth != "null"
  k <- sum(new$padj < 0.05, na.rm = TRUE)
  top <- function(p, n = k) order(p, na.last = TRUE)[seq_len(n)]
  calls <- function(padj) which(padj < 0.05)
  false_share <- function(padj) {
    hit <- calls(padj)
    if (length(hit)) mean(!planted[hit]) else NA_real_
  }
  c(calls_new = k,
    top_new = sum(planted[top(new$p)]), top_old = sum(planted[top(old$p)]),
    top100_new = sum(planted[top(new$p, sum(planted))]),
    top100_old = sum(planted[top(old$p, sum(planted))]),
    calls_old = length(calls(old$padj)),
    planted_called_new = sum(planted[calls(new$padj)]),
    planted_called_old = sum(planted[calls(old$padj)]),
    planted_called_ligand = sum(planted & old$ligand_FDR < 0.05, na.rm = TRUE),
    false_new = false_share(new$padj), false_old = false_share(old$padj))
}
for (case in list(c(both = 100, one = 0), c(both = 0, one = 100))) {
  res <- sapply(seq_len(reps), function(r) power_run(2000 + r, case[[1L]],
                                                     case[[2L]]))
  cat(sprintf("\nPlanted: %d rows with both partners, %d with one (log2 fold 1), mean of %d sets\n",
              case[[1L]], case[[2L]], reps))
  m <- rowMeans(res, na.rm = TRUE)
  cat(sprintf("  interaction test: %.1f calls at FDR 0.05, %.1f planted among them, unplanted share %.3f (max %.3f)\n",
              m[["calls_new"]], m[["planted_called_new"]], m[["false_new"]],
              suppressWarnings(max(res["false_new", ], na.rm = TRUE))))
  cat(sprintf("  at the same number of calls (rows ranked by p): planted %.1f (interaction) vs %.1f (today's rule)\n",
              m[["top_new"]], m[["top_old"]]))
  cat(sprintf("  among the first %d rows by p (as many as planted): %.1f (interaction) vs %.1f (today's rule)\n",
              sum(case), m[["top100_new"]], m[["top100_old"]]))
  cat(sprintf("  today's rule: %.1f calls at FDR 0.05, %.1f planted, unplanted share %.3f\n",
              m[["calls_old"]], m[["planted_called_old"]], m[["false_old"]]))
  cat(sprintf("  the ligand's gene test (FDR < 0.05): %.1f planted rows\n",
              m[["planted_called_ligand"]]))
}
