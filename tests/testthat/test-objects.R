# lr_analysis() on a SingleCellExperiment (or SummarizedExperiment) and on a
# Seurat object: the same result as the matrix call on the matrix the object
# stores, dispatch without the classes' packages attached, and errors that
# name the argument and what the object holds.

# The value of a call, or the text of its error: two calls that fail the
# same way compare equal, so "the object's matrix reaches the matrix method
# as it is" holds whether that method takes the matrix type or refuses it.
outcome <- function(expr) tryCatch(expr, error = conditionMessage)

small_sce <- function(assay = sim_expr[, 1:600], ...) {
  SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = round(exp(as.matrix(assay))) - 1, logcounts = assay),
    colData = data.frame(cell_type = sim_cell_types[1:600],
                         batch = rep(c("b1", "b2"), 300)),
    ...)
}

test_that("a SingleCellExperiment gives the matrix call's result, its matrix type kept", {
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("Matrix")
  dense <- sim_expr[, 1:600]
  integer <- round(dense * 10)
  storage.mode(integer) <- "integer"
  sparse <- as(dense, "CsparseMatrix")
  assays <- list(dense = dense, integer = integer, dgCMatrix = sparse,
                 # refused by the matrix method: it must arrive unconverted
                 dgTMatrix = as(sparse, "TsparseMatrix"))
  if (requireNamespace("DelayedArray", quietly = TRUE)) {
    assays$DelayedMatrix <- DelayedArray::DelayedArray(sparse)
  }
  labels <- sim_cell_types[1:600]
  expected <- list()
  for (kind in names(assays)) {
    mat <- assays[[kind]]
    sce <- small_sce(mat)
    before <- sce
    expected[[kind]] <- outcome(lr_analysis(mat, labels, lr_pairs,
                                            pval_threshold = 1e-4))
    expect_identical(outcome(lr_analysis(sce, "cell_type", lr_pairs,
                                         pval_threshold = 1e-4)),
                     expected[[kind]], label = kind)
    # A factor's levels order the cell types: in the order of first
    # appearance, the result is the text's.
    expect_identical(outcome(lr_analysis(sce, factor(labels, unique(labels)),
                                         lr_pairs, 1e-4)),
                     expected[[kind]], label = kind)
    expect_identical(sce, before)
  }
  expect_identical(expected$dgCMatrix, expected$dense)
  expect_match(expected$dgTMatrix, "dgTMatrix", fixed = TRUE)

  # Another assay, by name or position, and the table's own column names.
  sce <- small_sce()
  tab <- setNames(lr_pairs, c("from", "to", "id"))
  expected <- lr_analysis(SummarizedExperiment::assay(sce, "counts"),
                          sim_cell_types[1:600], tab, ligand_col = "from",
                          receptor_col = "to", name_col = "id")
  for (a in list("counts", 1L, 1)) {
    expect_identical(lr_analysis(sce, "cell_type", tab, assay = a,
                                 ligand_col = "from", receptor_col = "to",
                                 name_col = "id"), expected)
  }
})

test_that("S4 dispatch reaches the method for subclasses and a plain SummarizedExperiment", {
  skip_if_not_installed("SingleCellExperiment")
  sce <- small_sce()
  expected <- lr_analysis(sim_expr[, 1:600], sim_cell_types[1:600], lr_pairs)

  where <- new.env()
  setClass("VarneloTestSCE", contains = "SingleCellExperiment",
                    where = where)
  on.exit(removeClass("VarneloTestSCE", where = where))
  sub <- new("VarneloTestSCE", sce)
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = SummarizedExperiment::assays(sce),
    colData = SummarizedExperiment::colData(sce))
  for (obj in list(sce, sub, se)) {
    expect_identical(lr_analysis(obj, "cell_type", lr_pairs), expected,
                     label = class(obj))
  }
})

test_that("objects read from a file dispatch without their packages attached", {
  skip_if_not_installed("callr")
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("SeuratObject")
  sce_file <- tempfile(fileext = ".rds")
  seurat_file <- tempfile(fileext = ".rds")
  on.exit(unlink(c(sce_file, seurat_file)))
  saveRDS(small_sce(), sce_file)
  saveRDS(SeuratObject::pbmc_small, seurat_file)

  got <- callr::r(function(sce_file, seurat_file) {
    Sys.setenv(VARNELO_NUM_THREADS = "2")
    library(varnelo)
    sce <- readRDS(sce_file)
    seurat <- readRDS(seurat_file)
    before <- loadedNamespaces()
    list(before = before,
         sce = lr_analysis(sce, "cell_type", lr_pairs),
         seurat = lr_analysis(seurat, lr_table = lr_pairs,
                              pval_threshold = 1e-3))
  }, args = list(sce_file, seurat_file), libpath = .libPaths())

  expect_false(any(c("SingleCellExperiment", "SummarizedExperiment",
                     "SeuratObject") %in% got$before))
  expect_identical(got$sce, lr_analysis(sim_expr[, 1:600],
                                        sim_cell_types[1:600], lr_pairs))
  pbmc <- SeuratObject::pbmc_small
  expect_identical(got$seurat, lr_analysis(
    varnelo:::seurat_layer(pbmc, "RNA", "data"), SeuratObject::Idents(pbmc),
    lr_pairs, pval_threshold = 1e-3))
})

test_that("a Seurat object gives the matrix call's result for each source of labels", {
  skip_if_not_installed("SeuratObject")
  pbmc <- SeuratObject::pbmc_small
  before <- pbmc
  data <- varnelo:::seurat_layer(pbmc, "RNA", "data")
  scaled <- varnelo:::seurat_layer(pbmc, "RNA", "scale.data")
  idents <- SeuratObject::Idents(pbmc)
  groups <- pbmc[[]]$groups
  run <- function(...) lr_analysis(..., pval_threshold = 1e-3)
  cases <- list(
    identities = list(run(pbmc, lr_table = lr_pairs),
                      run(data, idents, lr_pairs)),
    named_assay = list(run(pbmc, NULL, lr_pairs, assay = "RNA"),
                       run(data, idents, lr_pairs)),
    metadata_column = list(run(pbmc, "groups", lr_pairs),
                           run(data, groups, lr_pairs)),
    # As text, the identities' types come in the order of first
    # appearance, not of their levels.
    vector = list(run(pbmc, as.character(idents), lr_pairs),
                  run(data, as.character(idents), lr_pairs)),
    dense_layer = list(run(pbmc, lr_table = lr_pairs, layer = "scale.data"),
                       run(scaled, idents, lr_pairs))
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]], cases[[name]][[2]], label = name)
  }
  expect_identical(cases$identities[[1]]$overexpressed, c("CCL5", "IL1B"))
  expect_s4_class(data, "dgCMatrix")
  expect_true(is.matrix(scaled))  # the layers asked for, each as stored
  expect_identical(pbmc, before)
})

test_that("a layer with its cells in another order gets each cell's label", {
  skip_if_not_installed("SeuratObject")
  skip_if(packageVersion("SeuratObject") >= "5.0.0",
          "builds the layer through SeuratObject 4's slots")
  pbmc <- SeuratObject::pbmc_small
  data <- varnelo:::seurat_layer(pbmc, "RNA", "data")
  idents <- SeuratObject::Idents(pbmc)
  perm <- rev(seq_len(ncol(pbmc)))
  pbmc@assays$RNA@data <- data[, perm]
  expect_identical(
    lr_analysis(pbmc, lr_table = lr_pairs, pval_threshold = 1e-3),
    lr_analysis(data[, perm], idents[perm], lr_pairs, pval_threshold = 1e-3))

  colnames(data)[[5]] <- "NOT_A_CELL"
  pbmc@assays$RNA@data <- data
  expect_error(lr_analysis(pbmc, lr_table = lr_pairs),
               paste0("`layer`: layer \"data\" of assay \"RNA\" of `expr` ",
                      "holds cells that the object's metadata does not list, ",
                      "such as \"NOT_A_CELL\": the object is inconsistent."),
               fixed = TRUE)
})

test_that("bad object input: errors name the argument and what the object holds", {
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("SeuratObject")
  sce <- small_sce()
  raw_sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(counts = SummarizedExperiment::assay(sce, "counts")),
    colData = SummarizedExperiment::colData(sce))
  bare_sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(SummarizedExperiment::assay(sce, "counts")))
  na_types <- replace(sim_cell_types[1:600], c(3, 9), NA)
  sce_na <- sce
  sce_na$cell_type <- na_types
  pbmc <- SeuratObject::pbmc_small
  raw_pbmc <- suppressWarnings(SeuratObject::CreateSeuratObject(
    varnelo:::seurat_layer(pbmc, "RNA", "counts")))
  id_na <- SeuratObject::Idents(pbmc)
  id_na[5] <- NA
  pbmc_na <- pbmc
  SeuratObject::Idents(pbmc_na) <- id_na
  seurat_v5 <- packageVersion("SeuratObject") >= "5.0.0"
  pbmc_cols <- paste0("\"", colnames(pbmc[[]]), "\"", collapse = ", ")

  cases <- list(
    sce_no_logcounts = list(
      quote(lr_analysis(raw_sce, "cell_type", lr_pairs)),
      paste0("`assay`: `expr` has no assay \"logcounts\"; its assays are: ",
             "\"counts\". Normalise it first (e.g. scuttle::logNormCounts()) ",
             "or name the assay to test with `assay`.")),
    sce_missing_assay = list(
      quote(lr_analysis(sce, "cell_type", lr_pairs, assay = "normcounts")),
      paste0("`assay`: `expr` has no assay \"normcounts\"; its assays are: ",
             "\"counts\", \"logcounts\".")),
    sce_assay_number = list(
      quote(lr_analysis(sce, "cell_type", lr_pairs, assay = 3)),
      paste0("`assay`: `expr` has no assay number 3; its assays are: ",
             "\"counts\", \"logcounts\".")),
    sce_assay_type = list(
      quote(lr_analysis(sce, "cell_type", lr_pairs, assay = TRUE)),
      paste0("`assay` must be a single assay name or position, not a ",
             "logical; its assays are: \"counts\", \"logcounts\".")),
    sce_unnamed_assays = list(
      quote(lr_analysis(bare_sce, rep("a", 600), lr_pairs)),
      paste0("`assay`: `expr` has no assay \"logcounts\"; it has 1 unnamed ",
             "assay(s), chosen by position. Normalise it first (e.g. ",
             "scuttle::logNormCounts()) or name the assay to test with ",
             "`assay`.")),
    sce_no_column = list(
      quote(lr_analysis(sce, "celltype", lr_pairs)),
      paste0("`cell_types`: colData(expr) has no column \"celltype\"; the ",
             "columns of colData(expr) are: \"cell_type\", \"batch\".")),
    sce_no_columns = list(
      quote(lr_analysis(bare_sce, "celltype", lr_pairs, assay = 1)),
      "`cell_types`: colData(expr) has no column \"celltype\"; colData(expr) has no columns."),
    sce_labels_missing = list(
      quote(lr_analysis(sce, lr_table = lr_pairs)),
      paste0("`cell_types` is missing and colLabels(expr) is not set: give ",
             "the name of a column of colData(expr) or one cell type per ",
             "cell; the columns of colData(expr) are: \"cell_type\", ",
             "\"batch\".")),
    sce_nothing = list(
      quote(lr_analysis(sce)),
      paste0("`cell_types` is missing and colLabels(expr) is not set: give ",
             "the name of a column of colData(expr) or one cell type per ",
             "cell; the columns of colData(expr) are: \"cell_type\", ",
             "\"batch\".")),
    sce_column_na = list(
      quote(lr_analysis(sce_na, "cell_type", lr_pairs)),
      "`cell_types` (column \"cell_type\" of colData(expr)) must not contain NA."),
    sce_vector_na = list(
      quote(lr_analysis(sce, na_types, lr_pairs)),
      "`cell_types` must not contain NA."),
    sce_labels_length = list(
      quote(lr_analysis(sce, c("a", "b"), lr_pairs)),
      paste0("`cell_types` has 2 elements but `expr` has 600 columns: give one ",
             "label per cell.")),
    sce_labels_list = list(
      quote(lr_analysis(sce, as.list(sim_cell_types[1:600]), lr_pairs)),
      paste0("`cell_types` must be a character vector or factor with one cell ",
             "type per column of `expr`, not a list.")),
    sce_bad_threshold = list(
      quote(lr_analysis(sce, "cell_type", lr_pairs, pval_threshold = 2)),
      "`pval_threshold` must be a single number in (0, 1]."),
    sce_misspelt = list(
      quote(lr_analysis(sce, "cell_type", lr_pairs, asay = "counts")),
      "unused argument(s): `asay`."),
    # SeuratObject 4 fills "data" with the counts; 5 leaves it out.
    seurat_not_normalised = list(
      quote(lr_analysis(raw_pbmc, lr_table = lr_pairs)),
      if (seurat_v5) {
        paste0("`layer`: assay \"RNA\" of `expr` has no \"data\" layer; ",
               "its layers with data are: \"counts\". It holds no normalised ",
               "data: run NormalizeData() first, or name the layer to test ",
               "with `layer`.")
      } else {
        paste0("`layer`: the \"data\" layer of assay \"RNA\" of `expr` is ",
               "identical to its \"counts\" layer: the data have not been ",
               "normalised. Run NormalizeData() first, or name the layer to ",
               "test with `layer` (its layers with data are: \"counts\", ",
               "\"data\").")
      }),
    seurat_missing_assay = list(
      quote(lr_analysis(pbmc, lr_table = lr_pairs, assay = "ADT")),
      "`assay`: `expr` has no assay \"ADT\"; its assays are: \"RNA\"."),
    seurat_assay_type = list(
      quote(lr_analysis(pbmc, lr_table = lr_pairs, assay = 1)),
      paste0("`assay` must be a single assay name or NULL, not a numeric; ",
             "the assays of `expr` are: \"RNA\".")),
    seurat_missing_layer = list(
      quote(lr_analysis(pbmc, lr_table = lr_pairs, layer = "logcounts")),
      paste0("`layer`: assay \"RNA\" of `expr` has no \"logcounts\" layer; ",
             "its layers with data are: \"counts\", \"data\", ",
             "\"scale.data\".")),
    seurat_no_column = list(
      quote(lr_analysis(pbmc, "cell_type", lr_pairs)),
      paste0("`cell_types`: the cell metadata has no column \"cell_type\"; the ",
             "columns of the cell metadata are: ", pbmc_cols, ".")),
    seurat_idents_na = list(
      quote(lr_analysis(pbmc_na, lr_table = lr_pairs)),
      "the identities of `expr` (Idents()) must not contain NA."),
    seurat_table_as_labels = list(
      quote(lr_analysis(pbmc, lr_pairs)),
      paste0("`lr_table` is missing and `cell_types` is a data frame: give the ",
             "table by name, lr_table = ...")),
    seurat_no_table = list(
      quote(lr_analysis(pbmc)),
      "`lr_table` is missing: give the ligand-receptor table, e.g. lr_table = lr_pairs.")
  )
  for (name in names(cases)) {
    call <- cases[[name]][[1]]
    err <- tryCatch(eval(call), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), cases[[name]][[2]], label = name)
    # Raised for the user's call, not for an inner one.
    expect_identical(conditionCall(err), call, label = name)
  }
})

test_that("an error of the analysis itself names the user's call on an object", {
  skip_if_not_installed("SingleCellExperiment")
  sce <- small_sce()
  with_na <- sce
  # NA in a gene of the table (only those genes' rows are read).
  kept <- which(rownames(sce) %in% c(lr_pairs$ligand, lr_pairs$receptor))[[1]]
  SummarizedExperiment::assay(with_na, "logcounts")[kept, 5] <- NA
  bad_names <- sce
  rownames(bad_names)[4] <- "caf\xe9"
  calls <- list(
    quote(lr_analysis(with_na, "cell_type", lr_pairs)),
    quote(lr_analysis(bad_names, "cell_type", lr_pairs)),
    quote(lr_analysis(sce, "cell_type", data.frame())),
    quote(lr_analysis(sce, "cell_type", lr_pairs, block_rows = 0))
  )
  for (call in calls) {
    err <- tryCatch(eval(call), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionCall(err), call, label = deparse(call))
  }
})

test_that("objects refuse empty labels and a gene of the table on several rows", {
  skip_if_not_installed("SingleCellExperiment")
  # Empty labels used to make a cell type named "", from a vector, a
  # column of colData or metadata, or the identities.
  sce <- small_sce()
  sce$blank <- replace(sim_cell_types[1:600], c(2, 50), "")
  empty <- function(where, cells) {
    paste0(where, " must not contain empty labels, but 2 cells have one ",
           "(columns ", cells, " of `expr`): give every cell a cell type.")
  }
  cases <- list(
    list(quote(lr_analysis(sce, "blank", lr_pairs)),
         empty("`cell_types` (column \"blank\" of colData(expr))", "2, 50")),
    list(quote(lr_analysis(sce, sce$blank, lr_pairs)),
         empty("`cell_types`", "2, 50")))
  # A gene of the table on two rows: refused on the object as on its matrix.
  twice <- small_sce(rbind(CXCL12 = 0, sim_expr[, 1:600]))
  cases <- c(cases, list(list(
    quote(lr_analysis(twice, "cell_type", lr_pairs)),
    outcome(lr_analysis(SummarizedExperiment::assay(twice, "logcounts"),
                        sim_cell_types[1:600], lr_pairs)))))
  if (requireNamespace("SeuratObject", quietly = TRUE)) {
    pbmc <- SeuratObject::pbmc_small
    pbmc$blank <- replace(as.character(SeuratObject::Idents(pbmc)), c(3, 7), "")
    pbmc_blank <- pbmc
    SeuratObject::Idents(pbmc_blank) <- factor(pbmc$blank)
    cases <- c(cases, list(
      list(quote(lr_analysis(pbmc, "blank", lr_pairs)),
           empty("`cell_types` (column \"blank\" of the cell metadata)", "3, 7")),
      list(quote(lr_analysis(pbmc_blank, lr_table = lr_pairs)),
           empty("the identities of `expr` (Idents())", "3, 7"))))
  }
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
    expect_identical(conditionCall(err), case[[1]], label = deparse(case[[1]]))
  }
  expect_match(cases[[3]][[2]], "gene name of `lr_table` on more than one row: \"CXCL12\"",
               fixed = TRUE)
})
