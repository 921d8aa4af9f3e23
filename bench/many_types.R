# Memory and time of lr_analysis() and lr_compare() at many cell types,
# builds side by side:
#
#   VARNELO_NUM_THREADS=2 Rscript bench/many_types.R LIB_1 LIB_2 [LIB_3 ...] \
#     [--rounds 3] [--types 1000] [--cells 16000] [--keep 0.35] \
#     [--limit-gb 5] [--only NAME,NAME]
#
# Every run is a fresh R process (this script with --once LIB NAME), under
# `ulimit -v` of --limit-gb, the builds taken in turn within each round so
# that a slow spell of the machine falls on all of them alike. Printed per
# workload and build: the median elapsed and CPU (user + system) seconds,
# the largest peak of R's heap (gc()'s "max used" after gc(reset = TRUE),
# less what was in use before), the largest peak extra resident memory (the
# kernel's high-water mark reset before the call), the rows of the result's
# table and the result's size; then each build's ratios to the first. A run
# that fails (memory refused under the limit) says so.
#
# The data of the many-types workloads: the 289 genes of sim_conditions,
# --cells cells drawn from its 750 (with replacement, under a fixed seed),
# each non-zero kept with probability --keep (so that a type of some 16
# cells detects a partner now and then), and --types cell types: each of
# the 4 types of sim_conditions split at random into subtypes, in
# proportion to its cells; the cells keep their condition. The tables:
# lr_pairs (49 interactions), or database-sized (2,000 interactions among
# every one of the 289 genes, database_table() of common.R). The ordinary
# workloads (6 or 4 types: sim_expr and sim_cell_types, sim_conditions) are
# timed over 5 calls in one process.
#
# Workloads:
#   analysis_pairs      many types, lr_pairs, lr_analysis()
#   analysis_pairs_perm the same with permutations = 100
#   compare_pairs       many types, lr_pairs, lr_compare() (1,000 shuffles)
#   analysis_db         many types, database-sized, lr_analysis()
#   compare_db          many types, database-sized, lr_compare(permutations = 100)
#   small_analysis      sim_expr, 6 types, lr_pairs, permutations = 100, x5
#   small_analysis_db   sim_expr, 6 types, database-sized (2,000 among 1,500), x5
#   small_compare       sim_conditions, 4 types, lr_pairs, 1,000 shuffles, x5
#   small_compare_db    sim_conditions, 4 types, database-sized, 1,000 shuffles, x5
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
default_threads()

workloads <- c("analysis_pairs", "analysis_pairs_perm", "compare_pairs",
               "analysis_db", "compare_db", "small_analysis",
               "small_analysis_db", "small_compare", "small_compare_db")
n_types <- as.integer(opt_value("--types", "1000"))
n_cells <- as.integer(opt_value("--cells", "16000"))
keep <- as.numeric(opt_value("--keep", "0.35"))

# ---- one run, in a process of its own ---------------------------------------

many_types_data <- function() {
  sc <- sim_conditions
  set.seed(34)
  pick <- sample(ncol(sc$counts), n_cells, replace = TRUE)
  x <- sc$counts[, pick]
  colnames(x) <- paste0("cell", seq_len(n_cells))
  x@x[stats::runif(length(x@x)) > keep] <- 0
  x <- Matrix::drop0(x)
  base <- sc$cells$cell_type[pick]
  per <- round(table(base) / n_cells * n_types)
  per[] <- pmax(1, per)
  per[[1L]] <- per[[1L]] + n_types - sum(per)
  sub <- integer(n_cells)
  for (b in names(per)) {
    at <- which(base == b)
    sub[at] <- sample(rep_len(seq_len(per[[b]]), length(at)))
  }
  list(x = x, types = paste0(base, " ", sub),
       cond = sc$cells$condition[pick])
}

one_run <- function(name) {
  suppressPackageStartupMessages({
    library(Matrix)
    library(varnelo)
  })
  reps <- 1L
  if (startsWith(name, "small_")) {
    reps <- 5L
    db <- endsWith(name, "_db")
    if (grepl("analysis", name)) {
      tab <- if (db) database_sized_table(rownames(sim_expr)) else lr_pairs
      f <- function() lr_analysis(sim_expr, sim_cell_types, tab,
                                  permutations = if (db) 0 else 100)
    } else {
      sc <- sim_conditions
      tab <- if (db) database_sized_table(rownames(sc$counts)) else lr_pairs
      f <- function() lr_compare(sc$counts, sc$cells$cell_type,
                                 sc$cells$condition, tab)
    }
  } else {
    d <- many_types_data()
    tab <- if (endsWith(name, "_db")) database_table(rownames(d$x),
                                                     nrow(d$x)) else lr_pairs
    f <- switch(
      name,
      analysis_pairs = , analysis_db = function() {
        lr_analysis(d$x, d$types, tab)
      },
      analysis_pairs_perm = function() {
        lr_analysis(d$x, d$types, tab, permutations = 100)
      },
      compare_pairs = function() lr_compare(d$x, d$types, d$cond, tab),
      compare_db = function() {
        lr_compare(d$x, d$types, d$cond, tab, permutations = 100)
      })
  }
  gc(FALSE)
  heap_before <- sum(gc(reset = TRUE)[, 2L])
  m <- tryCatch(measure(function() {
    for (k in seq_len(reps)) value <- f()
    value
  }), error = function(e) e)
  if (inherits(m, "error")) {
    cat("FAILED", gsub("[\r\n]+", " ", conditionMessage(m)), "\n")
    return(invisible())
  }
  heap <- sum(gc()[, 6L]) - heap_before
  table <- if (is.null(m$value$communication)) m$value$table else
    m$value$communication
  cat(sprintf("OK %.3f %.3f %.1f %.1f %d %.2f\n", m$elapsed, m$cpu, heap,
              m$peak, nrow(table),
              as.numeric(utils::object.size(m$value)) / 2^20))
}

if (has_flag("--once")) {
  at <- match("--once", bench_args)
  use_lib(bench_args[[at + 1L]])
  one_run(bench_args[[at + 2L]])
  quit(save = "no", status = 0L)
}

# ---- the rounds ---------------------------------------------------------------

libs <- normalizePath(positional_args(c("--rounds", "--types", "--cells",
                                        "--keep", "--limit-gb", "--only")))
rounds <- as.integer(opt_value("--rounds", "3"))
limit_kb <- round(as.numeric(opt_value("--limit-gb", "5")) * 2^20)
only <- opt_value("--only", NA)
if (!is.na(only)) workloads <- intersect(workloads, strsplit(only, ",")[[1L]])
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE)[[1L]]))
passed <- c("--types", n_types, "--cells", n_cells, "--keep", keep)

cat(sprintf("# %s; %s thread(s); %d types, %d cells, keep %.2f; limit %s GB; load %s\n",
            format(Sys.time()), Sys.getenv("VARNELO_NUM_THREADS"), n_types,
            n_cells, keep, opt_value("--limit-gb", "5"),
            readLines("/proc/loadavg")))
for (k in seq_along(libs)) cat("# build", k, libs[[k]], "\n")
runs <- list()
for (r in seq_len(rounds)) {
  for (w in workloads) {
    for (k in seq_along(libs)) {
      cmd <- sprintf("ulimit -v %d; exec Rscript %s --once %s %s %s 2>&1",
                     limit_kb, shQuote(script), shQuote(libs[[k]]), w,
                     paste(passed, collapse = " "))
      line <- utils::tail(system2("bash", c("-c", shQuote(cmd)),
                                  stdout = TRUE), 1L)
      cat(r, w, k, line, "\n")
      runs[[length(runs) + 1L]] <- list(w = w, k = k, line = line)
    }
  }
}

cat("\n| workload | build | elapsed (s) | CPU (s) | R heap peak (MB) | RSS peak (MB) | rows | result (MB) | elapsed / 1 | heap / 1 |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (w in workloads) {
  first <- NULL
  for (k in seq_along(libs)) {
    lines <- vapply(Filter(function(x) x$w == w && x$k == k, runs),
                    `[[`, "", "line")
    ok <- startsWith(lines, "OK ")
    if (!any(ok)) {
      if (k == 1L) first <- NA
      cat(sprintf("| %s | %d | failed: %s |||||||||\n", w, k,
                  substr(sub("^FAILED ", "", lines[[1L]]), 1L, 60L)))
      next
    }
    v <- do.call(rbind, lapply(strsplit(lines[ok], " "),
                               function(x) as.numeric(x[-1L])))
    fig <- c(stats::median(v[, 1L]), stats::median(v[, 2L]), max(v[, 3L]),
             max(v[, 4L]), v[1L, 5L], v[1L, 6L])
    if (is.null(first)) first <- fig
    ratio <- function(j) {
      if (identical(first, NA)) "-" else sprintf("%.3f", fig[[j]] / first[[j]])
    }
    cat(sprintf("| %s | %d | %.2f | %.2f | %.0f | %.0f | %s | %.1f | %s | %s |\n",
                w, k, fig[[1L]], fig[[2L]], fig[[3L]], fig[[4L]],
                format(fig[[5L]], big.mark = ","), fig[[6L]], ratio(1L),
                ratio(3L)))
  }
}
