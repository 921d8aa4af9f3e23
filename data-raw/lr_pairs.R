# Builds data/lr_pairs.rda: a small ligand-receptor table for examples.
#
# The pairs are well-known human ligand-receptor interactions written down
# from general knowledge, one ligand gene and one receptor gene each (HGNC
# symbols). The table is an illustration for the package's examples, tests,
# demo and vignette; it is not a curated database and is far from complete.
# Multi-subunit complexes (integrins, cytokine receptor chains that only
# signal together) are kept to one representative chain on purpose.
#
# Run from the package root:  Rscript data-raw/lr_pairs.R

pairs <- c(
  # growth factors
  "TGFB1",  "TGFBR1",
  "TGFB1",  "TGFBR2",
  "TGFB2",  "TGFBR2",
  "VEGFA",  "FLT1",
  "VEGFA",  "KDR",
  "PDGFA",  "PDGFRA",
  "PDGFB",  "PDGFRB",
  "EGF",    "EGFR",
  "TGFA",   "EGFR",
  "HBEGF",  "EGFR",
  "HGF",    "MET",
  "FGF2",   "FGFR1",
  "IGF1",   "IGF1R",
  "INS",    "INSR",
  "NGF",    "NTRK1",
  "BMP2",   "BMPR1A",
  "ANGPT1", "TEK",
  "KITLG",  "KIT",
  "CSF1",   "CSF1R",
  # chemokines
  "CXCL12", "CXCR4",
  "CCL2",   "CCR2",
  "CCL5",   "CCR5",
  "CXCL8",  "CXCR1",
  "CXCL8",  "CXCR2",
  "CCL19",  "CCR7",
  "CCL21",  "CCR7",
  # cytokines
  "IL6",    "IL6R",
  "IL1B",   "IL1R1",
  "TNF",    "TNFRSF1A",
  "TNF",    "TNFRSF1B",
  "IFNG",   "IFNGR1",
  "IL2",    "IL2RA",
  "IL4",    "IL4R",
  "IL7",    "IL7R",
  "IL10",   "IL10RA",
  "MIF",    "CD74",
  # immune checkpoints and co-stimulation
  "CD274",  "PDCD1",
  "CD80",   "CD28",
  "CD86",   "CTLA4",
  "CD40LG", "CD40",
  "LGALS9", "HAVCR2",
  "FASLG",  "FAS",
  # development and adhesion
  "DLL1",   "NOTCH1",
  "JAG1",   "NOTCH1",
  "WNT5A",  "FZD5",
  "EFNB2",  "EPHB4",
  "SEMA3A", "NRP1",
  "SPP1",   "CD44",
  "APOE",   "LRP1"
)
pairs <- matrix(pairs, ncol = 2, byrow = TRUE)

lr_pairs <- data.frame(
  ligand = pairs[, 1],
  receptor = pairs[, 2],
  interaction = paste(pairs[, 1], pairs[, 2], sep = ":"),
  stringsAsFactors = FALSE
)

stopifnot(
  !anyDuplicated(lr_pairs$interaction),
  !anyNA(pairs),
  grepl("^[A-Z0-9]+$", pairs)
)

save(lr_pairs, file = "data/lr_pairs.rda", compress = "xz", version = 2)
