# The Details sections of the three native functions' help pages. Their
# titles, arguments and examples come from the generated blocks of
# R/wrappers.R, which stay as the generator writes them; what the routines
# do exactly, in the words of this package, is added here.

#' @rdname tovi_subset_genes
#' @details
#' The result is `expr_genes[expr_genes %in% db_genes]`: the elements of
#' `expr_genes` that occur in `db_genes`, in the order of `expr_genes`, each
#' occurrence kept (duplicates included).
#'
#' Both arguments are character vectors or factors; a factor stands for its
#' labels (the text of its levels), and a malformed factor (a code that is
#' NA or not an index into its levels, levels missing or not text) ends the
#' call with an error. Any other type, and `NA` anywhere, is refused with an
#' error. Strings are compared by their bytes once translated to UTF-8, so
#' `"A"` and `"a"` or `"A "` differ, and a latin1 string matches its UTF-8
#' spelling. The routine runs on R's thread.
#' @name tovi_subset_genes
NULL

#' @rdname tovi_wilcoxon_filter
#' @details
#' **The test.** For each gene (row of `counts`) and each cell type (each
#' distinct label), the cells of that type (n1 of them) are compared with
#' all other cells (n2) by a one-sided rank-sum test: average ranks over
#' ties, rank sum R1 of the type,
#' U = R1 - n1 (n1 + 1) / 2, variance
#' n1 n2 / 12 ((n + 1) - sum(t^3 - t) / (n (n - 1))) with n = n1 + n2 and t
#' the size of each run of tied values, z = (U - n1 n2 / 2) / sqrt(variance)
#' without continuity correction, and p = 1 - Phi(z), with Phi taken from
#' the error function approximation 7.1.26 of Abramowitz and Stegun
#' (absolute error below 1.5e-7). A gene is returned when p is strictly
#' below `pval_threshold` (`<`, not `<=`) for at least one type. A type
#' that holds every cell is not tested (there is nothing to compare it
#' with). No correction for multiple testing is made.
#'
#' **Exact.** The arithmetic above is carried out in double precision in
#' one fixed order for every gene, so a gene's p-value, and so the result,
#' is the same bit for bit whatever the number of threads, the order of the
#' genes, or how the rows are split between calls (as
#' [lr_analysis()] does with a sparse matrix).
#'
#' **Against R.** The p-values are those of
#' `wilcox.test(x[type], x[!type], alternative = "greater", exact = FALSE,
#' correct = FALSE)` up to the error of the approximation, not to the last
#' digit. Measured on each gene's smallest p-value over the cell types, on
#' SeuratObject's `pbmc_small` (230 genes x 80 cells) and on simulated data
#' (2,000 genes x 3,000 cells), the relative difference is below 1e-4
#' (median about 1e-6) for p above 1e-3, below 2e-3 (median 5e-4) for p
#' between 1e-7 and 1e-3, and below 0.8 % (median 0.3 to 0.4 %) for p
#' between 1e-13 and 1e-7; nearer 2^-53 the rounding of 1 - Phi dominates.
#' At thresholds 0.05, 1e-3 and 1e-6 both data sets kept the same genes as
#' `wilcox.test()`; a gene whose p-value lies within that relative
#' distance of the threshold can fall on the other side.
#'
#' **Precision.** p-values are resolved down to 2^-53 (about 1.1e-16):
#' every smaller one, however strong the evidence, comes out as exactly 0.
#' A threshold below 2^-52 therefore cannot tell genes apart: every gene
#' with p < 2^-52 has p = 0 and is kept at any positive threshold, while
#' `wilcox.test()` would still rank them (at 1e-20 the simulated data
#' above keep 1,044 genes, every gene with p = 0, where `wilcox.test()`
#' keeps 968; [lr_analysis()] refuses such a threshold). A row whose values are all equal has variance 0 and gets
#' p = 1 for every type (`wilcox.test()` gives NaN), so it is never kept at
#' a threshold of 1 or less. At z = 0 the approximation gives p = 0.5 minus
#' about 5e-10.
#'
#' **Arguments.** `counts` must be a matrix of doubles: an integer or
#' logical matrix is refused (convert it with `storage.mode(x) <- "double"`),
#' as is any other object. NA and NaN are refused with the position of the
#' first one; infinities are ordinary values. `labels` is a character
#' vector or a factor (its labels count, not its codes), one per column,
#' without NA; labels are cell types by their exact bytes. `gene_names`
#' has one name per row; names are returned as given, in row order, with
#' repeats. `pval_threshold` is one number: 0, a negative number or NaN
#' keeps nothing, and a number above 1 keeps every gene with a testable
#' type.
#'
#' **Threads.** Genes are tested in parallel; how many threads are used is
#' described in [varnelo_threads]. Inputs of fewer than 65,536 values are
#' tested on R's thread alone.
#' @references Abramowitz, M. and Stegun, I. A. (1964). *Handbook of
#'   Mathematical Functions*, formula 7.1.26. National Bureau of Standards.
#' @name tovi_wilcoxon_filter
NULL

#' @rdname tovi_match_lr_pairs
#' @details
#' The result is
#' `lr_names[lr_ligands %in% overexpressed | lr_receptors %in% overexpressed]`:
#' the name of every interaction whose ligand or receptor is among
#' `overexpressed`, in table order, once per matching row even when both of
#' its genes match; repeated names appear as often as their rows match.
#' `lr_ligands`, `lr_receptors` and `lr_names` must have the same length.
#'
#' The arguments are character vectors or factors, taken as in
#' [tovi_subset_genes()]: factors by their labels, `NA` refused, strings
#' compared by their bytes in UTF-8. The routine runs on R's thread.
#' @name tovi_match_lr_pairs
NULL
