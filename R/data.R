# Help pages of the example data sets. The data are made by the scripts in
# data-raw/ (lr_pairs.R, then sim_expr.R), which are kept in the repository
# and left out of the built package.

#' Example ligand-receptor table
#'
#' A few dozen well-known human ligand-receptor pairs (growth factors,
#' chemokines, cytokines, immune checkpoints, developmental signals), written
#' down from general knowledge to illustrate the package. It is **not** a
#' curated database: it is small, incomplete, and reduces multi-subunit
#' receptors to one chain. Use a curated resource for real analyses.
#'
#' @format A data frame with one interaction per row and three character
#'   columns:
#'   \describe{
#'     \item{`ligand`}{HGNC symbol of the ligand gene;}
#'     \item{`receptor`}{HGNC symbol of the receptor gene;}
#'     \item{`interaction`}{name of the interaction, `LIGAND_RECEPTOR`,
#'       unique.}
#'   }
#' @source Typed by the package authors; built by `data-raw/lr_pairs.R` in
#'   the package's source repository.
#' @seealso [lr_analysis()], [sim_expr]
#' @examples
#' head(lr_pairs)
#' table(lr_pairs$receptor)[table(lr_pairs$receptor) > 1]
"lr_pairs"

#' Simulated single-cell expression matrix
#'
#' Log-normalised expression of 3097 genes in 2400 simulated cells of six
#' cell types ([sim_cell_types]), mostly zeros as in real single-cell data.
#' The genes are most of the genes of [lr_pairs] (eight of its genes were
#' "not measured" and are absent), a dozen familiar cell-type markers, four
#' housekeeping genes and 3000 filler genes named `GENE0001` to `GENE3000`.
#' Ten ligands and receptors are planted as markers of one cell type each;
#' [sim_truth] holds them and the answer that follows from them.
#'
#' Counts were drawn from a negative binomial distribution around a
#' per-gene baseline times a per-cell size factor, with a planted marker's
#' mean raised in its cell type; they were log-normalised as
#' `log1p(1e4 * count / library size)` and rounded to two decimals.
#'
#' @format A double matrix, 3097 rows (genes, named) by 2400 columns
#'   (cells, named `cell0001` to `cell2400`); about 89% of the values are 0.
#' @source Simulated by `data-raw/sim_expr.R` (fixed seed) in the package's
#'   source repository.
#' @seealso [sim_cell_types], [sim_truth], [lr_analysis()]
#' @examples
#' dim(sim_expr)
#' mean(sim_expr == 0)
#' # A planted marker: CXCL12 in fibroblasts.
#' tapply(sim_expr["CXCL12", ], sim_cell_types, mean)
"sim_expr"

#' Cell-type labels of the simulated cells
#'
#' One label per column of [sim_expr], in column order: `"T cell"` (700
#' cells), `"B cell"` (300), `"Monocyte"` (500), `"Fibroblast"` (400),
#' `"Endothelial"` (250) and `"Epithelial"` (250), in random order.
#'
#' @format A character vector of length 2400.
#' @source Simulated by `data-raw/sim_expr.R`.
#' @seealso [sim_expr], [sim_truth]
#' @examples
#' table(sim_cell_types)
"sim_cell_types"

#' The answer planted in the simulated data
#'
#' What [lr_analysis()] must find on [sim_expr], [sim_cell_types] and
#' [lr_pairs] at the stored threshold. The simulation script checks it with
#' [stats::wilcox.test()] before saving: the planted markers have p-values
#' below 1e-200 there (the package's test resolves p-values down to 2^-53
#' and gives them 0), every other kept gene stays above 1e-5.
#'
#' @format A list:
#'   \describe{
#'     \item{`markers`}{data frame of the planted genes (`gene`) and the
#'       cell type each marks (`cell_type`), in row order of [sim_expr];}
#'     \item{`pval_threshold`}{the threshold of the answer, `1e-6`;}
#'     \item{`kept_genes`}{the genes of [sim_expr] found in [lr_pairs], in row
#'       order;}
#'     \item{`overexpressed`}{the planted genes, in row order;}
#'     \item{`interactions`}{names of the interactions of [lr_pairs] whose
#'       ligand or receptor is planted, in table order.}
#'   }
#' @source Simulated by `data-raw/sim_expr.R`.
#' @seealso [lr_analysis()]
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' sim_truth$markers
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs,
#'                    pval_threshold = sim_truth$pval_threshold)
#' identical(res$interactions$name, sim_truth$interactions)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
"sim_truth"

#' Simulated counts of two conditions with several samples each
#'
#' Raw counts of 289 genes (the 89 genes of [lr_pairs] and 200 filler genes
#' `FILL001` to `FILL200`) in 720 simulated cells of four types, from six
#' samples: three of the condition `"control"` (the reference) and three of
#' `"treated"`. Four partners are planted as changed in one type in every
#' treated sample, by a factor of 4: the ligands CCL5 (T cell) and IL6
#' (Fibroblast) up, the receptor CXCR4 (B cell) and the ligand CSF1
#' (Fibroblast) down. For [lr_compare()].
#'
#' Each sample moves every gene's mean in each type by a random factor (a
#' biological coefficient of variation of 0.2, as individuals differ), each
#' cell has a size factor, and counts are negative binomial around the
#' product.
#'
#' @format A list of three elements:
#'   \describe{
#'     \item{`counts`}{a `dgCMatrix` of whole numbers, genes x cells;}
#'     \item{`cells`}{a data frame with one row per cell (column of
#'       `counts`): `cell_type`, `condition` (a factor, `"control"` first)
#'       and `sample`;}
#'     \item{`truth`}{the planted changes: a data frame with columns `gene`,
#'       `cell_type`, `role` (`"ligand"` or `"receptor"`) and `change`
#'       (`"UP"` or `"DOWN"`, treated against control).}
#'   }
#' @source Simulated by `data-raw/sim_conditions.R` in the package's source
#'   repository.
#' @seealso [lr_compare()]
#' @examples
#' dim(sim_conditions$counts)
#' table(sim_conditions$cells$sample, sim_conditions$cells$condition)
#' sim_conditions$truth
"sim_conditions"

#' A simulated slide with planted spatial patterns
#'
#' One slide of 2,400 cells on a 1,000 x 1,000 micron square, for
#' [lr_spatial()]: a niche in the lower left corner where fibroblasts
#' express CXCL12 and neighbouring T cells CXCR4 (the co-localised pair);
#' macrophages expressing SPP1 over the left part and tumour cells
#' expressing CD44 over the right part, kept apart by a band of epithelial
#' cells (each expressed over a large area, never in neighbouring cells);
#' TGFB1 and TGFBR2 each in a random fifth of the cells (the null pair);
#' every other gene of [lr_pairs] at a low background level.
#' `data-raw/sim_slide.R` builds it.
#'
#' @format A list:
#' \describe{
#'   \item{expr}{log1p of Poisson counts, genes (the 92 genes of
#'     [lr_pairs]) by cells, a base matrix.}
#'   \item{coords}{the cells' positions, a cells x 2 matrix (`x`, `y`, in
#'     microns).}
#'   \item{cells}{a data frame: `cell_type` and `niche` (in the corner).}
#'   \item{truth}{the planted pairs: `ligand`, `receptor` and `pattern`
#'     (`"co-localised"`, `"apart"`, `"null"`).}
#' }
"sim_slide"
