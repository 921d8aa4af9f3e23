# The block engine's DelayedMatrix method: blocks of kept rows read one at
# a time, on the edges of the file's chunks by default.

test_that("a DelayedMatrix is read one block of kept rows at a time", {
  skip_if_not_installed("HDF5Array")
  fx <- blocks_fixture()
  h5 <- write_h5(fx$expr)
  shape <- function(env) dim(env$counts)
  shapes <- record_calls("tovi_wilcoxon_filter", what = shape,
                         lr_analysis(h5, fx$labels, fx$table, block_rows = 20))
  expect_identical(vapply(shapes, `[`, 1, 1), c(17, 16, 16, 16, 16))
  expect_true(all(vapply(shapes, `[`, 1, 2) == ncol(fx$expr)))

  # The default block: at most as many genes as DelayedArray's block size
  # holds, or one band of the file's chunks (16 rows high) if that is
  # taller; made of whole bands, so that no chunk is read by two blocks.
  old <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  band <- (fx$kept_rows - 1) %/% 16
  for (limit in c(30, 12)) {
    suppressMessages(DelayedArray::setAutoBlockSize(8 * ncol(fx$expr) * limit))
    shapes <- record_calls("tovi_wilcoxon_filter", what = shape,
                           lr_analysis(h5, fx$labels, fx$table,
                                       pval_threshold = fx$pval_threshold))
    expect_identical(attr(shapes, "value"), fx$dense)
    heights <- vapply(shapes, `[`, 1, 1)
    expect_true(all(heights <= max(limit, 16)), info = limit)
    expect_equal(sum(heights), length(fx$kept_rows))
    ends <- cumsum(heights)[-length(heights)]
    expect_false(any(band[ends] == band[ends + 1]), info = limit)
    expect_gt(length(heights), length(fx$kept_rows) %/% limit - 1)
  }
})

test_that("workers read with the block size of the session that asked", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("BiocParallel")
  fx <- blocks_fixture()
  h5 <- write_h5(fx$expr)
  old <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  suppressMessages(DelayedArray::setAutoBlockSize(8 * ncol(fx$expr) * 30))
  # The worker's method is given this session's setting, not left to read
  # its own session's.
  given <- record_calls("read_blocks.DelayedMatrix",
    what = function(env) if (!eval(quote(missing(block_bytes)), env)) env$block_bytes,
    lr_analysis(h5, fx$labels, fx$table, pval_threshold = fx$pval_threshold,
                BPPARAM = BiocParallel::SerialParam()))
  expect_identical(attr(given, "value"), fx$dense)
  expect_identical(unlist(given), 8 * ncol(fx$expr) * 30)
})
