# Progress of long work (R/utils-progress.R) and the steps told with
# `verbose`: what the verbs report through progressr when the user asks for
# it, nothing when not, and the result unchanged either way.

# The value of `code` and the progress it reported: for each report's text,
# the total of its updates and its number of starts and ends.
with_progress_log <- function(code) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  log <- list()
  value <- withCallingHandlers(code, progression = function(p) {
    what <- p$progressor_message %||% p$message
    key <- paste(p$owner_session_uuid, p$progressor_uuid)
    entry <- log[[key]] %||% list(message = NA_character_, steps = NA,
                                   amount = 0, updates = 0, initiate = 0,
                                   finish = 0)
    if (p$type == "initiate") {
      entry$initiate <- entry$initiate + 1
      entry$steps <- p$steps
      entry$message <- paste(p$message, collapse = "")
    }
    if (p$type == "update") {
      entry$amount <- entry$amount + p$amount
      entry$updates <- entry$updates + 1
    }
    if (p$type == "finish") entry$finish <- entry$finish + 1
    log[[key]] <<- entry
  })
  list(value = value, log = unname(log))
}

`%||%` <- function(a, b) if (is.null(a) || !length(a)) b else a

# The reports of `log` with text `what`.
reports <- function(log, what) Filter(function(e) identical(e$message, what), log)

test_that("blocks and shuffles report their progress when asked, and nothing else changes", {
  skip_if_not_installed("progressr")
  fx <- blocks_fixture()
  plain <- lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 0.05,
                       block_rows = 7, permutations = 150)
  got <- with_progress_log(lr_analysis(fx$expr, fx$labels, fx$table,
                                       pval_threshold = 0.05, block_rows = 7,
                                       permutations = 150))
  expect_identical(got$value, plain)
  blocks <- reports(got$log, "reading blocks of genes")
  shuffles <- reports(got$log, "shuffles")
  expect_gte(length(blocks), 1)
  n_kept <- length(plain$kept_genes)
  # The test's read: every kept gene, started once, ended once.
  expect_true(any(vapply(blocks, function(e) {
    e$steps == n_kept && e$amount == n_kept && e$initiate == 1 && e$finish == 1
  }, logical(1))))
  for (e in blocks) expect_equal(e$amount, e$steps)
  expect_length(shuffles, 1)
  expect_equal(shuffles[[1]]$steps, 150)
  expect_equal(shuffles[[1]]$amount, 150)
  expect_equal(shuffles[[1]]$finish, 1)

  # lr_compare()'s shuffles of the conditions too.
  cells <- sim_conditions$cells
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5_CCR5", "IL6_IL6R"), ]
  plain <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
                      small, permutations = 40)
  got <- with_progress_log(lr_compare(sim_conditions$counts, cells$cell_type,
                                      cells$condition, small,
                                      permutations = 40))
  expect_identical(got$value, plain)
  shuffles <- reports(got$log, "shuffles")
  expect_length(shuffles, 1)
  expect_equal(shuffles[[1]]$amount, 40)

  # Not asked (progressr's default outside an interactive session): none.
  n <- 0
  withCallingHandlers(
    lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 0.05,
                permutations = 20),
    progression = function(p) n <<- n + 1)
  expect_identical(n, 0)
})

test_that("a file on disk reports its blocks of genes, or of cells when stored by cell", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("HDF5Array")
  fx <- blocks_fixture()
  size <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(size)))
  # About 200 cells of every gene a block: several blocks either way.
  suppressMessages(DelayedArray::setAutoBlockSize(8 * nrow(fx$expr) * 200))
  n_kept <- length(fx$dense$kept_genes)
  cases <- list(
    # file, the report, its steps
    by_gene = list(write_h5(fx$expr), "reading blocks of genes", n_kept),
    by_cell = list(write_h5_by_cell(fx$expr), "reading blocks of cells",
                   ncol(fx$expr)))
  for (name in names(cases)) {
    got <- with_progress_log(lr_analysis(cases[[name]][[1]], fx$labels,
                                         fx$table,
                                         pval_threshold = fx$pval_threshold))
    expect_identical(got$value, fx$dense, label = name)
    hits <- Filter(function(e) e$steps == cases[[name]][[3]],
                   reports(got$log, cases[[name]][[2]]))
    expect_gte(length(hits), 1)
    expect_equal(hits[[1]]$amount, cases[[name]][[3]], label = name)
    expect_gt(hits[[1]]$updates, 1)
  }
})

test_that("scheduler jobs report each job as it ends", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_on_os("windows")  # forked jobs
  fx <- blocks_fixture()
  param <- BiocParallel::BatchtoolsParam(
    workers = 2, cluster = "multicore",
    registryargs = BiocParallel::batchtoolsRegistryargs(
      file.dir = tempfile("registry")))
  got <- with_progress_log(lr_analysis(fx$expr, fx$labels, fx$table,
                                       pval_threshold = 0.05,
                                       BPPARAM = param))
  expect_identical(got$value, fx$dense)
  jobs <- reports(got$log, "scheduler jobs")
  expect_length(jobs, 1)
  expect_equal(jobs[[1]]$steps, 2)
  expect_equal(jobs[[1]]$amount, 2)
  expect_equal(jobs[[1]]$finish, 1)
})

test_that("verbose = TRUE tells the steps as classed messages; FALSE is silent", {
  fx <- blocks_fixture()
  cells <- sim_conditions$cells
  small <- lr_pairs[lr_pairs$interaction %in% c("CCL5_CCR5", "IL6_IL6R"), ]
  cases <- list(
    # call, the steps' messages (patterns, in order)
    analysis = list(
      quote(lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 0.05,
                        permutations = 20, threads = 1, verbose = TRUE)),
      c("^varnelo: using 1 thread$",
        paste0("^varnelo: checked the input: ", nrow(fx$expr),
               " genes x 2400 cells$"),
        "^varnelo: [0-9]+ genes of the table in the data; testing them in 6 cell types$",
        "^varnelo: [0-9]+ genes over-expressed, [0-9]+ interactions$",
        "^varnelo: [0-9]+ sender -> receiver rows$",
        "^varnelo: 20 shuffles of the cell labels$")),
    compare = list(
      quote(lr_compare(sim_conditions$counts, cells$cell_type,
                       cells$condition, small, permutations = 20,
                       threads = 2, verbose = TRUE)),
      c("^varnelo: using [12] threads?$",
        "^varnelo: checked the input: 289 genes x 750 cells$",
        "^varnelo: [0-9]+ rows detected in either condition; testing 20 shuffles of the conditions$"))
  )
  for (name in names(cases)) {
    said <- character()
    value <- withCallingHandlers(eval(cases[[name]][[1]]),
      varnelo_step = function(m) {
        expect_s3_class(m, "varnelo_condition")
        said <<- c(said, sub("\n$", "", conditionMessage(m)))
        invokeRestart("muffleMessage")
      })
    expect_length(said, length(cases[[name]][[2]]))
    for (k in seq_along(said)) {
      expect_match(said[[k]], cases[[name]][[2]][[k]], label = name)
    }
    quiet <- cases[[name]][[1]]
    quiet$verbose <- FALSE
    expect_silent(quiet_value <- eval(quiet))
    expect_identical(quiet_value, value, label = name)
    # suppressMessages() silences the steps.
    expect_silent(suppressMessages(eval(cases[[name]][[1]])))
  }
})

test_that("without progressr, the same result and no report", {
  skip_if_not_installed("callr")
  skip_if(getRversion() < "4.2.0", ".libPaths(include.site = ) is needed")
  # A library path with this package and R's base packages only.
  got <- callr::r(function(lib) {
    .libPaths(lib, include.site = FALSE)
    if (requireNamespace("progressr", quietly = TRUE)) {
      stop("progressr is still on the library path")
    }
    library(varnelo)
    options(progressr.enable = TRUE)
    n <- 0
    res <- withCallingHandlers(
      lr_analysis(sim_expr, sim_cell_types, lr_pairs, permutations = 30,
                  threads = 1),
      progression = function(p) n <<- n + 1)
    list(res = res, reports = n)
  }, args = list(dirname(find.package("varnelo"))))
  expect_identical(got$reports, 0)
  expect_identical(got$res, lr_analysis(sim_expr, sim_cell_types, lr_pairs,
                                        permutations = 30))
})
