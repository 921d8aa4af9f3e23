# Statistics of the partner genes per group of cells (a type in a
# condition, or a type in a sample) for lr_compare(): the partner genes'
# rows read as cells x genes, their sums and counts above 0 per group in
# one compiled pass, and each partner's (a complex: its least expressed
# subunit's) mean and share per group.

# The group of each cell, the one numbering of lr_compare()'s groups: its
# type `type` (1 to n_types) within its block `by` (1-based: a level of the
# condition, a side of a contrast or a sample), type + (by - 1) * n_types.
# A statistic per group is then a groups x genes matrix whose rows run
# type after type within each block.
group_codes <- function(type, n_types, by) {
  as.integer(type + (by - 1L) * n_types)
}

# Sums and counts of cells above 0 of each column of `xt` (cells x genes,
# a dgCMatrix) over the cells of each group (`group`: 1 to n_groups per
# cell), as groups x genes matrices, with the groups' sizes. Each sum adds
# its cells in cell order; one compiled pass over xt's slots
# (src/stats/shuffles.hpp, group_sums()), no copy of them.
sums_by_group <- function(xt, group, n_groups) {
  s <- stats_call(stats__shuffle_group_sums, as.double(xt@p), xt@i, xt@x,
                  as.integer(group), as.integer(n_groups))
  list(sum = s$sum, positive = s$positive,
       size = tabulate(group, n_groups))
}

# The rows `gene_rows` (ascending) of `expr` as a cells x genes dgCMatrix
# without stored zeros, the same whatever holds the data: the compiled
# gather of the shuffles (partner_gene_major(), R/stats-shuffles.R) gives the
# genes' non-zeros gene after gene, cells in order, which are the slots of
# that matrix as they stand.
compare_cells_by_genes <- function(expr, gene_rows, call = NULL) {
  g <- partner_gene_major(expr, gene_rows, call = call)
  methods::new("dgCMatrix", Dim = c(ncol(expr), length(gene_rows)),
               p = as.integer(g$start), i = g$cell, x = g$value)
}

# Each partner's columns of a groups x genes matrix `x` reduced to one:
# the gene's, or the smallest of its subunits'.
# The matrix is shaped and named in place, not copied.
partner_columns_min <- function(x, columns) {
  out <- vapply(columns, function(cols) {
    if (length(cols) == 1L) x[, cols] else do.call(pmin, unname(lapply(
      cols, function(k) x[, k])))
  }, numeric(nrow(x)))
  dim(out) <- c(nrow(x), length(columns))
  dimnames(out) <- list(NULL, names(columns))
  out
}

# The partners' means, shares of cells above 0 (NULL without `fraction`)
# and counts of them in each group: groups x partners matrices (a group of
# no cells has NA), and the groups' sizes. Each groups x genes matrix is
# let go once reduced to the partners (with samples there are thousands
# of groups).
partner_group_stats <- function(xt, group, n_groups, columns,
                                fraction = TRUE) {
  s <- sums_by_group(xt, group, n_groups)
  size <- s$size
  positive <- if (fraction) s$positive
  mean <- s$sum / size
  s <- NULL
  mean[size == 0, ] <- NA_real_
  mean <- partner_columns_min(mean, columns)
  if (fraction) {
    positive <- positive / size
    positive[size == 0, ] <- NA_real_
    positive <- partner_columns_min(positive, columns)
  }
  list(mean = mean, fraction = positive, size = size)
}
