# Package documentation and the native libraries. Each library registers
# its routines at load; with `.registration = TRUE` the namespace gets one
# native symbol object per routine. `varnelo` holds the five specified
# routines (wrap__tovi_subset_genes, ...), which the generated wrappers in
# R/wrappers.R pass to .Call; `varnelo_stats` holds the analysis's own
# (src/stats_lib.cpp), called from the R files of the analysis.

#' varnelo: fast ligand-receptor analysis of single-cell expression data
#'
#' Which cell types of a single-cell RNA-seq data set signal to which, and
#' through which ligand-receptor pairs; and what changed between two
#' conditions. The work runs in compiled code on several threads, a block
#' of genes at a time, and its results are the same bit for bit whatever
#' holds the data, the block size and the number of threads or workers.
#'
#' @section Who talks to whom:
#' [lr_analysis()] takes an expression matrix (genes x cells), the cell
#' type of each cell and a ligand-receptor table. It keeps the genes of the
#' table (complexes as their subunits), finds those over-expressed in some
#' cell type (a one-sided Wilcoxon rank-sum test of each type against the
#' other cells), and returns the sender -> receiver table: one row per
#' interaction, sender and receiver where the ligand or the receptor is
#' over-expressed and both pass a detection rule, with each partner's mean,
#' share of expressing cells and p-value, a score, and on request
#' permutation p-values. `print()` and `summary()` ([lr_result]) summarise
#' it.
#'
#' @section What changed between two conditions:
#' [lr_compare()] tests which of those rows change between two conditions:
#' with several samples per condition, by edgeR's quasi-likelihood test of
#' counts summed per sample and cell type (pseudobulk); with one sample per
#' condition, by shuffling the condition labels among the cells of each
#' type. See [lr_compare_result] for its result.
#'
#' @section Ligand-receptor tables:
#' [lr_database()] returns the curated resource of the CRAN package
#' \pkg{scDiffCom} (human, mouse or rat), downloaded once and then read from
#' the user's cache; cite its authors when you use it
#' (`citation("varnelo")`). [lr_curated_subset] is the part of it that the
#' examples and vignettes use, shipped with the package. [as_lr_table()]
#' reads other tables (a CellPhoneDB database, OmniPath and LIANA tables,
#' your own). [lr_pairs] is a small illustrative table, not a database.
#'
#' @section Data and where the work runs:
#' Both verbs take a dense matrix, a sparse `dgCMatrix`, a `DelayedMatrix`
#' (HDF5 files, 10x Genomics files, on disk), a SingleCellExperiment or
#' SummarizedExperiment, or a Seurat object. The genes are read a block at
#' a time, and can be spread over the workers of a BiocParallel backend or
#' over jobs of a cluster scheduler (`BPPARAM`); [varnelo_threads] says how
#' many threads the compiled steps use.
#'
#' @section Pictures:
#' With \pkg{ggplot2}: [lr_plot_dots()] (partners by cell type),
#' [lr_plot_heatmap()] and [lr_plot_network()] (who talks to whom),
#' [lr_plot_bubbles()] (interactions by pair of cell types); for a
#' comparison, [lr_plot_volcano()], [lr_plot_changes()] and
#' [lr_plot_compare_dots()]. Each returns a ggplot object.
#'
#' @section The native steps:
#' [tovi_subset_genes()], [tovi_wilcoxon_filter()] and
#' [tovi_match_lr_pairs()] are the three steps of the first analysis
#' (keep the table's genes, find the over-expressed ones, match the
#' interactions) as single compiled routines, each with a fixed and small
#' contract: the building blocks for a pipeline of one's own, and the
#' reference that [lr_analysis()] reproduces. Their p-values are defined
#' to the last bit in [tovi_wilcoxon_filter()].
#'
#' @section Example data:
#' [sim_expr], [sim_cell_types] and [sim_truth] (simulated cell types with
#' planted markers), [sim_conditions] (two simulated conditions with
#' samples and planted changes), and [tms_liver] (scDiffCom's liver sample
#' of young and old mice).
#'
#' The vignettes walk through all of this:
#' `vignette("varnelo", package = "varnelo")` on the simulated data, `vignette("pbmc", package = "varnelo")` from a Seurat
#' object, `vignette("liver", package = "varnelo")` with the curated
#' resource, and `vignette("conditions", package = "varnelo")` for
#' [lr_compare()].
#'
#' @seealso `citation("varnelo")`
"_PACKAGE"

#' @useDynLib varnelo, .registration = TRUE
NULL

#' @useDynLib varnelo_stats, .registration = TRUE
NULL
