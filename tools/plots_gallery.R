# A gallery of the plots at atlas size, to look at by eye: simulated data
# with 6, 25 and 40 cell types of long names, the example data (6 types)
# and a result without any interaction, each plot saved as a PNG of 7 x 5 in
# (ggsave's size on a small screen) and of 14 x 11 in, at 100 dpi (the
# labels are fitted to each size when drawn).
#
#   R_LIBS=/tmp/me/lib Rscript tools/plots_gallery.R [out_dir] [sizes]
#
# out_dir defaults to /tmp/plots_png; sizes to "6,25,40". Files are named
# <plot>_<n>types_<w>x<h>.png (and <plot>_example_..., <plot>_empty_...).
# The pictures of lr_compare() are drawn for the same atlases, split into
# two conditions (compare_<plot>_<n>types_...), and for sim_conditions
# (compare_<plot>_example_...). The big resource (the made-up pairs of
# partners that are not in the data, as a real resource has thousands of)
# is drawn with `top = NULL` in dots_all_<n>types_..., whose caption lists
# them. The pictures of lr_spatial() are drawn for a slide of 20,000 cells
# with the same types in patches (spatial_<plot>_<n>types_...) and for
# sim_slide (spatial_<plot>_example_...).

suppressPackageStartupMessages({
  library(varnelo)
  library(ggplot2)
})
Sys.setenv(VARNELO_NUM_THREADS = 2)

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "/tmp/plots_png"
sizes <- if (length(args) >= 2L) {
  as.integer(strsplit(args[[2L]], ",", fixed = TRUE)[[1L]])
} else {
  c(6L, 25L, 40L)
}
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# Long cell-type names as an atlas has them: a type and a state, so that
# many names share a long start (which shortened labels must keep apart).
long_type_names <- function(n) {
  base <- c("regulatory T cell (FOXP3+) of the lamina propria",
            "CD14+ classical monocyte", "CD16+ non-classical monocyte",
            "naive CD4+ alpha-beta T cell", "effector memory CD8+ T cell",
            "plasmacytoid dendritic cell",
            "conventional dendritic cell type 2",
            "CD56-bright natural killer cell",
            "class-switched memory B cell", "cancer-associated fibroblast",
            "lymphatic endothelial cell", "alveolar type II epithelial cell",
            "vascular smooth muscle cell", "tissue-resident macrophage")
  state <- c("inflamed", "resting", "proliferating")
  all <- c(base, as.vector(outer(base, state,
                                 function(b, s) paste0(b, " (", s, ")"))))
  all[seq_len(n)]
}

# Log-normalised-looking data: `cells` cells per type, the genes of
# lr_pairs plus filler genes; every type has three of the table's genes
# raised (markers), drawn at random, so that types share markers and talk
# to many others.
sim_atlas <- function(n_types, cells = 40L, seed = 1L) {
  set.seed(seed)
  types <- long_type_names(n_types)
  labels <- rep(types, each = cells)
  lr_genes <- unique(c(lr_pairs$ligand, lr_pairs$receptor))
  genes <- c(lr_genes, sprintf("FILLER%03d", 1:200))
  n_cells <- length(labels)
  detect <- matrix(0.12, length(genes), n_types, dimnames = list(genes, types))
  level <- matrix(1, length(genes), n_types, dimnames = list(genes, types))
  for (t in types) {
    up <- sample(lr_genes, 3L)
    detect[up, t] <- 0.85
    level[up, t] <- runif(3L, 2, 3.5)
  }
  p <- detect[, labels, drop = FALSE]
  mu <- level[, labels, drop = FALSE]
  on <- matrix(runif(length(p)) < p, nrow(p))
  expr <- ifelse(on, round(mu * exp(rnorm(length(p), 0, 0.25)), 2), 0)
  dimnames(expr) <- list(genes, sprintf("cell%05d", seq_len(n_cells)))
  list(expr = expr, labels = labels)
}

# lr_pairs and, as a real resource does, many pairs whose receptor (and
# some ligands) are not in the data.
big_table <- function(n_extra = 150L) {
  set.seed(2L)
  ligands <- unique(lr_pairs$ligand)
  absent <- sprintf("ORPHANR%03d", seq_len(n_extra))
  extra <- data.frame(ligand = sample(ligands, n_extra, replace = TRUE),
                      receptor = absent, stringsAsFactors = FALSE)
  extra$interaction <- paste(extra$ligand, extra$receptor, sep = "_")
  rbind(lr_pairs, extra)
}

save_png <- function(plot, name) {
  vapply(list(c(7, 5), c(14, 11)), function(size) {
    path <- file.path(out_dir, sprintf("%s_%gx%g.png", name, size[[1L]],
                                       size[[2L]]))
    ggsave(path, plot, width = size[[1L]], height = size[[2L]], dpi = 100)
    path
  }, "")
}

gallery <- function(res, tag) {
  types <- names(res$cell_types)
  c(save_png(lr_plot_dots(res), paste0("dots_", tag)),
    save_png(lr_plot_heatmap(res), paste0("heatmap_", tag)),
    save_png(lr_plot_heatmap(res, value = "score", order = "cluster"),
             paste0("heatmap_score_", tag)),
    save_png(lr_plot_heatmap(res, senders = types[seq_len(3L)],
                             order = "total"),
             paste0("heatmap_senders_", tag)),
    save_png(lr_plot_bubbles(res), paste0("bubbles_", tag)),
    save_png(lr_plot_network(res), paste0("network_", tag)),
    save_png(lr_plot_network(res, value = "score", top = NULL),
             paste0("network_all_", tag)),
    save_png(lr_plot_network(res, senders = types[[1L]]),
             paste0("network_sender_", tag)))
}

# The pictures of a result of lr_compare().
compare_gallery <- function(res, tag) {
  c(save_png(lr_plot_volcano(res), paste0("compare_volcano_", tag)),
    save_png(lr_plot_changes(res), paste0("compare_changes_", tag)),
    save_png(lr_plot_compare_dots(res), paste0("compare_dots_", tag)))
}

# An atlas in two conditions: every other cell of a type is "treated", in
# which the markers of half of the types are raised or lowered.
compare_atlas <- function(sim) {
  set.seed(3L)
  condition <- rep(c("control", "treated"), length.out = ncol(sim$expr))
  types <- unique(sim$labels)
  expr <- sim$expr
  for (t in sample(types, max(1L, length(types) %/% 2L))) {
    cells <- sim$labels == t & condition == "treated"
    markers <- rowMeans(expr[, sim$labels == t] > 0) > 0.5
    expr[markers, cells] <- expr[markers, cells] * sample(c(0.2, 3), 1L)
  }
  lr_compare(expr, sim$labels, condition, lr_pairs, permutations = 1999)
}

written <- character(0)
for (n in sizes) {
  sim <- sim_atlas(n)
  res <- lr_analysis(sim$expr, sim$labels, big_table())
  best <- res$communication[1L, ]
  cat(sprintf(paste("%d types: %d matched interactions, %d rows; best row",
                    "%s, %s -> %s, score %.2f\n"),
              n, nrow(res$interactions), nrow(res$communication), best$name,
              best$sender, best$receiver, best$score))
  written <- c(written, gallery(res, paste0(n, "types")),
               save_png(lr_plot_dots(res, top = NULL),
                        paste0("dots_all_", n, "types")),
               compare_gallery(compare_atlas(sim), paste0(n, "types")))
}

example <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
written <- c(written, gallery(example, "example"))

cells <- sim_conditions$cells
written <- c(written, compare_gallery(
  lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
             lr_pairs, permutations = 1999), "example"))

empty <- example
empty$overexpressed <- character(0)
empty$interactions <- example$interactions[0, ]
empty$communication <- example$communication[0, ]
empty$partner_stats <- example$partner_stats[0, ]
written <- c(written, suppressMessages(gallery(empty, "empty")))

# A slide of `n` cells: the types in patches of a grid, two neighbouring
# types mixed in each patch of the left half, where the odd types express
# CXCL12 and the even ones CXCR4.
spatial_atlas <- function(n_types, n = 20000L, seed = 4L) {
  set.seed(seed)
  x <- runif(n, 0, 1000)
  y <- runif(n, 0, 1000)
  g <- ceiling(sqrt(n_types))
  type <- (floor(x / (1000 / g)) + g * floor(y / (1000 / g))) %% n_types + 1
  mixed <- runif(n) < 0.5 & x < 500
  type[mixed] <- type[mixed] %% n_types + 1
  left <- x < 500
  expr <- log1p(rbind(
    CXCL12 = ifelse(type %% 2 == 1 & left, rpois(n, 3), rpois(n, 0.05)),
    CXCR4 = ifelse(type %% 2 == 0 & left, rpois(n, 3), rpois(n, 0.05)),
    TGFB1 = rpois(n, 0.3), TGFBR2 = rpois(n, 0.3)))
  colnames(expr) <- sprintf("cell%05d", seq_len(n))
  coords <- cbind(x = x, y = y)
  rownames(coords) <- colnames(expr)
  list(expr = expr, coords = coords, types = long_type_names(n_types)[type])
}

spatial_gallery <- function(sl, tag) {
  lr <- lr_pairs[lr_pairs$interaction %in% c("CXCL12_CXCR4", "SPP1_CD44",
                                             "TGFB1_TGFBR2"), ]
  res <- lr_spatial(sl$expr, sl$coords, lr, cell_types = sl$types,
                    permutations = 199)
  c(save_png(lr_plot_spatial(res, "CXCL12_CXCR4", coords = sl$coords),
             paste0("spatial_cosine_", tag)),
    save_png(lr_plot_spatial(res, "CXCL12_CXCR4", "moran", coords = sl$coords),
             paste0("spatial_moran_", tag)),
    save_png(lr_plot_spatial(res, "CXCL12_CXCR4", "moran", coords = sl$coords,
                             binned = TRUE, bins = 100),
             paste0("spatial_binned_", tag)),
    save_png(lr_plot_spatial_types(res), paste0("spatial_types_", tag)))
}

for (n in sizes) {
  written <- c(written, spatial_gallery(spatial_atlas(n), paste0(n, "types")))
}
written <- c(written, spatial_gallery(
  list(expr = sim_slide$expr, coords = sim_slide$coords,
       types = sim_slide$cells$cell_type), "example"))

cat(written, sep = "\n")
