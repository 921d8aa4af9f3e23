# lr_analysis() through BiocParallel::BatchtoolsParam on a real Slurm
# cluster: jobs get the package, their data (an HDF5 file by its path) and
# their threads, and give the serial result; a job that fails, by an R error
# or cancelled by the scheduler while it runs, stops the call with an error
# naming its rows and its state, leaving no job and no registry behind.
#
# The tests that submit jobs need a Slurm node that answers (`sinfo`) and
# skip with a message otherwise: tools/slurm/start.sh starts a one-node
# cluster (root, Debian's slurm-wlm and munge), and .ci/run does so before
# the tests. The environment variable VARNELO_SLURM_TESTS says "yes" (a
# missing cluster fails the tests: CI sets it while its cluster is up) or
# "no" (skip at once: sinfo takes seconds to give up on a stopped
# controller); unset, the tests run where a node answers. Each call takes a
# few seconds (job start-up and batchtools' polling, once a second here).

slurm_ready <- local({
  ready <- NULL
  function() {
    if (is.null(ready)) {
      ready <<- nzchar(Sys.which("sbatch")) && nzchar(Sys.which("sinfo")) &&
        any(grepl("idle|mix|alloc", suppressWarnings(system2(
          "sinfo", c("-h", "-o", "%t"), stdout = TRUE, stderr = FALSE))))
    }
    ready
  }
})

skip_without_slurm <- function() {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("Matrix")
  wanted <- Sys.getenv("VARNELO_SLURM_TESTS")
  skip_if(identical(wanted, "no"), "VARNELO_SLURM_TESTS=no")
  if (slurm_ready()) return(invisible(TRUE))
  if (identical(wanted, "yes")) {
    fail("VARNELO_SLURM_TESTS=yes but no Slurm node answers `sinfo`")
  }
  skip("no Slurm node answers `sinfo` (tools/slurm/start.sh starts one)")
}

# batchtools' own template for Slurm, as the README uses it.
slurm_template <- function() {
  system.file("templates", "slurm-simple.tmpl", package = "batchtools")
}

# A backend of two Slurm jobs, as the README shows it, with its registry in
# the session's temporary directory and batchtools polling the scheduler
# every second (its configuration file) instead of every 5 s or more.
slurm_param <- function(ncpus = 1) {
  conf <- tempfile(fileext = ".R")
  writeLines("sleep <- 1", conf)
  BiocParallel::BatchtoolsParam(
    workers = 2, cluster = "slurm",
    template = slurm_template(),
    resources = list(walltime = 300, ncpus = ncpus, memory = 500),
    registryargs = BiocParallel::batchtoolsRegistryargs(
      file.dir = tempfile("registry"), conf.file = conf))
}

# The jobs of this session's user still known to Slurm.
slurm_jobs <- function() {
  user <- Sys.info()[["effective_user"]]
  suppressWarnings(system2("squeue", c("-h", "-o", "%i", paste0("--user=", user)),
                           stdout = TRUE, stderr = FALSE))
}

# Cancels what a failed test may have left on the scheduler.
cancel_left <- function() {
  left <- slurm_jobs()
  if (length(left)) system2("scancel", left, stdout = FALSE, stderr = FALSE)
}

# A DelayedMatrix over x that calls on_read(values) at every read of data,
# in whichever process reads: shipped to the jobs with the data.
with_reads <- function(x, on_read) {
  environment(on_read) <- list2env(as.list(environment(on_read)),
                                   parent = baseenv())
  op <- function(a) {
    if (length(a)) on_read(a)
    a
  }
  environment(op) <- list2env(list(on_read = on_read), parent = baseenv())
  DelayedArray:::stash_DelayedUnaryIsoOpStack(DelayedArray::DelayedArray(x), op)
}

test_that("Slurm jobs give the serial result for dense, sparse and HDF5 input", {
  skip_without_slurm()
  on.exit(cancel_left())
  fx <- blocks_fixture()
  slurm <- slurm_param()
  registry <- slurm$registryargs$file.dir
  inputs <- list(dense = fx$expr,
                 sparse = Matrix::Matrix(fx$expr, sparse = TRUE),
                 hdf5 = write_h5(fx$expr))
  for (input in names(inputs)) {
    expect_identical(
      lr_analysis(inputs[[input]], fx$labels, fx$table,
                  pval_threshold = fx$pval_threshold, BPPARAM = slurm),
      fx$dense, info = input)
  }
  # Permutation p-values: the shuffles are drawn in this process and their
  # batches shared between the jobs, so the serial result comes back.
  expect_identical(
    lr_analysis(inputs$sparse, fx$labels, fx$table,
                pval_threshold = fx$pval_threshold, BPPARAM = slurm,
                permutations = 20, seed = 5),
    lr_analysis(fx$expr, fx$labels, fx$table,
                pval_threshold = fx$pval_threshold, permutations = 20, seed = 5))
  # NA in a kept gene, met in a job's read: the error of one process.
  with_na <- fx$expr
  with_na[fx$kept_rows[[length(fx$kept_rows)]], 3] <- NA
  expect_error(lr_analysis(with_na, fx$labels, fx$table, BPPARAM = slurm),
               paste0("`expr` must not contain NA or NaN values (gene \"",
                      rownames(with_na)[fx$kept_rows[[length(fx$kept_rows)]]], "\")"),
               fixed = TRUE)
  expect_false(BiocParallel::bpisup(slurm))
  expect_false(file.exists(registry))
  expect_length(slurm_jobs(), 0)
})

test_that("a failed or cancelled Slurm job stops the call, leaving nothing behind", {
  skip_without_slurm()
  on.exit(cancel_left())
  fx <- blocks_fixture()
  n <- length(fx$kept_rows)
  first <- fx$kept_rows[[n %/% 2 + 1]]
  rows <- paste0("the block of genes at rows ", first, " to ",
                 fx$kept_rows[[n]], " of `expr` failed in job 2 of 2 on the ",
                 "BatchtoolsParam(cluster = \"slurm\") backend ")
  # The value 99.5 marks the last kept gene, in the second job's chunk, and
  # 77.5 the first, in the first job's.
  x <- fx$expr
  x[fx$kept_rows[[n]], 1] <- 99.5
  x[fx$kept_rows[[1]], 1] <- 77.5
  in_job <- function(a) nzchar(Sys.getenv("SLURM_JOB_ID")) && any(a == 99.5)

  # An R error inside the job; the job was granted 2 cpus, so the native
  # filter's threads follow (the message reports what the job saw).
  broken <- with_reads(x, function(a) {
    if (in_job(a)) {
      stop("read failed with VARNELO_NUM_THREADS=",
           Sys.getenv("VARNELO_NUM_THREADS"))
    }
  })
  slurm <- slurm_param(ncpus = 2)
  registry <- slurm$registryargs$file.dir
  err <- expect_error(lr_analysis(broken, fx$labels, fx$table, BPPARAM = slurm))
  expect_match(conditionMessage(err), paste0(
    "^\\Q", rows, "(state \"error\", scheduler job \\E[0-9]+: ",
    "read failed with VARNELO_NUM_THREADS=2\\)$"))
  expect_false(file.exists(registry))
  expect_length(slurm_jobs(), 0)

  # A job cancelled by the scheduler while it runs (here by itself, with
  # scancel, once it is reading the marked block), while the other job is
  # still running (it would for minutes): that one is cancelled by the
  # call. On a backend the user started: it stays up, its registry emptied,
  # and serves the next call.
  cancelled <- with_reads(x, function(a) {
    if (in_job(a)) {
      system2("scancel", Sys.getenv("SLURM_JOB_ID"))
      Sys.sleep(120)
    }
    if (nzchar(Sys.getenv("SLURM_JOB_ID")) && any(a == 77.5)) Sys.sleep(300)
  })
  slurm <- slurm_param()
  BiocParallel::bpstart(slurm)
  on.exit(BiocParallel::bpstop(slurm), add = TRUE)
  err <- expect_error(lr_analysis(cancelled, fx$labels, fx$table,
                                  BPPARAM = slurm))
  expect_match(conditionMessage(err), paste0(
    "^\\Q", rows, "(state \"expired\", scheduler job \\E[0-9]+: ",
    ".*CANCELLED.*\\)$"))
  expect_length(slurm_jobs(), 0)
  expect_true(BiocParallel::bpisup(slurm))
  expect_identical(nrow(batchtools::getJobTable(reg = slurm$registry)), 0L)
  expect_identical(lr_analysis(x, fx$labels, fx$table, BPPARAM = slurm),
                   lr_analysis(x, fx$labels, fx$table))

  # A job the scheduler refuses: its message, with the rows of the chunk.
  refused <- slurm_param()
  refused$resources$partition <- "no_such_partition"
  registry <- refused$registryargs$file.dir
  expect_error(
    lr_analysis(fx$expr, fx$labels, fx$table, BPPARAM = refused),
    paste0("the block of genes at rows ", fx$kept_rows[[1]], " to ",
           fx$kept_rows[[n %/% 2]], " of `expr` could not be submitted as ",
           "job 1 of 2 to the BatchtoolsParam(cluster = \"slurm\") backend: "),
    fixed = TRUE)
  expect_false(file.exists(registry))
  expect_length(slurm_jobs(), 0)
})

# The same path on batchtools' own multicore backend, which needs no
# scheduler: an R error met in a job comes back with the job's own message
# (the function of a job runs without the package's namespace around it),
# and NA met in a job gives the error of one process.
test_that("a job that fails on batchtools' multicore backend gives its own message", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_on_os("windows")  # forked jobs
  fx <- blocks_fixture()
  n <- length(fx$kept_rows)
  local_param <- function() {
    BiocParallel::BatchtoolsParam(
      workers = 2, cluster = "multicore",
      registryargs = BiocParallel::batchtoolsRegistryargs(
        file.dir = tempfile("registry")))
  }
  x <- fx$expr
  x[fx$kept_rows[[n]], 1] <- 99.5
  broken <- with_reads(x, local({
    pid <- Sys.getpid()
    function(a) if (Sys.getpid() != pid && any(a == 99.5)) stop("cannot read this block")
  }))
  param <- local_param()
  registry <- param$registryargs$file.dir
  err <- expect_error(lr_analysis(broken, fx$labels, fx$table, BPPARAM = param),
                      class = "varnelo_worker_error")
  expect_match(conditionMessage(err), paste0(
    "^\\Qthe block of genes at rows ", fx$kept_rows[[n %/% 2 + 1]], " to ",
    fx$kept_rows[[n]], " of `expr` failed in job 2 of 2 on the ",
    "BatchtoolsParam(cluster = \"multicore\") backend (state \"error\", ",
    "scheduler job \\E[0-9]+: cannot read this block\\)$"))
  expect_identical(conditionCall(err)[[1]], quote(lr_analysis))
  expect_false(file.exists(registry))
  with_na <- fx$expr
  with_na[fx$kept_rows[[n]], 3] <- NA
  expect_error(lr_analysis(with_na, fx$labels, fx$table, BPPARAM = local_param()),
               paste0("`expr` must not contain NA or NaN values (gene \"",
                      rownames(with_na)[fx$kept_rows[[n]]], "\")"),
               fixed = TRUE, class = "varnelo_na_values")
})

# A BatchtoolsParam built where the scheduler may be missing:
# BatchtoolsParam() looks for its query command (squeue, qstat) when it is
# called, so fake ones stand in, in a directory of their own that `bin`
# names afterwards.
offline_param <- function(cluster, template = slurm_template(), ...) {
  bin <- tempfile("bin")
  dir.create(bin)
  for (command in c("squeue", "qstat")) {
    writeLines(c("#!/bin/sh", "exit 0"), file.path(bin, command))
    Sys.chmod(file.path(bin, command), "755")
  }
  old <- Sys.getenv("PATH")
  on.exit(Sys.setenv(PATH = old))
  Sys.setenv(PATH = paste(bin, old, sep = .Platform$path.sep))
  structure(list(param = BiocParallel::BatchtoolsParam(
    2, cluster = cluster, template = template, ...)), bin = bin)
}

test_that("a BatchtoolsParam that cannot submit is refused before any read", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_if_not_installed("DelayedArray")
  fx <- blocks_fixture()
  unread <- failing_reads(fx$expr)  # any read of data fails
  missing <- file.path(tempdir(), "missing.tmpl")
  expect_error(
    lr_analysis(unread, fx$labels, fx$table,
                BPPARAM = offline_param("slurm", missing)$param),
    paste0("`BPPARAM` is a BatchtoolsParam(cluster = \"slurm\") whose ",
           "template \"", missing, "\" is not a readable file: give the ",
           "path of your site's batchtools template for Slurm as `template`."),
    fixed = TRUE)

  # No submit command on the PATH (a directory with the query command alone).
  old <- Sys.getenv("PATH")
  on.exit(Sys.setenv(PATH = old))
  for (cluster in c("slurm", "sge")) {
    p <- offline_param(cluster)
    Sys.setenv(PATH = attr(p, "bin"))
    expect_error(
      lr_analysis(unread, fx$labels, fx$table, BPPARAM = p$param),
      paste0("`BPPARAM` is a BatchtoolsParam(cluster = \"", cluster, "\") ",
             "but `", c(slurm = "sbatch", sge = "qsub")[[cluster]], "`, ",
             "which submits its jobs, is not on the PATH: run on a host ",
             "that can submit ", c(slurm = "Slurm", sge = "SGE")[[cluster]],
             " jobs."),
      fixed = TRUE, info = cluster)
    Sys.setenv(PATH = old)
  }
})

test_that("a job's threads follow its ncpus resource unless worker_threads says", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  threads <- function(resources) {
    p <- offline_param("slurm", resources = resources)$param
    varnelo:::default_worker_threads(p, 2L)
  }
  expect_identical(threads(list(ncpus = 3)), 3L)
  expect_identical(threads(list(ncpus = 3L, memory = 500)), 3L)
  expect_identical(threads(list(memory = 500)), 1L)
  expect_identical(threads(list()), 1L)
})
