# How the results of lr_analysis() and lr_compare() compare with those of
# peers (scDiffCom, LIANA+, multinichenetr) and why edgeR is the test
# between samples: help text only, merged into the two functions' pages.
# The figures come from bench/peers_scdiffcom.R and bench/peers_voom.R.

#' @name lr_analysis
#' @rdname lr_analysis
#' @section Compared with scDiffCom on its liver sample:
#' On scDiffCom's liver sample ([lr_sample_data()], 468 cells of 5 types,
#' log-normalised) with its mouse resource (`lr_database(species =
#' "mouse")`, 4,582 interactions, of which 1,173 have every subunit
#' measured), the table has 3,846 rows with the defaults (both ages
#' together), 3,363 for the young mice alone and 2,692 for the old. With
#' `pval_threshold = 1`, which lifts the over-expression step (step 3) for
#' nearly every gene, the detection rule alone leaves 7,352, 7,788 and
#' 6,475 rows. scDiffCom's vignette reports 9,366 rows expressed in either
#' age before its own filters, and 1,986 after them; its resource then held
#' 4,741 interactions (1,219 measured), so about 4 % more rows. What
#' differs by definition:
#' \itemize{
#'   \item the over-expression step: scDiffCom, like CellPhoneDB and LIANA,
#'     scores every detected pair; here a row also needs a partner
#'     over-expressed in some type (`pval_threshold`), which with the
#'     default halves the rows of this small sample;
#'   \item specificity: scDiffCom keeps a row only when its own shuffle of
#'     the cell types (within a condition), adjusted by Benjamini-Hochberg,
#'     gives at most 0.05, and its score reaches the 0.2 quantile of the
#'     detected rows' scores. `perm_padj` (with `permutations`) is that
#'     specificity, one-sided as scDiffCom's; the score quantile is not
#'     applied here. scDiffCom's p-value is the share of shuffles at least
#'     as extreme (0 when none is), `perm_p` is (1 + their number) / (n +
#'     1), never below 1 / (n + 1);
#'   \item the score: scDiffCom scores the values with the log undone
#'     (`expm1()` of the log-normalised data, its `log_scale = FALSE`),
#'     here the values given. Give `expm1()` of log-normalised values to
#'     score as scDiffCom does: the detection rule is the same on both
#'     scales (a value above 0 stays above 0).
#' }
#' The differential figures are set side by side in [lr_compare()]'s
#' section "Compared with scDiffCom on its liver sample".
NULL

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
