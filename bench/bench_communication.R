# What the sender -> receiver table and its permutation p-values cost on
# sparse single-cell-like data (bench/sparse_data.R), in one R process:
#
#   VARNELO_NUM_THREADS=2 Rscript bench/bench_communication.R LIB \
#     [--size 2000x100000] [--reps 3] [--cache DIR] [--perms 100,300,1000] [--growth 50,200]
#
# LIB: the library holding the installed package. Measured, medians of
# --reps interleaved rounds (CPU seconds and peak extra resident memory
# beside):
#   - the analysis without the table, lr_analysis(communication = FALSE):
#     the checks, the kept genes, the engine's read of each block with the
#     Wilcoxon consumer alone, the matching;
#   - lr_analysis() with the table (its default);
#   - lr_analysis() with permutations = each of --perms (--reps runs each);
#   - how the shuffles alone grow with their number, the cells (the first
#     half and quarter of the cells) and the partner genes (those of half
#     the table's rows).
# The table is database-sized: 2,000 interactions among 7.5 % of the genes
# (as bench_sparse.R), or among 1,500 genes when the data have fewer than
# 20,000. Peak memory: the kernel's high-water mark is reset before a run
# (/proc/self/clear_refs); the mark after it, less the resident size
# before, is the run's peak extra memory, set against the sparse matrix.
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
use_lib(bench_args[[1]])
size <- as.numeric(strsplit(opt_value("--size", "2000x100000"), "x")[[1]])
reps <- as.integer(opt_value("--reps", "3"))
cache <- opt_value("--cache", NA)
perms <- as.integer(strsplit(opt_value("--perms", "100,300,1000"), ",")[[1]])
growth <- as.integer(strsplit(opt_value("--growth", "50,200"), ",")[[1]])
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
source(file.path(here, "sparse_data.R"))

d <- cached_sparse_data(size[[1]], size[[2]], cache)
x <- d$counts
labels <- d$labels
rm(d)
genes <- rownames(x)
tab <- database_sized_table(genes)
sparse_mb <- sparse_size_mb(x)

ns <- asNamespace("varnelo")
without_table <- function(x, labels, tab) {
  lr_analysis(x, labels, tab, communication = FALSE)
}

cat(sprintf("# %s genes x %s cells, %.1f M non-zeros (%.0f MB sparse); %s; load %s\n",
            format(nrow(x), big.mark = ","), format(ncol(x), big.mark = ","),
            length(x@x) / 1e6, sparse_mb, format(Sys.time()),
            paste(readLines("/proc/loadavg"), collapse = "")))
runs <- list(without = list(), with = list())
for (r in seq_len(reps)) {
  runs$without[[r]] <- measure(function() without_table(x, labels, tab))
  runs$with[[r]] <- measure(function() lr_analysis(x, labels, tab))
}
res <- runs$with[[1]]$value
cat(sprintf("# %d genes kept, %d over-expressed, %d interactions matched, %d table rows\n",
            length(res$kept_genes), length(res$overexpressed),
            nrow(res$interactions), nrow(res$communication)))
row <- function(what, rs) {
  el <- vapply(rs, `[[`, 1, "elapsed")
  cpu <- vapply(rs, `[[`, 1, "cpu")
  peak <- vapply(rs, `[[`, 1, "peak")
  cat(sprintf("| %s | %.2f | %.2f-%.2f | %.2f | %.0f | %.2f |\n", what,
              stats::median(el), min(el), max(el), stats::median(cpu),
              max(peak), max(peak) / sparse_mb))
  stats::median(el)
}
cat("\n| what | seconds (median) | range | CPU seconds | peak extra MB | peak / sparse matrix |\n")
cat("|---|---:|---:|---:|---:|---:|\n")
base <- row("analysis without the table", runs$without)
with <- row("lr_analysis() with the table", runs$with)
cpu_of <- function(rs) stats::median(vapply(rs, `[[`, 1, "cpu"))
perm_time <- perm_cpu <- numeric()
for (n in perms) {
  rs <- lapply(seq_len(reps), function(r) {
    measure(function() lr_analysis(x, labels, tab, permutations = n))
  })
  perm_time[[as.character(n)]] <- stats::median(vapply(rs, `[[`, 1, "elapsed"))
  perm_cpu[[as.character(n)]] <- cpu_of(rs)
  row(sprintf("lr_analysis(), permutations = %d", n), rs)
}
cat(sprintf("\nThe table adds %.0f %% to the analysis without it (%.0f %% in CPU seconds).\n",
            100 * (with / base - 1),
            100 * (cpu_of(runs$with) / cpu_of(runs$without) - 1)))
for (n in perms) {
  cat(sprintf(paste0("%d permutations: %.2fx the analysis without them (with the table; elapsed), ",
                     "%.2fx the analysis without the table, %.2fx in CPU seconds\n"),
              n, perm_time[[as.character(n)]] / with, perm_time[[as.character(n)]] / base,
              perm_cpu[[as.character(n)]] / cpu_of(runs$without)))
}

# Growth of the shuffles' cost, measured on the shuffles alone: the inputs
# of the permutation step of one lr_analysis() call (the partners' genes,
# gene after gene, the table's rows, the types) are captured once, then
# that step is timed by itself (medians of --reps) for the numbers of
# shuffles of --growth, for the first half and quarter of the cells, and for
# the partners of half the table's rows.
captured <- NULL
trace("permutation_p", where = ns, print = FALSE, tracer = quote(
  assign("captured", list(genes = genes, columns = columns, rows = rows,
                          types = types), envir = globalenv())))
invisible(lr_analysis(x, labels, tab, permutations = 1))
untrace("permutation_p", where = ns)
time_shuffles <- function(input, n) {
  el <- vapply(seq_len(reps), function(r) {
    gc()
    system.time(ns$permutation_p(input$genes, input$columns, input$rows,
                                 input$types, n, seed = r))[["elapsed"]]
  }, 1)
  stats::median(el)
}
# The genes' non-zeros kept where keep(gene, cell) is TRUE.
subset_genes <- function(genes, keep_gene, keep_cell) {
  gene <- rep(seq_len(length(genes$start) - 1L), diff(genes$start))
  keep <- keep_gene[gene] & keep_cell[genes$cell + 1L]
  sizes <- tabulate(gene[keep], length(genes$start) - 1L)[keep_gene]
  list(start = c(0, cumsum(as.double(sizes))), cell = genes$cell[keep],
       value = genes$value[keep])
}
n_cells_of <- function(input) length(input$types$code)
fewer_cells <- function(input, share) {
  cells <- seq_len(round(share * n_cells_of(input)))
  types <- input$types
  types$code <- types$code[cells]
  types$size <- tabulate(types$code, length(types$names))
  n_genes <- length(input$genes$start) - 1L
  input$genes <- subset_genes(input$genes, rep(TRUE, n_genes),
                              seq_len(n_cells_of(input)) %in% cells)
  input$types <- types
  input
}
fewer_partners <- function(input, share) {
  keep <- seq_len(ceiling(share * length(input$columns)))
  used <- sort(unique(unlist(input$columns[keep])))
  n_genes <- length(input$genes$start) - 1L
  input$genes <- subset_genes(input$genes, seq_len(n_genes) %in% used,
                              rep(TRUE, n_cells_of(input)))
  input$columns <- lapply(seq_along(input$columns), function(j) {
    if (j %in% keep) match(input$columns[[j]], used) else integer()
  })
  input
}
cases <- list(
  "all cells, every partner" = captured,
  "first 50 % of the cells" = fewer_cells(captured, 0.5),
  "first 25 % of the cells" = fewer_cells(captured, 0.25),
  "partners of the first half" = fewer_partners(captured, 0.5)
)
cat("\n| data | cells | partner genes | non-zeros (M) |",
    paste(sprintf("%d shuffles (s)", growth), collapse = " | "),
    "| ms per shuffle | ns per non-zero and shuffle |\n", sep = " ")
cat("|---|---:|---:|---:|", strrep("---:|", length(growth) + 2L), "\n", sep = "")
for (name in names(cases)) {
  input <- cases[[name]]
  t <- vapply(growth, function(n) time_shuffles(input, n), 1)
  # The cost of one more shuffle: the slope between the fewest and the most.
  slope <- if (length(growth) > 1L) diff(range(t)) / diff(range(growth)) else t / growth
  nnz <- length(input$genes$cell)
  cat(sprintf("| %s | %s | %d | %.1f | %s | %.1f | %.1f |\n", name,
              format(n_cells_of(input), big.mark = ","),
              length(input$genes$start) - 1L, nnz / 1e6,
              paste(sprintf("%.2f", t), collapse = " | "), 1000 * slope,
              1e9 * slope / nnz))
}
