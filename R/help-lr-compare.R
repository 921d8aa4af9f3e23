# The help page of lr_compare(), ?lr_compare: its description, sections,
# arguments, value and examples, apart from the flow (R/analysis-compare.R),
# whose generic and methods are documented here through @rdname; the object
# methods add their arguments from R/object-sce.R and R/object-seurat.R.

#' What changed between conditions
#'
#' Compares the sender -> receiver table of two conditions (disease against
#' control, old against young, treated against untreated). The rows are the
#' interactions of `lr_table` whose partners are both measured, for every
#' sender and receiver type in which the ligand and the receptor pass the
#' detection rule of [lr_analysis()] (`min_fraction`, `min_cells`) in at
#' least one of the two conditions (with more than two conditions, each
#' contrast compares two sides: see the section on contrasts). Two routes
#' are taken:
#' \describe{
#'   \item{With `samples` (several samples per condition, the usual
#'     study).}{The raw counts of each gene are summed over the cells of
#'     each sample and type (pseudobulk), and each type is tested on its
#'     own with edgeR's quasi-likelihood pipeline: `filterByExpr()` and TMM
#'     factors (`calcNormFactors()`) on every gene of the counts (the
#'     normalisation is that of the whole transcriptome), then, on the
#'     genes of the table's partners that `filterByExpr()` keeps,
#'     `estimateDisp()` (the trended dispersions, which are those the
#'     quasi-likelihood fit uses), `glmQLFit()` on the design matrix of the
#'     samples (robust when the package
#'     \pkg{statmod} is installed and the type has partner genes enough
#'     for a robust prior; with two or three it is not) and `glmQLFTest()`
#'     of each contrast (by default the test condition
#'     against the reference). Each partner gene of each type gets a `logFC`
#'     (log2), a p-value and an FDR (Benjamini-Hochberg over the partner
#'     genes tested in that type). Fitting the partner genes only, not
#'     every gene, is what keeps the test about as fast as the table (see
#'     the benchmark notes); a table of a few dozen genes gives the
#'     dispersion trend little to work on. Samples are the replicates: this is the
#'     design the LIANA maintainers and multinichenetr recommend.}
#'   \item{Without `samples` (one sample per condition).}{The score of each
#'     row in each condition, and a two-sided p-value from `permutations`
#'     shuffles of the condition labels among the cells of each type
#'     (scDiffCom's test). Here the cells stand in for replicates: the
#'     p-values say that the cells of the two conditions differ, not that
#'     the conditions would differ again in other individuals, and they
#'     are smaller than a test between replicates would give. Use samples
#'     when there are any.}
#' }
#'
#' @section Conditions:
#' `condition` is taken as a factor (`factor(condition)` for text, so that
#' the levels are in sorted order; unused levels of a factor are dropped)
#' and must have at least two levels. The reference is `reference`, by
#' default the first level: with two levels, every change is the second
#' condition (the test) against the first, and a positive change (UP) is
#' higher in the test. Give `reference`, or a factor with the levels in the
#' order you want, e.g. `factor(age, levels = c("young", "old"))`.
#' An empty condition (`""`, or blanks only) names none and is refused, as
#' an empty cell type is; so is an empty sample name.
#' Columns of the result ending in `_ref` are the reference's, those ending
#' in `_test` the test condition's.
#'
#' @section More than two conditions, contrasts and designs:
#' Each contrast is compared on its own, and the result holds one table
#' with the rows of each contrast in turn, named in the column `contrast`
#' (as are `sample_scores` and `partner_tests`); `contrasts` lists them.
#' \describe{
#'   \item{Contrasts.}{By default, each level against the reference: with
#'     levels `A` (the reference), `B` and `C`, the contrasts `"B - A"` and
#'     `"C - A"`. `contrasts` gives others, as limma's `makeContrasts()`
#'     writes them: `"treated - control"`, `"B - C"`, `"A - (B + C)/2"`; a
#'     weighted sum of levels (numbers, `+`, `-`, `*` and `/` by a number)
#'     whose weights sum to 0, with a level whose name is not a syntactic R
#'     name in backticks (`` "`dose 2` - control" ``). A contrast naming no
#'     level of the condition is refused, and so is one whose weights do not
#'     sum to 0 (`"A"`, `"A + B"`): it compares no levels and is not
#'     estimable. The label of a contrast is its text as given.}
#'   \item{The two sides of a contrast.}{The rows of a contrast, their
#'     detection and the per-condition columns (`score_ref`,
#'     `ligand_mean_test`, ...) are those of its two sides: `_ref` the
#'     cells of the levels of negative weight pooled, `_test` those of
#'     positive weight pooled. For `"B - A"` they are the cells of `A` and
#'     of `B`; for `"A - (B + C)/2"`, `_ref` is the cells of `B` and `C`
#'     together (not a mean of the two levels' scores) and `_test` those
#'     of `A`. `contrasts$reference` and `contrasts$test` name the levels
#'     of each side. Without samples, the shuffles compare the two sides,
#'     so only contrasts of one level against another (`"B - A"`) are
#'     taken; a contrast that pools or weighs levels needs samples. With
#'     samples, edgeR tests the contrast itself (its weights); only the
#'     scores are pooled.}
#'   \item{Designs (with samples).}{`design` is a one-sided formula over
#'     per-cell variables, such as `~ batch + condition`, or `~ donor +
#'     condition` for paired samples (each donor seen in several
#'     conditions); by default `~ condition`. The condition enters it as
#'     `condition` (for an object whose `condition` names a column, also
#'     by that name, e.g. `~ batch + age`), and must be a term of its own.
#'     The other variables are columns of `cell_data` (a data frame with
#'     one row per cell) for a matrix, of `colData()` for a
#'     SingleCellExperiment, and of the cell metadata for a Seurat object.
#'     A design describes samples: a variable that changes within a sample
#'     is refused, and so is one that is missing (the error lists the
#'     columns there are) or holds NA. The design matrix of the samples
#'     (`model.matrix()`, one row per sample, the condition in treatment
#'     contrasts with the reference first) must be of full rank: when it is
#'     not, the error names the confounded terms (e.g. a batch that is
#'     one condition's samples). The contrasts of the levels become
#'     contrasts of the condition's coefficients (the reference's is 0
#'     under an intercept); with an interaction of the condition with
#'     another variable, they are those at that variable's first level.
#'     `settings` keeps the design, the weights of the contrasts (levels x
#'     contrasts), the design matrix (`design_matrix`) and the contrasts of
#'     its coefficients (`coefficients`).}
#'   \item{Per type, with samples.}{Each type is fitted once, on the rows
#'     of the design matrix of its usable samples (see `min_sample_cells`),
#'     a column left out when it is 0 in all of them (a donor without
#'     cells of the type); the samples of a level with fewer than 2 usable
#'     samples there are left out, and the contrasts of that level are not
#'     tested in that type (a message of class `"varnelo_type_untested"`
#'     says so), nor is a type whose design matrix is then not of full
#'     rank. A contrast of one coefficient (`"B - A"` under an intercept)
#'     is tested as that coefficient, `glmQLFTest(coef = )`, any other
#'     with `glmQLFTest(contrast = )`.}
#' }
#' Without `design`, `reference` and `contrasts`, a comparison of two
#' conditions is the one contrast of the test against the reference.
#'
#' @section Per-condition statistics:
#' For each condition, the partners' means and shares of cells above 0 in
#' each type are those of [lr_analysis()], computed on `expr` over the
#' cells of that condition, and so is the detection rule and the `score`
#' (the geometric mean of the ligand's mean in the sender and the
#' receptor's in the receiver; a complex takes the smallest mean and share
#' of its subunits). A type with fewer than `min_cells` cells in a condition
#' is neither sender nor receiver there. A row whose sender or receiver has
#' no cells in one condition is kept and marked in `note` (`"sender only in
#' the test condition"` and the like), with no change, p-value or call.
#'
#' The values of `expr` are checked as [lr_analysis()] checks them: a gene
#' of the table's partners on more than one row of `expr` is refused (sum
#' the rows of each gene, or make the names unique), and so is a value that
#' is not finite (NA, NaN, Inf, -Inf) in a partner's gene, with an error of
#' class `"varnelo_na_values"` naming the gene; in the counts of the test
#' between samples, such a value in any gene is refused the same way. A
#' table of which no interaction has both partners in `expr` is refused:
#' there is nothing to compare. Values may be negative (scaled data), as
#' for [lr_analysis()], which neither refuses nor warns of them: a negative
#' mean counts as 0 in the score, and the detection rule counts the cells
#' above 0. Scores of scaled values compare poorly between conditions;
#' log-normalised values are the ones to give.
#'
#' @section The change and the call, with samples:
#' Each row carries the ligand's `ligand_logFC`, `ligand_p` and
#' `ligand_FDR` in the sender type and the receptor's `receptor_*` in the
#' receiver type. For a complex, the subunit with the smallest absolute
#' logFC stands for it (the complex changes as much as its least changed
#' subunit; LIANA+'s `df_to_lr()` likewise takes one subunit's
#' statistics, the one its `complex_col` ranks lowest, by default the least
#' expressed); a complex with a subunit that was not tested has none. The
#' row's `change` is the mean of the two logFCs, `(ligand_logFC +
#' receptor_logFC) / 2` (multinichenetr's average of the ligand's and the
#' receptor's logFC), or the one that was tested when the other was not;
#' `p` and `padj` are those of the partner with the smaller FDR. The call:
#' `"UP"` when `padj < padj_threshold` and `change >= lfc_threshold`,
#' `"DOWN"` when `padj < padj_threshold` and `change <= -lfc_threshold`,
#' `"FLAT"` when `abs(change) < lfc_threshold`, `"NS"` (a change that is
#' not significant) otherwise. A partner not tested in a type (left out by
#' `filterByExpr()`, or a type with fewer than 2 usable samples in a
#' condition) has NA statistics; a row with neither partner tested has no
#' change and no call (NA), and says why in `note`. With `test =
#' "interaction"`, `change`, `p` and `padj` are instead the interaction's
#' own test's (`interaction_change`, `interaction_p`, `interaction_padj`;
#' see the section "The interaction's own test"), the call made from them
#' by the same thresholds, and a row that test could not make says so in
#' `note`.
#'
#' Samples: at least 2 per condition are needed (3 or more are advised:
#' with 2, edgeR's dispersions rest on very few degrees of freedom, and a
#' message says so). Within a type, a sample with fewer than
#' `min_sample_cells` cells of it is left out of that type's test, and so
#' is a sample whose cells of the type have no counts in any gene (a
#' library of size 0, which edgeR cannot normalise), each with a message of
#' class `"varnelo_sample_left_out"` (silenced by
#' `suppressMessages(..., classes = "varnelo_sample_left_out")`); a type
#' left with fewer than 2 samples in a condition is not tested (a message
#' of class `"varnelo_type_untested"`). An error of edgeR in a type's test
#' stops the call with class `"varnelo_test_error"` naming the type; an
#' interrupt or a time limit ([setTimeLimit()]) met during the test is no
#' failure of edgeR and stops the call as itself. `sample_scores` gives the score of each row in each sample (the
#' ligand's mean over the sample's cells of the sender type, the
#' receptor's over its cells of the receiver type), as a long table.
#'
#' Raw counts are needed: from the object's counts (assay `counts_assay`
#' of a SingleCellExperiment, layer `counts_layer` of a Seurat object) or,
#' for a matrix, from `counts` (by default `expr` itself). Counts that are
#' not whole numbers >= 0 are refused with an error: normalised values
#' (log-normalised data, SCTransform's residuals, scaled data) cannot be
#' summed into counts that edgeR models. An object that holds only
#' normalised values can use the route without samples.
#'
#' @section The change and the call, without samples:
#' `change` is `log2(score_test / score_ref)` (infinite when one score is
#' 0). A row that scores 0 in both conditions (in each, a partner's mean is
#' 0 or below, as with scaled values, or with `min_fraction = 0` and
#' `min_cells = 0`) has no change to test: its `change`, `p`, `padj` and
#' `call` are NA, `note` says why, and it takes no part in the adjustment.
#' The statistic shuffled is the difference of the scores,
#' `score_test - score_ref`: in each of `permutations` shuffles the condition labels are
#' permuted among the cells of each type (the number of cells of each type
#' in each condition stays), the means and scores are computed again, and
#' `p` is (1 + the number of shuffles whose absolute difference is at least
#' the observed one) / (`permutations` + 1). `padj` is `p` adjusted by
#' Benjamini-Hochberg over the rows tested. The call is made as with samples, from
#' `change` and `padj`. The defaults are scDiffCom's: a change of 1.5 fold
#' (`lfc_threshold = log2(1.5)`, scDiffCom's `log(1.5)` on its natural-log
#' scale) and an adjusted p-value of 0.05.
#'
#' The shuffles are drawn as those of [lr_analysis()]'s `perm_p` (its
#' section "Who talks to whom"), in compiled code, with the groups type x
#' condition and the strata the types: shuffle k depends on (`seed`, k)
#' alone, through its own generator (xoshiro256** seeded by SplitMix64 from
#' both), which permutes the condition labels of each type's cells by
#' Fisher-Yates. The p-values are therefore the same for any number of
#' threads (`VARNELO_NUM_THREADS`), any container of `expr` and any batch
#' of shuffles; the session's random numbers are neither used nor touched.
#' The means under a shuffle add the cells' values in cell order, as the
#' observed ones do, so the shuffle that moves no label gives the observed
#' difference bit for bit.
#'
#' @param expr Expression values, genes in rows and cells in columns, as
#'   for [lr_analysis()] (a base matrix, a `dgCMatrix` or a
#'   `DelayedMatrix`; normally log-normalised values), a
#'   SingleCellExperiment or a Seurat object.
#' @param cell_types One cell type per cell (column of `expr`), without NA;
#'   for an object, also the name of a column of its cell data (a Seurat
#'   object's identities by default). The cell types come in the order of
#'   a factor's levels (a level without cells is left out), else in the
#'   order in which they first appear, as in [lr_analysis()].
#' @param condition One condition per cell, two or more distinct values,
#'   without NA (see the section Conditions); for an object, also a column
#'   name.
#' @param lr_table The ligand-receptor table, as for [lr_analysis()].
#' @param samples `NULL` (the default: the route without samples), or one
#'   sample per cell, without NA or empty names, each sample in one
#'   condition only; for an object, also a column name.
#' @param counts For a matrix, with `samples`: the raw counts, a matrix of
#'   the same cells and genes as `expr` (any container [lr_analysis()]
#'   reads); `NULL` (the default) takes `expr` itself. The route without
#'   samples has no use for counts: `counts` given without `samples` is
#'   refused, rather than left unused.
#' @param design With `samples`: `NULL` (the default, `~ condition`) or a
#'   one-sided formula over per-cell variables, such as `~ batch +
#'   condition` (see the section on contrasts and designs). Without
#'   samples, a design is refused.
#' @param reference The reference level of `condition`; `NULL` (the
#'   default) takes its first level.
#' @param contrasts `NULL` (the default: each level against the reference)
#'   or a character vector of contrasts between the levels, such as
#'   `"treated - control"` or `"A - (B + C)/2"` (with samples; without,
#'   only `"A - B"`).
#' @param cell_data For a matrix, with `design`: a data frame with one row
#'   per cell holding the design's variables other than the condition.
#'   Objects take them from their cell data (`colData()`, the cell
#'   metadata); `cell_data` given without `design` is refused.
#' @param ligand_col,receptor_col,name_col,complex_sep As for
#'   [lr_analysis()].
#' @param min_fraction,min_cells The detection rule of [lr_analysis()], in
#'   each condition.
#' @param min_sample_cells With `samples`: the fewest cells of a type a
#'   sample needs to take part in that type's test (10 by default).
#' @param permutations Without `samples`: the number of shuffles (1,000 by
#'   default), a whole number from 1 to `.Machine$integer.max`, as for
#'   [lr_analysis()] (`Inf` is refused).
#' @param seed A whole number from which the shuffles are drawn.
#' @param lfc_threshold,padj_threshold The thresholds of the call (see the
#'   sections on the change and the call): `log2(1.5)` and 0.05 by default.
#' @param test With `samples`, the statistic the call uses: `"partners"`
#'   (the default: the mean of the partners' logFCs, with the p-value of
#'   the partner of smaller FDR) or `"interaction"` (the interaction's own
#'   test, `interaction_change` and `interaction_padj`). Both are in the
#'   table either way; see the section "The interaction's own test".
#' @param threads,verbose As for [lr_analysis()]: the threads of the
#'   compiled steps (`NULL`: [varnelo_threads]) and whether each step is
#'   told by a message. With samples and more than one thread, the cell
#'   types' edgeR fits (R code, on one thread each) also run side by side,
#'   in as many forked worker processes (not on Windows), which send back
#'   their results and what edgeR signalled: the result is the same for
#'   every count, and no worker outlives the call.
#' @param ... Arguments for the methods; the default method takes none beyond
#'   those above.
#'
#' @return A list of class `"lr_compare"` (printed as a summary; see
#'   [print.lr_compare()]) with elements:
#'   \describe{
#'     \item{`table`}{the differential table, one row per interaction, sender
#'       and receiver of each contrast: `contrast`, `ligand`, `receptor`,
#'       `name`, `sender`, `receiver`;
#'       for each condition (`_ref`, `_test`) `score`, `ligand_mean`,
#'       `receptor_mean`, `ligand_fraction`, `receptor_fraction`,
#'       `sender_cells`, `receiver_cells` and `detected` (the row passes the
#'       detection rule in that condition); with samples the partners'
#'       `ligand_logFC`, `ligand_p`, `ligand_FDR`, `receptor_logFC`,
#'       `receptor_p`, `receptor_FDR`, and the interaction's own test,
#'       `interaction_change` (log2), `interaction_t`, `interaction_p` and
#'       `interaction_padj` (see the section "The interaction's own test");
#'       then `change`, `p`, `padj`, `call`
#'       and `note` (NA, or why a row has no call). Rows by `padj`, then by
#'       the size of the change, largest first, rows without a call last,
#'       within each contrast;}
#'     \item{`sample_scores`}{with samples, the long table of scores per
#'       sample: `contrast`, `name`, `sender`, `receiver`, `sample`,
#'       `condition`, `score` (one row per table row and sample of the
#'       contrast's levels that has cells of both types) and
#'       `interaction_score`, the score the interaction's own test fits (NA
#'       where a type has fewer than `min_sample_cells` cells in the
#'       sample); [lr_sample_scores()] gives them as an array too; `NULL`
#'       without samples;}
#'     \item{`partner_tests`}{with samples, edgeR's results for the table's
#'       partner genes in each type and contrast: `contrast`, `gene`,
#'       `cell_type`, `logFC`, `logCPM`, `F`, `p`, `FDR` (NA when the gene
#'       was not tested there); `NULL` without samples;}
#'     \item{`conditions`}{the levels of the condition, the reference first
#'       (named `"reference"`, the others `"test"`): with two, the reference
#'       and the test condition;}
#'     \item{`contrasts`}{one row per contrast: `contrast` (its label),
#'       `reference` and `test` (the levels of its two sides, joined by
#'       `" + "`);}
#'     \item{`cell_types`}{the number of cells of each type (rows) in each
#'       condition (columns);}
#'     \item{`samples`}{with samples, the condition of each sample and its
#'       number of cells;}
#'     \item{`unmeasured`}{the interactions of `lr_table` with a partner
#'       absent from the data, as in [lr_analysis()];}
#'     \item{`settings`}{the route (`"samples"` or `"shuffles"`), the
#'       thresholds used, the contrasts' `weights` and, with samples, the
#'       statistic of the call (`test`), the `design`, its `design_matrix`
#'       and `coefficients` (the contrasts of its coefficients).}
#'   }
#'
#' @seealso [lr_analysis()] for one condition; [lr_plot_volcano()],
#'   [lr_plot_changes()] and [lr_plot_compare_dots()] for pictures;
#'   [sim_conditions] for an example with planted changes.
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' cells <- sim_conditions$cells
#' # One sample per condition: shuffles of the condition labels.
#' shuffled <- lr_compare(sim_conditions$counts, cells$cell_type,
#'                        cells$condition, lr_pairs, permutations = 199)
#' shuffled
#' # The other condition as the reference: the changes change sign.
#' swapped <- lr_compare(sim_conditions$counts, cells$cell_type,
#'                       cells$condition, lr_pairs, permutations = 199,
#'                       reference = "treated")
#' swapped$contrasts
#' \donttest{
#' # Several samples per condition: pseudobulk counts and edgeR.
#' if (requireNamespace("edgeR", quietly = TRUE)) {
#'   per_sample <- lr_compare(sim_conditions$counts, cells$cell_type,
#'                            cells$condition, lr_pairs,
#'                            samples = cells$sample)
#'   summary(per_sample)
#'   head(per_sample$table[, c("name", "sender", "receiver", "change",
#'                             "padj", "call")])
#' }
#' }
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
#' @name lr_compare
NULL

# Beside scDiffCom, LIANA+ and multinichenetr, and why edgeR is the test
# between samples (bench/peers_scdiffcom.R, bench/peers_voom.R).
#' @name lr_compare
#' @rdname lr_compare
#' @section Compared with scDiffCom on its liver sample:
#' scDiffCom's vignette publishes the differential analysis of its liver
#' sample, young mice (the reference) against old, with its defaults. Here
#' the same sample goes through `lr_compare()` without samples (1,000
#' shuffles), on the values with the log undone as scDiffCom scores them
#' (`expm1()` of the log-normalised data) and with scDiffCom's further
#' filter (a row specific and above the 0.2 quantile of the scores in a
#' condition where it is detected, from [lr_analysis()] on each condition
#' with `pval_threshold = 1, permutations = 1000`), once with this
#' package's p-values and once with scDiffCom's (the share of shuffles at
#' least as extreme, recovered from the same shuffles). The script is
#' `bench/peers_scdiffcom.R` in the package's sources.
#'
#' | | scDiffCom's vignette | here, scDiffCom's p-values | here, this package's p-values |
#' |:--|--:|--:|--:|
#' | interactions in the resource | 4,741 | 4,582 | 4,582 |
#' | of which measured (every subunit) | 1,219 | 1,173 | 1,173 |
#' | rows detected in either condition (tested) | 9,366 | 8,952 | 8,952 |
#' | rows kept (specific, above the score quantile) | 1,986 | 2,067 | 2,042 |
#' | of which UP | 35 | 23 | 18 |
#' | of which DOWN | 120 | 108 | 85 |
#' | of which FLAT | 973 | 1,082 | 1,071 |
#' | of which not significant (NSC, NS) | 858 | 854 | 868 |
#'
#' The rows of the two tools are made by the same rule (detection in 10 %
#' and 5 cells of the sender and the receiver, every subunit, in at least
#' one condition), the test is the same (condition labels shuffled within
#' each type, two-sided on the difference of the scores, Benjamini-Hochberg
#' over the tested rows), and so are the thresholds of the call (a change
#' of 1.5 fold: scDiffCom's `log(1.5)` on its natural-log scale is this
#' package's `log2(1.5)`; adjusted p-value 0.05, where scDiffCom counts
#' 0.05 itself as significant). What differs, by definition:
#' \itemize{
#'   \item the resource: the vignette was made with an earlier resource of
#'     scDiffCom (4,741 mouse interactions) than the one its package ships
#'     now and [lr_database()] reads (4,582), hence 4 % fewer rows here;
#'   \item the p-value: scDiffCom's is 0 for a row that no shuffle reaches,
#'     this package's (1 + count) / (n + 1) never below 1 / 1,001. Over
#'     the 8,952 rows, the 371 rows that no shuffle reaches get an adjusted
#'     p-value of 0.024 here (0 in scDiffCom), and calls near 0.05 are lost:
#'     with scDiffCom's p-values, the same shuffles call 23 rows UP and 108
#'     DOWN instead of 18 and 85;
#'   \item the filter: scDiffCom reports only the rows that are specific
#'     and above its score quantile in a condition (its "detected" rows);
#'     `lr_compare()` reports every tested row. Its whole table (8,952 rows)
#'     calls 37 UP, 411 DOWN, 3,552 FLAT and 4,952 NS on the values with
#'     the log undone;
#'   \item the scale: on the log-normalised values as they are (the
#'     `"data"` layer, this package's default), the scores are means of log
#'     values and the changes smaller and differently spread: the whole
#'     table calls 70 UP, 699 DOWN, 4,389 FLAT and 3,794 NS, and the calls
#'     of 80 % of the rows are those on the values with the log undone.
#'     Give `expm1()` of the log values to score as scDiffCom does;
#'   \item cell types: scDiffCom leaves out a type with fewer than 5 cells
#'     in either condition; here such a type is neither sender nor receiver
#'     in the condition where it is that small and takes part in the other
#'     (no type of the liver sample is that small);
#'   \item the random shuffles differ: calls near a threshold differ from
#'     run to run.
#' }
#' What is left (23 against 35 UP, 108 against 120 DOWN) comes from the
#' resource and the shuffles, which cannot be told apart without running
#' scDiffCom. The ten rows the vignette prints (the first and last five of
#' its table) get the same call here for nine; the tenth (`Btla:Cd79a`,
#' B cell to B cell) is no longer in the resource. Rows with a score of 0 in
#' one condition have an infinite change in both tools (790 rows here, 38
#' of them kept).
#'
#' @section Complexes, compared with LIANA+ and multinichenetr:
#' With samples, a complex is represented by one subunit in each type: the
#' one with the smallest absolute logFC there, whose `logFC`, `p` and `FDR`
#' become the complex's (`ligand_*` or `receptor_*`); a complex with a
#' subunit not tested in that type has none. So a complex changes as much
#' as its least changed subunit, and its significance is that subunit's.
#' \itemize{
#'   \item LIANA+'s `df_to_lr()` reassembles a complex the same way, from
#'     the one subunit with the smallest absolute value of a column, whose
#'     statistics it carries whole, but the column is `complex_col`: by
#'     default the subunit's mean expression in the type (the least
#'     expressed subunit stands for the complex), the change only when
#'     `complex_col` names the change. The rule here is `df_to_lr()` with
#'     `complex_col` set to the logFC. Its interaction statistic is the mean
#'     of the ligand's and the receptor's (`interaction_<stat>`), for the
#'     p-values too.
#'   \item multinichenetr does not assemble complexes: its resource
#'     (NicheNet's network) lists every subunit as a ligand or a receptor of
#'     its own, so a complex is several rows, one per pair of subunits, each
#'     with its own logFC and p-values. The complex here changes no more
#'     than any of those rows. Its interaction change,
#'     `ligand_receptor_lfc_avg`, is the mean of the ligand's and the
#'     receptor's logFC, as `change` is here; the two partners' p-values
#'     stay apart and are weighed in its prioritisation.
#' }
#' Where the three differ is the significance of a row: LIANA+ averages the
#' partners' p-values, multinichenetr keeps both, and here `p` and `padj`
#' are those of the partner with the smaller FDR, so that a row is called
#' when one partner changes significantly and the mean change is large
#' enough. The partner that carries the significance need not be the one
#' that changes most: to require both, filter on `ligand_FDR` and
#' `receptor_FDR`, which every row carries.
#'
#' @section edgeR or limma-voom:
#' The test between samples is edgeR's quasi-likelihood test. limma-voom,
#' the other pipeline peers use on pseudobulk counts, was tried against it
#' on [sim_conditions] (`bench/peers_voom.R` in the package's sources), both
#' on the same sums and TMM factors, voom once on the partner genes only
#' (as edgeR is fitted here) and once on every gene `filterByExpr()` keeps:
#' \itemize{
#'   \item 3 + 3 samples, fourfold changes: each finds the 4 planted
#'     partners with no false call (FDR < 0.05, about 340 partners x types
#'     tested);
#'   \item 2 + 2 samples (the 9 ways to drop one sample per condition):
#'     edgeR finds 3.8 of the 4 on average, voom all 4, each with 0.2 to
#'     0.4 false calls per run;
#'   \item twofold changes, 20 data sets drawn from the same model: with 3 +
#'     3 all three find 28 of the 80 planted partners (8, 6 and 2 false
#'     calls in some 6,800 tests); with 2 + 2 edgeR finds 15, voom 12 (on
#'     the partners) and 11 (on every gene), with 5, 5 and 2 false calls;
#'   \item under a null (the samples' condition labels shuffled over every
#'     split that mixes the conditions; the planted partners left out), the
#'     share of p-values below 0.05 is 0.047 for edgeR and 0.050 and 0.044
#'     for voom with 3 + 3, 0.050, 0.044 and 0.038 with 2 + 2: all near
#'     0.05, voom on every gene a little conservative.
#' }
#' Neither is clearly the better fit, so edgeR stays.
#'
#' With 2 samples per condition, the test runs and a message says that it
#' has little power: each type's dispersions rest on 2 residual degrees of
#' freedom, moderated across the partner genes. The p-values stay
#' calibrated in the runs above, but a twofold change is found about half
#' as often as with 3 samples per condition. Fewer than 2 samples in a
#' condition are refused; a type left with fewer than 2 usable samples in a
#' condition (see `min_sample_cells`) is not tested and its partners' tests
#' are NA.
NULL

# The interaction's own test between samples (R/stats-interaction.R,
# bench/interaction_test.R).
#' @name lr_compare
#' @rdname lr_compare
#' @section The interaction's own test:
#' With samples, each row (interaction, sender, receiver) is also tested as
#' one quantity. In each type, the samples with at least `min_sample_cells`
#' cells of it take part; the pseudobulk counts get edgeR's
#' `filterByExpr()` and TMM factors, as for the partners' tests, then
#' limma's `voom()` (on the genes `filterByExpr()` keeps and the partner
#' genes) gives each gene's log2-CPM in each sample (prior count 0.5) and
#' its precision weight from the type's mean-variance trend. The row's
#' score in a sample (`interaction_score` in `sample_scores`) is the mean of
#' the ligand's log2-CPM in the sender and the receptor's in the receiver,
#' the log2 of the geometric mean of their CPM (a complex: its subunit of
#' smallest mean log2-CPM in the type), with the weight `4 / (1 / w_ligand
#' + 1 / w_receptor)`, the inverse of the variance of that mean. limma fits
#' the scores across samples (`lmFit()` with the weights, then
#' `contrasts.fit()` and `eBayes()`), here under `~ condition`:
#' `interaction_change` is the change of the score (log2 of the fold change
#' of the geometric mean of the two partners' CPM, test against
#' reference), `interaction_t` limma's moderated t, `interaction_p` its
#' p-value and `interaction_padj` Benjamini-Hochberg over the rows tested.
#' A row with a sample that lacks the sender or the receiver has NA there;
#' a row left with no residual degree of freedom is not tested. The ligand
#' in the sender and the receptor in the receiver are cells of one same
#' sample: the variance of the score across samples includes their
#' covariance, which a rule made of two separate gene tests ignores.
#'
#' On simulated pseudobulk studies (6 donors paired across two conditions,
#' a batch crossed with the condition, fitted under `~ donor + batch +
#' condition`; `bench/interaction_test.R` in the package's sources), with
#' 2,000 rows that do not change per data set:
#' \itemize{
#'   \item the interaction's p-values are uniform (Kolmogorov-Smirnov p of
#'     0.055 to 0.84 over 10 data sets, 0.049 of them below 0.05); those of
#'     the partners' rule are not (KS p from 5e-8 to 0.86, below 0.01 in 3
#'     sets): the p-value of the partner of smaller FDR is chosen after
#'     seeing both, and answers whether either partner changed, not the
#'     interaction. `eBayes(robust = TRUE)` gave the same calibration; the
#'     plain fit is used;
#'   \item where both partners change twofold in the same direction (100
#'     rows of 2,000), at an equal number of calls (the rows ranked by p)
#'     both find the same planted rows (31.6 and 31.7 among the first 34;
#'     65.4 and 64.4 among the first 100), but at FDR 0.05 the interaction
#'     test calls twice as many (33.9 calls against 17.0), 6.7 % of them rows
#'     that were not planted (2.2 % for the partners' rule);
#'   \item where the ligand alone changes twofold, the interaction's score
#'     moves by half of it (a log2 change of 0.5): among the first 100 rows
#'     by p, the interaction test finds 25.1 of the 100 planted rows, the
#'     partners' rule 51.3, and at FDR 0.05 it calls 0.7, where the
#'     ligand's own test (`ligand_FDR`) finds 6.5. For a change of one
#'     partner, read the gene-level columns (`ligand_*`, `receptor_*`) or
#'     the partners' rule.
#' }
#' The call uses the partners' rule by default (`test = "partners"`): it
#' keeps the calls of earlier versions and finds the changes of one partner
#' alone, which are the commonest in practice (a ligand induced in one
#' type); its `p` and `padj` are those of a gene, not of the interaction.
#' `test = "interaction"` calls on the interaction's own test, calibrated
#' for the question "did this interaction change", and finds more rows
#' where both partners move. The peers: LIANA+ averages the partners'
#' statistics (`interaction_<stat>`, its p-values too), multinichenetr
#' ranks the interactions by a weighted sum of the partners' statistics
#' scaled to quantiles (the logFCs, their p-values, the expression and the
#' specificity) without a test of the interaction, and CellPhoneDB's
#' differential method flags an interaction when one of its partners is
#' among the genes the user marked as changed. None of them fits the
#' interaction as one quantity between samples.
NULL
