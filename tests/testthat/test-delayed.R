# lr_analysis() on a DelayedMatrix: read in row blocks, identical to the
# call on the same data in memory; bad input refused before any block of
# the Wilcoxon step is read.

test_that("a DelayedMatrix gives the dense result, whatever the block size", {
  skip_if_not_installed("HDF5Array")
  fx <- blocks_fixture()
  expect_gt(length(fx$dense$overexpressed), 10)
  int_expr <- round(fx$expr * 4)
  storage.mode(int_expr) <- "integer"
  int_dense <- lr_analysis(int_expr, fx$labels, fx$table,
                           pval_threshold = fx$pval_threshold)
  inputs <- list(
    hdf5 = list(write_h5(fx$expr), fx$dense),
    hdf5_one_chunk = list(write_h5(fx$expr, chunk_rows = nrow(fx$expr)), fx$dense),
    hdf5_integer = list(write_h5(int_expr), int_dense),
    # In memory, behind delayed operations (a reordering undone).
    delayed_ops = list(DelayedArray::DelayedArray(fx$expr[rev(seq_len(nrow(fx$expr))), ])[
      rev(seq_len(nrow(fx$expr))), ], fx$dense)
  )
  for (name in names(inputs)) {
    x <- inputs[[name]][[1]]
    expect_s4_class(x, "DelayedMatrix")
    for (block_rows in list(NULL, 3, 40, 81, 1000)) {
      expect_identical(
        lr_analysis(x, fx$labels, fx$table, pval_threshold = fx$pval_threshold,
                    block_rows = block_rows),
        inputs[[name]][[2]],
        info = paste(name, "block_rows", format(block_rows)))
    }
  }
})

test_that("a DelayedMatrix is read one block of kept rows at a time", {
  skip_if_not_installed("HDF5Array")
  fx <- blocks_fixture()
  h5 <- write_h5(fx$expr)
  shapes <- list()
  record <- function(counts) shapes[[length(shapes) + 1]] <<- dim(counts)
  suppressMessages(trace("tovi_wilcoxon_filter", where = asNamespace("varnelo"),
                         print = FALSE, tracer = bquote(.(record)(counts))))
  on.exit(suppressMessages(untrace("tovi_wilcoxon_filter", where = asNamespace("varnelo"))))
  lr_analysis(h5, fx$labels, fx$table, block_rows = 20)
  expect_identical(vapply(shapes, `[`, 1, 1), c(17, 16, 16, 16, 16))
  expect_true(all(vapply(shapes, `[`, 1, 2) == ncol(fx$expr)))

  # The default block: at most as many genes as DelayedArray's block size
  # holds, or one band of the file's chunks (16 rows high) if that is
  # taller; made of whole bands, so that no chunk is read by two blocks.
  old <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)), add = TRUE)
  band <- (fx$kept_rows - 1) %/% 16
  for (limit in c(30, 12)) {
    shapes <- list()
    suppressMessages(DelayedArray::setAutoBlockSize(8 * ncol(fx$expr) * limit))
    expect_identical(lr_analysis(h5, fx$labels, fx$table,
                                 pval_threshold = fx$pval_threshold), fx$dense)
    heights <- vapply(shapes, `[`, 1, 1)
    expect_true(all(heights <= max(limit, 16)), info = limit)
    expect_equal(sum(heights), length(fx$kept_rows))
    ends <- cumsum(heights)[-length(heights)]
    expect_false(any(band[ends] == band[ends + 1]), info = limit)
    expect_gt(length(heights), length(fx$kept_rows) %/% limit - 1)
  }
})

test_that("a DelayedMatrix is checked like a dense matrix, before any block is read", {
  skip_if_not_installed("HDF5Array")
  fx <- blocks_fixture()
  run <- function(expr, labels = fx$labels, ...) {
    lr_analysis(expr, labels, fx$table, ...)
  }
  # Reading data from these fails: an error that came after a read would
  # say so.
  gone <- failing_reads(fx$expr)
  no_names <- failing_reads(unname(fx$expr))
  with_na <- fx$expr
  with_na[50, 7] <- NA
  with_nan <- replace(fx$expr, 3, NaN)
  text <- matrix(as.character(fx$expr[1:3, ]), 3,
                 dimnames = list(rownames(fx$expr)[1:3], NULL))
  cases <- list(
    no_row_names = list(list(no_names), "`expr` must have gene names as row names."),
    labels_short = list(list(gone, fx$labels[-1]),
      "`labels` has 2399 elements but `expr` has 2400 columns: give one label per cell."),
    labels_na = list(list(gone, replace(fx$labels, 9, NA)), "`labels` must not contain NA."),
    pval = list(list(gone, pval_threshold = 2), "`pval_threshold` must be a single number in (0, 1]."),
    bpparam = list(list(gone, BPPARAM = list()),
      "`BPPARAM` must be NULL or a BiocParallel parameter object such as BiocParallel::SnowParam(2), not a list."),
    threads = list(list(gone, worker_threads = 0),
      "`worker_threads` must be NULL or a single whole number >= 1."),
    text = list(list(failing_reads(text)),
      "`expr` is a DelayedMatrix of type \"character\"; it must hold numbers (double or integer)."),
    # The NA check is a read pass of its own, before the Wilcoxon step.
    na_value = list(list(write_h5(with_na)), "`expr` must not contain NA or NaN values."),
    nan_value = list(list(write_h5(with_nan)), "`expr` must not contain NA or NaN values.")
  )
  calls <- 0
  count <- function() calls <<- calls + 1
  suppressMessages(trace("tovi_wilcoxon_filter", where = asNamespace("varnelo"),
                         print = FALSE, tracer = bquote(.(count)())))
  on.exit(suppressMessages(untrace("tovi_wilcoxon_filter", where = asNamespace("varnelo"))))
  for (name in names(cases)) {
    err <- tryCatch(do.call(run, cases[[name]][[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), cases[[name]][[2]], info = name)
  }
  expect_identical(calls, 0)
  # The dense matrix gives the same texts.
  expect_error(run(with_na), "`expr` must not contain NA or NaN values.", fixed = TRUE)
  expect_error(run(unname(fx$expr)), "`expr` must have gene names as row names.", fixed = TRUE)
})
