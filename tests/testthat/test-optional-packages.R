# Input that needs an optional package which is not installed: the error
# names the package, what it is needed for and how to install it, for the
# user's own call.

test_that("a missing optional package is named, with how to install it", {
  skip_if_not_installed("callr")
  skip_if(getRversion() < "4.2.0", ".libPaths(include.site = ) is needed")
  # A library path with this package and R's base packages only: no site
  # library, where the optional packages are installed.
  msgs <- callr::r(function(lib) {
    .libPaths(lib, include.site = FALSE)
    optional <- c("SummarizedExperiment", "SeuratObject", "DelayedArray",
                  "BiocParallel", "ggplot2")
    for (p in optional) {
      if (requireNamespace(p, quietly = TRUE)) {
        stop("the optional package ", p, " is still on the library path")
      }
    }
    library(varnelo)
    err <- function(x) tryCatch(x, error = conditionMessage)
    c(sce = err(lr_analysis(structure(list(), class = "SingleCellExperiment"),
                            "type", lr_pairs)),
      seurat = err(lr_analysis(structure(list(), class = "Seurat"),
                               lr_table = lr_pairs)),
      delayed = err(lr_analysis(structure(list(), class = "DelayedMatrix"),
                                sim_cell_types, lr_pairs)),
      bpparam = err(lr_analysis(sim_expr, sim_cell_types, lr_pairs,
                                BPPARAM = structure(list(),
                                                    class = "BiocParallelParam"))),
      plot = err(lr_plot_heatmap(NULL)))
  }, args = list(dirname(find.package("varnelo"))))
  expect_identical(msgs, c(
    sce = paste0("lr_analysis() needs the package SummarizedExperiment to read ",
                 "a SingleCellExperiment object; install it with ",
                 "BiocManager::install(\"SummarizedExperiment\")."),
    seurat = paste0("lr_analysis() needs the package SeuratObject to read a ",
                    "Seurat object; install it with ",
                    "install.packages(\"SeuratObject\")."),
    delayed = paste0("lr_analysis() needs the package DelayedArray to read a ",
                     "DelayedMatrix; install it with ",
                     "BiocManager::install(\"DelayedArray\")."),
    bpparam = paste0("lr_analysis() needs the package BiocParallel to use ",
                     "`BPPARAM`; install it with ",
                     "BiocManager::install(\"BiocParallel\")."),
    plot = paste0("lr_plot_heatmap() needs the package ggplot2 to draw ",
                  "plots; install it with install.packages(\"ggplot2\").")))
})
