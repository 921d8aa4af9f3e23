# The default thread count (R/run-threads.R): the processors allotted to
# this process, a scheduler's (SLURM_CPUS_PER_TASK) and a cgroup's CPU
# quota included, and the settings that override it. The cgroup files are
# read from a tree of the test's own, given as the root.

# A file system root holding /proc/self/cgroup (`cgroup`, its lines) and
# the files `files` (paths under the root = first line).
fake_root <- function(cgroup, files = list()) {
  root <- tempfile("root")
  dir.create(file.path(root, "proc", "self"), recursive = TRUE)
  writeLines(cgroup, file.path(root, "proc", "self", "cgroup"))
  for (path in names(files)) {
    dir.create(dirname(file.path(root, path)), recursive = TRUE,
               showWarnings = FALSE)
    writeLines(files[[path]], file.path(root, path))
  }
  root
}

test_that("the cgroup's CPU quota is read from cgroup v2 and v1, the smallest on the way up", {
  quota <- getFromNamespace("cgroup_cpu_quota", "varnelo")
  v1 <- c("4:memory:/job", "2:cpu,cpuacct:/job/step", "0::/")
  cases <- list(
    # /proc/self/cgroup, files, quota in whole processors
    v2_two = list("0::/user.slice/job", list(
      "sys/fs/cgroup/user.slice/job/cpu.max" = "200000 100000"), 2),
    v2_rounded_up = list("0::/job", list(
      "sys/fs/cgroup/job/cpu.max" = "150000 100000"), 2),
    v2_below_one = list("0::/job", list(
      "sys/fs/cgroup/job/cpu.max" = "20000 100000"), 1),
    v2_unlimited = list("0::/job", list(
      "sys/fs/cgroup/job/cpu.max" = "max 100000"), NA_real_),
    v2_parent_smaller = list("0::/a/b", list(
      "sys/fs/cgroup/a/b/cpu.max" = "800000 100000",
      "sys/fs/cgroup/a/cpu.max" = "300000 100000"), 3),
    v2_root_view = list("0::/", list(
      "sys/fs/cgroup/cpu.max" = "400000 100000"), 4),
    v1_three = list(v1, list(
      "sys/fs/cgroup/cpu,cpuacct/job/step/cpu.cfs_quota_us" = "300000",
      "sys/fs/cgroup/cpu,cpuacct/job/step/cpu.cfs_period_us" = "100000"), 3),
    v1_unlimited = list(v1, list(
      "sys/fs/cgroup/cpu,cpuacct/job/step/cpu.cfs_quota_us" = "-1",
      "sys/fs/cgroup/cpu,cpuacct/job/step/cpu.cfs_period_us" = "100000"),
      NA_real_),
    # a container's view: its own cgroup at the mount's root
    v1_cpu_mount = list("3:cpu:/docker/abc", list(
      "sys/fs/cgroup/cpu/cpu.cfs_quota_us" = "250000",
      "sys/fs/cgroup/cpu/cpu.cfs_period_us" = "100000"), 3),
    no_files = list("0::/job", list(), NA_real_),
    garbage = list("0::/job", list(
      "sys/fs/cgroup/job/cpu.max" = "two 100000"), NA_real_)
  )
  for (name in names(cases)) {
    root <- fake_root(cases[[name]][[1]], cases[[name]][[2]])
    expect_identical(quota(root), cases[[name]][[3]], label = name)
    unlink(root, recursive = TRUE)
  }
  expect_identical(quota(file.path(tempdir(), "no-such-root")), NA_real_)
})

# Evaluates `code` with the environment variables `vars` (NA: unset), then
# puts them back as they were.
with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  set <- function(v) {
    for (name in names(v)) {
      if (is.na(v[[name]])) Sys.unsetenv(name) else
        do.call(Sys.setenv, as.list(v[name]))
    }
  }
  on.exit(set(old))
  set(vars)
  code
}

test_that("the default count is the smallest allotment; the settings override it", {
  allocated <- getFromNamespace("allocated_cores", "varnelo")
  budget <- getFromNamespace("thread_budget", "varnelo")
  cores <- getFromNamespace("processor_count", "varnelo")()
  quota_1 <- fake_root("0::/job", list("sys/fs/cgroup/job/cpu.max" = "100000 100000"))
  no_quota <- fake_root("0::/job")
  none <- c(VARNELO_NUM_THREADS = NA, OMP_NUM_THREADS = NA,
            OMP_THREAD_LIMIT = NA, SLURM_CPUS_PER_TASK = NA)
  machine <- with_env(none, allocated(no_quota))
  expect_lte(machine, cores)
  expect_lte(machine, parallel::detectCores())
  # settings, the count thread_budget() gives (NA: allocated_cores() of
  # this machine), and allocated_cores() with the two fake roots
  cases <- list(
    unset = list(c(), NA, machine, 1),
    slurm_one = list(c(SLURM_CPUS_PER_TASK = "1"), 1, 1, 1),
    slurm_many = list(c(SLURM_CPUS_PER_TASK = "100000"), NA, machine, 1),
    slurm_ignored = list(c(SLURM_CPUS_PER_TASK = "two"), NA, machine, 1),
    # A setting wins over the allotment, within the machine's processors.
    varnelo_over_slurm = list(c(SLURM_CPUS_PER_TASK = "1",
                                VARNELO_NUM_THREADS = "2"), min(2, cores),
                              1, 1),
    omp_over_slurm = list(c(SLURM_CPUS_PER_TASK = "1", OMP_NUM_THREADS = "2"),
                          min(2, cores), 1, 1),
    limit = list(c(VARNELO_NUM_THREADS = "2", OMP_THREAD_LIMIT = "1"), 1,
                 machine, 1)
  )
  for (name in names(cases)) {
    vars <- none
    vars[names(cases[[name]][[1]])] <- cases[[name]][[1]]
    got <- with_env(vars, list(allocated(no_quota), allocated(quota_1)))
    expect_identical(got[[1]], cases[[name]][[3]], label = name)
    expect_identical(got[[2]], cases[[name]][[4]], label = name)
    expected <- cases[[name]][[2]]
    if (is.na(expected)) expected <- with_env(vars, allocated())
    expect_identical(with_env(vars, budget()), expected, label = name)
  }
  unlink(c(quota_1, no_quota), recursive = TRUE)
})

test_that("a verb's `threads` holds for its call and is put back, even after an error", {
  skip_if_not_installed("callr")
  # In a fresh process: the count the native steps were given during the
  # call, read by the consumer of each block; the setting after the call.
  seen <- callr::r(function() {
    library(varnelo)
    Sys.setenv(VARNELO_NUM_THREADS = "2")
    seen <- new.env()
    seen$during <- character()
    assign(".seen", seen, envir = globalenv())
    trace("analysis_block", quote(.seen$during <- c(
      .seen$during, Sys.getenv("VARNELO_NUM_THREADS"))),
      where = asNamespace("varnelo"), print = FALSE)
    lr_analysis(sim_expr, sim_cell_types, lr_pairs, threads = 1)
    one <- seen$during
    seen$during <- character()
    Sys.setenv(SLURM_CPUS_PER_TASK = "1")
    Sys.unsetenv("VARNELO_NUM_THREADS")
    lr_analysis(sim_expr, sim_cell_types, lr_pairs)
    slurm <- seen$during
    after_slurm <- Sys.getenv("VARNELO_NUM_THREADS", unset = "unset")
    Sys.setenv(VARNELO_NUM_THREADS = "2")
    failed <- tryCatch(lr_analysis(sim_expr, sim_cell_types, lr_pairs, pval_threshold = 2,
                                   threads = 1), error = function(e) "error")
    list(one = unique(one), slurm = unique(slurm), after_slurm = after_slurm,
         failed = failed, after_error = Sys.getenv("VARNELO_NUM_THREADS"))
  }, timeout = 120)
  expect_identical(seen$one, "1")
  expect_identical(seen$slurm, "1")
  expect_identical(seen$after_slurm, "unset")
  expect_identical(seen$failed, "error")
  expect_identical(seen$after_error, "2")
})
