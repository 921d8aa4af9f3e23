# Builds the simulated single-cell data set shipped with the package:
#   data/sim_expr.rda         sim_expr, log-normalised expression, genes x cells
#   data/sim_cell_types.rda   sim_cell_types, one cell-type label per cell
#   data/sim_truth.rda        sim_truth, the answer planted in the data
#
# Needs data/lr_pairs.rda (data-raw/lr_pairs.R). Run from the package root:
#   Rscript data-raw/lr_pairs.R && Rscript data-raw/sim_expr.R
#
# Model. Counts are negative binomial with a gene baseline (most genes barely
# detected, so the matrix is mostly zeros) times a per-cell size factor.
# A planted marker has its mean raised in one cell type only. Counts are then
# log-normalised the usual way, log1p(1e4 * count / library size), and
# rounded to two decimals, which keeps the shipped file small (the values of
# a cell take only a handful of distinct levels anyway).
#
# The script ends by checking, with stats::wilcox.test, that at the
# threshold stored in sim_truth the over-expressed ligand-receptor genes are
# exactly the planted ones, and fails otherwise. Unplanted genes are not
# exactly null (library-size normalisation and chance move them a little),
# which is why that threshold is small; real markers in data of this size
# reach far smaller p-values.

load("data/lr_pairs.rda")
RNGkind("Mersenne-Twister", "Inversion", "Rejection")
set.seed(20261215)

# ---- cell types -------------------------------------------------------------
type_sizes <- c("T cell" = 700, "B cell" = 300, "Monocyte" = 500,
                "Fibroblast" = 400, "Endothelial" = 250, "Epithelial" = 250)
cell_types <- rep(names(type_sizes), type_sizes)
cell_types <- cell_types[sample.int(length(cell_types))]
n_cells <- length(cell_types)

# ---- genes ------------------------------------------------------------------
lr_genes <- unique(c(lr_pairs$ligand, lr_pairs$receptor))
# Table genes the simulated assay did not measure: absent from the matrix,
# so keeping the table's genes drops them.
unmeasured <- c("INS", "NGF", "NTRK1", "IL2", "IL4", "CD80", "FASLG", "WNT5A")
# Table genes with no detected expression at all (rows of zeros).
silent <- c("IFNG", "IL10", "CTLA4", "HAVCR2", "TGFB2", "CCL21")
# Ligands and receptors planted as markers of one cell type each.
planted <- data.frame(
  gene = c("IL7R", "CD40LG", "CD40", "CSF1R", "IL1B",
           "CXCL12", "PDGFRB", "KDR", "TEK", "EGFR"),
  cell_type = c("T cell", "T cell", "B cell", "Monocyte", "Monocyte",
                "Fibroblast", "Fibroblast", "Endothelial", "Endothelial",
                "Epithelial"),
  stringsAsFactors = FALSE
)
# Familiar cell-type markers that are not in the table: they make the
# matrix look like single-cell data but must never reach the result.
other_markers <- data.frame(
  gene = c("CD3E", "CD3D", "MS4A1", "CD79A", "CD14", "LYZ",
           "COL1A1", "DCN", "PECAM1", "VWF", "EPCAM", "KRT18"),
  cell_type = rep(names(type_sizes), each = 2),
  stringsAsFactors = FALSE
)
housekeeping <- c("ACTB", "GAPDH", "B2M", "MALAT1")
filler <- sprintf("GENE%04d", seq_len(3000))
stopifnot(all(planted$gene %in% lr_genes), all(unmeasured %in% lr_genes),
          all(silent %in% lr_genes), !any(planted$gene %in% silent))

genes <- c(setdiff(lr_genes, unmeasured), other_markers$gene, housekeeping,
           filler)
genes <- genes[sample.int(length(genes))]
n_genes <- length(genes)

# ---- means ------------------------------------------------------------------
# Baseline mean count per gene and cell: mostly well below 1.
base <- exp(rnorm(n_genes, mean = -2.6, sd = 1.1))
names(base) <- genes
base[housekeeping] <- c(6, 4, 8, 10)
base[silent] <- 0
mu <- matrix(base, n_genes, n_cells, dimnames = list(genes, NULL))
markers <- rbind(planted, other_markers)
for (i in seq_len(nrow(markers))) {
  in_type <- cell_types == markers$cell_type[i]
  g <- markers$gene[i]
  mu[g, in_type] <- runif(1, 1.5, 3)          # a clear marker ...
  mu[g, !in_type] <- min(base[[g]], 0.05)      # ... rare elsewhere
}
size_factor <- exp(rnorm(n_cells, mean = 0, sd = 0.3))
mu <- sweep(mu, 2, size_factor, `*`)

# ---- counts and log-normalisation ------------------------------------------
counts <- matrix(rnbinom(length(mu), mu = mu, size = 2), n_genes, n_cells,
                 dimnames = list(genes, NULL))
lib_size <- colSums(counts)
stopifnot(all(lib_size > 0))
sim_expr <- round(log1p(sweep(counts, 2, 1e4 / lib_size, `*`)), 2)
storage.mode(sim_expr) <- "double"
colnames(sim_expr) <- sprintf("cell%04d", seq_len(n_cells))
sim_cell_types <- cell_types

# ---- the planted answer -----------------------------------------------------
# Far from both groups: the planted markers' p-values are below 1e-200 and
# the other kept genes' stay above 1e-5 (printed below).
pval_threshold <- 1e-6
kept <- genes[genes %in% lr_genes]
over <- kept[kept %in% planted$gene]
hit <- lr_pairs$ligand %in% over | lr_pairs$receptor %in% over
sim_truth <- list(
  markers = planted[order(match(planted$gene, genes)), ],
  pval_threshold = pval_threshold,
  kept_genes = kept,
  overexpressed = over,
  interactions = lr_pairs$interaction[hit]
)
rownames(sim_truth$markers) <- NULL

# ---- check the answer with R's own test ------------------------------------
# Smallest one-sided p-value of each kept gene over the cell types. A row of
# equal values has no variance and R gives NaN: that is "not over-expressed".
min_p <- vapply(kept, function(g) {
  x <- sim_expr[g, ]
  p <- vapply(names(type_sizes), function(t) {
    stats::wilcox.test(x[cell_types == t], x[cell_types != t],
                       alternative = "greater", exact = FALSE,
                       correct = FALSE)$p.value
  }, numeric(1))
  if (all(is.nan(p))) 1 else min(p, na.rm = TRUE)
}, numeric(1))
found <- kept[min_p < pval_threshold]
if (!identical(found, over)) {
  stop("planted answer not recovered: found ", paste(found, collapse = " "),
       "; planted ", paste(over, collapse = " "))
}
null_p <- min_p[!kept %in% over]
cat(sprintf("%d genes x %d cells, %.1f%% zeros\n", n_genes, n_cells,
            100 * mean(sim_expr == 0)))
cat(sprintf("planted markers: largest p-value %.3g\n", max(min_p[over])))
cat(sprintf("other kept genes: smallest p-value %.3g (threshold %g)\n",
            min(null_p), pval_threshold))

save(sim_expr, file = "data/sim_expr.rda", compress = "xz", version = 2)
save(sim_cell_types, file = "data/sim_cell_types.rda", compress = "xz",
     version = 2)
save(sim_truth, file = "data/sim_truth.rda", compress = "xz", version = 2)
