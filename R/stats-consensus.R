# The consensus of the methods' ranks: the robust rank aggregate (RRA) of
# Kolde et al. (2012) and the mean rank, as LIANA computes them.
#
# Each method ranks the rows of the table by its score, in that score's
# direction (lr_methods, R/stats-methods.R: a p-value from the smallest, the
# other scores from the largest), ties taking their average rank
# (liana-py's scipy.stats.rankdata(method = "average")). A row the method
# cannot score (NA or NaN: a type of every cell has no rest to compare
# with, a sum of 0 has no share) takes the method's worst rank, the number
# of rows, as liana (R) gives a row a method leaves out the cap of the
# largest table (liana_aggregate(set_cap = "max")); so one NaN never blanks
# a row's consensus.
#
# The RRA (liana-py, liana/method/_pipe_utils/_aggregate.py,
# _robust_rank_aggregate()): each method's ranks divided by its largest
# rank, so that they lie in (0, 1]; per row, those m values sorted, r_(1)
# <= ... <= r_(m); the Beta CDFs p_k = pbeta(r_(k), k, m - k + 1); rho =
# min(1, m * min_k p_k). Small is good: a row that every method ranks high
# has a small rho. The mean rank is the mean of the m ranks (before their
# division).

# Each row's rank under one score `value`, in the direction `direction`
# ("asc": from the smallest, "desc": from the largest); rows with no value
# take the worst rank, length(value).
method_rank <- function(value, direction) {
  n <- length(value)
  ok <- !is.na(value)
  out <- rep(as.double(n), n)
  v <- if (direction == "desc") -value[ok] else value[ok]
  out[ok] <- rank(v, ties.method = "average")
  out
}

# The rank matrix (rows x scores) of the table's columns `specs` (a named
# vector: column = direction).
rank_matrix <- function(table, specs) {
  out <- vapply(names(specs), function(col) {
    method_rank(table[[col]], specs[[col]])
  }, numeric(nrow(table)))
  matrix(out, nrow(table), length(specs), dimnames = list(NULL, names(specs)))
}

# The RRA of a rank matrix (rows x methods, ranks from 1).
robust_rank_aggregate <- function(ranks) {
  m <- ncol(ranks)
  if (!nrow(ranks)) return(numeric(0))
  top <- apply(ranks, 2L, max)
  r <- ranks / rep(top, each = nrow(ranks))
  sorted <- if (m == 1L) r else t(apply(r, 1L, sort))
  sorted <- matrix(sorted, nrow(ranks), m)
  k <- rep(seq_len(m), each = nrow(ranks))
  p <- matrix(stats::pbeta(sorted, k, m - k + 1), nrow(ranks), m)
  pmin(1, m * apply(p, 1L, min))
}

# The consensus columns of the table for the methods `methods` (at least
# two): `aggregate_rank` (the RRA of each method's own rank, as liana (R)'s
# aggregate_rank) and `mean_rank`.
consensus_ranks <- function(table, methods) {
  specs <- unlist(lapply(unname(lr_methods[methods]), `[[`, "rank"))
  ranks <- rank_matrix(table, specs)
  list(aggregate_rank = robust_rank_aggregate(ranks),
       mean_rank = rowMeans(ranks))
}

# LIANA's two consensus ranks of the table for `methods`: the RRA of the
# methods' magnitude scores and that of their specificity scores (a score
# two methods share, the product of the means of NATMI and Connectome,
# counted once, as liana-py counts its `expr_prod`); NA for a side no
# chosen method scores.
liana_ranks <- function(table, methods) {
  one <- function(side) {
    specs <- unlist(lapply(unname(lr_methods[methods]), `[[`, side))
    if (!length(specs)) return(rep(NA_real_, nrow(table)))
    if (all(c("natmi_product", "connectome_product") %in% names(specs))) {
      specs <- specs[names(specs) != "connectome_product"]
    }
    robust_rank_aggregate(rank_matrix(table, specs))
  }
  list(magnitude_rank = one("magnitude"), specificity_rank = one("specificity"))
}
