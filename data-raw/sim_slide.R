# Builds the simulated slide shipped with the package, data/sim_slide.rda:
# one slide of 2,400 cells with planted spatial patterns, for lr_spatial()'s
# examples, tests and vignette. Run from the package root:
#   Rscript data-raw/sim_slide.R
#
# Layout (microns): cells at uniform positions on a 1,000 x 1,000 square.
#   - a niche in the lower left corner (x, y < 350): fibroblasts and T cells
#     mixed; the fibroblasts there express CXCL12 and the T cells CXCR4:
#     ligand and receptor in neighbouring cells (the co-localised pair);
#   - the left part (x < 400) outside the niche holds macrophages expressing
#     SPP1, the right part (x > 600) tumour cells expressing CD44, the band
#     between them epithelial cells: SPP1 and CD44 are each expressed over a
#     large area but never in neighbouring cells (the pair kept apart);
#   - TGFB1 and TGFBR2 are expressed at random, in a fifth of the cells each,
#     wherever they are (the null pair);
#   - every other gene of lr_pairs at a low background level in random cells.
# Values are log1p of Poisson counts, rounded to two decimals.
load("data/lr_pairs.rda")
RNGkind("Mersenne-Twister", "Inversion", "Rejection")
set.seed(20270104)
n <- 2400
x <- runif(n, 0, 1000)
y <- runif(n, 0, 1000)
niche <- x < 350 & y < 350
type <- ifelse(niche, ifelse(runif(n) < 0.5, "Fibroblast", "T cell"),
               ifelse(x < 400, "Macrophage",
                      ifelse(x > 600, "Tumour", "Epithelial")))
genes <- unique(c(lr_pairs$ligand, lr_pairs$receptor))
expr <- matrix(0, length(genes), n, dimnames = list(genes, paste0("cell", seq_len(n))))
background <- matrix(rpois(length(expr), 0.03), length(genes))
expr[] <- background
plant <- function(gene, cells, rate) {
  expr[gene, cells] <<- expr[gene, cells] + rpois(sum(cells), rate)
}
plant("CXCL12", type == "Fibroblast", 4)
plant("CXCR4", type == "T cell", 4)
plant("SPP1", type == "Macrophage", 4)
plant("CD44", type == "Tumour", 4)
plant("TGFB1", runif(n) < 0.2, 4)
plant("TGFBR2", runif(n) < 0.2, 4)
expr <- round(log1p(expr), 2)
coords <- cbind(x = round(x, 1), y = round(y, 1))
rownames(coords) <- colnames(expr)
sim_slide <- list(
  expr = expr, coords = coords,
  cells = data.frame(cell_type = type, niche = niche, row.names = colnames(expr)),
  truth = data.frame(ligand = c("CXCL12", "SPP1", "TGFB1"),
                     receptor = c("CXCR4", "CD44", "TGFBR2"),
                     pattern = c("co-localised", "apart", "null")))
save(sim_slide, file = "data/sim_slide.rda", compress = "xz")
