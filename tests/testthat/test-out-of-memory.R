# Running out of memory for real: in a child R process whose address space
# is capped (prlimit on itself: the limit `ulimit -v` sets, applied once R
# has started and its OpenMP team is up). The cap is raised step by step
# above what the process holds, from nothing to enough: the filter first
# fails in the copy out of R's memory, then on the threads' scratch, then
# succeeds. Each failure must be a clear R error naming the memory that
# could not be had, the session must go on, and the calls after it must
# give the right results.

oom_child <- function() {
  code <- c(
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
    # matrix, copied whole (72 MiB); each thread's scratch for one gene
    # takes 2 x 16 MiB.
    "n_cells <- 2^20",
    "big <- stats::runif(9 * n_cells)",
    "dim(big) <- c(9L, n_cells)",
    "labels <- rep_len(c('A', 'B', 'C'), n_cells)",
    "genes <- sprintf('G%02d', 1:9)",
    "big[3, labels == 'B'] <- big[3, labels == 'B'] + 1",
    "expected_small <- small_call()",
    "expected_big <- tovi_wilcoxon_filter(big, labels, genes, 0.05)",
    "for (room in seq(8, 400, by = 8)) {",
    "  invisible(gc())",
    "  cap(sprintf('%.0f', vm_size() + room * 2^20))",
    "  out <- tryCatch(if (identical(tovi_wilcoxon_filter(big, labels, genes, 0.05), expected_big)) 'same' else 'different',",
    "                  error = function(e) paste('error:', conditionMessage(e)))",
    "  small_ok <- tryCatch(identical(small_call(), expected_small), error = conditionMessage)",
    "  cap('unlimited')",
    "  cat(sprintf('room %d MiB: %s | small: %s\\n', room, out, small_ok))",
    "  if (!startsWith(out, 'error:')) break",
    "}",
    "cat('after:', identical(tovi_wilcoxon_filter(big, labels, genes, 0.05), expected_big), '\\n')"
  )
  # A fixed mmap threshold: glibc then gives every large block back to the
  # system when it is freed, instead of keeping it in its heap, so that the
  # child has the room to start prlimit again after a failed call.
  out <- run_r_script(code, env = "MALLOC_MMAP_THRESHOLD_=131072")
  list(lines = out, status = attr(out, "status"))
}

test_that("memory running out in the copy or on a worker ends in an R error, and the next calls work", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(file.exists("/proc/self/status"), "needs /proc")
  skip_if(!nzchar(Sys.which("prlimit")), "needs prlimit (util-linux)")
  skip_if(nzchar(Sys.getenv("VARNELO_CHECK_TOOL")), "not under a memory checker")
  child <- oom_child()
  log <- paste(child$lines, collapse = "\n")
  expect_true(is.null(child$status) || child$status == 0L, info = log)  # no crash
  tries <- grep("^room ", child$lines, value = TRUE)
  outcome <- sub("^room [0-9]+ MiB: (.*) \\| small: .*$", "\\1", tries)
  # On R's thread: the arguments' strings, then the counts; then the threads.
  strings <- "^error: could not allocate [0-9]+ bytes for a list of strings$"
  copy <- "^error: could not allocate [0-9]+ bytes for the copy of counts$"
  scratch <- "^error: could not allocate [0-9]+ bytes for a worker's scratch$"
  # Every capped call failed with one of these errors or gave the right
  # result, and the copy's and the scratch's failures were both met before
  # the first success.
  expect_true(all(grepl(strings, outcome) | grepl(copy, outcome) | grepl(scratch, outcome) |
                    outcome == "same"), info = log)
  expect_true(any(grepl(copy, outcome)) && any(grepl(scratch, outcome)), info = log)
  expect_identical(outcome[length(outcome)], "same", info = log)
  expect_true(all(endsWith(tries, "| small: TRUE")), info = log)
  expect_identical(grep("^after:", child$lines, value = TRUE), "after: TRUE ", info = log)
})
