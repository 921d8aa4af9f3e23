# lr_spatial() on a SingleCellExperiment and a Seurat object: every place
# the positions, cell types and slides can come from gives the result of the
# matrix call on the same values, identical; and each missing piece is an
# error that names the argument and lists what the object holds.

# Part of the simulated slide, on two slides, with the planted pairs.
object_spatial_fixture <- function() {
  sl <- sim_slide
  keep <- seq(1, ncol(sl$expr), by = 4)
  lr <- lr_pairs[lr_pairs$ligand %in% sl$truth$ligand &
                   lr_pairs$receptor %in% sl$truth$receptor, ]
  cells <- sl$cells[keep, ]
  cells$slide <- ifelse(sl$coords[keep, "y"] < 500, "lower", "upper")
  cells$px <- sl$coords[keep, "x"]
  cells$py <- sl$coords[keep, "y"]
  list(expr = sl$expr[, keep], coords = sl$coords[keep, ], cells = cells,
       lr = lr)
}

spatial_ref <- function(f, samples = NULL, cell_types = f$cells$cell_type,
                        expr = f$expr, coords = f$coords) {
  lr_spatial(expr, coords, f$lr, cell_types = cell_types, samples = samples,
             permutations = 49, k = 6)
}

test_that("a SingleCellExperiment gives the matrix call's result, from every place of the positions", {
  skip_if_not_installed("SingleCellExperiment")
  f <- object_spatial_fixture()
  sce <- SingleCellExperiment::SingleCellExperiment(
    list(counts = expm1(f$expr), logcounts = f$expr), colData = f$cells,
    reducedDims = list(spatial = f$coords, PCA = f$coords[, 2:1]))
  plain <- sce
  SingleCellExperiment::reducedDim(plain, "spatial") <- NULL
  want <- spatial_ref(f)
  want_slides <- spatial_ref(f, samples = f$cells$slide)
  cases <- list(
    reduced_dim = list(args = list(sce), want = want),
    matrix = list(args = list(plain, f$coords), want = want),
    unnamed_matrix = list(args = list(plain, unname(f$coords)), want = want),
    columns = list(args = list(plain, c("px", "py")), want = want),
    types_vector = list(args = list(sce, cell_types = f$cells$cell_type),
                        want = want),
    slides_column = list(args = list(sce, samples = "slide"),
                         want = want_slides))
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- c(case$args, list(lr_table = f$lr, permutations = 49, k = 6))
    if (is.null(args$cell_types)) args$cell_types <- "cell_type"
    got <- do.call(lr_spatial, args)
    expect_identical(got, case$want, label = name)
  }
  # Another assay, and a SummarizedExperiment.
  sce_counts <- sce
  SummarizedExperiment::assay(sce_counts, "norm") <- f$expr
  SummarizedExperiment::assay(sce_counts, "logcounts") <- NULL
  expect_identical(lr_spatial(sce_counts, lr_table = f$lr, assay = "norm",
                              cell_types = "cell_type", permutations = 49,
                              k = 6), want)
  se <- SummarizedExperiment::SummarizedExperiment(
    list(logcounts = f$expr), colData = f$cells)
  expect_identical(lr_spatial(se, c("px", "py"), f$lr,
                              cell_types = "cell_type", permutations = 49,
                              k = 6), want)
})

test_that("a SpatialExperiment's positions are read with its package, after reducedDim \"spatial\"", {
  skip_if_not_installed("SingleCellExperiment")
  f <- object_spatial_fixture()
  where <- new.env()
  methods::setClass("SpatialExperiment", contains = "SingleCellExperiment",
                    where = where)
  on.exit(methods::removeClass("SpatialExperiment", where = where))
  sce <- SingleCellExperiment::SingleCellExperiment(
    list(logcounts = f$expr), colData = f$cells)
  spe <- methods::new("SpatialExperiment", sce)
  with_dim <- spe
  SingleCellExperiment::reducedDim(with_dim, "spatial") <- f$coords
  expect_identical(lr_spatial(with_dim, lr_table = f$lr,
                              cell_types = "cell_type", permutations = 49,
                              k = 6), spatial_ref(f))
  if (!nzchar(system.file(package = "SpatialExperiment"))) {
    expect_error(lr_spatial(spe, lr_table = f$lr), "SpatialExperiment",
                 class = "varnelo_condition")
  }
})

test_that("a Seurat object gives the matrix call's result, from its images or its metadata", {
  skip_if_not_installed("SeuratObject")
  f <- object_spatial_fixture()
  counts <- Matrix::Matrix(round(expm1(f$expr)), sparse = TRUE)
  obj <- suppressWarnings(SeuratObject::CreateSeuratObject(counts,
                                                           meta.data = f$cells))
  obj <- SeuratObject::SetAssayData(obj, slot = "data",
                                    new.data = methods::as(f$expr, "dgCMatrix"))
  mat <- methods::as(f$expr, "dgCMatrix")
  fov <- function(cells, key) {
    SeuratObject::CreateFOV(data.frame(x = f$coords[cells, "x"],
                                       y = f$coords[cells, "y"],
                                       cell = cells),
                            type = "centroids", assay = "RNA", key = key)
  }
  n <- ncol(obj)
  one <- obj
  # An image named as a metadata column ("slide"): its positions are read.
  one[["slide"]] <- fov(colnames(obj), "slide_")
  two <- obj
  lower <- colnames(obj)[f$cells$slide == "lower"]
  upper <- colnames(obj)[f$cells$slide == "upper"]
  two[["upper"]] <- fov(upper, "upper_")
  two[["lower"]] <- fov(lower, "lower_")
  # The images' order decides the slides' names, not their cells' order.
  image_slides <- ifelse(f$cells$slide == "lower", "lower", "upper")
  with_xy <- obj
  with_xy$x <- f$coords[, "x"]
  with_xy$y <- f$coords[, "y"]
  want <- spatial_ref(f, expr = mat)
  cases <- list(
    image = list(args = list(one), want = want),
    images_as_slides = list(args = list(two),
                            want = spatial_ref(f, expr = mat,
                                               samples = image_slides)),
    images_slides_given = list(args = list(two, samples = rep("a", n)),
                               want = spatial_ref(f, expr = mat,
                                                  samples = rep("a", n))),
    metadata_xy = list(args = list(with_xy), want = want),
    matrix = list(args = list(obj, f$coords), want = want),
    columns = list(args = list(obj, c("px", "py")), want = want))
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- c(case$args, list(lr_table = f$lr, cell_types = "cell_type",
                              permutations = 49, k = 6))
    expect_identical(do.call(lr_spatial, args), case$want, label = name)
  }
})

test_that("objects without what lr_spatial() needs give errors that list what they hold", {
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("SeuratObject")
  f <- object_spatial_fixture()
  sce <- SingleCellExperiment::SingleCellExperiment(
    list(logcounts = f$expr), colData = f$cells,
    reducedDims = list(PCA = f$coords))
  obj <- suppressWarnings(SeuratObject::CreateSeuratObject(
    Matrix::Matrix(round(expm1(f$expr)), sparse = TRUE), meta.data = f$cells))
  obj <- SeuratObject::SetAssayData(obj, slot = "data",
                                    new.data = methods::as(f$expr, "dgCMatrix"))
  cases <- list(
    list(call = quote(lr_spatial(sce, lr_table = f$lr)),
         text = "`coords` is NULL and `expr` holds no positions: it has no reduced dimension \"spatial\" (its reduced dimensions are: \"PCA\")"),
    list(call = quote(lr_spatial(sce, c("px", "pz"), f$lr)),
         text = "`coords`: colData(expr) has no column \"pz\"; the columns of colData(expr) are: \"cell_type\", \"niche\", \"slide\", \"px\", \"py\"."),
    list(call = quote(lr_spatial(sce, c("px", "cell_type"), f$lr)),
         text = "`coords`: column \"cell_type\" of colData(expr) is not numeric"),
    list(call = quote(lr_spatial(sce, "px", f$lr)),
         text = "`coords` given as names must name 2 or 3 columns"),
    list(call = quote(lr_spatial(sce, f$coords, f$lr, cell_types = "type")),
         text = "`cell_types`: colData(expr) has no column \"type\""),
    list(call = quote(lr_spatial(sce, f$coords, f$lr, assay = "data")),
         text = "`assay`: `expr` has no assay \"data\"; its assays are: \"logcounts\"."),
    list(call = quote(lr_spatial(sce, f$coords[1:10, ], f$lr)),
         text = "`coords` has 10 rows but `expr` has 600 columns"),
    list(call = quote(lr_spatial(sce, f$lr)),
         text = "`lr_table` is missing and `coords` is a data frame that is not positions"),
    list(call = quote(lr_spatial(obj, lr_table = f$lr)),
         text = "`coords` is NULL and `expr` holds no positions: it has no image (Images() is empty) and its cell metadata has no columns \"x\" and \"y\"."),
    list(call = quote(lr_spatial(obj, c("px", "q"), f$lr)),
         text = "`coords`: the cell metadata has no column \"q\""),
    list(call = quote(lr_spatial(obj, f$coords, f$lr, samples = "batch")),
         text = "`samples`: the cell metadata has no column \"batch\""),
    list(call = quote(lr_spatial(obj, f$coords, f$lr, layer = "scale.data")),
         text = "`layer`: assay \"RNA\" of `expr` has no \"scale.data\" layer"))
  for (case in cases) {
    err <- expect_error(eval(case$call), class = "varnelo_condition")
    expect_true(grepl(case$text, conditionMessage(err), fixed = TRUE),
                label = conditionMessage(err))
    expect_identical(as.character(conditionCall(err)[[1L]]), "lr_spatial")
  }
})
