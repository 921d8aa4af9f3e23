# The scores of the ligand-receptor methods, beside the table's own: each
# method's columns of the sender -> receiver table, computed from the
# per cell type statistics the analysis made once (the partners' means,
# R/stats-partners.R), the partner genes' sums, sums of squares and sums
# of expm1() per type (one compiled pass over the genes gathered for the
# shuffles, src/stats/type_moments.cpp), the whole matrix's mean (one pass
# of the read family, whole_matrix_mean()) and, for CellPhoneDB and the
# geometric mean, one set of shuffles (R/stats-shuffles.R: both scores are
# counted under the same shuffled means). This file holds which method
# needs what and each formula; the consensus of the methods' ranks is in
# R/stats-consensus.R.

# The methods, written once: their columns (in the table's order), whether
# they need shuffles, whether they refuse negative values, and how the
# consensus ranks them (`rank`: the column and its direction, "desc" when
# higher is better; `magnitude` and `specificity`: the columns of LIANA's
# two consensus ranks, as liana-py sorts them).
lr_methods <- list(
  cellphonedb = list(
    columns = c("cellphonedb_mean", "cellphonedb_p"), shuffles = TRUE,
    rank = c(cellphonedb_p = "asc"),
    magnitude = c(cellphonedb_mean = "desc"),
    specificity = c(cellphonedb_p = "asc")),
  connectome = list(
    columns = c("connectome_product", "connectome_weight"), shuffles = FALSE,
    rank = c(connectome_weight = "desc"),
    magnitude = c(connectome_product = "desc"),
    specificity = c(connectome_weight = "desc")),
  log2fc = list(
    columns = "log2fc", shuffles = FALSE,
    rank = c(log2fc = "desc"),
    magnitude = character(0),
    specificity = c(log2fc = "desc")),
  natmi = list(
    columns = c("natmi_product", "natmi_specificity"), shuffles = FALSE,
    rank = c(natmi_specificity = "desc"),
    magnitude = c(natmi_product = "desc"),
    specificity = c(natmi_specificity = "desc")),
  singlecellsignalr = list(
    columns = "singlecellsignalr_score", shuffles = FALSE,
    rank = c(singlecellsignalr_score = "desc"),
    magnitude = c(singlecellsignalr_score = "desc"),
    specificity = character(0)),
  geometric_mean = list(
    columns = c("score", "perm_p"), shuffles = TRUE,
    rank = c(perm_p = "asc"),
    magnitude = c(score = "desc"),
    specificity = c(perm_p = "asc"))
)

# LIANA's default set, and the other names a method is known by.
lr_default_methods <- c("cellphonedb", "connectome", "log2fc", "natmi",
                        "singlecellsignalr")
lr_method_aliases <- c(sca = "singlecellsignalr", sce = "singlecellsignalr",
                       gmean = "geometric_mean", liana = "liana")

# The columns the methods `methods` add to the table (the geometric mean's
# are the table's own `score` and `perm_p`).
method_columns <- function(methods) {
  added <- unlist(lapply(lr_methods[methods], `[[`, "columns"),
                  use.names = FALSE)
  setdiff(added, c("score", "perm_p"))
}

# Whether the methods need the whole matrix's mean and minimum (every
# method but the geometric mean refuses negative values; SingleCellSignalR
# reads the mean).
methods_read_whole <- function(methods) {
  length(setdiff(methods, "geometric_mean")) > 0L
}

# The mean and the smallest value of every entry of `expr` (every gene and
# every cell, not only the kept genes): one read by the read family
# (whole_values(), R/read-.R: a dgCMatrix's non-zeros where they lie, its
# zeros counted; a DelayedMatrix by DelayedArray's blocks). A list(mean,
# min).
whole_matrix_mean <- function(call, expr) {
  n <- as.double(nrow(expr)) * ncol(expr)
  if (n == 0) return(list(mean = NaN, min = 0))
  v <- for_user_call(call, whole_values(expr))
  list(mean = v$sum / n, min = v$min)
}

# Per partner gene (the gathered genes `gathered`, their rows `gene_rows`)
# and type: the sums, sums of squares and sums of expm1() of the values
# (types x genes matrices), from one compiled pass.
partner_gene_moments <- function(call, gathered, types) {
  for_user_call(call, stats_call(stats__type_moments, gathered$start,
                                 gathered$cell, gathered$value,
                                 as.integer(types$code),
                                 length(types$size)),
                every = TRUE)
}

# Each partner's statistics in each type for the methods, each taken from
# the subunit of smallest mean in that type (the first of equal ones; for a
# gene, the gene itself), as LIANA reassembles complexes: its mean, its
# share of the sum of its means over all types (NATMI), the mean of its
# z-scored values (Connectome) and its one-against-the-rest log2 fold change
# (log2FC). `stats`: the kept genes' per-type statistics (rows = kept
# genes); `moments`: partner_gene_moments() of the genes at `gene_rows`
# (rows of the matrix), `rows` the kept genes' rows. A list of partners x
# types matrices.
method_partner_stats <- function(ps, stats, moments, gene_rows, rows, types) {
  n <- length(types$size)
  size <- types$size
  n_cells <- sum(size)
  g_sum <- colSums(moments$sum)
  out <- list(mean = matrix(NA_real_, length(ps$partners), n),
              share = matrix(NA_real_, length(ps$partners), n),
              z = matrix(NA_real_, length(ps$partners), n),
              log2fc = matrix(NA_real_, length(ps$partners), n))
  for (j in seq_along(ps$partners)) {
    at <- ps$at[[j]]
    if (!length(at) || anyNA(at)) next
    k <- match(rows[at], gene_rows)
    if (anyNA(k)) next  # a partner of no row of the table
    m <- stats$mean[at, , drop = FALSE]
    pick <- if (length(at) == 1L) rep(1L, n) else apply(m, 2L, which.min)
    one <- function(values) values[cbind(pick, seq_len(n))]
    mean <- one(m)
    out$mean[j, ] <- mean
    out$share[j, ] <- one(m / rowSums(m))
    total <- g_sum[k]
    sq <- colSums(moments$square[, k, drop = FALSE])
    mu <- total / n_cells
    sd <- sqrt((sq - total * mu) / (n_cells - 1))
    sd[!is.finite(sd) | sd == 0] <- 1
    out$z[j, ] <- one((m - mu) / sd)
    em <- moments$expm1[, k, drop = FALSE]
    e_in <- t(em) / rep(size, each = length(k))
    e_rest <- (colSums(em) - t(em)) / rep(n_cells - size, each = length(k))
    out$log2fc[j, ] <- one(log2(e_in + 1) - log2(e_rest + 1))
  }
  out
}

# The methods' columns for the rows of the table `table_rows`
# (communication_rows()), from the partners' statistics `mps`
# (method_partner_stats()), the whole matrix's mean `whole` and the
# permutation p-values `perm` (a matrix, columns "geometric_mean" and
# "cellphonedb", or NULL). A named list of columns.
method_scores <- function(methods, table_rows, mps, whole, perm) {
  l_at <- cbind(table_rows$ligand, table_rows$sender)
  r_at <- cbind(table_rows$receptor, table_rows$receiver)
  l <- mps$mean[l_at]
  r <- mps$mean[r_at]
  out <- list()
  if ("cellphonedb" %in% methods) {
    out$cellphonedb_mean <- ifelse(l == 0 | r == 0, 0, (l + r) / 2)
    out$cellphonedb_p <- perm[, "cellphonedb"]
  }
  if ("connectome" %in% methods) {
    out$connectome_product <- l * r
    out$connectome_weight <- (mps$z[l_at] + mps$z[r_at]) / 2
  }
  if ("log2fc" %in% methods) {
    out$log2fc <- (mps$log2fc[l_at] + mps$log2fc[r_at]) / 2
  }
  if ("natmi" %in% methods) {
    out$natmi_product <- l * r
    out$natmi_specificity <- mps$share[l_at] * mps$share[r_at]
  }
  if ("singlecellsignalr" %in% methods) {
    root <- sqrt(l * r)
    out$singlecellsignalr_score <- root / (root + whole$mean)
  }
  out
}

# The table `table` with the methods' columns, and `perm_p`, `perm_padj`
# when `permutations > 0`: the partner genes gathered once, their moments
# in one pass, the shuffles once for both shuffled scores.
add_method_columns <- function(call, table, methods, data, ps, table_rows,
                               types, stats, permutations, seed, whole,
                               block_rows) {
  if (!nrow(table)) {
    if (permutations > 0) {
      table$perm_p <- numeric(0)
      table$perm_padj <- numeric(0)
    }
    for (col in method_columns(methods)) table[[col]] <- numeric(0)
    if (length(methods) > 1L) {
      table$aggregate_rank <- numeric(0)
      table$mean_rank <- numeric(0)
    }
    return(table)
  }
  genes <- gather_partner_genes(data$expr, data$rows, ps, table_rows,
                                block_rows, call)
  perm <- NULL
  if (permutations > 0) {
    perm <- permutation_p(genes$gathered, genes$columns, table_rows, types,
                          permutations, seed, call, kinds = c(1L, 2L))
    colnames(perm) <- c("geometric_mean", "cellphonedb")
    table$perm_p <- perm[, "geometric_mean"]
    table$perm_padj <- stats::p.adjust(table$perm_p, "BH")
  }
  moments <- partner_gene_moments(call, genes$gathered, types)
  mps <- method_partner_stats(ps, stats, moments, genes$gene_rows, data$rows,
                              types)
  scores <- method_scores(methods, table_rows, mps, whole, perm)
  for (col in names(scores)) table[[col]] <- scores[[col]]
  if (length(methods) > 1L) {
    ranks <- consensus_ranks(table, methods)
    table$aggregate_rank <- ranks$aggregate_rank
    table$mean_rank <- ranks$mean_rank
  }
  table
}

#' @name lr_analysis
#' @rdname lr_analysis
#' @param methods `NULL` (the default: the table as it is without methods),
#'   or the names of ligand-receptor methods whose scores are added to the
#'   table as columns (see the section "Methods and their consensus"):
#'   `"cellphonedb"`, `"connectome"`, `"log2fc"`, `"natmi"`,
#'   `"singlecellsignalr"` (also `"sca"`, `"sce"`) and `"geometric_mean"`;
#'   `"liana"` stands for LIANA's default set, the first five. Methods scored
#'   by shuffles (`"cellphonedb"`, `"geometric_mean"`) need `permutations >
#'   0`.
#' @section Methods and their consensus:
#' With `methods`, each method adds its columns to `communication`, for the
#' same rows (the detection rule and the over-expression step choose them,
#' as without methods) and in the same order. Write `L` for the ligand's
#' mean in the sender and `R` for the receptor's in the receiver (the
#' table's `ligand_mean`, `receptor_mean`: the arithmetic means of the
#' values given, normally log-normalised). The formulas are LIANA's
#' (Dimitrov et al. 2022, Nat Commun 13:3224; liana-py's methods, whose
#' names are given as "liana-py:"), each after its method's paper:
#' \describe{
#'   \item{`cellphonedb_mean`, `cellphonedb_p`}{CellPhoneDB (Efremova et al.
#'     2020, Nat Protoc 15:1484) (liana-py: `lr_means`, `cellphone_pvals`): `(L + R) /
#'     2`, and 0 when `L` or `R` is 0; its p-value is (1 + the number of
#'     shuffles whose mean is at least the observed one) / (n + 1), from the
#'     shuffles of `perm_p` (the same draws, counted in the same compiled
#'     pass). liana-py divides the count by n alone.}
#'   \item{`connectome_product`, `connectome_weight`}{Connectome (Raredon
#'     et al. 2022, Sci Rep 12:4187) (liana-py: `expr_prod`, `scaled_weight`): `L *
#'     R`, and the mean of the ligand's and the receptor's z-scores, each the
#'     mean over the type's cells of the gene's values scaled over all cells
#'     (`(x - mean) / sd`, `sd` with n - 1, taken as 1 when 0, as scanpy's
#'     `pp.scale()` that LIANA calls).}
#'   \item{`log2fc`}{log2FC (liana-py: `lr_logfc`): the mean of the ligand's log2
#'     fold change in the sender and the receptor's in the receiver, each,
#'     as LIANA documents and computes it, `log2(1 + a) - log2(1 + b)` with
#'     `a` the mean of `expm1()` of the values over the type's cells and `b`
#'     over all other cells (the values taken as natural-log-normalised).
#'     NaN when the type holds every cell.}
#'   \item{`natmi_product`, `natmi_specificity`}{NATMI (Hou et al. 2020, Nat
#'     Commun 11:5011) (liana-py: `expr_prod`, `spec_weight`): `L * R`, and the edge
#'     specificity `(L / sum of the ligand's means over every type) * (R /
#'     sum of the receptor's means over every type)`.}
#'   \item{`singlecellsignalr_score`}{SingleCellSignalR (Cabello-Aguilar et
#'     al. 2020, NAR 48:e55) (liana-py: `lrscore`): `sqrt(L * R) / (sqrt(L * R) +
#'     mu)`, `mu` the mean of every value of `expr` (every gene, every
#'     cell, zeros included).}
#'   \item{`score`, `perm_p`}{the geometric mean (`"geometric_mean"`): the
#'     table's own columns, which are there without methods too.}
#' }
#' A complex takes, in each type, the subunit of smallest mean there (the
#' first of equal ones), for every method: its mean, its z-scores, its fold
#' change and its sum of means over the types, as LIANA reassembles
#' complexes; the detection rule reads the smallest share of the subunits,
#' as without methods. Every statistic comes from what the analysis
#' computes once: the per-type means of the test's read; for the partner
#' genes, which are gathered once (as for the shuffles), one compiled pass
#' of their sums, sums of squares and sums of `expm1()` per type; and one
#' pass of the read family over every entry of `expr` for `mu` and the
#' smallest value (for a `DelayedMatrix`, a read of the whole file). A
#' negative value anywhere in `expr` is refused for every method but the
#' geometric mean (their scores are of amounts: a mean, a product, a
#' share, a log of `expm1()`, a square root). Where LIANA differs by
#' design: its cell types of fewer than `min_cells` cells are removed
#' before any statistic, so they are in no "rest" of log2FC, no z-score and
#' not in `mu`; here every cell takes part, as in the test and the
#' shuffles.
#'
#' With two methods or more, two consensus columns follow:
#' `aggregate_rank`, the robust rank aggregate (RRA; Kolde et al. 2012,
#' Bioinformatics 28:573) of one score per method, as liana (R)'s
#' `aggregate_rank` (CellPhoneDB's and the geometric mean's p-values from
#' the smallest; Connectome's weight, log2FC, NATMI's specificity and
#' SingleCellSignalR's score from the largest), and `mean_rank`, the mean
#' of those ranks. Each method ranks the rows, ties taking their average
#' rank; a row it cannot score (NA or NaN) takes its worst rank, the number
#' of rows, so that one NaN never blanks a row's consensus. The RRA, as
#' liana-py's `_robust_rank_aggregate()`: each method's ranks divided by its
#' largest; per row, the m values sorted, `r_(1) <= ... <= r_(m)`; `p_k =
#' pbeta(r_(k), k, m - k + 1)`; `aggregate_rank = min(1, m * min(p_k))`.
#' Small is good. [lr_consensus()] recomputes both for other methods of a
#' result, and [as_liana_table()] gives LIANA's two ranks, of magnitude
#' and of specificity.
NULL
