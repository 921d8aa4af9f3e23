# The shuffles of the permutation p-values, compiled (src/stats/shuffles.hpp):
# perm_p the same for every thread count, block size, backend and
# container given `seed`; the draws within strata; the errors of the
# shuffle step; interrupts of a long run.

# Every row whose partners are measured (no detection rule), so that the
# fixture's table has rows enough.
shuffle_run <- function(expr, ..., permutations = 49, seed = 11) {
  fx <- blocks_fixture()
  lr_analysis(expr, fx$labels, fx$table, pval_threshold = 1e-3,
              permutations = permutations, seed = seed, min_fraction = 0,
              min_cells = 0, ...)$communication$perm_p
}

test_that("perm_p is the same for any thread count, block size, backend and container", {
  fx <- blocks_fixture()
  old <- Sys.getenv("VARNELO_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VARNELO_NUM_THREADS") else
    Sys.setenv(VARNELO_NUM_THREADS = old))
  Sys.setenv(VARNELO_NUM_THREADS = 1)
  one <- shuffle_run(fx$expr)
  expect_true(all(is.finite(one)))
  expect_gt(length(unique(one)), 3)
  Sys.setenv(VARNELO_NUM_THREADS = 2)
  expect_identical(shuffle_run(fx$expr), one)
  # Integers, read through the block engine.
  ints <- fx$expr
  storage.mode(ints) <- "integer"
  if (all(ints == fx$expr)) expect_identical(shuffle_run(ints), one)
  backends <- list(none = NULL)
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    backends$serial <- BiocParallel::SerialParam()
    if (.Platform$OS.type == "unix") backends$multicore <- BiocParallel::MulticoreParam(2)
  }
  for (container in names(usable_containers())) {
    x <- usable_containers()[[container]](fx$expr)
    for (block_rows in list(NULL, 1, 7)) {
      for (backend in names(backends)) {
        expect_identical(shuffle_run(x, block_rows = block_rows,
                                     BPPARAM = backends[[backend]]),
                         one, info = paste(container, block_rows, backend))
      }
    }
  }
  # The batches do not matter either: one shuffle a call.
  old_work <- varnelo:::perm_batch_work
  assignInNamespace("perm_batch_work", 1, "varnelo")
  on.exit(assignInNamespace("perm_batch_work", old_work, "varnelo"), add = TRUE)
  expect_identical(shuffle_run(fx$expr), one)
  # A different `seed` does.
  expect_false(identical(shuffle_run(fx$expr, seed = 12), one))
})

test_that("perm_p matches a plain recomputation from the same draws, complexes included", {
  # A tiny case: 3 types, a complex receptor, an absent partner.
  set.seed(3)
  n <- 60
  labels <- rep(c("a", "b", "c"), c(25, 20, 15))
  expr <- matrix(0, 4, n, dimnames = list(c("L1", "R1", "R2", "L2"), NULL))
  expr[1, labels == "a"] <- 2 + runif(25)
  expr[2, ] <- rbinom(n, 1, 0.5) * runif(n)
  expr[3, labels == "b"] <- 1 + runif(20)
  expr[3, labels == "c"] <- runif(15)
  expr[4, ] <- rbinom(n, 1, 0.3) * runif(n)
  table <- data.frame(ligand = c("L1", "L1", "L2", "NOPE"),
                      receptor = c("R1_R2", "R2", "R1", "R1"),
                      interaction = paste0("i", 1:4))
  res <- lr_analysis(expr, labels, table, pval_threshold = 0.05,
                     permutations = 30, seed = -5)$communication
  expect_gt(nrow(res), 3)
  types <- unique(labels)
  # The draws one shuffle at a time: the analysis ran them in batches, so
  # the p-values below also show that shuffle k of a batch is shuffle k
  # alone.
  draws <- kernel_draws(match(labels, types), seed = -5, first = 0, count = 30)
  expect_identical(kernel_draws(match(labels, types), seed = -5, first = 17),
                   draws[, 18, drop = FALSE])
  mean_of <- function(partner, type, shuffled) {
    genes <- strsplit(partner, "_", fixed = TRUE)[[1]]
    min(vapply(genes, function(g) sum(expr[g, shuffled == type]) /
                 sum(shuffled == type), 1))
  }
  score_of <- function(shuffled) {
    vapply(seq_len(nrow(res)), function(r) {
      if (!all(strsplit(res$receptor[[r]], "_")[[1]] %in% rownames(expr)) ||
          !res$ligand[[r]] %in% rownames(expr)) return(NA_real_)
      sqrt(max(mean_of(res$ligand[[r]], res$sender[[r]], shuffled), 0) *
             max(mean_of(res$receptor[[r]], res$receiver[[r]], shuffled), 0))
    }, 1)
  }
  observed <- score_of(labels)
  expect_equal(observed, res$score)
  ge <- Reduce(`+`, lapply(1:30, function(k) score_of(types[draws[, k]]) >= observed))
  expect_identical(res$perm_p, (1 + ge) / 31)
})

test_that("draws permute the labels, within strata when given", {
  codes <- rep(1:4, c(10, 20, 5, 15))
  strata <- rep(1:2, 25)
  draws <- kernel_draws(codes, seed = 1, count = 5, strata = strata)
  expect_identical(dim(draws), c(50L, 5L))
  for (k in 1:5) {
    for (s in 1:2) {
      expect_identical(sort(draws[strata == s, k]), sort(codes[strata == s]))
    }
  }
  expect_false(all(draws[, 1] == codes))
  whole <- kernel_draws(codes, seed = 1, count = 5)
  for (k in 1:5) expect_identical(sort(whole[, k]), codes)
  expect_false(identical(whole, draws))
})

test_that("the shuffle step's errors name the argument and the user's call", {
  skip_if_not_installed("Matrix")
  fx <- blocks_fixture()
  x <- Matrix::Matrix(fx$expr, sparse = TRUE)
  damaged <- "`expr` is a damaged dgCMatrix: "
  # Each: the data, the error. Each such failure is also reported on R's
  # error console, from R's thread or a pool thread.
  cases <- list(
    i_past = list(local({ y <- x; y@i[[2]] <- nrow(x) + 5L; y }),
                  sprintf("%sits slot i holds row %d (0-based) in column 1, outside its %d rows",
                          damaged, nrow(x) + 5L, nrow(x))),
    p_short = list(local({ y <- x; y@p <- y@p[-1]; y }),
                   sprintf("%sits slot p has length %d for %d columns (it must be one more)",
                           damaged, ncol(x), ncol(x))),
    x_short = list(local({ y <- x; y@x <- y@x[-1]; y }),
                   sprintf("%sits slot p counts %d entries, its slot i holds %d and its slot x %d",
                           damaged, length(x@x), length(x@x), length(x@x) - 1L))
  )
  for (name in names(cases)) {
    expect_failure_report(varnelo:::partner_gene_major(cases[[name]][[1]], 1:3),
                          cases[[name]][[2]], thread = NULL)
  }
  # A value that is not finite: the error of lr_analysis(), naming the gene,
  # and no failure report on the console.
  bad <- x
  bad@x[[1]] <- Inf
  row <- bad@i[[1]] + 1L
  gene <- rownames(x)[[row]]
  infinite <- paste0("`expr` must not contain infinite values (Inf or -Inf) (gene \"",
                     gene, "\")")
  lines <- console_lines(expect_error(varnelo:::partner_gene_major(bad, row),
                                      infinite, fixed = TRUE,
                                      class = "varnelo_na_values"))
  expect_identical(as.vector(lines), character(0))
  e <- tryCatch(varnelo:::partner_gene_major(bad, row, call = quote(lr_analysis(x))),
                error = identity)
  expect_identical(conditionCall(e), quote(lr_analysis(x)))
  # Other rows' values are not read.
  expect_silent(varnelo:::partner_gene_major(bad, setdiff(seq_len(nrow(x)), row)))
  dense <- fx$expr
  dense[row, 1] <- -Inf
  expect_error(varnelo:::partner_gene_major(dense, row), infinite, fixed = TRUE,
               class = "varnelo_na_values")
  dense[row, 2] <- NaN
  expect_error(varnelo:::partner_gene_major(dense, sort(unique(c(1L, row)))),
               paste0("`expr` must not contain NA or NaN values (gene \"", gene, "\")"),
               fixed = TRUE, class = "varnelo_na_values")
})

test_that("a long shuffle run stops at an interrupt within about a second, and the next call works", {
  skip_on_os("windows")
  skip_if_not_installed("BiocParallel")
  # In a fresh R: a time limit around a run of 1e5 shuffles, and an
  # interrupt (SIGINT, as Ctrl-C sends) 2 s into runs without and with
  # forked workers; then no child process of the session is left and the
  # next calls, with fresh forked workers, work.
  lines <- run_r_script(c(
    "library(varnelo)",
    "children <- function() {",
    "  f <- sprintf('/proc/%d/task/%d/children', Sys.getpid(), Sys.getpid())",
    "  if (!file.exists(f)) return(integer())",
    "  ids <- trimws(paste(readLines(f, warn = FALSE), collapse = ' '))",
    "  if (nzchar(ids)) as.integer(strsplit(ids, ' +')[[1]]) else integer()",
    "}",
    "# Ten times the cells of the example: 1e5 shuffles take several seconds.",
    "x <- sim_expr[, rep(seq_len(ncol(sim_expr)), 10)]",
    "labels <- rep(sim_cell_types, 10)",
    "run <- function(...) lr_analysis(x, labels, lr_pairs, permutations = 1e5, ...)",
    "report <- function(what, r, t0) {",
    "  took <- as.numeric(Sys.time() - t0, units = 'secs')",
    "  cat('stopped:', what, identical(r, 'stopped'), '\\n')",
    "  cat('within:', what, took < 3.5, round(took, 2), '\\n')",
    "  Sys.sleep(0.5)",
    "  cat('children:', what, length(children()), '\\n')",
    "}",
    "# (A transient limit set at top level would end with that expression.)",
    "limited <- function() {",
    "  setTimeLimit(elapsed = 2, transient = TRUE)",
    "  on.exit(setTimeLimit())",
    "  tryCatch(run(), error = function(e) if (grepl('time limit', conditionMessage(e))) 'stopped' else conditionMessage(e))",
    "}",
    "t0 <- Sys.time()",
    "report('limit', limited(), t0)",
    "for (bp in list(NULL, BiocParallel::MulticoreParam(2))) {",
    "  t0 <- Sys.time()",
    "  system(sprintf('(sleep 2; kill -INT %d) > /dev/null 2>&1 &', Sys.getpid()))",
    "  r <- tryCatch(run(BPPARAM = bp), interrupt = function(e) 'stopped')",
    "  report(if (is.null(bp)) 'interrupt' else 'interrupt, forked workers', r, t0)",
    "}",
    "for (k in 1:3) {",
    "  r <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, permutations = 20,",
    "                   BPPARAM = BiocParallel::MulticoreParam(2))",
    "  cat('next:', is.numeric(r$communication$perm_p), '\\n')",
    "}",
    "Sys.sleep(1)",
    "cat('children: at the end', length(children()), '\\n')"))
  out <- paste(lines, collapse = "\n")
  expect_identical(sum(grepl("^stopped: .* TRUE $", lines)), 3L, info = out)
  expect_identical(sum(grepl("^within: .* TRUE [0-9.]+ $", lines)), 3L, info = out)
  expect_identical(sum(grepl("^children: .* 0 $", lines)), 4L, info = out)
  expect_identical(sum(lines == "next: TRUE "), 3L, info = out)
})
