# The block engine's DelayedMatrix method: blocks of kept rows read one at
# a time, on the edges of the file's chunks by default.

test_that("a DelayedMatrix is read one block of kept rows at a time", {
  skip_if_not_installed("HDF5Array")
  fx <- blocks_fixture()
  h5 <- write_h5(fx$expr)
  shape <- function(env) dim(env$block)
  shapes <- record_calls("cell_type_stats_block", what = shape,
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
    shapes <- record_calls("cell_type_stats_block", what = shape,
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

test_that("rows scattered over the file decompress each chunk that holds them once", {
  skip_if_not_installed("HDF5Array")
  fx <- blocks_fixture()
  # Chunks 16 genes x 300 cells; a block size that fits 700 cells of a band
  # makes tiles of two columns of chunks.
  h5 <- HDF5Array::writeHDF5Array(fx$expr, tempfile(fileext = ".h5"), "expr",
                                  with.dimnames = TRUE, chunkdim = c(16, 300))
  old <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  suppressMessages(DelayedArray::setAutoBlockSize(8 * 16 * 700))
  rect <- function(env) c(env$first_row, env$last_row, env$first_col, env$last_col)
  reads <- record_calls("read_rectangle", what = rect,
                        lr_analysis(h5, fx$labels, fx$table, pval_threshold = fx$pval_threshold))
  expect_identical(attr(reads, "value"), fx$dense)
  chunks <- unlist(lapply(reads, function(r) {
    outer(((r[[1]] - 1) %/% 16):((r[[2]] - 1) %/% 16),
          ((r[[3]] - 1) %/% 300):((r[[4]] - 1) %/% 300), paste)
  }))
  expect_identical(anyDuplicated(chunks), 0L)
  expect_setequal(chunks, outer(unique((fx$kept_rows - 1) %/% 16), 0:7, paste))
  # Tiles of at most the block size (16 x 700 values), or one column of
  # chunks; or a whole block, when its rows follow each other; more than
  # one read a band.
  values <- vapply(reads, function(r) (r[[2]] - r[[1]] + 1) * (r[[4]] - r[[3]] + 1), 1)
  widths <- vapply(reads, function(r) r[[4]] - r[[3]] + 1, 1)
  expect_true(all(values <= 16 * 700 | widths %in% c(300, ncol(fx$expr))))
  expect_gt(length(reads), length(unique((fx$kept_rows - 1) %/% 16)))
})

test_that("a file stored by cell is read once, in blocks of cells, whatever the block size", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("rhdf5")
  fx <- blocks_fixture()
  old <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  by_cell <- list(hdf5_by_cell = write_h5_by_cell(fx$expr), tenx = write_tenx(fx$expr))
  by_gene <- write_h5(fx$expr)
  cells <- function(env) env$cols
  for (limit in c(1e8, 8 * nrow(fx$expr) * 50)) {
    suppressMessages(DelayedArray::setAutoBlockSize(limit))
    for (name in names(by_cell)) {
      gene_reads <- record_calls("read_rectangle", {
        cell_reads <- record_calls("read_cell_block", what = cells,
          lr_analysis(by_cell[[name]], fx$labels, fx$table, pval_threshold = fx$pval_threshold,
                      block_rows = 20))
      })
      info <- paste(name, limit)
      expect_identical(attr(cell_reads, "value"), fx$dense, info = info)
      expect_length(gene_reads, 0)
      # Every cell once, in order, in blocks of at most 50 cells (or one
      # column of chunks, 16 cells wide, for the HDF5Matrix).
      bounds <- do.call(rbind, cell_reads)
      n <- nrow(bounds)
      expect_identical(as.integer(c(bounds[1, 1], bounds[n, 2])),
                       c(1L, ncol(fx$expr)), info = info)
      expect_identical(bounds[-1, 1], bounds[-n, 2] + 1L, info = info)
      if (limit < 1e8) expect_true(all(bounds[, 2] - bounds[, 1] < 50), info = info)
      if (limit == 1e8) expect_identical(n, 1L, info = info)
    }
    # A file chunked like the matrix, or by rows, is read by genes.
    expect_length(record_calls("read_cell_block",
                               lr_analysis(by_gene, fx$labels, fx$table)), 0)
  }
  # Gene names: missing, as in memory, is refused; a gene of the table on
  # several rows too (test-analysis-table.R), in every container.
  expect_error(lr_analysis(write_tenx(fx$expr, genes = FALSE), fx$labels, fx$table),
               "`expr` must have gene names as row names.", fixed = TRUE)
})

test_that("a file that vanishes or is damaged during the call gives an error naming it and the rows read", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("rhdf5")
  fx <- blocks_fixture()
  # Read by genes: the file is removed once the first block has been tested.
  h5 <- write_h5(fx$expr)
  path <- DelayedArray::path(h5)
  trace("analysis_block", where = asNamespace("varnelo"), print = FALSE,
        tracer = bquote(unlink(.(path))))
  err <- tryCatch(lr_analysis(h5, fx$labels, fx$table, block_rows = 40), error = identity)
  untrace("analysis_block", where = asNamespace("varnelo"))
  heights <- varnelo:::even_heights(length(fx$kept_rows), 40)
  second <- fx$kept_rows[heights[[1]] + seq_len(heights[[2]])]
  expect_true(startsWith(conditionMessage(err), paste0(
    "could not read rows ", second[[1]], " to ", second[[length(second)]],
    " of `expr` from the file \"",
    path, "\": ")), info = conditionMessage(err))
  expect_identical(conditionCall(err)[[1]], quote(lr_analysis))
  # Read by cells: the file is overwritten with other bytes once the checks
  # are done, or before the call.
  tenx <- write_tenx(fx$expr)
  path <- DelayedArray::path(tenx)
  damage <- bquote(writeBin(as.raw(seq_len(4096) %% 256), .(path)))
  trace("read_by_cell", where = asNamespace("varnelo"), print = FALSE, tracer = damage)
  err <- tryCatch(lr_analysis(tenx, fx$labels, fx$table), error = identity)
  untrace("read_by_cell", where = asNamespace("varnelo"))
  expect_true(startsWith(conditionMessage(err), paste0(
    "could not read rows 1 to ", nrow(fx$expr), ", columns 1 to ", ncol(fx$expr),
    " of `expr` from the file \"", path, "\": ")), info = conditionMessage(err))
  expect_identical(conditionCall(err)[[1]], quote(lr_analysis))
  err <- tryCatch(lr_analysis(tenx, fx$labels, fx$table), error = identity)
  expect_true(startsWith(conditionMessage(err), paste0(
    "could not read the type of `expr` from the file \"", path, "\": ")),
    info = conditionMessage(err))
  expect_identical(conditionCall(err)[[1]], quote(lr_analysis))
})

test_that("files of more than 2^31 - 1 values are read, by cells and by genes", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("rhdf5")
  # 40,000 genes x 60,000 cells (2.4e9 values): the fixture's genes and
  # cells in the first rows and columns, the other cells empty and of the
  # fixture's types. The files stay small: the 10x layout stores the
  # non-zeros only, and the gene-chunked HDF5 file only the chunks that
  # hold the fixture.
  fx <- blocks_fixture()
  dim <- c(40000L, 60000L)
  expect_gt(prod(as.double(dim)), .Machine$integer.max)
  genes <- c(rownames(fx$expr), sprintf("Z%05d", seq_len(dim[[1]] - nrow(fx$expr))))
  labels <- c(fx$labels, rep(unique(fx$labels), length.out = dim[[2]] - ncol(fx$expr)))
  nz <- which(fx$expr != 0, arr.ind = TRUE)
  whole <- Matrix::sparseMatrix(i = nz[, 1], j = nz[, 2], x = fx$expr[nz], dims = dim,
                                dimnames = list(genes, NULL))
  # The same data in memory, cut to the rows that matter (every gene of the
  # table is among them).
  in_memory <- whole[seq_len(nrow(fx$expr)), ]
  files <- list(tenx = write_tenx(whole),
                hdf5 = write_h5_mostly_empty(fx$expr, dim, chunk = c(100L, 6000L)))
  expect_true(varnelo:::reads_by_cell(files$tenx))
  expect_false(varnelo:::reads_by_cell(files$hdf5))
  expected <- lr_analysis(in_memory, labels, fx$table, pval_threshold = fx$pval_threshold)
  condition <- rep(c("ctrl", "trt"), length.out = dim[[2]])
  compared <- lr_compare(in_memory, labels, condition, fx$table, permutations = 20,
                         seed = 1)
  for (name in names(files)) {
    expect_lt(file.size(DelayedArray::path(files[[name]])), 2e6)
    expect_identical(lr_analysis(files[[name]], labels, fx$table,
                                 pval_threshold = fx$pval_threshold),
                     expected, info = name)
    expect_identical(lr_compare(files[[name]], labels, condition, fx$table,
                                permutations = 20, seed = 1),
                     compared, info = name)
  }
})

test_that("a file removed or damaged before the call is refused at once, naming it", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("rhdf5")
  fx <- blocks_fixture()
  condition <- rep(c("ctrl", "trt"), length.out = ncol(fx$expr))
  calls <- list(
    lr_analysis = function(x) lr_analysis(x, fx$labels, fx$table),
    lr_compare = function(x) lr_compare(x, fx$labels, condition, fx$table, permutations = 5)
  )
  for (verb in names(calls)) {
    for (name in c("hdf5", "hdf5_by_cell", "tenx")) {
      x <- containers[[name]](fx$expr)
      path <- DelayedArray::path(x)
      unlink(path)
      err <- tryCatch(calls[[verb]](x), error = identity)
      info <- paste(verb, name, conditionMessage(err))
      expect_s3_class(err, "varnelo_arg_error")
      expect_identical(conditionMessage(err), paste0(
        "`expr` reads its data from the file \"", path, "\", which does not exist ",
        "(moved or removed since `expr` was made): make `expr` again from the file ",
        "where it is now."), info = info)
      expect_identical(conditionCall(err)[[1]], as.name(verb), info = info)
    }
    # Overwritten with other bytes: the names cannot be read.
    x <- write_h5(fx$expr)
    path <- DelayedArray::path(x)
    writeBin(as.raw(seq_len(4096) %% 256), path)
    err <- tryCatch(calls[[verb]](x), error = identity)
    expect_s3_class(err, "varnelo_arg_error")
    expect_true(startsWith(conditionMessage(err), paste0(
      "could not read the names of the rows and columns of `expr` from the file \"",
      path, "\": ")), info = conditionMessage(err))
    expect_identical(conditionCall(err)[[1]], as.name(verb))
  }
})
