# How the p-values of tovi_wilcoxon_filter() relate to those of
# stats::wilcox.test(x, y, alternative = "greater", exact = FALSE,
# correct = FALSE), and how many genes each keeps at a few thresholds.
#
#   Rscript bench/pvalues_vs_wilcox.R <lib>
#
# Two data sets: SeuratObject's pbmc_small (230 genes x 80 real PBMCs, log-
# normalised, its three clusters as cell types; skipped without
# SeuratObject), and a simulated one (2,000 genes x 3,000 cells, six types,
# one marker type per gene with an effect drawn from a wide range, so that
# the p-values cover every order of magnitude).
#
# The filter gives kept genes, not p-values. Its p-values are computed here
# by the test's documented arithmetic written out in R (the transcription
# that tests/testthat/test-wilcoxon-filter.R checks against the filter bit
# for bit); a sample of genes is checked again here by bisecting the
# filter's threshold. The kept genes are the filter's own.
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
args <- bench_args
if (length(args)) .libPaths(c(args[[1]], .libPaths()))
suppressPackageStartupMessages(library(varnelo))
Sys.setenv(VARNELO_NUM_THREADS = "2")

# The documented arithmetic, step by step (see ?tovi_wilcoxon_filter).
p_documented <- function(row, in_group) {
  n1 <- as.double(sum(in_group))
  n2 <- as.double(sum(!in_group))
  pooled <- c(row[in_group], row[!in_group])
  ord <- order(pooled, method = "radix")
  sorted <- pooled[ord]
  is_group <- c(rep(TRUE, n1), rep(FALSE, n2))[ord]
  ranks <- numeric(length(sorted))
  ties <- 0
  i <- 0
  for (m in rle(sorted)$lengths) {
    j <- i + m
    ranks[(i + 1):j] <- (i + 1 + j) * 0.5
    if (m >= 2) ties <- ties + (as.double(m)^3 - m)
    i <- j
  }
  r1 <- 0
  for (k in which(is_group)) r1 <- r1 + ranks[k]
  nd <- n1 + n2
  variance <- ((nd + 1.0) - ties / ((nd - 1.0) * nd)) * (n1 * n2 / 12.0)
  if (variance == 0) return(1.0)
  z <- ((r1 - ((n1 + 1.0) * n1) * 0.5) - (n1 * n2) * 0.5) / sqrt(variance)
  x <- z / 1.4142135623730951
  t <- 1.0 / (1.0 + 0.3275911 * abs(x))
  poly <- ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t -
              0.284496736) * t + 0.254829592) * t
  y <- 1.0 - exp(x * (-x)) * poly
  erf <- if (x >= 0) y else -y
  1.0 - (erf + 1.0) * 0.5
}

# The filter's smallest p-value of one gene, recovered by bisecting the
# threshold until lo (not kept) and hi (kept) are adjacent doubles: then
# p == lo. p = 0 is kept at the smallest positive double.
p_filter <- function(row, labels) {
  m <- matrix(row, 1)
  kept <- function(cut) length(tovi_wilcoxon_filter(m, labels, "g", cut)) == 1L
  if (kept(4.9406564584124654e-324)) return(0)
  lo <- 0
  hi <- 2
  repeat {
    mid <- lo + (hi - lo) / 2
    if (mid <= lo || mid >= hi) break
    if (kept(mid)) hi <- mid else lo <- mid
  }
  lo
}

compare <- function(name, expr, labels) {
  types <- sort(unique(labels))
  genes <- rownames(expr)
  pw <- pv <- matrix(NA_real_, nrow(expr), length(types))
  for (g in seq_len(nrow(expr))) {
    for (k in seq_along(types)) {
      in_group <- labels == types[k]
      pw[g, k] <- stats::wilcox.test(expr[g, in_group], expr[g, !in_group],
                                     alternative = "greater", exact = FALSE,
                                     correct = FALSE)$p.value
      pv[g, k] <- p_documented(expr[g, ], in_group)
    }
  }
  constant <- apply(expr, 1, function(x) all(x == x[1]))
  # Per gene, the smallest p-value over the types: what the filter decides on.
  w <- apply(pw, 1, min)   # NaN for a constant row
  v <- apply(pv, 1, min)
  set.seed(1)
  sample_genes <- sample(which(!constant), min(25, sum(!constant)))
  same <- all(vapply(sample_genes, function(g) identical(p_filter(expr[g, ], labels), v[g]), TRUE))

  cat(sprintf("\n## %s: %d genes x %d cells, %d types\n\n", name, nrow(expr), ncol(expr),
              length(types)))
  cat(sprintf("- transcription = filter, by bisection, on %d genes: %s\n", length(sample_genes), same))
  cat(sprintf("- constant rows: %d (wilcox.test NaN, filter p = %s)\n", sum(constant),
              paste(unique(v[constant]), collapse = ", ")))
  cat(sprintf("- wilcox.test p < 2^-53: %d genes; filter p = 0: %d genes\n",
              sum(w < 2^-53, na.rm = TRUE), sum(v == 0)))
  ranges <- c(1, 1e-3, 1e-7, 1e-13, 2^-53, 0)
  cat("\n| wilcox.test p in | genes | median rel. diff. | max rel. diff. |\n|---|---:|---:|---:|\n")
  for (r in seq_len(length(ranges) - 1)) {
    sel <- which(!constant & w <= ranges[r] & w > ranges[r + 1])
    if (r == 1) sel <- which(!constant & w <= 1 & w >= 1e-3)
    rel <- abs(v[sel] - w[sel]) / w[sel]
    label <- if (r == 1) "[0.001, 1]" else sprintf("(%g, %g]", ranges[r + 1], ranges[r])
    cat(sprintf("| %s | %d | %s | %s |\n", label, length(sel),
                if (length(sel)) format(stats::median(rel), digits = 2) else "-",
                if (length(sel)) format(max(rel), digits = 2) else "-"))
  }
  cat("\n| threshold | kept by the filter | kept by wilcox.test | in one only |\n|---|---:|---:|---:|\n")
  for (cut in c(0.05, 1e-3, 1e-6, 1e-20)) {
    kept_v <- tovi_wilcoxon_filter(expr, labels, genes, cut)
    kept_w <- genes[!is.na(w) & w < cut]
    cat(sprintf("| %g | %d | %d | %d |\n", cut, length(kept_v), length(kept_w),
                length(union(setdiff(kept_v, kept_w), setdiff(kept_w, kept_v)))))
  }
}

if (requireNamespace("SeuratObject", quietly = TRUE)) {
  pbmc <- SeuratObject::pbmc_small
  expr <- as.matrix(SeuratObject::GetAssayData(pbmc, slot = "data"))
  compare("SeuratObject::pbmc_small", expr, as.character(SeuratObject::Idents(pbmc)))
}

set.seed(2024)
n_genes <- 2000
n_cells <- 3000
labels <- sample(paste0("type", 1:6), n_cells, replace = TRUE)
size <- rgamma(n_cells, 4, 4)
base <- rgamma(n_genes, 0.6, 1)
marker_type <- sample(paste0("type", 1:6), n_genes, replace = TRUE)
effect <- exp(runif(n_genes, 0, log(6)))   # up to 6-fold in the marker type
mu <- outer(base, size) * ifelse(outer(marker_type, labels, "=="), effect, 1)
counts <- matrix(rnbinom(length(mu), mu = mu, size = 2), n_genes, n_cells)
expr <- log1p(1e4 * sweep(counts, 2, pmax(colSums(counts), 1), "/") / 100)
rownames(expr) <- sprintf("G%04d", seq_len(n_genes))
compare("simulated", expr, labels)
