# The block engine on the workers of a BiocParallel backend (that every
# backend gives the serial result is in test-block-engine.R's table): a
# share that fails is named with its rows, whether its code failed or its
# worker process died, and the session stays usable.

test_that("a failing share stops the call with an error naming its rows", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")  # forked workers
  fx <- blocks_fixture()
  # Reads fail in any other process than this one, for the block that holds
  # the last kept gene: the second of the two workers' shares.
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
  err <- tryCatch(lr_analysis(broken, fx$labels, fx$table,
                              BPPARAM = BiocParallel::MulticoreParam(2)),
                  error = identity)
  expect_identical(conditionMessage(err), paste0(
    "the block of genes at rows ", first, " to ", fx$kept_rows[[n]],
    " of `expr` failed on its worker (2 of 2): cannot read this block"))
  expect_identical(conditionCall(err)[[1]], quote(lr_analysis))
})

test_that("a worker that dies is named, and the next call runs", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")  # forked workers
  fx <- blocks_fixture()
  # The worker that reads the second share kills itself, as the system's
  # out-of-memory killer would; the other finishes its share.
  x <- fx$expr
  n <- length(fx$kept_rows)
  x[fx$kept_rows[[n]], 1] <- 99.5
  dies <- failing_reads(x, local({
    pid <- Sys.getpid()
    function(a) {
      if (Sys.getpid() != pid && any(a == 99.5)) tools::pskill(Sys.getpid(), tools::SIGKILL)
      FALSE
    }
  }))
  workers <- BiocParallel::MulticoreParam(2)
  err <- tryCatch(suppressWarnings(lr_analysis(dies, fx$labels, fx$table, BPPARAM = workers)),
                  error = identity)
  expect_match(conditionMessage(err), paste0(
    "^the workers of the genes at rows ", fx$kept_rows[[1]], " to ", fx$kept_rows[[n]],
    " of `expr` stopped before returning \\(a worker process may have died"))
  expect_identical(conditionCall(err)[[1]], quote(lr_analysis))
  # The session is left as it was: the same backend serves the next calls.
  for (k in 1:2) {
    expect_identical(
      suppressWarnings(lr_analysis(x, fx$labels, fx$table, pval_threshold = fx$pval_threshold,
                                   BPPARAM = workers)),
      lr_analysis(x, fx$labels, fx$table, pval_threshold = fx$pval_threshold), info = k)
  }
})
