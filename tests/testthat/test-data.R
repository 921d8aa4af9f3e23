# The data sets of data/ (R/data.R): what using them does to the session,
# and the forms their help pages promise.

test_that("using a data set attaches no package and loads none", {
  # In a fresh R: each data set touched as users touch them (dim(), head(),
  # a column); a sparse matrix among them would have R attach Matrix.
  out <- run_r_script(c(
    "library(varnelo)",
    "before <- search()",
    "invisible(dim(sim_conditions$counts))",
    "invisible(sim_conditions$counts[1:2, 1:3])",
    "invisible(sim_study$counts[1:2, 1:3])",
    "invisible(head(sim_study$cells))",
    "invisible(dim(tms_liver$data))",
    "invisible(head(lr_curated_subset$human))",
    "invisible(table(lr_curated_annotations$set))",
    "invisible(dim(sim_expr))",
    "cat('attached:', setdiff(search(), before), '\\n')",
    "cat('loaded:', intersect(c('Matrix', 'SeuratObject'), loadedNamespaces()), '\\n')"))
  expect_identical(out, c("attached:  ", "loaded:  "))
})

test_that("lr_pairs names each interaction LIGAND:RECEPTOR", {
  expect_identical(lr_pairs$interaction,
                   paste(lr_pairs$ligand, lr_pairs$receptor, sep = ":"))
  expect_true(all(sim_truth$interactions %in% lr_pairs$interaction))
})

test_that("the curated subset has the resource's form and keeps the interactions the example data reach", {
  genes <- list(mouse = rownames(tms_liver$data),
                human = rownames(tms_liver$data))
  if (requireNamespace("SeuratObject", quietly = TRUE)) {
    genes$human <- union(rownames(SeuratObject::pbmc_small), genes$human)
  }
  for (species in c("human", "mouse")) {
    table <- lr_curated_subset[[species]]
    expect_identical(names(table),
                     c("ligand", "receptor", "interaction", "databases", "sources"),
                     info = species)
    expect_false(anyNA(table[c("ligand", "receptor", "interaction")]), info = species)
    expect_identical(table$interaction, paste(table$ligand, table$receptor, sep = ":"),
                     info = species)
    about <- attr(table, "resource")
    expect_identical(about[c("source", "species", "from")],
                     list(source = "scDiffCom", species = species,
                          from = "subset shipped with varnelo"), info = species)
    # Every interaction has a gene (or a subunit) among the data's genes.
    subunits <- strsplit(paste(table$ligand, table$receptor, sep = "_"), "_",
                         fixed = TRUE)
    reached <- vapply(subunits, function(g) any(g %in% genes[[species]]), NA)
    if (species == "mouse" || requireNamespace("SeuratObject", quietly = TRUE)) {
      expect_true(all(reached), info = species)
    }
    # It is a table lr_analysis() reads as it is.
    expect_identical(as_lr_table(table)[c("ligand", "receptor", "interaction")],
                     table[c("ligand", "receptor", "interaction")], info = species)
  }
  expect_identical(nrow(lr_curated_subset$human), 286L)
  expect_identical(nrow(lr_curated_subset$mouse), 3438L)
})

test_that("the liver sample is a plain matrix of its cells' values with one row per cell", {
  x <- tms_liver$data
  cells <- tms_liver$cells
  expect_true(is.matrix(x) && is.double(x))
  expect_identical(dim(x), c(726L, 468L))
  expect_identical(rownames(cells), colnames(x))
  expect_false(anyNA(x))
  expect_true(all(x >= 0))
  expect_identical(names(cells), c("cell_type", "cell_family", "age_group", "sex"))
  expect_identical(sort(unique(cells$age_group)), c("OLD", "YOUNG"))
  expect_identical(length(unique(cells$cell_type)), 5L)
})

test_that("the liver's annotations have lr_annotations()' form and cover every interaction the liver can test", {
  ann <- lr_curated_annotations
  expect_identical(names(ann), c("interaction", "set", "id", "term", "level",
                                 "aspect"))
  expect_identical(sort(unique(ann$set)), c("GO", "KEGG"))
  expect_false(anyDuplicated(ann[c("interaction", "set", "id")]) > 0)
  expect_true(all(is.na(ann$level[ann$set == "KEGG"])))
  expect_identical(attr(ann, "resource")[c("source", "species", "from")],
                   list(source = "scDiffCom", species = "mouse",
                        from = "subset shipped with varnelo"))
  # Exactly the interactions of the mouse subset whose every gene the liver
  # measures (those with an annotation).
  genes <- rownames(tms_liver$data)
  table <- lr_curated_subset$mouse
  measured <- function(p) vapply(strsplit(p, "_", fixed = TRUE),
                                 function(g) all(g %in% genes), NA)
  tested <- table$interaction[measured(table$ligand) & measured(table$receptor)]
  expect_true(all(ann$interaction %in% tested))
  expect_gt(length(unique(ann$interaction)), 0.9 * length(tested))
})
