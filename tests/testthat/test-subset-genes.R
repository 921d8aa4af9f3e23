test_that("genes of the expression matrix that occur in the database, in their order", {
  cases <- list(
    doc_example = list(c("TGFB1", "VEGFA", "GAPDH"), c("TGFB1", "VEGFA", "MYC"),
                       c("TGFB1", "VEGFA")),
    expr_order = list(c("B", "A"), c("A", "B"), c("B", "A")),
    expr_duplicates_kept = list(c("A", "B", "A"), "A", c("A", "A")),
    db_duplicates_ignored = list(c("A", "B"), c("B", "B", "B"), "B"),
    empty_expr = list(character(0), c("A"), character(0)),
    empty_db = list(c("A"), character(0), character(0)),
    exact_bytes = list(c("tgfb1", "TGFB1 ", " TGFB1", "TGFB1"), "TGFB1", "TGFB1"),
    empty_string = list(c("", "A"), "", ""),
    na_text = list(c("NA", "A"), "NA", "NA")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(tovi_subset_genes(case[[1]], case[[2]]), case[[3]], info = name)
  }
})

test_that("agrees with %in% on large random inputs", {
  set.seed(1)
  pool <- paste0("G", sample(1e5, 2e4))
  expr <- sample(pool, 5e4, replace = TRUE)
  db <- sample(pool, 1e4)
  expect_identical(tovi_subset_genes(expr, db), expr[expr %in% db])
})

test_that("long names past the first guess of the list's size come back whole", {
  # 400,000 names of 1 to 60 bytes: the list's storage outgrows its first
  # reservation several times, across the size where large blocks are
  # mapped; the first name has no reusable R string (latin1-marked).
  set.seed(3)
  len <- sample(60, 4e5, replace = TRUE)
  expr <- vapply(len, function(k) strrep(letters[k %% 26 + 1], k), "")
  expr <- paste0(expr, seq_along(expr))
  expr[1] <- "\xff-first"
  Encoding(expr[1]) <- "latin1"
  db <- sample(expr, 1e5)
  expect_identical(tovi_subset_genes(expr, db), expr[expr %in% db])
  expect_identical(tovi_subset_genes(expr, expr), expr)
  expect_identical(tovi_subset_genes(expr[-1], db), expr[-1][expr[-1] %in% db])
  # A bytes-marked name half-way: the names before it were read as their
  # own R strings, the list takes over from there.
  x <- expr[-1]
  x[2e5] <- "\xfe-mid"
  Encoding(x[2e5]) <- "bytes"
  res <- tovi_subset_genes(x, x)
  expect_identical(res[-2e5], x[-2e5])
  expect_identical(charToRaw(res[2e5]), charToRaw(x[2e5]))
})

test_that("the same object as both arguments is released after the call", {
  x <- c("a", "b", "a")
  expect_identical(tovi_subset_genes(x, x), x)
  expect_identical(tovi_subset_genes(x, x), x)
})
