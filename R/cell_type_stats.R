# Per cell type statistics of a block of genes: for each gene (row) and
# cell type, the mean value, the share of cells with a value above 0 and
# the one-sided rank-sum p-value of the type against all other cells.
#
# The p-value is the native filter's own (src/filters/rank_sum.cpp), bit
# for bit, transcribed into vectorised R:
#   - a gene's values are pooled and ranked once; every type's test shares
#     the sorted order, the runs of ties, the average ranks and the tie term
#     T. Only non-zero values are sorted (one radix order() by gene, then
#     value); the zeros of a gene, of either sign, are one run, placed after
#     its negative values and before its positive ones;
#   - the run of ranks i + 1 to j (1-based, i values before it) has the
#     average rank (i + 1 + j) / 2, a multiple of 1/2, so rank sums are
#     exact in doubles in any order while below 2^53, which holds while
#     N (N + 1) <= 2^53 for N cells (the native code's own limit for its
#     exact integer rank sums; longer rows are refused here);
#   - T adds m^3 - m over the runs of m >= 2 equal values in ascending value
#     order, in doubles. Its terms are whole numbers (m^3 rounds above 2^53,
#     as it does in the native code), so any order gives the same sum while
#     every partial sum stays below 2^53; a gene whose terms add up to more
#     is summed one run at a time, in the native order (this needs about
#     208,000 tied cells, such as the zeros of a million cells);
#   - the variance, U, z and the error-function polynomial follow the
#     native arithmetic operation by operation (rank_sum_upper_tail()).
# The mean is the sum of the type's values in cell order (zeros add
# nothing), divided by the type's size: the same for a gene whatever block,
# container or worker it is read in.

# The cell types of `labels` (text, one per cell): `code`, each cell's type
# as an index into `names`, the distinct labels in order of first
# appearance, and `size`, the number of cells of each type.
cell_type_codes <- function(labels) {
  names <- unique(labels)
  code <- match(labels, names)
  list(code = code, names = names, size = tabulate(code, length(names)))
}

# The statistics of the first length(rows) rows of `block` (a dense double
# matrix, genes in rows, one column per cell; rows after them are padding,
# all zero, and are ignored), for the types `types` (cell_type_codes()).
# A list of three length(rows) x n_types matrices: `mean`, `fraction` and
# `p` (NA for a type that holds every cell: it is not tested).
cell_type_stats_block <- function(block, rows, types) {
  nz <- block_nonzeros(block, types$code)
  stats <- nonzero_stats(nz$gene, nz$code, nz$value, nrow(block),
                         ncol(block), types)
  keep <- seq_along(rows)
  lapply(stats, function(x) x[keep, , drop = FALSE])
}

# The statistics of `n_rows` genes of `n_cells` cells from their non-zero
# values: `gene` (1 to n_rows) and `code` (the cell's type) of each, each
# gene's values in cell order (the order of the genes does not matter).
nonzero_stats <- function(gene, code, value, n_rows, n_cells, types) {
  n_types <- length(types$size)
  if (as.double(n_cells) * (n_cells + 1) > 2^53) {
    stop("per cell type p-values are computed exactly for at most ",
         "94,906,265 cells; this matrix has ", n_cells, call. = FALSE)
  }
  group <- gene + (code - 1L) * n_rows  # (gene, type), column-major
  n_groups <- n_rows * n_types
  size <- rep(types$size, each = n_rows)

  # Sums in cell order (rowsum() adds in input order), shares of cells > 0.
  sums <- group_sums(value, group, n_groups)
  positive <- tabulate(group[value > 0], n_groups)
  n_nonzero <- tabulate(group, n_groups)
  rm(group)

  # Ranks: the non-zeros sorted by gene, then value.
  o <- order(gene, value, method = "radix")
  gene <- gene[o]
  value <- value[o]
  code <- code[o]
  rm(o)
  n <- length(value)
  per_gene <- tabulate(gene, n_rows)
  negative <- tabulate(gene[value < 0], n_rows)
  zeros <- n_cells - per_gene
  first_of_gene <- cumsum(c(0, per_gene))[seq_len(n_rows)]  # 0-based

  starts <- if (n) {
    which(c(TRUE, gene[-1L] != gene[-n] | value[-1L] != value[-n]))
  } else {
    integer()
  }
  n_runs <- length(starts)
  run_length <- diff(c(starts, n + 1L))
  run_gene <- gene[starts]
  run_positive <- value[starts] > 0
  rm(value)
  # Position of the run's first value in the gene's whole sorted row
  # (0-based): the zeros come before the positive values.
  before <- (starts - 1) - first_of_gene[run_gene] +
    ifelse(run_positive, zeros[run_gene], 0L)
  rank <- (2 * before + 1 + run_length) * 0.5
  rm(before)
  # Rank sums of the non-zeros of each (gene, type); exact in any order.
  # With many ties, through the count of each type in each run.
  rank_sum <- if (as.double(n_runs) * n_types < n / 2) {
    run_of <- rep.int(seq_len(n_runs), run_length)
    count <- tabulate(run_of + (code - 1L) * n_runs, n_runs * n_types)
    by_run <- rowsum(matrix(count, n_runs, n_types) * rank, run_gene,
                     reorder = FALSE)
    out <- matrix(0, n_rows, n_types)
    out[as.integer(rownames(by_run)), ] <- by_run
    as.vector(out)
  } else {
    group_sums(rep.int(rank, run_length), gene + (code - 1L) * n_rows,
               n_groups)
  }
  rm(gene, code)
  zero_rank <- (2 * negative + zeros + 1) * 0.5
  rank_sum <- rank_sum + (size - n_nonzero) * rep(zero_rank, n_types)
  ties <- tie_terms(run_gene, run_length, run_positive, zeros, n_rows)

  n1 <- as.double(size)
  n2 <- n_cells - n1
  p <- rank_sum_upper_tail(n1, n2, rank_sum, rep(ties, n_types))
  p[n2 == 0] <- NA_real_
  shape <- function(x) matrix(x, n_rows, n_types)
  list(mean = shape(sums / size), fraction = shape(positive / size),
       p = shape(p))
}

# The non-zero values of `block` with their rows (`gene`) and the types of
# their cells (`code`), in column-major order: for each gene, in cell
# order. One pass over the block marks them (a logical matrix, half the
# block's bytes); their rows follow from their positions and the count in
# each column, without a division per value. (Copying the block a chunk of
# columns at a time, to mark less at once, took three times as long.)
block_nonzeros <- function(block, code) {
  n_rows <- nrow(block)
  n_cells <- ncol(block)
  mask <- block != 0
  count <- .colSums(mask, n_rows, n_cells)
  at <- which(mask)
  rm(mask)
  stride <- if (as.double(n_rows) * n_cells > .Machine$integer.max) {
    as.double(n_rows)
  } else {
    n_rows
  }
  list(gene = at - rep.int(seq.int(0L, by = stride, length.out = n_cells),
                           count),
       code = rep.int(code, count),
       value = block[at])
}

# Sums of `x` by `group` (integers in 1..n_groups), each group's values
# added in their order in `x`; 0 for a group without values.
group_sums <- function(x, group, n_groups) {
  out <- numeric(n_groups)
  if (length(x)) {
    s <- rowsum(x, group, reorder = FALSE)
    out[as.integer(rownames(s))] <- s[, 1L]
  }
  out
}

# The tie term of each gene: the sum of m^3 - m over its runs of m equal
# values (runs of one add 0), in ascending value order: its negative runs,
# its zeros, its positive runs. `run_gene` is ascending, each gene's runs
# in value order; `run_positive` tells the runs above 0.
tie_terms <- function(run_gene, run_length, run_positive, zeros, n_rows) {
  m <- as.double(run_length)
  term <- m * m * m - m
  zero_term <- as.double(zeros) * zeros * zeros - zeros
  total <- zero_term + group_sums(term, run_gene, n_rows)
  # Exact in any order while every partial sum stays below 2^53; the
  # computed total reaches 2^53 whenever the exact one does.
  long <- which(total >= 2^53)
  if (length(long)) {
    first_run <- cumsum(c(0L, tabulate(run_gene, n_rows)))
    negative_runs <- tabulate(run_gene[!run_positive], n_rows)
    for (g in long) {
      runs <- first_run[[g]] + seq_len(first_run[[g + 1L]] - first_run[[g]])
      k <- negative_runs[[g]]
      x <- c(term[runs[seq_len(k)]], zero_term[[g]],
             term[runs[k + seq_len(length(runs) - k)]])
      t <- 0
      for (v in x[x != 0]) t <- t + v
      total[[g]] <- t
    }
  }
  total
}

# The upper-tail p-value from the group size n1, the rest's size n2, the
# group's rank sum r1 and the tie term: rank_sum_upper_tail() of the native
# code, operation for operation (vectorised).
rank_sum_upper_tail <- function(n1, n2, r1, ties) {
  nd <- n2 + n1
  variance <- ((nd + 1) - ties / ((nd - 1) * nd)) * (n1 * n2 / 12)
  u <- r1 - ((n1 + 1) * n1) * 0.5
  mu <- (n1 * n2) * 0.5
  z <- (u - mu) / sqrt(variance)
  x <- z / 1.4142135623730951
  t <- 1 / (1 + 0.3275911 * abs(x))
  poly <- ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t -
              0.284496736) * t + 0.254829592) * t
  y <- 1 - exp(x * (-x)) * poly
  below <- which(!(x >= 0))  # -0 counts as >= 0; NaN stays NaN
  y[below] <- -y[below]
  phi <- (y + 1) * 0.5
  p <- 1 - phi
  p[which(variance == 0)] <- 1
  p
}

# The consumer of the block engine that lr_analysis() reads the kept genes
# with: one read of each block serves the Wilcoxon filter (`hits`, the
# over-expressed rows) and the per-type statistics (`stats`).
analysis_block <- function(block, rows, labels, pval_threshold, types) {
  list(hits = wilcoxon_block(block, rows, labels, pval_threshold),
       stats = cell_type_stats_block(block, rows, types))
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

# The statistics of the rows `rows` (ascending) of a dgCMatrix, from its
# non-zeros, without the dense blocks. The non-zeros of the kept rows are
# taken out of the matrix's slots a chunk of columns at a time (column by
# column: each gene's in cell order, as in a dense block), then handled a
# slice of genes at a time, of about stats_slice_entries non-zeros. The
# values are those that cell_type_stats_block() gives on the same rows made
# dense.
cell_type_stats_sparse <- function(expr, rows, types) {
  n_types <- length(types$size)
  if (!length(rows)) {
    empty <- matrix(NA_real_, 0L, n_types)
    return(list(mean = empty, fraction = empty, p = empty))
  }
  n_cells <- expr@Dim[[2L]]
  slot <- integer(expr@Dim[[1L]])
  slot[rows] <- seq_along(rows)
  col_start <- expr@p
  n_entries <- length(expr@i)
  width <- max(1L, as.integer(chunk_entries * n_cells / max(1, n_entries)))
  from <- if (n_cells) seq.int(1L, n_cells, by = width) else integer()
  gene <- code <- value <- vector("list", length(from))
  for (k in seq_along(from)) {
    last <- min(n_cells, from[[k]] + width - 1L)
    lo <- col_start[[from[[k]]]]
    hi <- col_start[[last + 1L]]
    if (hi == lo) next
    at <- (lo + 1):hi
    g <- slot[expr@i[at] + 1L]
    x <- expr@x[at]
    cell <- rep.int(from[[k]]:last, diff(col_start[from[[k]]:(last + 1L)]))
    keep <- which(g > 0L & x != 0)  # stored zeros are not values
    gene[[k]] <- g[keep]
    code[[k]] <- types$code[cell[keep]]
    value[[k]] <- x[keep]
  }
  gene <- as.integer(unlist(gene))
  code <- as.integer(unlist(code))
  value <- as.double(unlist(value))

  # Slices of whole genes; the order within each gene stays cell order.
  per_gene <- tabulate(gene, length(rows))
  slice_of <- floor(cumsum(as.double(per_gene)) / stats_slice_entries)
  slice_of <- match(slice_of, unique(slice_of))
  n_slices <- slice_of[[length(slice_of)]]
  if (n_slices > 1L) {
    o <- order(slice_of[gene], method = "radix")
    gene <- gene[o]
    code <- code[o]
    value <- value[o]
    rm(o)
  }
  first_gene <- c(0L, cumsum(tabulate(slice_of, n_slices)))
  first_entry <- c(0, cumsum(as.double(per_gene)))[first_gene + 1L]
  parts <- vector("list", n_slices)
  for (k in seq_len(n_slices)) {
    at <- seq.int(first_entry[[k]] + 1, length.out =
                    first_entry[[k + 1L]] - first_entry[[k]])
    parts[[k]] <- nonzero_stats(gene[at] - first_gene[[k]], code[at],
                                value[at],
                                first_gene[[k + 1L]] - first_gene[[k]],
                                n_cells, types)
  }
  list(mean = do.call(rbind, lapply(parts, `[[`, "mean")),
       fraction = do.call(rbind, lapply(parts, `[[`, "fraction")),
       p = do.call(rbind, lapply(parts, `[[`, "p")))
}

# Non-zeros handled at a time by cell_type_stats_sparse().
stats_slice_entries <- 2^22

# cell_type_stats_sparse() of every row of the dgCMatrix `x`, a slice of
# whole rows at a time, each taken out with Matrix's row subset (a compiled
# pass over x's non-zeros). Each gene's statistics depend on its own
# non-zeros only, in cell order, so the slices give the values the whole
# would. The point is memory: at a million cells the temporaries over all
# of x's non-zeros are hundreds of MB of fresh memory, each page faulted in
# anew, where a slice of about stats_slice_rows_entries non-zeros is reused
# by the allocator (150 genes x 1,000,000 cells: 2.8 s sliced, 7.9 s whole).
# At most stats_most_slices slices, so that the passes of the subsets stay
# a small part of the work when x is large.
cell_type_stats_sliced <- function(x, types) {
  n_rows <- x@Dim[[1L]]
  per_row <- tabulate(x@i + 1L, n_rows)
  total <- sum(as.double(per_row))
  size <- max(stats_slice_rows_entries, total / stats_most_slices)
  slice_of <- floor(c(0, cumsum(as.double(per_row)))[seq_len(n_rows)] / size)
  slices <- split(seq_len(n_rows), slice_of)
  if (length(slices) <= 1L) {
    return(cell_type_stats_sparse(x, seq_len(n_rows), types))
  }
  parts <- lapply(slices, function(r) {
    cell_type_stats_sparse(x[r, , drop = FALSE], seq_along(r), types)
  })
  join <- function(what) do.call(rbind, unname(lapply(parts, `[[`, what)))
  list(mean = join("mean"), fraction = join("fraction"), p = join("p"))
}

# Non-zeros of a slice of cell_type_stats_sliced(), and its most slices.
stats_slice_rows_entries <- 2^21
stats_most_slices <- 8

# The statistics of a dgCMatrix's kept rows `rows` (named `kept`), laid out
# as cell_type_stats_sparse() gives them for all of them, but read only for
# the rows that stand for the partners of the matched `interactions` (the
# first row of each name, the one partner_stats() reads); the others stay
# NA. The matrix is in memory, so its statistics need no share of the
# test's read, and most kept genes of a large table are partners of no
# matched interaction.
sparse_partner_stats <- function(expr, rows, kept, interactions, complex_sep,
                                 types) {
  partners <- unique(c(interactions$ligand, interactions$receptor))
  subunits <- unlist(partner_subunits(partners, kept, complex_sep),
                     use.names = FALSE)
  need <- sort(unique(match(subunits, kept)))
  # Their rows taken first (Matrix's compiled row subset, one pass), so that
  # the statistics pass over their non-zeros only, not over all of them.
  part <- if (length(need) == expr@Dim[[1L]]) {
    cell_type_stats_sliced(expr, types)
  } else {
    cell_type_stats_sliced(expr[rows[need], , drop = FALSE], types)
  }
  full <- function(m) {
    out <- matrix(NA_real_, length(rows), length(types$size))
    out[need, ] <- m
    out
  }
  list(mean = full(part$mean), fraction = full(part$fraction),
       p = full(part$p))
}
