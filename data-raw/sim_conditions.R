# Builds the simulated two-condition, multi-sample data set shipped with the
# package:
#   data/sim_conditions.rda   sim_conditions, a list of the raw counts
#                             (an integer matrix, genes x cells), the cells'
#                             type, condition and sample, and the changes
#                             planted
#
# Needs data/lr_pairs.rda (data-raw/lr_pairs.R). Run from the package root:
#   Rscript data-raw/sim_conditions.R
#
# Model. Four cell types in six samples, three per condition ("control",
# the reference, and "treated"). Every gene of lr_pairs has a baseline mean
# count per cell in each type (drawn once, so that most partners are
# detected in most types), as have 200 filler genes that give the
# normalisation of the test between samples a transcriptome to work on.
# Each sample moves every gene's mean in each type by a gamma factor of
# mean 1 (a biological coefficient of variation of 0.2: samples differ as
# individuals do), each cell has a size factor, and a cell's count is
# negative binomial (size 2) around the product.
#
# Planted: four partners change in one type in every treated sample, by a
# factor of 4 up or down; sim_conditions$truth lists them. Every row of the
# differential table with one of them as its ligand in that sender type,
# or as its receptor in that receiver type, is a planted change.
load("data/lr_pairs.rda")
RNGkind("Mersenne-Twister", "Inversion", "Rejection")
set.seed(20270102)

types <- c("T cell", "B cell", "Monocyte", "Fibroblast")
per_sample <- c("T cell" = 40, "B cell" = 30, "Monocyte" = 30,
                "Fibroblast" = 25)
samples <- data.frame(sample = c(paste0("ctrl", 1:3), paste0("trt", 1:3)),
                      condition = rep(c("control", "treated"), each = 3),
                      stringsAsFactors = FALSE)
cells <- do.call(rbind, lapply(seq_len(nrow(samples)), function(k) {
  data.frame(cell_type = rep(types, per_sample[types]),
             condition = samples$condition[[k]],
             sample = samples$sample[[k]], stringsAsFactors = FALSE)
}))
cells$condition <- factor(cells$condition, levels = c("control", "treated"))
n_cells <- nrow(cells)

partners <- sort(unique(c(lr_pairs$ligand, lr_pairs$receptor)))
genes <- c(partners, sprintf("FILL%03d", 1:200))
n_genes <- length(genes)
# Baseline mean count per cell of each gene in each type: partners between
# 0.3 and 3 (detected in roughly 20 % to 75 % of cells), fillers wider.
base <- matrix(exp(stats::runif(n_genes * length(types), log(0.3), log(3))),
               n_genes, length(types), dimnames = list(genes, types))
fill <- grepl("^FILL", genes)
base[fill, ] <- exp(stats::rnorm(sum(fill) * length(types), 0, 1))

truth <- data.frame(
  gene = c("CCL5", "IL6", "CXCR4", "CSF1"),
  cell_type = c("T cell", "Fibroblast", "B cell", "Fibroblast"),
  role = c("ligand", "ligand", "receptor", "ligand"),
  change = c("UP", "UP", "DOWN", "DOWN"),
  fold = c(4, 4, 1 / 4, 1 / 4), stringsAsFactors = FALSE)
# The planted partners are well expressed in their type, so that the
# change is seen from either side.
for (k in seq_len(nrow(truth))) {
  base[truth$gene[[k]], truth$cell_type[[k]]] <- 3
}

mu <- matrix(0, n_genes, n_cells)
bcv <- 0.2
for (s in samples$sample) {
  treated <- samples$condition[samples$sample == s] == "treated"
  for (t in types) {
    at <- which(cells$sample == s & cells$cell_type == t)
    m <- base[, t] * stats::rgamma(n_genes, 1 / bcv^2, 1 / bcv^2)
    if (treated) {
      hit <- truth$cell_type == t
      m[match(truth$gene[hit], genes)] <- m[match(truth$gene[hit], genes)] *
        truth$fold[hit]
    }
    sf <- exp(stats::rnorm(length(at), 0, 0.3))
    mu[, at] <- outer(m, sf)
  }
}
# A base matrix of integers: a sparse matrix (a dgCMatrix) in data/ would
# have R attach Matrix to the search path as soon as it is touched.
counts <- matrix(as.integer(stats::rnbinom(length(mu), mu = mu, size = 2)),
                 n_genes, n_cells,
                 dimnames = list(genes, paste0("cell", seq_len(n_cells))))

sim_conditions <- list(counts = counts, cells = cells,
                       truth = truth[c("gene", "cell_type", "role", "change")])
save(sim_conditions, file = "data/sim_conditions.rda", compress = "xz")
message("data/sim_conditions.rda: ", n_genes, " genes x ", n_cells,
        " cells, ", sum(counts != 0), " non-zeros, ",
        file.size("data/sim_conditions.rda"), " bytes")
