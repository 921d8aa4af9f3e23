# lr_analysis() with BPPARAM: the kept genes spread over BiocParallel
# workers give the serial result for every input kind and backend; each
# worker gets its share of the machine's threads; a failing chunk is named.

# One local socket cluster of two workers serves the whole file (starting
# one takes seconds); the last test stops it.
snow <- if (requireNamespace("BiocParallel", quietly = TRUE)) {
  BiocParallel::SnowParam(2)
}
start_snow <- function() {
  if (!BiocParallel::bpisup(snow)) BiocParallel::bpstart(snow)
}

test_that("every backend gives the serial result, for every kind of input", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("Matrix")
  start_snow()
  fx <- blocks_fixture()
  inputs <- list(dense = fx$expr,
                 sparse = Matrix::Matrix(fx$expr, sparse = TRUE),
                 hdf5 = write_h5(fx$expr))
  backends <- list(serial = BiocParallel::SerialParam(), snow = snow)
  for (input in names(inputs)) {
    for (backend in names(backends)) {
      for (block_rows in list(NULL, 7)) {
        expect_identical(
          lr_analysis(inputs[[input]], fx$labels, fx$table,
                      pval_threshold = fx$pval_threshold,
                      block_rows = block_rows, BPPARAM = backends[[backend]]),
          fx$dense,
          info = paste(input, backend, "block_rows", format(block_rows)))
      }
    }
  }
  expect_true(BiocParallel::bpisup(snow))  # a started backend is left running

  # Permutation p-values: the shuffles are drawn in this process, so every
  # input, backend and block size gives the same ones.
  shuffled <- lr_analysis(fx$expr, fx$labels, fx$table,
                          pval_threshold = fx$pval_threshold,
                          permutations = 25, seed = 3)
  expect_true("perm_p" %in% names(shuffled$communication))
  for (input in names(inputs)) {
    for (backend in names(backends)) {
      expect_identical(
        lr_analysis(inputs[[input]], fx$labels, fx$table,
                    pval_threshold = fx$pval_threshold, block_rows = 7,
                    BPPARAM = backends[[backend]], permutations = 25,
                    seed = 3),
        shuffled, info = paste(input, backend, "permutations"))
    }
  }

  # Fewer kept genes than workers, and none at all.
  for (genes in list("CXCL12", character())) {
    table <- fx$table[fx$table$ligand %in% genes, ]
    for (input in names(inputs)) {
      expect_identical(
        lr_analysis(inputs[[input]], fx$labels, table, pval_threshold = 0.05,
                    BPPARAM = snow),
        lr_analysis(fx$expr, fx$labels, table, pval_threshold = 0.05),
        info = paste(input, length(genes), "gene(s)"))
    }
  }
})

test_that("workers share the machine's threads, never cores x workers", {
  skip_if_not_installed("BiocParallel")
  skip_if(length(parallel::mcaffinity()) < 2, "fewer than 2 processors")
  fx <- blocks_fixture()
  old <- Sys.getenv("VARNELO_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VARNELO_NUM_THREADS") else
    Sys.setenv(VARNELO_NUM_THREADS = old))
  Sys.setenv(VARNELO_NUM_THREADS = 2)

  cases <- list(
    serial = list(BiocParallel::SerialParam(), 2L),
    snow_local = list(BiocParallel::SnowParam(2), 1L),
    snow_one = list(BiocParallel::SnowParam(1), 2L),
    multicore = list(BiocParallel::MulticoreParam(2), 1L),
    snow_hosts = list(BiocParallel::SnowParam(c("nodeA", "nodeB")), 1L)
  )
  for (name in names(cases)) {
    p <- cases[[name]][[1]]
    expect_identical(
      varnelo:::default_worker_threads(p, BiocParallel::bpnworkers(p)),
      cases[[name]][[2]], info = name)
  }

  # What the native filter sees in a worker (here, in-process), and the
  # setting put back afterwards.
  seen <- character()
  record <- function() seen <<- c(seen, Sys.getenv("VARNELO_NUM_THREADS"))
  suppressMessages(trace("tovi_wilcoxon_filter", where = asNamespace("varnelo"),
                         print = FALSE, tracer = bquote(.(record)())))
  on.exit(suppressMessages(untrace("tovi_wilcoxon_filter", where = asNamespace("varnelo"))),
          add = TRUE)
  serial <- BiocParallel::SerialParam()
  lr_analysis(fx$expr, fx$labels, fx$table, BPPARAM = serial)
  lr_analysis(fx$expr, fx$labels, fx$table, BPPARAM = serial,
              worker_threads = 1)
  expect_identical(seen, c("2", "1"))
  expect_identical(Sys.getenv("VARNELO_NUM_THREADS"), "2")
  Sys.unsetenv("VARNELO_NUM_THREADS")
  lr_analysis(fx$expr, fx$labels, fx$table, BPPARAM = serial)
  expect_identical(Sys.getenv("VARNELO_NUM_THREADS", unset = NA), NA_character_)
})

test_that("a failing worker stops the call with an error naming its rows", {
  skip_if_not_installed("BiocParallel")
  start_snow()
  fx <- blocks_fixture()
  # Reads fail in any other process than this one, for the block that holds
  # the last kept gene: the second of the two workers' chunks.
  x <- fx$expr
  n <- length(fx$kept_rows)
  x[fx$kept_rows[[n]], 1] <- 99.5
  broken <- failing_reads(x, local({
    pid <- Sys.getpid()
    function(a) Sys.getpid() != pid && any(a == 99.5)
  }))
  expect_identical(
    lr_analysis(broken, fx$labels, fx$table, BPPARAM = BiocParallel::SerialParam()),
    lr_analysis(x, fx$labels, fx$table))
  first <- fx$kept_rows[[n %/% 2 + 1]]
  expect_error(
    lr_analysis(broken, fx$labels, fx$table, BPPARAM = snow),
    paste0("the block of genes at rows ", first, " to ", fx$kept_rows[[n]],
           " of `expr` failed on its worker (2 of 2): cannot read this block"),
    fixed = TRUE)

  # A BPPARAM that is no BiocParallel backend is refused before any work.
  expect_error(
    lr_analysis(fx$expr, fx$labels, fx$table, BPPARAM = 2),
    "`BPPARAM` must be NULL or a BiocParallel parameter object such as BiocParallel::SnowParam(2), not a numeric.",
    fixed = TRUE)
})

test_that("the cluster of this file stops", {
  skip_if_not_installed("BiocParallel")
  BiocParallel::bpstop(snow)
  expect_false(BiocParallel::bpisup(snow))
})
