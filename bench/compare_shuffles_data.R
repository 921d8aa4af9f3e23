# The data of the shuffle route's benchmark (compare_shuffles.R): the
# liver sample of scDiffCom (lr_sample_data(download = FALSE): young
# against old mice, one sample each, with the mouse resource), or a
# simulation of `cells` cells from sparse_data.R (2,000 genes, cached in
# `cache`), 1,854 of its rows (drawn under set.seed(2027)) named after the
# partner genes of lr_database("scDiffCom", "human"), its 10 types each cut
# in two at random (20 types) and the cells split at random into two
# conditions. A list: x (genes x cells, log-normalised), types, condition,
# db, seed.
compare_shuffles_data <- function(case, cells = 200000, cache = "") {
  if (case == "liver") {
    liver <- suppressMessages(lr_sample_data(download = FALSE))
    md <- liver[[]]
    return(list(x = SeuratObject::GetAssayData(liver, slot = "data"),
                types = md$cell_type,
                condition = factor(md$age_group, levels = c("YOUNG", "OLD")),
                db = lr_database(species = "mouse", download = FALSE), seed = 42))
  }
  d <- cached_sparse_data(2000, cells, cache)
  db <- lr_database("scDiffCom", "human")
  partner_genes <- unique(unlist(strsplit(c(db$ligand, db$receptor), "_",
                                          fixed = TRUE)))
  set.seed(2027)
  genes <- rownames(d$counts)
  genes[sample.int(length(genes), length(partner_genes))] <- partner_genes
  x <- d$counts
  rownames(x) <- genes
  half <- sample(c("a", "b"), ncol(x), replace = TRUE)
  condition <- factor(sample(c("A", "B"), ncol(x), replace = TRUE))
  list(x = x, types = paste0(d$labels, "_", half), condition = condition,
       db = db, seed = 1)
}
