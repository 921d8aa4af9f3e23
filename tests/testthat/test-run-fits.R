# The fits of separate cell types of lr_compare()'s test between samples,
# in forked workers when the call has more than one thread
# (R/run-fits.R): the same result as one after the other, what the fits
# signal shown as in this process, and a worker that fails, dies or is
# interrupted.

sim <- sim_conditions
cells <- sim$cells
small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R"), ]

# Runs `code` with `tracer` run first in each call of edgeR's DGEList(),
# the first step of each type's fit (in the worker that runs it).
in_each_fit <- function(tracer, code) {
  suppressMessages(trace("DGEList", tracer = tracer,
                         where = asNamespace("edgeR"), print = FALSE))
  on.exit(suppressMessages(untrace("DGEList", where = asNamespace("edgeR"))))
  code
}

# The processes this R process has forked and not reaped (Linux).
children <- function() {
  file <- sprintf("/proc/%d/task/%d/children", Sys.getpid(), Sys.getpid())
  if (!file.exists(file)) return(integer(0))
  ids <- trimws(paste(readLines(file, warn = FALSE), collapse = " "))
  if (!nzchar(ids)) integer(0) else as.integer(strsplit(ids, " +")[[1L]])
}

# Those of them not among `before` (the suite may hold workers of its own).
# A worker that has sent its result and ended is reaped by parallel's
# handler of SIGCHLD a moment later: waited for, up to 5 s.
left_behind <- function(before) {
  for (i in seq_len(50L)) {
    new <- setdiff(children(), before)
    if (!length(new)) break
    Sys.sleep(0.1)
  }
  new
}

test_that("1 and 2 threads give identical results, with a design and several contrasts", {
  skip_if_not_installed("edgeR")
  before <- children()
  # Each sample split in two halves of its cells: 12 samples, a two-level
  # batch (the half) and a third level (the second half of the treated).
  half <- seq_along(cells$sample) %% 2L
  smp <- paste0(cells$sample, "_", half)
  batch <- paste0("b", half)
  cond3 <- as.character(cells$condition)
  cond3[cond3 == "treated" & half == 1L] <- "treated2"
  cases <- list(
    two_levels = list(condition = cells$condition, design = NULL,
                      cell_data = NULL),
    design = list(condition = cells$condition, design = ~ batch + condition,
                  cell_data = data.frame(batch = batch)),
    three_levels = list(condition = factor(cond3), design = ~ batch + condition,
                        cell_data = data.frame(batch = batch)))
  for (name in names(cases)) {
    a <- cases[[name]]
    run <- function(threads) {
      suppressMessages(lr_compare(sim$counts, cells$cell_type, a$condition,
                                  lr_pairs, samples = smp,
                                  design = a$design, cell_data = a$cell_data,
                                  threads = threads))
    }
    one <- run(1)
    two <- run(2)
    expect_identical(two, one, label = name)
    expect_true(any(!is.na(one$partner_tests$p)), label = name)
  }
  expect_length(left_behind(before), 0L)
})

test_that("what the fits signal reaches the caller as without workers, in the order of the types", {
  skip_if_not_installed("edgeR")
  skip_on_os("windows")
  before <- children()
  run <- function(threads) {
    lr_compare(sim$counts, cells$cell_type, cells$condition, small,
               samples = cells$sample, threads = threads)
  }
  # A warning and a message from each fit, naming its samples.
  said <- function(threads) {
    got <- character()
    in_each_fit(quote({
      warning("fit of ", ncol(counts), " samples, ", colnames(counts)[[1L]],
              " first")
      message("a message of edgeR")
    }), withCallingHandlers(run(threads), warning = function(w) {
      got <<- c(got, paste("warning:", conditionMessage(w)))
      invokeRestart("muffleWarning")
    }, message = function(m) {
      got <<- c(got, paste("message:", conditionMessage(m)))
      invokeRestart("muffleMessage")
    }))
    got
  }
  expect_identical(said(2), said(1))
  expect_gt(sum(startsWith(said(1), "warning: fit of")), 1L)
  # A failure of edgeR: the error of the first type that fails, in the
  # types' order, of its class.
  fails <- function(threads) {
    in_each_fit(quote(if (ncol(counts) > 0L) stop("no luck in ", ncol(counts))),
                tryCatch(run(threads), error = identity))
  }
  one <- fails(1)
  two <- fails(2)
  expect_s3_class(two, "varnelo_test_error")
  expect_identical(conditionMessage(two), conditionMessage(one))
  expect_length(left_behind(before), 0L)
})

test_that("a worker that dies, meets a time limit or is interrupted stops the call, and no worker is left", {
  skip_if_not_installed("edgeR")
  skip_on_os("windows")
  skip_if_not(file.exists(sprintf("/proc/%d/task", Sys.getpid())))
  before <- children()
  run <- function() {
    lr_compare(sim$counts, cells$cell_type, cells$condition, small,
               samples = cells$sample, threads = 2)
  }
  parent <- Sys.getpid()
  # Killed (as by the system when out of memory): the worker, not this
  # process.
  err <- in_each_fit(bquote(if (Sys.getpid() != .(parent)) {
    tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(5)
  }), tryCatch(suppressMessages(run()), error = identity))
  expect_s3_class(err, "varnelo_worker_error")
  expect_match(conditionMessage(err),
               "^the worker process fitting cell type \"[^\"]+\".* stopped before returning")
  expect_length(left_behind(before), 0L)
  # A time limit met in a worker is a time limit here.
  on.exit(setTimeLimit(), add = TRUE)
  err <- in_each_fit(quote({
    setTimeLimit(elapsed = 0.2, transient = TRUE)
    repeat Sys.sleep(0.05)
  }), tryCatch(suppressMessages(run()), error = identity))
  setTimeLimit()
  expect_false(inherits(err, "varnelo_condition"))
  expect_identical(conditionMessage(err),
                   gettext("reached elapsed time limit", domain = "R"))
  # An interrupt of the workers (Ctrl-C reaches every process of the
  # terminal's group) interrupts the call.
  got <- in_each_fit(bquote(if (Sys.getpid() != .(parent)) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
  }), tryCatch(suppressMessages(run()), interrupt = function(i) "interrupted",
               error = identity))
  expect_identical(got, "interrupted")
  expect_length(left_behind(before), 0L)
  # The next call runs.
  expect_s3_class(suppressMessages(run()), "lr_compare")
})
