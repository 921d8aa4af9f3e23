# Builds the two data sets taken from the CRAN package scDiffCom (MIT
# licence, copyright 2021 the scDiffCom authors; see inst/COPYRIGHTS), so
# that the examples and vignettes show real results without a network:
#   data/lr_curated_subset.rda  lr_curated_subset, the interactions of
#                               scDiffCom's curated resource (human and
#                               mouse) that the example data can reach
#   data/tms_liver.rda          tms_liver, scDiffCom's liver sample (down-
#                               sampled from the Tabula Muris Senis) as a
#                               plain matrix and a table of its cells
#   data/lr_curated_annotations.rda
#                               lr_curated_annotations, the GO terms and KEGG
#                               pathways (lr_annotations(species = "mouse"))
#                               of the mouse interactions that tms_liver
#                               measures
#
# Needs the package installed, SeuratObject (pbmc_small, and to read the
# liver sample), and the resource: lr_database(), lr_annotations() and
# lr_sample_data() download it once (about 2 MB) when scDiffCom is not
# installed. Run from
# the package root:
#   Rscript data-raw/scdiffcom_subset.R
#
# The subset is every interaction with at least one gene (a ligand, a
# receptor or a subunit of either) among the genes of SeuratObject's
# pbmc_small or of the liver sample: the genes of an interaction that
# shares none with the data are never kept, tested or matched, so the
# script checks that lr_analysis() and lr_compare() on those data give the
# same result with the subset as with the whole resource (but for
# `unmeasured`, which lists the interactions of the table with a partner
# absent from the data). The annotations are those of the interactions whose
# every gene the liver sample measures (the only ones lr_compare() can test
# on it); the script checks that lr_enrich() gives the same tables with them
# as with the whole annotations.
library(varnelo)
stopifnot(requireNamespace("SeuratObject", quietly = TRUE))
Sys.setenv(VARNELO_NUM_THREADS = "2")

full <- list(human = lr_database(species = "human"),
             mouse = lr_database(species = "mouse"))
liver <- lr_sample_data("seurat_sample_tms_liver")

# ---- the liver sample -------------------------------------------------------
# The log-normalised values as scDiffCom stores them (its "data" layer),
# dense: a sparse matrix in data/ would need Matrix to be attached as soon
# as it is touched. Its counts are left out (the analyses read the values).
layer <- if (packageVersion("SeuratObject") >= "5.0.0") {
  SeuratObject::LayerData(liver, layer = "data")
} else {
  SeuratObject::GetAssayData(liver, slot = "data")
}
meta <- liver[[]]
tms_liver <- list(
  data = as.matrix(layer),
  cells = data.frame(cell_type = meta$cell_type,
                     cell_family = meta$cell_family,
                     age_group = meta$age_group, sex = meta$sex,
                     row.names = colnames(layer), stringsAsFactors = FALSE))
stopifnot(is.double(tms_liver$data), !anyNA(tms_liver$data),
          identical(tms_liver$data[tms_liver$data != 0], layer@x))

# ---- the subset of the resource ---------------------------------------------
genes_of <- function(table) {
  strsplit(paste(table$ligand, table$receptor, sep = "_"), "_", fixed = TRUE)
}
reachable <- function(table, genes) {
  vapply(genes_of(table), function(g) any(g %in% genes), logical(1))
}
example_genes <- list(
  human = union(rownames(SeuratObject::pbmc_small), rownames(tms_liver$data)),
  mouse = rownames(tms_liver$data))
lr_curated_subset <- lapply(c(human = "human", mouse = "mouse"), function(sp) {
  table <- full[[sp]]
  keep <- reachable(table, example_genes[[sp]])
  sub <- table[keep, , drop = FALSE]
  rownames(sub) <- NULL
  about <- attr(table, "resource")
  about$fetched <- NA_character_
  about$from <- "subset shipped with varnelo"
  about$subset <- paste0("the ", format(sum(keep), big.mark = ","), " of ",
                         format(nrow(table), big.mark = ","),
                         " interactions with a gene of ",
                         if (sp == "human") "pbmc_small or ", "tms_liver")
  attr(sub, "resource") <- about
  sub
})

# ---- the check: the subset gives the whole resource's results ---------------
same_result <- function(a, b) {
  a$unmeasured <- b$unmeasured <- NULL
  identical(unclass(a), unclass(b))
}
pbmc <- SeuratObject::pbmc_small
cases <- list(
  pbmc = list(pbmc, "human", list(pval_threshold = 1e-3)),
  liver = list(tms_liver$data, "mouse", list()),
  liver_species = list(tms_liver$data, "human", list()))
for (name in names(cases)) {
  x <- cases[[name]]
  labels <- if (name == "pbmc") SeuratObject::Idents(pbmc) else tms_liver$cells$cell_type
  run <- function(table) suppressWarnings(do.call(lr_analysis,
    c(list(x[[1]], labels, table), x[[3]])))
  stopifnot(same_result(run(full[[x[[2]]]]), run(lr_curated_subset[[x[[2]]]])))
}
age <- factor(tms_liver$cells$age_group, levels = c("YOUNG", "OLD"))
compare <- function(table) {
  lr_compare(tms_liver$data, tms_liver$cells$cell_type, age, table,
             permutations = 99, seed = 1)
}
stopifnot(same_result(compare(full$mouse), compare(lr_curated_subset$mouse)))

# ---- the annotations of the liver's interactions ------------------------------
ann <- lr_annotations(species = "mouse")
measured <- function(p) vapply(strsplit(p, "_", fixed = TRUE),
                               function(g) all(g %in% rownames(tms_liver$data)),
                               logical(1))
mouse_sub <- lr_curated_subset$mouse
tested <- mouse_sub$interaction[measured(mouse_sub$ligand) &
                                  measured(mouse_sub$receptor)]
lr_curated_annotations <- ann[ann$interaction %in% tested, , drop = FALSE]
rownames(lr_curated_annotations) <- NULL
about <- attr(ann, "resource")
about$fetched <- NA_character_
about$from <- "subset shipped with varnelo"
about$subset <- paste0("the annotations of the ",
                       format(length(unique(lr_curated_annotations$interaction)),
                              big.mark = ","),
                       " mouse interactions whose every gene tms_liver ",
                       "measures")
attr(lr_curated_annotations, "resource") <- about
cmp <- compare(lr_curated_subset$mouse)
for (by in c("GO", "KEGG")) {
  stopifnot(identical(
    suppressMessages(lr_enrich(cmp, by = by, annotations = ann)),
    suppressMessages(lr_enrich(cmp, by = by,
                               annotations = lr_curated_annotations))))
}

save(lr_curated_subset, file = "data/lr_curated_subset.rda", compress = "xz",
     version = 2)
save(lr_curated_annotations, file = "data/lr_curated_annotations.rda",
     compress = "xz", version = 2)
save(tms_liver, file = "data/tms_liver.rda", compress = "xz", version = 2)
message("data/lr_curated_subset.rda: ",
        paste(vapply(lr_curated_subset, nrow, 1L), collapse = " human and "),
        " mouse interactions, ", file.size("data/lr_curated_subset.rda"),
        " bytes; data/lr_curated_annotations.rda: ",
        nrow(lr_curated_annotations), " annotations, ",
        file.size("data/lr_curated_annotations.rda"),
        " bytes; data/tms_liver.rda: ", nrow(tms_liver$data), " genes x ",
        ncol(tms_liver$data), " cells, ", file.size("data/tms_liver.rda"),
        " bytes")
