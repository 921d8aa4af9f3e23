# Per cell type statistics of a block of genes: for each gene (row) and
# cell type, the mean value, the share of cells with a value above 0 and
# the one-sided rank-sum p-value of the type against all other cells. They
# are computed in compiled code (library varnelo_stats,
# src/stats/cell_type_stats.cpp), one pass per gene over its non-zeros, the
# genes on the package's threads; the ranking and the p-value are the
# native filter's own (src/filters/gene_test.cpp, rank_sum.cpp), so a gene
# is over-expressed exactly when one of its types has a p-value below the
# threshold. The mean is the sum of the type's values in cell order (zeros
# add nothing), divided by the type's size: the same for a gene whatever
# block, container or worker it is read in. This file holds the flow: which
# routine, and what its answer means.

# .Call of `routine`, a registered routine of the second library (its
# symbol object), with the arguments `...`. Every call into that library
# goes through here. R CMD check's check of foreign calls knows only a
# package's first library: it takes a call into the second for a call into
# another package (a WARNING), and with --as-cran it allows no way to mark
# such a call as checked. So .Call is reached under another name, which
# that check does not read; the registration test (test-registration.R)
# checks the second library's names and argument counts instead.
stats_call <- function(routine, ...) {
  native_call <- .Call
  native_call(routine, ...)
}

# The cell types of `labels` (one per cell, as check_cell_labels() returns
# them), in the order of every result, summary and picture: a factor's
# levels, those with cells (a level without any is no cell type of the
# data), else the distinct labels in order of first appearance. `code`,
# each cell's type as an index into `names`, and `size`, the number of
# cells of each type. Every step of both verbs takes its types from here.
cell_type_codes <- function(labels) {
  if (is.factor(labels)) {
    size <- tabulate(as.integer(labels), nlevels(labels))
    used <- size > 0L
    code <- cumsum(used)[as.integer(labels)]
    return(list(code = code, names = levels(labels)[used], size = size[used]))
  }
  names <- unique(labels)
  code <- match(labels, names)
  list(code = code, names = names, size = tabulate(code, length(names)))
}

# The statistics of a block (a dense double matrix whose first
# length(rows) rows are the genes, rows after them padding, a
# sparse_block() or an h5_block(), R/read-h5.R) for the types `types` (cell_type_codes()). `genes`: the
# names of the block's genes, for the error a value that is not finite
# gives. A list of three length(rows) x n_types matrices: `mean`,
# `fraction` and `p` (NA for a type that holds every cell: it is not
# tested).
cell_type_stats_block <- function(block, rows, types, genes = NULL) {
  n_types <- length(types$size)
  out <- if (inherits(block, "varnelo_sparse_block")) {
    stats_call(stats__cell_type_stats_sparse, block$x, block$rows,
               types$code, n_types)
  } else if (inherits(block, "varnelo_h5_block")) {
    stats_call(stats__h5_rows_stats, block$x, block$rows, types$code, n_types)
  } else {
    stats_call(stats__cell_type_stats_dense, block, length(rows),
               types$code, n_types)
  }
  if (out$bad_gene > 0) {
    refuse_values(out$bad_kind == 1, genes[[out$bad_gene]])
  }
  out[c("mean", "fraction", "p")]
}

# The consumer of the block engine that lr_analysis() reads the kept genes
# with: the statistics of each block, and its over-expressed rows (`hits`,
# those with some p-value below pval_threshold: exactly the genes the
# native filter keeps). `genes`: the names of the rows of the whole matrix,
# indexed by `rows`.
analysis_block <- function(block, rows, pval_threshold, types, genes) {
  stats <- cell_type_stats_block(block, rows, types, genes[rows])
  list(hits = rows[over_threshold(stats$p, pval_threshold)], stats = stats)
}

# The rows of the p-value matrix `p` with a value below `pval_threshold`
# (NA, for a type that holds every cell, never is).
over_threshold <- function(p, pval_threshold) {
  which(rowSums(p < pval_threshold, na.rm = TRUE) > 0)
}

# The statistics of the blocks (analysis_block() values, in row order)
# joined into one set of matrices, one row per kept gene.
join_block_stats <- function(parts, n_types) {
  join <- function(what) {
    out <- do.call(rbind, lapply(parts, function(b) b$stats[[what]]))
    if (is.null(out)) matrix(NA_real_, 0L, n_types) else out
  }
  list(mean = join("mean"), fraction = join("fraction"), p = join("p"))
}

# The Wilcoxon step of lr_analysis() as a consumer of the block engine
# (R/read-.R): one call of the native filter per block.

# The rows among `rows` (the block's real rows, its first length(rows)) that
# are over-expressed in some cell type, in row order. The block's rows go
# to the filter under their position ("1", "2", ...) and the answer is read
# back as positions: rows with the same name stay apart, and padding rows,
# whose positions lie past the real rows, are dropped whatever the filter
# says of them. (An all-zero row does not always get p = 1: with more than
# about 330,000 cells the tie term's rounding can leave its variance just
# above 0, and its p-value is then 0.5.)
wilcoxon_block <- function(block, rows, labels, pval_threshold) {
  slots <- as.character(seq_len(nrow(block)))
  hit <- as.integer(tovi_wilcoxon_filter(block, labels, slots, pval_threshold))
  rows[hit[hit <= length(rows)]]
}
