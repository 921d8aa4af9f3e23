# The test without samples of lr_compare(): the condition labels shuffled
# among the cells of each type, the per-condition scores computed again for
# each shuffle, and a two-sided p-value of the difference of the scores.
#
# The work is compiled (src/stats/compare_shuffles.hpp, on the draws of the
# table's shuffles, src/stats/shuffles.hpp, R/stats-shuffles.R), with
# groups = type x condition and strata = types: shuffle k (0-based) is
# drawn from (seed, k) alone, and the kernel counts, for each row, the
# shuffles whose |score_test - score_ref| is at least the observed one. The
# task holds a plan made once: each partner gene's non-zeros in the types
# where a row reads it (a ligand in its senders, a receptor in its
# receivers), sorted by type, so that a batch adds only those, each to a
# block of shuffles held in vector registers (where the processor has
# AVX2), and scores the rows several shuffles at a time. R calls it once per
# batch, each sized to take about 0.1 s (shuffle_batch(), as
# permutation_p() does), so that an interrupt is answered between two
# batches; the p-values are the same for any thread count and batch size.

# Two-sided p-values of `rows` (compare_rows(), rows tested in both
# conditions). `xt`: cells x genes dgCMatrix without stored zeros (its
# columns are the partner genes, gene after gene: what the kernel reads);
# `columns`: each partner's columns of xt; `type`, `cond`: each cell's type
# (1 to n_types) and condition (1 or 2). p = (1 + the number of shuffles
# with |difference| >= |observed difference|) / (permutations + 1); NA when
# the observed difference is not a number.
shuffle_condition_p <- function(xt, columns, rows, type, cond, n_types,
                                permutations, seed, call = NULL) {
  n_rows <- nrow(rows)
  if (!n_rows) return(numeric(0))
  values <- compare_shuffle_task(xt, columns, rows, type, cond, n_types)
  task <- shuffle_call(call, stats__shuffle_task, values)
  observed <- shuffle_call(call, stats__shuffle_compare_observed,
                           task)$difference[, 1L]
  batch <- shuffle_batch(permutations, length(values$cell),
                         length(values$groups),
                         (length(values$start) - 1) * 2 * n_types,
                         nonzero_cost = compare_nonzero_cost)
  count <- shuffle_batches(permutations, batch, n_rows, function(first, b) {
    shuffle_call(call, stats__shuffle_compare_counts, task, observed,
                 batch_of(seed, first, b))$count[, 1L]
  })
  out <- (1 + count) / (permutations + 1)
  out[is.na(observed)] <- NA_real_
  out
}

# What the kernel reads for the comparison (made a compiled task once by
# stats__shuffle_task): the genes (xt's columns), each cell's group (type +
# (condition - 1) * n_types) and stratum (its type, numbered in the order of
# the types' first cells: the kernel draws the strata in turn, so the draws,
# and the p-values, are the same whatever order the types are given in,
# cell_type_codes()), the partners as runs of gene positions, and the rows as
# an n_rows x 6 integer matrix: ligand, receptor, sender and receiver in the
# reference, then sender and receiver in the test condition.
compare_shuffle_task <- function(xt, columns, rows, type, cond, n_types) {
  list(start = as.double(xt@p), cell = xt@i, value = xt@x,
       groups = as.integer(type + (cond - 1L) * n_types),
       strata = match(type, unique(type)),
       partner_start = as.integer(c(0L, cumsum(lengths(columns)))),
       partner_genes = as.integer(unlist(columns, use.names = FALSE)),
       rows = cbind(as.integer(rows$l), as.integer(rows$r),
                    as.integer(rows$s), as.integer(rows$t),
                    as.integer(rows$s) + n_types,
                    as.integer(rows$t) + n_types))
}
