# Running out of memory for real: in a child R process whose address space
# is then capped just above what it holds (prlimit on itself: the limit
# `ulimit -v` sets, applied once R has started, its OpenMP team included,
# so that the cap can be fitted to the data). The filter must end with a
# clear R error naming the memory it could not have, the session must go
# on, and its next calls must give the right results.

oom_child <- function(case) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(varnelo))",
    "Sys.setenv(VARNELO_NUM_THREADS = '2')",
    "vm_size <- function() {",
    "  line <- grep('^VmSize:', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(sub('^VmSize:\\\\s*([0-9]+) kB$', '\\\\1', line)) * 1024",
    "}",
    "cap <- function(limit) system2('prlimit', c('--pid', Sys.getpid(), paste0('--as=', limit, ':')))",
    "small <- matrix(c(5, 4, 3, 2, 1, 1, 2, 3, 4, 5, 0, 0, 1, 0, 0), 3, byrow = TRUE)",
    "small_call <- function() tovi_wilcoxon_filter(small, c('A', 'A', 'B', 'B', 'B'), c('g1', 'g2', 'g3'), 0.05)",
    # 9 genes (two chunks of the pool) x 2^20 cells without zeros: a 72 MiB
    # matrix, copied whole (72 MiB); the arguments' native copies and the
    # cell types take about 21 MiB; each thread's scratch for one gene
    # takes 2 x 16 MiB.
    "n_cells <- 2^20",
    "big <- stats::runif(9 * n_cells)",
    "dim(big) <- c(9L, n_cells)",
    "labels <- rep_len(c('A', 'B', 'C'), n_cells)",
    "genes <- sprintf('G%02d', 1:9)",
    "big[3, labels == 'B'] <- big[3, labels == 'B'] + 1",
    "expected_small <- small_call()",
    "expected_big <- tovi_wilcoxon_filter(big, labels, genes, 0.05)",
    "invisible(gc())",
    sprintf("case <- '%s'", case),
    # The cap: room for the copy's conversions but not the copy itself, or
    # room for the copy but not the threads' scratch.
    "room <- if (case == 'copy') 24 * 2^20 else (72 + 21 + 10) * 2^20",
    "cap(sprintf('%.0f', vm_size() + room))",
    "out <- tryCatch(tovi_wilcoxon_filter(big, labels, genes, 0.05),",
    "                error = function(e) paste('error:', conditionMessage(e)))",
    "cat('big:', if (identical(out, expected_big)) 'same' else out, '\\n')",
    "cat('small:', identical(small_call(), expected_small), '\\n')",
    "cap('unlimited')",
    "cat('big again:', identical(tovi_wilcoxon_filter(big, labels, genes, 0.05), expected_big), '\\n')"
  ), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE, env = r_child_env()))
  list(lines = out, status = attr(out, "status"))
}

test_that("memory running out in the copy or on a worker ends in an R error, and the next calls work", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(file.exists("/proc/self/status"), "needs /proc")
  skip_if(!nzchar(Sys.which("prlimit")), "needs prlimit (util-linux)")
  skip_if(nzchar(Sys.getenv("VARNELO_CHECK_TOOL")), "not under a memory checker")
  cases <- list(
    copy = "could not allocate [0-9]+ bytes for the copy of counts",
    scratch = "could not allocate [0-9]+ bytes for a worker's scratch"
  )
  for (case in names(cases)) {
    child <- oom_child(case)
    log <- paste(child$lines, collapse = "\n")
    expect_true(is.null(child$status) || child$status == 0L, info = log)  # no crash
    expect_match(grep("^big:", child$lines, value = TRUE), paste0("^big: error: ", cases[[case]], " $"),
                 info = log)
    expect_identical(grep("^small:", child$lines, value = TRUE), "small: TRUE ", info = log)
    expect_identical(grep("^big again:", child$lines, value = TRUE), "big again: TRUE ", info = log)
  }
})
