#' Where cells talk: spatial ligand-receptor statistics
#'
#' For spatial data (Visium, Visium HD, Xenium, CosMx, MERFISH, ...),
#' `lr_spatial()` asks of every interaction of a ligand-receptor table
#' whether cells expressing the ligand sit next to cells expressing the
#' receptor more than chance would place them, where they do, and between
#' which cell types. Everything runs on a sparse neighbour graph built in
#' compiled code (never a cells x cells matrix): memory grows with cells x
#' neighbours.
#'
#' @section The graph:
#' Each cell's `k` nearest cells of its own slide (ties of distance broken
#' by the lower cell number), or every cell within `radius`, found on a
#' grid of buckets. A cell is never its own neighbour, and no edge joins
#' two slides (`samples`). Each edge is weighted by a kernel of its distance
#' d: `"gaussian"` exp(-d^2 / (2 h^2)) (the default, as SpatialDM and
#' LIANA+ weigh), `"exponential"` exp(-d / h) or `"flat"` 1, with h the
#' `bandwidth`, in the units of `coords`. By default h is the median over
#' cells of the distance to their farthest neighbour, so the nearest
#' neighbours weigh close to 1 and the k-th about exp(-1/2). With
#' `symmetric = TRUE` (the default) the graph is made symmetric, W = (W +
#' t(W)) / 2: a k-nearest-neighbour graph is not (i may be among j's
#' nearest without j being among i's). The graph is returned (`$graph`)
#' and can be passed back in (`graph =`), or made alone by
#' [lr_spatial_graph()]. Defaults: `k = 8` suits single cells and Visium's
#' hexagonal spots (6 touching); choose `radius` for a reach in microns.
#'
#' @section Global statistic: bivariate Moran's R:
#' With x the ligand's values and y the receptor's in the n cells of a
#' slide, each standardised (mean 0, sd with divisor n), w_ij the graph's
#' weights and S0 their sum:
#' \deqn{R = \frac{1}{S_0} \sum_{i,j} w_{ij} \tilde x_i \tilde y_j,}
#' the ligand in cell i and the receptor in its neighbour j, as SpatialDM
#' and LIANA+ define it. R is about 0 when the two are placed independently
#' and grows as ligand-expressing cells neighbour receptor-expressing ones.
#' A complex takes, in each cell, the smallest of its subunits' values
#' (`complex_sep`), as in [lr_analysis()].
#'
#' The null: the receptor's values permuted among the cells of each slide,
#' the ligand's kept in place. Its mean is 0 and its variance, with d_j =
#' sum_i w_ij x~_i, is exactly
#' \deqn{Var(R) = \frac{n}{n-1} \frac{\sum_j (d_j - \bar d)^2}{S_0^2}}
#' for any graph, symmetric or not; `z = r / sd` and `p` is the upper
#' normal tail (one-sided, as SpatialDM's), `padj` its Benjamini-Hochberg
#' adjustment over the table. SpatialDM's closed form uses
#' sum(W * t(W)) in place of sum(W^2) and is low by several per cent on a
#' directed graph; the variance here holds for the graph in use. With
#' `permutations > 0` the same permutations are drawn, from `seed` alone:
#' identical for any thread count, container and block size. `perm_p` is
#' (1 + the number at least as large) / (permutations + 1), one-sided, and
#' `perm_padj` its adjustment. Most interactions of a resource are far from
#' significance, so by default an interaction's permutations end once
#' `stop_after` (10) of them have reached its R: its `perm_p` is then
#' `stop_after` / (the permutations drawn), Besag and Clifford's
#' sequential p-value (Biometrika 1991), which is above 10 / permutations
#' and so never among the significant ones; the others run all
#' `permutations`. `stop_after = 0` runs every permutation for every
#' interaction.
#'
#' Several slides (`samples`) are kept apart: each is standardised and
#' permuted on its own; `$by_sample` holds each slide's R, and `$global`
#' the pooled R = sum over slides of S0 R / sum of S0 (slides where a
#' partner is constant left out), whose variance is the slides' sum.
#'
#' @section Local scores:
#' For the interactions found (`padj` below `local_padj`: the analytical
#' p-value, whose variance is that of the permutations; a permutation
#' p-value cannot fall below 1 / (permutations + 1), which after the
#' adjustment over thousands of interactions seldom reaches 0.05),
#' `$local` holds each cell's score, one row per
#' cell where it is not 0 (its size is the number of such cells, at most
#' cells x interactions x 2):
#' \itemize{
#'   \item `"cosine"`, LIANA+'s default local score: sum_j w_ij x_j y_j /
#'     sqrt(sum_j w_ij x_j^2 * sum_j w_ij y_j^2) over the cell's
#'     neighbourhood, the cell itself included with weight 1, on the values
#'     as given; a row where some neighbour (or the cell) holds both;
#'   \item `"moran"`, the local bivariate Moran's R_i = x~_i sum_j w_ij
#'     y~_j (standardised as above; its sum over cells is S0 R); a row
#'     where the cell holds the ligand and some neighbour the receptor.
#' }
#' For `"moran"`, `p` is the upper normal tail of R_i over its null sd
#' under the same permutations of the receptor, which is exact: |x~_i|
#' sqrt(n / (n - 1) (sum_j w_ij^2 - (sum_j w_ij)^2 / n)) (`NA` for
#' `"cosine"`). `perm_p` comes from `local_permutations` (default 100)
#' permutations of the receptor, the first of those of the global
#' statistic: each costs a pass over the neighbourhoods of the cells kept,
#' so at a million cells 100 cost about as much as the global statistic.
#'
#' @section Which cell types talk where:
#' With `cell_types`, `$types` holds, for each interaction found and each
#' sender type a and receiver type b, the score sum over edges i -> j of
#' w_ij x_i y_j with cell i of type a and j of type b (the values as given):
#' the ligand in the sender, the receptor in its neighbouring receiver. Its
#' `perm_p` comes from the cell-type labels shuffled among the cells of
#' each slide, positions and values kept (the package's shuffles), so it
#' asks whether these types, placed where they are, carry more of the
#' signal than labels placed at random would: the spatially restricted
#' sender -> receiver table that a shuffle of labels alone (CellPhoneDB,
#' squidpy's `ligrec`) does not give.
#'
#' @param expr Expression matrix, genes by cells (any container
#'   [lr_analysis()] takes), with gene names as row names; normalised
#'   values >= 0 (log-normalised or not; scaled values are refused).
#' @param coords Cell positions: a numeric matrix of one row per cell and 2
#'   or 3 columns, in any unit. Where it and `expr` both have cell names
#'   they must agree. For objects see [lr_spatial.SingleCellExperiment()].
#' @param lr_table Ligand-receptor table, as for [lr_analysis()].
#' @param cell_types Optional cell type of each cell, for the sender ->
#'   receiver table; without it the analysis is per cell only.
#' @param samples Optional slide of each cell: slides are kept apart.
#' @param graph A graph of [lr_spatial_graph()] (or the `$graph` of an
#'   earlier result) to use instead of building one; `coords`, `samples`
#'   and the graph's settings are then not used.
#' @param k,radius The neighbours: the `k` nearest (default 8), or, when
#'   `radius` is given, all within it (units of `coords`).
#' @param kernel,bandwidth Edge weights (see "The graph").
#' @param symmetric Make the graph symmetric (default `TRUE`).
#' @param permutations Number of permutations (default 1000; 0 for the
#'   analytical p-values alone).
#' @param seed Seed of the permutations.
#' @param local Local scores to compute for the interactions found:
#'   `"cosine"`, `"moran"`, both (default) or `NULL`.
#' @param local_padj Adjusted p-value under which an interaction is
#'   "found" (default 0.05).
#' @param local_permutations Permutations for the local scores' `perm_p`
#'   (default 100; 0 for none).
#' @param stop_after End an interaction's permutations of the global
#'   statistic once this many reach its R (default 10; 0 for never).
#' @param ligand_col,receptor_col,name_col,complex_sep As for
#'   [lr_analysis()].
#' @param block_rows Rows per block for data read by blocks.
#' @param ... Not used; an error when given.
#' @return An `lr_spatial` list: `global` (one row per measured
#'   interaction: `ligand`, `receptor`, `name`, `r`, `z`, `p`, `padj`, and
#'   with permutations `perm_p`, `perm_padj`), `by_sample` (the same per
#'   slide, with `sample`; `NULL` for one slide), `local` (`name`, `cell`,
#'   `sample`, `method`, `score`, `p`, `perm_p`; `NULL` when nothing is found),
#'   `types` (`name`, `ligand`, `receptor`, `sender`, `receiver`, `score`,
#'   `perm_p`, `perm_padj`; `NULL` without `cell_types`), `graph`,
#'   `unmeasured` (interactions with a partner absent from the data) and
#'   `permutations`.
#' @seealso [lr_spatial_graph()]; [lr_plot_spatial()] and
#'   [lr_plot_spatial_types()] for pictures; `vignette("spatial")`.
#' @examples
#' sl <- sim_slide
#' res <- lr_spatial(sl$expr, sl$coords, lr_pairs,
#'                   cell_types = sl$cells$cell_type, permutations = 199)
#' res
#' @name lr_spatial
NULL

#' Neighbour graph of cell positions
#'
#' The sparse graph that [lr_spatial()] computes on (see its section "The
#' graph"), made alone, to be looked at or passed to several calls.
#'
#' @inheritParams lr_spatial
#' @return An `lr_spatial_graph`: a list with `start` (n + 1 offsets from
#'   0), `neighbour` (0-based cells, ascending within each cell's run),
#'   `weight` and `distance` of each edge, `n_cells`, `slide` (each cell's
#'   slide as a number), `slides` (their names) and `settings`. Cell i's
#'   neighbours are entries `start[i] + 1` to `start[i + 1]`.
#' @examples
#' g <- lr_spatial_graph(sim_slide$coords, k = 6)
#' g
#' @name lr_spatial_graph
NULL
