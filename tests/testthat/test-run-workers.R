# The block engine on the workers of a BiocParallel backend (that every
# backend gives the serial result is in test-block-engine.R's table): a
# share that fails is named with its rows, whether its code failed or its
# worker process died, and the session stays usable.

# Each case: what the worker that reads the second share does when it meets
# the marked value (not in this process), and the error the call then
# gives, as a function of the fixture's kept rows.
worker_failures <- list(
  "a read fails" = list(
    worker = function(pid) function(a) Sys.getpid() != pid && any(a == 99.5),
    message = function(kept) {
      n <- length(kept)
      paste0("^the block of genes at rows ", kept[[n %/% 2 + 1]], " to ",
             kept[[n]], " of `expr` failed on its worker \\(2 of 2\\): ",
             "cannot read this block$")
    }),
  # The worker kills itself, as the system's out-of-memory killer would;
  # the other finishes its share.
  "the worker dies" = list(
    worker = function(pid) function(a) {
      if (Sys.getpid() != pid && any(a == 99.5)) {
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      }
      FALSE
    },
    message = function(kept) {
      paste0("^the workers of the genes at rows ", kept[[1]], " to ",
             kept[[length(kept)]], " of `expr` stopped before returning ",
             "\\(a worker process may have died")
    })
)

test_that("a failing share stops the call naming its rows, and the next call runs", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")  # forked workers
  fx <- blocks_fixture()
  # The marked value is in the last kept gene: the second of the two
  # workers' shares.
  x <- fx$expr
  n <- length(fx$kept_rows)
  x[fx$kept_rows[[n]], 1] <- 99.5
  serial <- lr_analysis(x, fx$labels, fx$table, pval_threshold = fx$pval_threshold)
  for (case in names(worker_failures)) {
    failure <- worker_failures[[case]]
    broken <- failing_reads(x, failure$worker(Sys.getpid()))
    # In this process nothing fails: SerialParam reads here.
    expect_identical(
      lr_analysis(broken, fx$labels, fx$table, pval_threshold = fx$pval_threshold,
                  BPPARAM = BiocParallel::SerialParam()),
      serial, info = case)
    workers <- BiocParallel::MulticoreParam(2)
    err <- tryCatch(suppressWarnings(lr_analysis(
      broken, fx$labels, fx$table, pval_threshold = fx$pval_threshold,
      BPPARAM = workers)), error = identity)
    expect_s3_class(err, "varnelo_worker_error")
    expect_match(conditionMessage(err), failure$message(fx$kept_rows), info = case)
    expect_identical(conditionCall(err)[[1]], quote(lr_analysis), info = case)
    # The session is left as it was: the same backend serves the next calls.
    for (k in 1:2) {
      expect_identical(
        suppressWarnings(lr_analysis(x, fx$labels, fx$table,
                                     pval_threshold = fx$pval_threshold,
                                     BPPARAM = workers)),
        serial, info = paste(case, k))
    }
  }
})
