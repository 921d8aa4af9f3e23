# Every routine under gctorture(TRUE): R collects garbage at every
# allocation, so an R object that the library makes or holds without
# protection is freed and reused at once, and the value checks below see
# it. Only the native call runs under torture (the inputs and the expected
# values are made before), and every input holds more than 16 strings or
# doubles: R serves smaller vectors from pools that valgrind and the address
# sanitizer cannot see into.

# An error is caught, torture off, before it is signalled again: testthat's
# handlers (which record a backtrace) would otherwise run under torture too.
with_gctorture <- function(expr) {
  result <- tryCatch({
    gctorture(TRUE)
    value <- expr
    gctorture(FALSE)
    value
  }, error = function(e) {
    gctorture(FALSE)
    structure(list(message = conditionMessage(e)), class = "gctorture_error")
  })
  gctorture(FALSE)
  if (inherits(result, "gctorture_error")) stop(result$message, call. = FALSE)
  result
}

test_that("tovi_subset_genes keeps its values under gctorture", {
  set.seed(11)
  expr <- c(sample(paste0("GENE", 1:120)), "M\u00fcller", "", "NA")
  db <- c(sample(paste0("GENE", seq(1, 200, by = 3))), "M\u00fcller", "")
  expected <- expr[expr %in% db]
  out <- with_gctorture(tovi_subset_genes(expr, db))
  expect_identical(out, expected)
  expect_identical(Encoding(out), Encoding(expected))

  # Factor levels and latin1 strings (translated as they are read).
  latin1 <- paste0("caf\xe9", 1:20)
  Encoding(latin1) <- "latin1"
  fct <- factor(rep(paste0("L", 1:30), 2))
  db <- paste0("L", 1:15)
  out <- with_gctorture(tovi_subset_genes(fct, db))
  expect_identical(out, as.character(fct)[as.character(fct) %in% db])
  out <- with_gctorture(tovi_subset_genes(latin1, enc2utf8(latin1)))
  expect_identical(out, enc2utf8(latin1))
  expect_true(all(validUTF8(out)))
})

test_that("tovi_match_lr_pairs keeps its values and its errors under gctorture", {
  set.seed(12)
  genes <- paste0("G", 1:300)
  lig <- sample(genes, 400, TRUE)
  rec <- sample(genes, 400, TRUE)
  nm <- paste(lig, rec, sep = "_")
  over <- sample(genes, 60)
  expected <- nm[lig %in% over | rec %in% over]
  expect_gt(length(expected), 16)
  expect_identical(with_gctorture(tovi_match_lr_pairs(over, lig, rec, nm)), expected)

  # Each way a call can fail, under torture, then a good call.
  na_names <- c(nm[-1], NA)
  bad_factor <- structure(c(seq_len(40), NA), levels = paste0("G", 1:40), class = "factor")
  # Each: the call, its error, whether a failure report is written.
  failures <- list(
    routine_error = list(function() tovi_match_lr_pairs(over, lig, rec, nm[-1]),
                         "lr_ligands, lr_receptors and lr_names must have the same length", TRUE),
    conversion_error = list(function() tovi_match_lr_pairs(over, lig, rec, na_names),
                            "Must not be NA.", FALSE),
    captured_failure = list(function() tovi_match_lr_pairs(bad_factor, lig, rec, nm),
                            "the factor integer has an invalid value in it", TRUE)
  )
  for (name in names(failures)) {
    f <- failures[[name]]
    out <- with_reports(with_gctorture(f[[1]]()))
    expect_identical(out$error, f[[2]], info = name)
    expect_identical(out$reports$text, if (f[[3]]) f[[2]] else character(0), info = name)
    expect_identical(with_gctorture(tovi_match_lr_pairs(over, lig, rec, nm)), expected,
                     info = name)
  }
})

# The over-expressed genes by R's own test (normal approximation, no
# continuity correction), with a check that no p-value sits so close to the
# cut-off that the library's erf approximation could decide it otherwise.
wilcoxon_oracle <- function(counts, labels, threshold) {
  types <- unique(labels)
  keep <- vapply(seq_len(nrow(counts)), function(i) {
    p <- vapply(types, function(t) {
      g <- labels == t
      if (all(g)) return(NA_real_)
      suppressWarnings(stats::wilcox.test(counts[i, g], counts[i, !g], alternative = "greater",
                                          exact = FALSE, correct = FALSE)$p.value)
    }, numeric(1))
    p <- p[!is.na(p)]
    stopifnot(all(abs(p - threshold) > 1e-5))
    any(p < threshold)
  }, logical(1))
  rownames(counts)[keep]
}

test_that("tovi_wilcoxon_filter keeps its values under gctorture, serial and parallel", {
  set.seed(13)
  make_case <- function(n_genes, n_cells) {
    labels <- sample(c("T", "B", "NK", "Mono"), n_cells, TRUE)
    counts <- matrix(stats::rpois(n_genes * n_cells, 2), n_genes, n_cells)
    counts[counts < 2] <- 0
    marked <- seq(1, n_genes, by = 3)
    counts[marked, labels == "NK"] <- counts[marked, labels == "NK"] + 6
    storage.mode(counts) <- "double"
    rownames(counts) <- paste0("GENE", seq_len(n_genes))
    list(counts = counts, labels = labels, genes = rownames(counts))
  }
  # 60 x 60 runs on R's thread; 320 x 220 (over 65,536 values) on the pool.
  for (dims in list(c(60, 60), c(320, 220))) {
    case <- make_case(dims[1], dims[2])
    expected <- wilcoxon_oracle(case$counts, case$labels, 0.01)
    expect_gt(length(expected), 16)
    counts <- unname(case$counts)
    out <- with_gctorture(tovi_wilcoxon_filter(counts, case$labels, case$genes, 0.01))
    expect_identical(out, expected, info = paste(dims, collapse = "x"))
    expect_failure_report(
      with_gctorture(tovi_wilcoxon_filter(counts, case$labels[-1], case$genes, 0.01)),
      sprintf("length(labels) (%d) must equal ncol(counts) (%d)", dims[2] - 1, dims[2]))
  }
})

test_that("the metadata list is built whole under gctorture", {
  expected <- metadata()
  out <- with_gctorture(metadata())
  expect_identical(out, expected)
  expect_named(out, c("name", "functions", "impls"))
  expect_identical(vapply(out$functions, `[[`, "", "r_name"),
                   c("tovi_subset_genes", "tovi_wilcoxon_filter", "tovi_match_lr_pairs",
                     "get_varnelo_metadata", "make_varnelo_wrappers"))
  expect_identical(vapply(out$functions, function(f) length(f$args), 1L), c(2L, 4L, 4L, 0L, 2L))
  expect_identical(Encoding(out$functions[[2]]$doc), "UTF-8")
})

test_that("the wrapper source is built whole under gctorture", {
  for (use_symbols in c(TRUE, FALSE)) {
    expected <- wrappers(use_symbols, "varnelo")
    out <- with_gctorture(wrappers(use_symbols, "varnelo"))
    expect_identical(out, expected)
    expect_match(out, "tovi_subset_genes <- function(expr_genes, db_genes) .Call(",
                 fixed = TRUE)
    expect_gt(nchar(out, type = "bytes"), 128)
  }
  expect_error(with_gctorture(wrappers(NULL, "varnelo")), "Expected Logicals got Null",
               fixed = TRUE)
  expect_identical(with_gctorture(wrappers(TRUE, as.name("varnelo"))), wrappers(TRUE, "varnelo"))
})

test_that("the compiled per-type statistics keep their values under gctorture", {
  skip_if_not_installed("Matrix")
  set.seed(12)
  x <- matrix(round(stats::rexp(30 * 40), 1) * (stats::runif(30 * 40) < 0.4), 30, 40)
  codes <- sample(1:3, 40, replace = TRUE)
  s <- methods::as(x, "CsparseMatrix")
  dense <- varnelo:::stats__cell_type_stats_dense
  sparse <- varnelo:::stats__cell_type_stats_sparse
  check <- varnelo:::stats__check_dgcmatrix
  expected <- .Call(dense, x, 30L, codes, 3L)
  expect_identical(with_gctorture(.Call(dense, x, 30L, codes, 3L)), expected)
  expect_identical(with_gctorture(.Call(sparse, s, 1:30, codes, 3L)), expected)
  expect_identical(with_gctorture(.Call(check, s)), "")
  s@i[2] <- 100L
  expect_match(with_gctorture(.Call(check, s)), "damaged dgCMatrix", fixed = TRUE)
  expect_failure_report(with_gctorture(.Call(sparse, s, 1:30, codes, 3L)),
                        paste("`expr` is a damaged dgCMatrix: its slot i holds row 100",
                              "(0-based) in column 1, outside its 30 rows"))
})

test_that("a shuffle task is made, used and freed under gctorture", {
  make_task <- varnelo:::stats__shuffle_task
  observed <- varnelo:::stats__shuffle_observed
  counts <- varnelo:::stats__shuffle_counts
  # Two genes gene-major over 6 cells of 2 types; one row, 1 -> 2.
  values <- function() {
    list(start = c(0, 3, 5), cell = c(0L, 2L, 4L, 1L, 5L), value = c(1, 2, 3, 4, 5),
         groups = c(1L, 2L, 1L, 2L, 1L, 2L), strata = integer(),
         partner_start = c(0L, 1L, 2L), partner_genes = 1:2, rows = matrix(c(1L, 2L, 1L, 2L), 1L))
  }
  task <- .Call(make_task, values())
  score <- .Call(observed, task)$score
  count <- .Call(counts, task, score[, 1], c(4L, 0L, 20L))$count
  expect_identical(with_gctorture({
    t <- .Call(make_task, values())
    list(.Call(observed, t)$score, .Call(counts, t, score[, 1], c(4L, 0L, 20L))$count)
  }), list(score, count))
  # Tasks that are no longer referenced are freed by their finalizer.
  for (k in 1:50) .Call(make_task, values())
  expect_silent(gc())
})
