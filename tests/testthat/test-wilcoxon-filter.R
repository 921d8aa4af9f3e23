# The Wilcoxon over-expression filter: exact p-values, the checks and their
# messages, edge cases, and agreement with R's own test and with a plain R
# transcription of the rank-sum test.

# The one-sided rank-sum test of the cells labelled `type` against all other
# cells, written out step by step in plain R: split, pool (group first),
# stable sort, average ranks over runs of equal values, rank sum and tie term
# added in order, tie-corrected variance, z, and the Abramowitz-Stegun 7.1.26
# error function. R's doubles, sqrt() and exp() are the C library's, so this
# agrees with the package to the last bit. NULL when the group or the rest is
# empty. R's order() treats -0 and +0 as equal where the package sorts -0
# first; both are in one run, so every rank is the same either way.
ref_p_value <- function(row, labels, type) {
  in_group <- labels == type
  group <- row[in_group]
  rest <- row[!in_group]
  n1 <- as.double(length(group))
  n2 <- as.double(length(rest))
  if (n1 == 0 || n2 == 0) return(NULL)
  pooled <- c(group, rest)
  tag <- c(rep(0L, n1), rep(1L, n2))
  ord <- order(pooled, method = "radix")
  sorted <- pooled[ord]
  tag <- tag[ord]
  n <- length(sorted)
  ranks <- numeric(n)
  ties <- 0
  i <- 0  # 0-based start of the current run
  for (m in rle(sorted)$lengths) {  # rle compares with ==, as runs do
    j <- i + m
    ranks[(i + 1):j] <- (i + 1 + j) * 0.5
    if (m >= 2) {
      md <- as.double(m)
      ties <- ties + (md * md * md - md)
    }
    i <- j
  }
  r1 <- 0
  for (k in which(tag == 0L)) r1 <- r1 + ranks[k]
  nd <- n2 + n1
  variance <- ((nd + 1.0) - ties / ((nd - 1.0) * nd)) * (n1 * n2 / 12.0)
  if (variance == 0) return(1.0)
  u <- r1 - ((n1 + 1.0) * n1) * 0.5
  mu <- (n1 * n2) * 0.5
  z <- (u - mu) / suppressWarnings(sqrt(variance))
  x <- z / 1.4142135623730951
  t <- 1.0 / (1.0 + 0.3275911 * abs(x))
  poly <- ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t -
              0.284496736) * t + 0.254829592) * t
  y <- 1.0 - exp(x * (-x)) * poly
  erf <- if (!is.na(x) && x >= 0) y else -y
  phi <- (erf + 1.0) * 0.5
  1.0 - phi
}

# Smallest p-value over the cell types of one row (Inf when no type can be
# tested), by the transcription above.
ref_min_p <- function(row, labels) {
  ps <- unlist(lapply(unique(labels), function(type) ref_p_value(row, labels, type)))
  ps <- ps[!is.na(ps)]
  if (length(ps)) min(ps) else Inf
}

# The filter keeps a gene exactly when its smallest p-value is below the
# cut-off, so bisecting the cut-off over doubles recovers that p-value
# exactly from a one-gene call: the search ends on two adjacent doubles lo
# (not kept) and hi (kept), and then p == lo. Inf when the gene is kept at no
# cut-off (no testable type, or a NaN p-value).
filter_min_p <- function(row, labels) {
  counts <- matrix(row, nrow = 1)
  kept <- function(cut) length(wf(counts, labels, "g", cut)) == 1L
  lo <- 0
  hi <- 2
  if (!kept(hi)) return(Inf)
  repeat {
    mid <- lo + (hi - lo) / 2
    if (mid <= lo || mid >= hi) break
    if (kept(mid)) hi <- mid else lo <- mid
  }
  lo
}

# ---------------------------------------------------------------------------
# Exact p-values

test_that("the worked examples give their p-values, bit for bit", {
  cases <- list(
    # row, labels, the type whose p-value is documented, its approximate value
    ties = list(c(3, 1, 2, 2), c("A", "B", "A", "B"), "A", 0.110),
    ties_other_side = list(c(3, 1, 2, 2), c("A", "B", "A", "B"), "B", 0.890),
    no_ties = list(c(5, 4, 3, 2, 1), c("A", "A", "B", "B", "B"), "A", 0.0416),
    signed_zeros = list(c(-0.0, 0.0, 1.0), c("A", "B", "B"), "A", 0.760),
    z_is_zero = list(c(1, 2, 2, 1), c("A", "A", "B", "B"), "A", 0.5)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    p <- ref_p_value(case[[1]], case[[2]], case[[3]])
    expect_equal(p, case[[4]], tolerance = 5e-3, info = name)
    # What the filter computes is the smallest p-value over the types.
    expect_identical(filter_min_p(case[[1]], case[[2]]), ref_min_p(case[[1]], case[[2]]),
                     info = name)
  }
  # z = 0 does not give 0.5: the five coefficients do not sum to exactly 1.
  p <- filter_min_p(c(1, 2, 2, 1), c("A", "A", "B", "B"))
  expect_lt(p, 0.5)
  expect_equal(0.5 - p, 5e-10, tolerance = 0.01)
  # -0.0 and +0.0 share a run: the signs of the zeros change nothing.
  labels <- c("A", "B", "B")
  expect_identical(filter_min_p(c(0, -0, 1), labels), filter_min_p(c(-0, 0, 1), labels))
  expect_identical(filter_min_p(c(0, 0, 1), labels), filter_min_p(c(-0, 0, 1), labels))
  # Without a shared run the tie term would be 0 and the p-value different.
  expect_false(identical(filter_min_p(c(0, 0.5, 1), labels), filter_min_p(c(0, 0, 1), labels)))
})

test_that("5, 4, 3, 2, 1 is over-expressed at 0.05 and not at 0.04", {
  counts <- matrix(c(5, 4, 3, 2, 1), nrow = 1)
  labels <- c("A", "A", "B", "B", "B")
  expect_identical(wf(counts, labels, "G", 0.05), "G")
  expect_identical(wf(counts, labels, "G", 0.04), character(0))
})

test_that("100 cells: p is exactly 0 for the high type, exactly 1 when all are equal", {
  labels <- rep(c("A", "B"), each = 50)
  separated <- c(rep(10, 50), rep(0, 50))
  expect_identical(ref_p_value(separated, labels, "A"), 0)
  expect_identical(ref_p_value(separated, labels, "B"), 1)
  expect_identical(filter_min_p(separated, labels), 0)
  # 0 < the smallest positive double: kept at any positive cut-off.
  expect_identical(wf(matrix(separated, 1), labels, "G", 4.9406564584124654e-324), "G")

  flat <- rep(1, 100)
  expect_identical(filter_min_p(flat, labels), 1)
  expect_identical(wf(matrix(flat, 1), labels, "G", 1), character(0))

  counts <- matrix(c(separated, flat), nrow = 2, byrow = TRUE)
  expect_identical(wf(counts, labels, c("TGFB1", "GAPDH"), 0.05), "TGFB1")
})

test_that("the test is one-sided: a type lower than the rest gets p near 1", {
  row <- c(1, 2, 3, 10, 11, 12)
  labels <- c("low", "low", "low", "high", "high", "high")
  expect_gt(ref_p_value(row, labels, "low"), 0.95)
  expect_identical(filter_min_p(row, labels), ref_p_value(row, labels, "high"))
})

# ---------------------------------------------------------------------------
# Checks and their messages

test_that("counts and pval_threshold that fail conversion give their texts", {
  good <- matrix(c(1, 2, 3, 4), 2)
  labels <- c("A", "B")
  genes <- c("g1", "g2")
  cases <- list(
    integer_matrix = list(matrix(1:4, 2), 0.05, "Type mismatch"),
    logical_matrix = list(matrix(TRUE, 2, 2), 0.05, "Type mismatch"),
    character_matrix = list(matrix("a", 2, 2), 0.05, "Type mismatch"),
    data_frame = list(data.frame(a = c(1, 2), b = c(3, 4)), 0.05, "Expected Matrix, got List"),
    double_vector = list(c(1, 2, 3, 4), 0.05, "Expected Matrix, got Doubles"),
    array_3d = list(array(as.double(1:8), c(2, 2, 2)), 0.05, "Expected Matrix, got Doubles"),
    null_counts = list(NULL, 0.05, "Expected Matrix, got Null"),
    threshold_na = list(good, NA, "Must not be NA."),
    threshold_na_real = list(good, NA_real_, "Must not be NA."),
    threshold_na_integer = list(good, NA_integer_, "Must not be NA."),
    threshold_empty = list(good, numeric(0), "Expected non zero length"),
    threshold_null = list(good, NULL, "Expected non zero length"),
    threshold_two = list(good, c(0.01, 0.05), "Expected Scalar, got Doubles"),
    threshold_string = list(good, "0.05", "Expected Numeric, got Strings"),
    threshold_logical = list(good, TRUE, "Expected Numeric, got Logicals"),
    threshold_complex = list(good, 0.05 + 0i, "Expected Numeric, got Complexes"),
    threshold_list = list(good, list(0.05), "Expected Numeric, got List")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(wf(case[[1]], labels, genes, case[[2]]), case[[3]], fixed = TRUE,
                 info = name)
  }
  # counts is converted first: with both bad, its text wins.
  expect_error(wf(matrix(1:4, 2), labels, genes, "x"), "Type mismatch", fixed = TRUE)
})

test_that("accepted thresholds: integers, factors, NaN and infinities", {
  counts <- matrix(c(5, 4, 3, 2, 1), nrow = 1)  # smallest p-value about 0.0416
  labels <- c("A", "A", "B", "B", "B")
  cases <- list(
    integer_one = list(1L, "G"),
    factor_code = list(factor("x"), "G"),  # its code, 1
    nan = list(NaN, character(0)),
    zero = list(0, character(0)),
    negative = list(-1, character(0)),
    above_one = list(1.5, "G"),
    infinite = list(Inf, "G"),
    minus_infinite = list(-Inf, character(0))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(wf(counts, labels, "G", case[[1]]), case[[2]], info = name)
  }
})

test_that("length checks: labels first, exact texts", {
  counts <- matrix(as.double(1:8), nrow = 2)  # 2 x 4
  cases <- list(
    labels_short = list(c("A", "B", "A"), c("g1", "g2"),
                        "length(labels) (3) must equal ncol(counts) (4)"),
    genes_short = list(c("A", "B", "A", "B"), "g1",
                       "length(gene_names) (1) must equal nrow(counts) (2)"),
    both_wrong = list(c("A", "B", "A"), "g1",
                      "length(labels) (3) must equal ncol(counts) (4)"),
    labels_long = list(rep("A", 5), c("g1", "g2"),
                       "length(labels) (5) must equal ncol(counts) (4)"),
    genes_long = list(rep("A", 4), c("g1", "g2", "g3"),
                      "length(gene_names) (3) must equal nrow(counts) (2)"),
    no_labels = list(character(0), c("g1", "g2"),
                     "length(labels) (0) must equal ncol(counts) (4)")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_failure_report(wf(counts, case[[1]], case[[2]], 0.05), case[[3]])
  }
})

test_that("NA and NaN in counts are refused with their first position", {
  base <- matrix(c(5, 4, 3, 2, 1, 0, 1, 0, 2, 2), nrow = 2, byrow = TRUE)  # 2 x 5
  labels <- c("A", "A", "B", "B", "B")
  with_na <- function(rows, cols, value = NA_real_) {
    m <- base
    m[cbind(rows, cols)] <- value
    m
  }
  # Positions are 1-based; the first in column-major order is reported.
  cases <- list(
    na = list(with_na(2, 3), "(row 2, column 3)"),
    nan = list(with_na(1, 5, NaN), "(row 1, column 5)"),
    two_in_one_column = list(with_na(c(2, 1), c(4, 4)), "(row 1, column 4)"),
    later_column_first_row = list(with_na(c(1, 2), c(5, 2)), "(row 2, column 2)")
  )
  for (name in names(cases)) {
    expect_failure_report(wf(cases[[name]][[1]], labels, c("g1", "g2"), 0.05),
                          paste("counts must not contain NA or NaN values", cases[[name]][[2]]))
  }
  # Refused whatever the labels and the cut-off: no test would run here.
  expect_failure_report(wf(with_na(1, 1), rep("A", 5), c("g1", "g2"), NaN),
                        "counts must not contain NA or NaN values (row 1, column 1)")
  # Labels and gene names never appear in the text.
  out <- with_reports(wf(with_na(1, 1), paste0("LABEL", 1:5), c("GENE1", "GENE2"), 0.05))
  expect_false(grepl("LABEL|GENE", out$error))
  expect_identical(out$reports$text, out$error)
  # Infinities are ordinary values.
  expect_identical(wf(with_na(1, 1:2, Inf), labels, c("g1", "g2"), 0.05), "g1")
})

test_that("after a refused call the same routine works normally", {
  counts <- matrix(c(5, 4, 3, 2, 1), nrow = 1)
  labels <- c("A", "A", "B", "B", "B")
  expect_failure_report(wf(counts, labels[-1], "G", 0.05),
                        "length(labels) (4) must equal ncol(counts) (5)")
  expect_failure_report(wf(counts * NA, labels, "G", 0.05),
                        "counts must not contain NA or NaN values (row 1, column 1)")
  expect_identical(wf(counts, labels, "G", 0.05), "G")
})

# ---------------------------------------------------------------------------
# Edge cases

test_that("empty and untestable inputs give an empty result", {
  cases <- list(
    no_rows = list(matrix(numeric(0), 0, 3), c("A", "B", "A"), character(0)),
    no_columns = list(matrix(numeric(0), 2, 0), character(0), c("g1", "g2")),
    no_rows_no_columns = list(matrix(numeric(0), 0, 0), character(0), character(0)),
    one_type = list(matrix(c(1, 9, 9, 9), 1), rep("A", 4), "g1"),
    one_type_one_cell = list(matrix(5, 1), "A", "g1"),
    all_tied = list(matrix(rep(3, 8), 1), rep(c("A", "B"), 4), "g1"),
    all_zero = list(matrix(c(0, -0, 0, -0, 0, 0), 1), c("A", "A", "A", "B", "B", "B"), "g1")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    for (cut in c(0.05, 1)) {
      expect_identical(wf(case[[1]], case[[2]], case[[3]], cut), character(0),
                       info = paste(name, cut))
    }
  }
  # Rows and gene names are still checked against each other with no columns.
  expect_failure_report(wf(matrix(numeric(0), 2, 0), character(0), "g1", 0.05),
                        "length(gene_names) (1) must equal nrow(counts) (2)")
})

test_that("cut-offs: 0 and NaN keep nothing, above 1 keeps every testable gene", {
  counts <- rbind(c(5, 4, 3, 2, 1, 0), c(1, 1, 1, 1, 1, 1), c(0, 0, 0, 0, 0, 7))
  labels <- c("A", "A", "B", "B", "C", "C")
  genes <- c("g1", "g2", "g3")
  expect_identical(wf(counts, labels, genes, 0), character(0))
  expect_identical(wf(counts, labels, genes, NaN), character(0))
  # Every p-value is at most 1, and the all-equal row has exactly 1.
  expect_identical(wf(counts, labels, genes, 1), c("g1", "g3"))
  expect_identical(wf(counts, labels, genes, 1.0000000000000002), genes)
})

test_that("rows are decided on their own, in row order, names as given", {
  high <- c(9, 9, 9, 1, 1, 1)
  flat <- rep(2, 6)
  labels <- c("A", "A", "A", "B", "B", "B")
  counts <- rbind(high, flat, high, high)
  genes <- c("X", "Y", "X", "Z\u00e9")
  expect_identical(wf(counts, labels, genes, 0.1), c("X", "X", "Z\u00e9"))
  # Dimnames play no part.
  dimnames(counts) <- list(c("a", "b", "c", "d"), paste0("cell", 1:6))
  expect_identical(wf(counts, labels, genes, 0.1), c("X", "X", "Z\u00e9"))
})

test_that("labels are cell types by their exact bytes", {
  row <- c(9, 9, 1, 1, 1, 1)
  # "A" against "a" and "A ": each its own two-cell or one-cell type.
  cases <- list(
    same = list(c("A", "A", "B", "B", "B", "B"), 2),
    case_differs = list(c("A", "a", "B", "B", "B", "B"), 1),
    trailing_space = list(c("A", "A ", "B", "B", "B", "B"), 1)
  )
  for (name in names(cases)) {
    labels <- cases[[name]][[1]]
    expect_identical(filter_min_p(row, labels), ref_min_p(row, labels), info = name)
  }
  expect_false(identical(filter_min_p(row, cases$same[[1]]),
                         filter_min_p(row, cases$case_differs[[1]])))
})

# ---------------------------------------------------------------------------
# Agreement with R

test_that("the genes kept agree with stats::wilcox.test on tied, zero-heavy data", {
  set.seed(20240611)
  check <- function(n_genes, n_cells, types, cut, rate = 0.6) {
    labels <- sample(types, n_cells, replace = TRUE, prob = seq_along(types))
    counts <- matrix(rpois(n_genes * n_cells, rate), n_genes, n_cells)
    marked <- seq(1, n_genes, by = 4)
    counts[marked, labels == types[1]] <- counts[marked, labels == types[1]] +
      rpois(length(marked) * sum(labels == types[1]), 1)
    counts <- log1p(counts)  # only a few distinct values: heavy ties
    storage.mode(counts) <- "double"
    genes <- paste0("G", seq_len(n_genes))
    p <- sapply(unique(labels), function(type) {
      g <- labels == type
      apply(counts, 1, function(x) {
        stats::wilcox.test(x[g], x[!g], alternative = "greater",
                           exact = FALSE, correct = FALSE)$p.value
      })
    })
    p[is.na(p)] <- 1  # a zero variance: R gives NaN, the filter 1
    # The error-function approximation differs from R's tail by < 1e-7.
    clear <- apply(abs(p - cut) > 1e-6, 1, all)
    expect_gt(sum(clear), 0.9 * n_genes)
    kept <- wf(counts, labels, genes, cut)
    expected <- genes[apply(p < cut, 1, any)]
    expect_identical(intersect(kept, genes[clear]), intersect(expected, genes[clear]))
    expect_gt(length(expected), 0)
    expect_lt(length(expected), n_genes)
  }
  check(60, 80, c("T", "B", "NK"), 0.05)
  check(40, 300, c("T", "B", "NK", "Mono", "DC"), 0.01)
  check(120, 700, c("a", "b"), 0.001)  # over 65,536 values: runs on the pool
  check(150, 600, c("T", "B", "NK", "Mono"), 0.01, rate = 0.15)  # mostly zeros
})

test_that("exact p-values equal the plain transcription on awkward rows", {
  set.seed(42)
  pool <- c(0, -0, 1, 2, -1, 0.5, Inf, -Inf, 3.25, 1e-300, -2, .Machine$double.xmax)
  rows <- list()
  for (k in 1:60) {
    n <- sample(c(2:12, 30, 70, 600, 3000), 1)  # long rows: ties counted by value
    row <- switch(k %% 5 + 1,
                  sample(pool, n, replace = TRUE),                   # every kind of value
                  ifelse(runif(n) < 0.7, 0, sample(c(-0, 1, 2), n, TRUE)),  # mostly zeros
                  round(rnorm(n), 1),                                # negatives, ties
                  rep(sample(pool, 1), n),                           # all tied
                  c(rep(0, n - 1), sample(c(-Inf, Inf, 5), 1)))      # one non-zero
    labels <- sample(c("A", "B", "C"), n, replace = TRUE)
    if (k %% 3 == 0) labels[sample(n, 1)] <- "solo"  # a one-cell group
    rows[[k]] <- list(row, labels)
  }
  # Long rows of one sign, and of infinities, beside their zeros.
  long <- function(values) sample(values, 600, replace = TRUE)
  labels <- sample(c("A", "B", "C"), 600, replace = TRUE)
  rows <- c(rows, list(list(long(c(-2, -1, -0.5, 0, -0)), labels),
                       list(long(c(2, 1, 0.5, 0, -0)), labels),
                       list(long(c(-Inf, Inf, 0, 1)), labels)))
  for (k in seq_along(rows)) {
    row <- rows[[k]][[1]]
    labels <- rows[[k]][[2]]
    expect_identical(filter_min_p(row, labels), ref_min_p(row, labels), info = k)
  }
})

test_that("many genes at once: the kept set follows the exact p-values", {
  # Rows long enough for the radix sort, and over 65,536 values in all so
  # that the pool runs; cut-offs placed exactly on p-values. Two matrices:
  # mostly zeros, as single-cell data are, and mostly non-zeros.
  set.seed(7)
  n_genes <- 40
  n_cells <- 1700
  labels <- sample(c("A", "B", "C", "D"), n_cells, replace = TRUE, prob = c(4, 3, 2, 1))
  labels[17] <- "E"  # a one-cell type
  values <- c(-Inf, -3, -1, -0, 0, 0.25, 0.5, 1, 2, Inf)
  genes <- sprintf("g%02d", seq_len(n_genes))
  for (density in c(sparse = 0.15, dense = 0.8)) {
    counts <- matrix(0, n_genes, n_cells)
    for (i in seq_len(n_genes)) {
      nz <- runif(1, 0.2, 1.8) * density
      x <- ifelse(runif(n_cells) < nz, sample(values, n_cells, TRUE),
                  sample(c(0, -0), n_cells, TRUE))
      if (i %% 5 == 0) x <- x + (labels == "B") * rpois(n_cells, density)
      if (i %% 7 == 0) x <- round(rnorm(n_cells), 3) * (runif(n_cells) < nz)
      counts[i, ] <- x
    }
    counts[13, ] <- 2  # all tied
    counts[14, ] <- 0  # all zero
    p <- vapply(seq_len(n_genes), function(i) ref_min_p(counts[i, ], labels), numeric(1))
    cuts <- c(0.05, sort(p)[c(2, 10, 20, 30)])
    for (cut in cuts) {
      info <- paste(density, cut)
      expect_identical(wf(counts, labels, genes, cut), genes[p < cut], info = info)
      above <- cut * (1 + 2^-52)  # the next double: the gene at the cut joins
      expect_identical(wf(counts, labels, genes, above), genes[p < above], info = info)
    }
  }
})
