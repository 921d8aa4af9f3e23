# The Wilcoxon filter's thread pool: the thread-count setting, results that
# do not depend on it, and a fork after a parallel pass. Each case runs in a
# fresh R process, since OpenMP reads part of its setting at start-up; no
# case uses more than 2 threads.

# Runs the filter in a child R process once for each element of `steps`, a
# list of environment settings (NA: unset) applied from R just before the
# call, and returns for each call what it kept and how many threads the
# process gained during it. OpenMP keeps a team's threads alive after a
# pass, so on Linux the first team of n threads adds n - 1, and a later
# team no larger than an earlier one adds nothing.
threads_child <- function(steps) {
  callr::r(function(steps) {
    n_threads <- function() {
      if (dir.exists("/proc/self/task")) length(dir("/proc/self/task")) else NA_integer_
    }
    wf <- function(...) .Call("wrap__tovi_wilcoxon_filter", ..., PACKAGE = "varnelo")
    set.seed(3)
    n_genes <- 300
    n_cells <- 400  # 120,000 values: large enough for the pool
    labels <- sample(c("A", "B", "C", "D"), n_cells, replace = TRUE)
    counts <- matrix(rpois(n_genes * n_cells, 0.3), n_genes, n_cells)
    counts[seq(1, n_genes, 3), labels == "C"] <- counts[seq(1, n_genes, 3), labels == "C"] + 1
    counts <- log1p(counts)
    genes <- paste0("G", seq_len(n_genes))
    loadNamespace("varnelo")
    lapply(steps, function(settings) {
      for (name in names(settings)) {
        if (is.na(settings[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, settings[name])
      }
      start <- n_threads()
      kept <- wf(counts, labels, genes, 0.01)
      list(kept = kept, team = n_threads() - start + 1L)
    })
  }, args = list(steps = steps), timeout = 120)
}

unset <- list(VARNELO_NUM_THREADS = NA, OMP_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA,
              SLURM_CPUS_PER_TASK = NA)
with_settings <- function(...) modifyList(unset, list(...))

test_that("the thread count follows the settings; the result does not", {
  skip_if_not_installed("callr")
  # settings, team size. The one-thread cases run first in one process: a
  # two-thread team would hide the size of later teams.
  serial <- list(
    varnelo_one = list(with_settings(VARNELO_NUM_THREADS = "1", OMP_NUM_THREADS = "2"), 1L),
    omp_one = list(with_settings(OMP_NUM_THREADS = "1"), 1L),
    limit_caps = list(with_settings(VARNELO_NUM_THREADS = "2", OMP_THREAD_LIMIT = "1"), 1L),
    # Anything but a whole decimal count of at least 1 is ignored.
    zero_ignored = list(with_settings(VARNELO_NUM_THREADS = "0", OMP_NUM_THREADS = "1"), 1L),
    word_ignored = list(with_settings(VARNELO_NUM_THREADS = "two", OMP_NUM_THREADS = "1"), 1L),
    suffix_ignored = list(with_settings(VARNELO_NUM_THREADS = "2x", OMP_NUM_THREADS = "1"), 1L),
    sign_ignored = list(with_settings(VARNELO_NUM_THREADS = "+2", OMP_NUM_THREADS = "1"), 1L),
    space_ignored = list(with_settings(VARNELO_NUM_THREADS = " 2", OMP_NUM_THREADS = "1"), 1L),
    fraction_ignored = list(with_settings(VARNELO_NUM_THREADS = "1.5", OMP_NUM_THREADS = "1"), 1L),
    empty_ignored = list(with_settings(VARNELO_NUM_THREADS = "", OMP_NUM_THREADS = "1"), 1L),
    omp_list_ignored = list(with_settings(OMP_NUM_THREADS = "2,1", OMP_THREAD_LIMIT = "1"), 1L),
    # By default, a scheduler's allotment (the cgroup's quota: test-run-threads.R).
    slurm_one = list(with_settings(SLURM_CPUS_PER_TASK = "1"), 1L),
    # Read at every call: a change from R applies to the next call.
    varnelo_two = list(with_settings(VARNELO_NUM_THREADS = "2", OMP_NUM_THREADS = "1"), 2L)
  )
  parallel <- list(
    omp_two = list(with_settings(OMP_NUM_THREADS = "2"), 2L),
    default_capped = list(with_settings(OMP_THREAD_LIMIT = "2"), 2L),
    # A setting wins over the allotment.
    setting_over_slurm = list(with_settings(SLURM_CPUS_PER_TASK = "1",
                                            VARNELO_NUM_THREADS = "2"), 2L)
  )
  runs <- c(threads_child(lapply(serial, `[[`, 1)),
            unlist(lapply(parallel, function(case) threads_child(list(case[[1]]))),
                   recursive = FALSE))
  names(runs) <- c(names(serial), names(parallel))
  expected <- c(serial, parallel)

  reference <- runs[[1]]$kept
  expect_gt(length(reference), 10)
  expect_lt(length(reference), 300)
  for (name in names(runs)) expect_identical(runs[[name]]$kept, reference, info = name)

  skip_if_not(dir.exists("/proc/self/task"), "needs /proc to count threads")
  skip_if(parallel::detectCores() < 2, "needs 2 cores")
  for (name in names(runs)) {
    expect_identical(runs[[name]]$team, expected[[name]][[2]], info = name)
  }
})

test_that("a process forked after a 2-thread pass can run the filter", {
  skip_on_os("windows")  # no fork
  skip_if_not_installed("callr")
  out <- callr::r(function() {
    Sys.setenv(VARNELO_NUM_THREADS = "2")
    Sys.unsetenv("OMP_THREAD_LIMIT")
    wf <- function(...) .Call("wrap__tovi_wilcoxon_filter", ..., PACKAGE = "varnelo")
    set.seed(5)
    labels <- sample(c("A", "B", "C"), 500, replace = TRUE)
    counts <- log1p(matrix(rpois(200 * 500, 0.4), 200, 500))
    counts[1:50, labels == "B"] <- counts[1:50, labels == "B"] + 1
    genes <- paste0("G", 1:200)
    loadNamespace("varnelo")
    parent <- wf(counts, labels, genes, 0.01)
    children <- parallel::mclapply(1:2, function(i) wf(counts, labels, genes, 0.01),
                                   mc.cores = 2)
    list(parent = parent, children = children)
  }, timeout = 60, cleanup_tree = TRUE)
  expect_gt(length(out$parent), 0)
  expect_identical(out$children, list(out$parent, out$parent))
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

  # What the native steps see in a worker (here, in-process), and the
  # setting put back afterwards.
  setting <- function(env) Sys.getenv("VARNELO_NUM_THREADS")
  serial <- BiocParallel::SerialParam()
  seen <- c(
    record_calls("cell_type_stats_block", what = setting,
                 lr_analysis(fx$expr, fx$labels, fx$table, BPPARAM = serial)),
    record_calls("cell_type_stats_block", what = setting,
                 lr_analysis(fx$expr, fx$labels, fx$table, BPPARAM = serial,
                             worker_threads = 1)))
  expect_identical(unlist(seen), c("2", "1"))
  expect_identical(Sys.getenv("VARNELO_NUM_THREADS"), "2")
  Sys.unsetenv("VARNELO_NUM_THREADS")
  lr_analysis(fx$expr, fx$labels, fx$table, BPPARAM = serial)
  expect_identical(Sys.getenv("VARNELO_NUM_THREADS", unset = NA), NA_character_)
})

test_that("the workers' share is counted from the threads the native filter uses", {
  skip_if_not_installed("callr")
  skip_if_not(dir.exists("/proc/self/task"), "needs /proc to count threads")
  skip_if(length(parallel::mcaffinity()) < 2, "fewer than 2 processors")
  # In one child process, in an order in which each team is at least as
  # large as the ones before (see threads_child()): for each setting, the
  # count the R side computes (thread_budget(), what the workers share) and
  # the team the filter then runs.
  steps <- list(
    varnelo_one = list(settings = with_settings(VARNELO_NUM_THREADS = "1")),
    omp_one = list(settings = with_settings(OMP_NUM_THREADS = "1")),
    limit_one = list(settings = with_settings(VARNELO_NUM_THREADS = "2", OMP_THREAD_LIMIT = "1")),
    ignored_zero = list(settings = with_settings(VARNELO_NUM_THREADS = "0", OMP_NUM_THREADS = "1")),
    affinity_one = list(settings = with_settings(VARNELO_NUM_THREADS = "2"), cpus = 1L),
    varnelo_two = list(settings = with_settings(VARNELO_NUM_THREADS = "2"))
  )
  counts <- callr::r(function(steps) {
    n_threads <- function() length(dir("/proc/self/task"))
    wf <- function(...) .Call("wrap__tovi_wilcoxon_filter", ..., PACKAGE = "varnelo")
    set.seed(3)
    labels <- sample(c("A", "B"), 400, replace = TRUE)
    counts <- matrix(stats::rexp(300 * 400), 300, 400)  # large enough for the pool
    genes <- paste0("G", seq_len(300))
    loadNamespace("varnelo")
    all_cpus <- parallel::mcaffinity()
    lapply(steps, function(step) {
      for (name in names(step$settings)) {
        value <- step$settings[[name]]
        if (is.na(value)) Sys.unsetenv(name) else do.call(Sys.setenv, step$settings[name])
      }
      parallel::mcaffinity(if (is.null(step$cpus)) all_cpus else step$cpus)
      r_side <- varnelo:::thread_budget()
      start <- n_threads()
      wf(counts, labels, genes, 0.01)
      c(r_side = r_side, native = n_threads() - start + 1)
    })
  }, args = list(steps = steps), timeout = 120)
  for (name in names(steps)) {
    expect_equal(counts[[name]][["r_side"]], counts[[name]][["native"]], info = name)
  }
  expect_equal(counts$affinity_one[["native"]], 1)
  expect_equal(counts$varnelo_two[["native"]], 2)
})
