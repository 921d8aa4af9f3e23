# A reproducible single-cell-like expression matrix for the Wilcoxon filter
# benchmarks: genes in rows, cells in columns, log-normalised counts.
#
# - 8 cell types making up 30, 20, 15, 12, 9, 7, 4 and 3 % of the cells;
# - counts drawn per gene from a negative binomial whose mean is spread
#   log-normally across genes, scaled per cell by a size factor; about
#   85-90 % of the values are exact zeros;
# - size factors take a few dozen distinct values (rounded to 0.1), so
#   equal counts in cells of equal size give equal values: heavy ties among
#   the non-zeros, as in data normalised by size factors;
# - 5 % of the genes are planted markers, 4 times as high in one type.
#
# make_wilcoxon_data(n_genes, n_cells, seed) returns a list with counts (a
# double matrix), labels (one per cell), gene_names and markers (the planted
# genes' names).
make_wilcoxon_data <- function(n_genes, n_cells, seed = 1) {
  set.seed(seed)
  type_names <- c("T", "B", "NK", "Mono", "DC", "Plasma", "Platelet", "Stem")
  share <- c(0.30, 0.20, 0.15, 0.12, 0.09, 0.07, 0.04, 0.03)
  labels <- type_names[sample.int(8, n_cells, replace = TRUE, prob = share)]
  size_factor <- pmax(0.3, round(stats::rlnorm(n_cells, 0, 0.35), 1))
  gene_mean <- stats::rlnorm(n_genes, log(0.09), 0.8)
  markers <- sort(sample.int(n_genes, round(0.05 * n_genes)))
  marker_type <- sample(type_names, length(markers), replace = TRUE)

  counts <- matrix(0, n_genes, n_cells)
  # Column blocks keep the temporaries small.
  block <- 5000
  for (from in seq(1, n_cells, by = block)) {
    cols <- from:min(n_cells, from + block - 1)
    mu <- outer(gene_mean, size_factor[cols])
    for (k in seq_along(markers)) {
      hit <- labels[cols] == marker_type[k]
      mu[markers[k], hit] <- mu[markers[k], hit] * 4
    }
    raw <- stats::rnbinom(length(mu), mu = mu, size = 2)
    counts[, cols] <- log1p(raw / rep(size_factor[cols], each = n_genes))
  }
  gene_names <- sprintf("GENE%05d", seq_len(n_genes))
  list(counts = counts, labels = labels, gene_names = gene_names,
       markers = gene_names[markers])
}
