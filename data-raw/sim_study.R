# Builds the simulated study shipped with the package, for the tests of
# lr_compare() under a design (three groups, a batch, paired donors):
#   data/sim_study.rda   sim_study, a list of the raw counts (an integer
#                        matrix, genes x cells, as sim_conditions' so that
#                        using the data set loads no package), the cells'
#                        type, group, donor, batch and sample, the samples,
#                        and the changes planted
#
# Needs data/lr_pairs.rda (data-raw/lr_pairs.R). Run from the package root:
#   Rscript data-raw/sim_study.R
#
# Model. Four cell types; six donors, each sampled once in each of three
# groups ("A", the reference, "B" and "C"): 18 samples, paired by donor. A
# batch of two levels, crossed with the group within donors (a sample is in
# batch "b1" when its donor's number plus its group's is even). Every gene
# of lr_pairs, and 150 filler genes, has a baseline mean count per cell in
# each type; each donor moves a gene's mean by a log-normal factor (sd
# 0.3, the same in every type), each batch by another (sd 0.3), each
# sample and type by a gamma factor of mean 1 (cv 0.2), each cell has a
# size factor, and a cell's count is negative binomial (size 2) around the
# product.
#
# Planted, by a factor of 3 in every sample of a group: in B, CCL5 in T
# cells and its receptor CCR5 in monocytes up (both partners of
# CCL5:CCR5, T cell -> Monocyte) and IL6 in fibroblasts up (the ligand
# alone); in C, TGFB1 in fibroblasts and TGFBR2 in T cells down (both
# partners of TGFB1:TGFBR2, Fibroblast -> T cell) and CXCR4 in B cells
# down (the receptor alone). sim_study$truth lists them per gene,
# sim_study$interactions per row of the differential table.
load("data/lr_pairs.rda")
RNGkind("Mersenne-Twister", "Inversion", "Rejection")
set.seed(20270104)

types <- c("T cell", "B cell", "Monocyte", "Fibroblast")
per_sample <- 12L
samples <- expand.grid(donor = paste0("d", 1:6), group = c("A", "B", "C"),
                       stringsAsFactors = FALSE)
samples$batch <- ifelse((match(samples$donor, paste0("d", 1:6)) +
                           match(samples$group, c("A", "B", "C"))) %% 2L == 0L,
                        "b1", "b2")
samples$sample <- paste(samples$donor, samples$group, sep = "_")
samples <- samples[c("sample", "donor", "group", "batch")]
cells <- do.call(rbind, lapply(seq_len(nrow(samples)), function(k) {
  data.frame(cell_type = rep(types, each = per_sample),
             samples[rep(k, per_sample * length(types)), ],
             row.names = NULL, stringsAsFactors = FALSE)
}))
cells$group <- factor(cells$group, levels = c("A", "B", "C"))
n_cells <- nrow(cells)

partners <- sort(unique(c(lr_pairs$ligand, lr_pairs$receptor)))
genes <- c(partners, sprintf("FILL%03d", 1:150))
n_genes <- length(genes)
base <- matrix(exp(stats::runif(n_genes * length(types), log(0.3), log(3))),
               n_genes, length(types), dimnames = list(genes, types))
fill <- grepl("^FILL", genes)
base[fill, ] <- exp(stats::rnorm(sum(fill) * length(types), 0, 1))

truth <- data.frame(
  gene = c("CCL5", "CCR5", "IL6", "TGFB1", "TGFBR2", "CXCR4"),
  cell_type = c("T cell", "Monocyte", "Fibroblast", "Fibroblast", "T cell",
                "B cell"),
  role = c("ligand", "receptor", "ligand", "ligand", "receptor", "receptor"),
  group = c("B", "B", "B", "C", "C", "C"),
  change = c("UP", "UP", "UP", "DOWN", "DOWN", "DOWN"),
  fold = c(3, 3, 3, 1 / 3, 1 / 3, 1 / 3), stringsAsFactors = FALSE)
for (k in seq_len(nrow(truth))) base[truth$gene[[k]], truth$cell_type[[k]]] <- 3

donor_eff <- matrix(exp(stats::rnorm(n_genes * 6, 0, 0.3)), n_genes)
batch_eff <- matrix(exp(stats::rnorm(n_genes * 2, 0, 0.3)), n_genes)
counts <- matrix(0L, n_genes, n_cells, dimnames = list(genes, NULL))
for (k in seq_len(nrow(samples))) {
  s <- samples[k, ]
  d <- match(s$donor, paste0("d", 1:6))
  b <- match(s$batch, c("b1", "b2"))
  for (t in types) {
    at <- which(cells$sample == s$sample & cells$cell_type == t)
    m <- base[, t] * donor_eff[, d] * batch_eff[, b] *
      stats::rgamma(n_genes, 25, 25)
    hit <- truth$cell_type == t & truth$group == s$group
    g <- match(truth$gene[hit], genes)
    m[g] <- m[g] * truth$fold[hit]
    sf <- exp(stats::rnorm(length(at), 0, 0.3))
    mu <- outer(m, sf)
    counts[, at] <- stats::rnbinom(length(mu), mu = mu, size = 2)
  }
}
storage.mode(counts) <- "integer"
colnames(counts) <- sprintf("cell%04d", seq_len(n_cells))
rownames(cells) <- colnames(counts)

# The rows of the differential table that carry a planted change: both
# partners of an interaction of lr_pairs changed in its sender and
# receiver, or one of them (with every sender or receiver type).
one_row <- function(k) {
  tr <- truth[k, ]
  pairs <- if (tr$role == "ligand") lr_pairs[lr_pairs$ligand == tr$gene, ] else
    lr_pairs[lr_pairs$receptor == tr$gene, ]
  if (!nrow(pairs)) return(NULL)
  other <- expand.grid(p = seq_len(nrow(pairs)), type = types,
                       stringsAsFactors = FALSE)
  data.frame(name = pairs$interaction[other$p],
             sender = if (tr$role == "ligand") tr$cell_type else other$type,
             receiver = if (tr$role == "ligand") other$type else tr$cell_type,
             group = tr$group, change = tr$change, stringsAsFactors = FALSE)
}
rows <- do.call(rbind, lapply(seq_len(nrow(truth)), one_row))
key <- paste(rows$name, rows$sender, rows$receiver, rows$group)
rows$partners <- ifelse(duplicated(key) | duplicated(key, fromLast = TRUE),
                        "both", "one")
rows <- rows[!duplicated(key), ]
rows <- rows[order(rows$group, rows$partners != "both", rows$name,
                   rows$sender, rows$receiver), ]
rownames(rows) <- NULL

sim_study <- list(counts = counts, cells = cells, samples = samples,
                  truth = truth, interactions = rows)
save(sim_study, file = "data/sim_study.rda", compress = "xz")
