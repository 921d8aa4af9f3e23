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
#'     \item{`interaction`}{name of the interaction, `LIGAND:RECEPTOR`
#'       (as in the curated resource of [lr_database()]; `_` joins the
#'       subunits of a complex), unique.}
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
#' `FILL001` to `FILL200`) in 750 simulated cells of four types, from six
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
#'     \item{`counts`}{an integer matrix, genes x cells (a base matrix, so
#'       that using the data set loads no package; about half of its values
#'       are 0, and `Matrix::Matrix(sim_conditions$counts, sparse = TRUE)`
#'       gives the sparse form, with the same results);}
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

#' A subset of a curated ligand-receptor resource
#'
#' The interactions of the curated resource of the CRAN package
#' \pkg{scDiffCom} (the resource that [lr_database()] reads) that the
#' example data of the package's vignettes can reach: every interaction with
#' at least one gene (a ligand, a receptor or a subunit of either) among the
#' genes of SeuratObject's `pbmc_small` or of [tms_liver] (human), or of
#' [tms_liver] (mouse). For these data it gives the same result as the whole
#' resource, but for the interactions listed as `unmeasured`: an interaction
#' that shares no gene with the data can match nothing. For your own data,
#' use [lr_database()], which returns the whole resource.
#'
#' @format A list of two tables, `human` (286 interactions) and `mouse`
#'   (3,438), each in the form [lr_database()] returns (columns `ligand`,
#'   `receptor`, `interaction`, `databases` and `sources`; complexes as
#'   their subunits joined by `_`), with its attribute `"resource"`
#'   recording the version of \pkg{scDiffCom} it was taken from and, in
#'   `subset`, which interactions it keeps.
#' @source \pkg{scDiffCom} 1.2.0 (data sets `LRI_human` and `LRI_mouse`),
#'   by Cyril Lagger and colleagues, MIT licence, copyright 2021 the
#'   scDiffCom authors (the licence's text is in the package's file
#'   `COPYRIGHTS`); the resource gathers interactions from seven databases
#'   (CellChat, CellPhoneDB, CellTalkDB, connectomeDB2020, ICELLNET,
#'   NicheNet and SingleCellSignalR), named in its column `databases`.
#'   Subset by `data-raw/scdiffcom_subset.R` in the package's source
#'   repository. Cite scDiffCom's paper when you use the resource
#'   (`citation("varnelo")`).
#' @references Lagger C, Ursu E, Equey A, Avelar RA, Pisco AO, Tacutu R,
#'   de Magalhães JP (2023). scDiffCom: a tool for differential analysis of
#'   cell-cell interactions provides a mouse atlas of aging changes in
#'   intercellular communication. *Nature Aging* 3(11), 1446-1461.
#'   \doi{10.1038/s43587-023-00514-x}
#' @seealso [lr_database()] for the whole resource; [tms_liver].
#' @examples
#' sapply(lr_curated_subset, nrow)
#' head(lr_curated_subset$mouse, 3)
#' attr(lr_curated_subset$mouse, "resource")$subset
"lr_curated_subset"

#' GO terms and KEGG pathways of the liver sample's interactions
#'
#' The annotations of the curated mouse resource of the CRAN package
#' \pkg{scDiffCom} (the table [lr_annotations()] returns for
#' `species = "mouse"`) for the interactions of [lr_curated_subset] whose
#' every gene (every subunit of a complex) [tms_liver] measures: the only
#' interactions that [lr_compare()] can test on it. For these data,
#' [lr_enrich()] gives the same tables with them as with the whole
#' annotations, without the resource's cache or a network. For your own
#' data, use [lr_annotations()].
#'
#' @format A data frame in the form [lr_annotations()] returns, one row per
#'   interaction and term (columns `interaction`, `set` (`"GO"` or
#'   `"KEGG"`), `id`, `term`, `level` and `aspect`), with its attribute
#'   `"resource"` recording the version of \pkg{scDiffCom} it was taken
#'   from and, in `subset`, which interactions it keeps.
#' @source \pkg{scDiffCom} 1.2.0 (data sets `LRI_mouse`, its tables
#'   `LRI_curated_GO` and `LRI_curated_KEGG`, and `gene_ontology_level`),
#'   MIT licence, copyright 2021 the scDiffCom authors (the licence's text is
#'   in the package's file `COPYRIGHTS`); scDiffCom's authors matched the
#'   interactions' genes to GO (through Ensembl's BioMart) and KEGG.
#'   Subset by `data-raw/scdiffcom_subset.R` in the package's source
#'   repository.
#' @seealso [lr_annotations()] for the whole table; [lr_enrich()];
#'   `vignette("enrichment", package = "varnelo")`.
#' @examples
#' table(lr_curated_annotations$set)
#' attr(lr_curated_annotations, "resource")$subset
"lr_curated_annotations"

#' Liver cells of young and old mice
#'
#' The liver sample of the CRAN package \pkg{scDiffCom}: 468 cells and 726
#' genes (mouse symbols, chosen by scDiffCom among those of its resource),
#' down-sampled by scDiffCom from the liver of the Tabula Muris Senis atlas
#' (Tabula Muris Consortium 2020), from young and old mice. scDiffCom made
#' it for testing and benchmarking software; its cell types differ strongly,
#' and it is no study of the liver. The values are scDiffCom's
#' log-normalised data, as it ships them in a Seurat object
#' ([lr_sample_data()] returns that object); the counts are left out.
#'
#' @format A list of two elements:
#'   \describe{
#'     \item{`data`}{a numeric matrix, genes x cells, of log-normalised
#'       values (a base matrix, so that using the data set loads no
#'       package; 78% of its values are 0);}
#'     \item{`cells`}{a data frame with one row per cell (column of
#'       `data`): `cell_type` (five types), `cell_family`, `age_group`
#'       (`"YOUNG"` or `"OLD"`) and `sex`.}
#'   }
#' @source \pkg{scDiffCom} 1.2.0 (data set `seurat_sample_tms_liver`), MIT
#'   licence, copyright 2021 the scDiffCom authors (the licence's text is in
#'   the package's file `COPYRIGHTS`), which took it from the data of the
#'   Tabula Muris Senis (Gene Expression Omnibus GSE132042). Converted by
#'   `data-raw/scdiffcom_subset.R` in the package's source repository.
#' @references Tabula Muris Consortium (2020). A single-cell transcriptomic
#'   atlas characterizes ageing tissues in the mouse. *Nature* 583,
#'   590-595. \doi{10.1038/s41586-020-2496-1}
#' @seealso [lr_curated_subset], `vignette("liver", package = "varnelo")`.
#' @examples
#' dim(tms_liver$data)
#' table(tms_liver$cells$cell_type, tms_liver$cells$age_group)
"tms_liver"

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
#'   \item{expr}{log1p of Poisson counts, genes (the 89 genes of
#'     [lr_pairs]) by cells, a base matrix.}
#'   \item{coords}{the cells' positions, a cells x 2 matrix (`x`, `y`, in
#'     microns).}
#'   \item{cells}{a data frame: `cell_type` and `niche` (in the corner).}
#'   \item{truth}{the planted pairs: `ligand`, `receptor` and `pattern`
#'     (`"co-localised"`, `"apart"`, `"null"`).}
#' }
"sim_slide"

#' A simulated study of three groups, a batch and paired donors
#'
#' Raw counts of 239 genes (the 89 genes of [lr_pairs] and 150 filler genes
#' `FILL001` to `FILL150`) in 864 simulated cells of four types (12 per
#' type and sample), from 18 samples: six donors, each sampled once in each
#' of three groups (`"A"`, the reference, `"B"` and `"C"`), and a batch of
#' two levels crossed with the group within donors. Planted, by a factor of
#' 3 in every sample of a group: in B, CCL5 in T cells and its receptor
#' CCR5 in monocytes up (both partners of `CCL5:CCR5`, T cell -> Monocyte)
#' and IL6 in fibroblasts up (the ligand alone); in C, TGFB1 in fibroblasts
#' and TGFBR2 in T cells down (both partners of `TGFB1:TGFBR2`, Fibroblast
#' -> T cell) and CXCR4 in B cells down (the receptor alone). For
#' [lr_compare()] between samples, under a design of the group, the donor
#' and the batch; two groups at a time, through the route of two
#' conditions, find the rows whose two partners were planted with
#' `test = "interaction"`.
#'
#' Each donor moves every gene's mean by a random factor (the same in every
#' type), each batch by another, each sample and type by a third (a
#' biological coefficient of variation of 0.2), each cell has a size
#' factor, and counts are negative binomial around the product.
#'
#' @format A list of five elements:
#'   \describe{
#'     \item{`counts`}{an integer matrix, genes x cells (a base matrix, as
#'       [sim_conditions]' is: about 44 % of its values are 0);}
#'     \item{`cells`}{a data frame with one row per cell (column of
#'       `counts`): `cell_type`, `sample`, `donor`, `group` (a factor, `"A"`
#'       first) and `batch`;}
#'     \item{`samples`}{a data frame with one row per sample: `sample`,
#'       `donor`, `group` and `batch`;}
#'     \item{`truth`}{the planted changes per gene: `gene`, `cell_type`,
#'       `role` (`"ligand"` or `"receptor"`), `group` (against `"A"`),
#'       `change` (`"UP"` or `"DOWN"`) and `fold`;}
#'     \item{`interactions`}{the rows of the differential table that carry
#'       a planted change: `name`, `sender`, `receiver`, `group`, `change`
#'       and `partners` (`"both"`: the ligand in the sender and the receptor
#'       in the receiver were planted; `"one"`: one of them).}
#'   }
#' @source Simulated by `data-raw/sim_study.R` in the package's source
#'   repository.
#' @seealso [lr_compare()], [sim_conditions]
#' @examples
#' table(sim_study$samples$group, sim_study$samples$batch)
#' sim_study$truth
#' subset(sim_study$interactions, partners == "both")
"sim_study"
