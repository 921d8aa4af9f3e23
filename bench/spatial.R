# The spatial statistics at Xenium size: `--cells` cells (default
# 1,000,000) at uniform positions on a square, `--types` cell types (10),
# `--genes` partner genes (1,500) each stored in about `--density` of the
# cells (0.03), and a database-sized table of 2,000 interactions among
# them. Measures, one after the other in one process, on 2 threads:
#   1. the graph alone (k = --k nearest, 8 by default);
#   2. lr_spatial() with the analytical p only (permutations = 0, no local
#      scores, no types);
#   3. lr_spatial() with `--perms` permutations (1,000) of every
#      interaction's global statistic, and the local scores and the
#      sender -> receiver table (1,000 shuffles) of the interactions found.
# Each step is measured --reps times (3), in interleaved rounds (graph,
# global, permutations, then again), and printed as the median elapsed time
# (the range beside) and the median resident memory it added at its peak,
# beside the size of the sparse data and of the graph. Pin the process to
# 2 cores: `taskset -c 2,3 Rscript bench/spatial.R LIB ...`. The floor of step 2:
# one pass over the graph's edges per interaction's ligand non-zeros, and
# one over the cells (printed as the number of operations).
#
#   Rscript bench/spatial.R [LIB] [--cells N] [--k K] [--perms P] [--density D]
#     [--reps R] [--quick]
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
use_lib(positional_args(c("--cells", "--k", "--perms", "--types", "--genes",
                          "--density", "--reps")))
default_threads()
suppressPackageStartupMessages({ library(varnelo); library(Matrix) })
n <- as.numeric(opt_value("--cells", 1e6))
k <- as.integer(opt_value("--k", 8))
perms <- as.integer(opt_value("--perms", 1000))
n_types <- as.integer(opt_value("--types", 10))
n_genes <- as.integer(opt_value("--genes", 1500))
density <- as.numeric(opt_value("--density", 0.03))
reps <- as.integer(opt_value("--reps", 3))

set.seed(1)
side <- sqrt(n) * 10
coords <- cbind(runif(n, 0, side), runif(n, 0, side))
types <- sample(paste0("type", seq_len(n_types)), n, replace = TRUE)
# The matrix made from its slots: each stored entry a random (cell, gene)
# key, sorted and made unique, in about 24 bytes per entry at the peak.
key <- sort(unique(floor(runif(round(n_genes * n * density), 0, n_genes * n))))
counts <- tabulate(key %/% n_genes + 1, n)
expr <- new("dgCMatrix", Dim = c(as.integer(n_genes), as.integer(n)),
            i = as.integer(key %% n_genes), p = c(0L, cumsum(counts)),
            x = round(log1p(rpois(length(key), 2) + 1), 2),
            Dimnames = list(paste0("G", seq_len(n_genes)), NULL))
rm(key, counts)
# 20 planted pairs: ligand and receptor both raised in a quarter of the
# slide (x below a quarter of the side), each in a random half of the cells
# there, so that the one's cells neighbour the other's.
zone <- which(coords[, 1] < side / 4)
planted <- do.call(rbind, lapply(seq_len(40), function(g) {
  on <- sort(sample(zone, length(zone) %/% 2))
  sparseMatrix(i = rep(1L, length(on)), j = on, x = 2, dims = c(1L, n))
}))
rownames(planted) <- c(rbind(paste0("PL", 1:20), paste0("PR", 1:20)))
expr <- rbind(expr, planted)
rm(planted)
lr <- rbind(database_table(rownames(expr)[seq_len(n_genes)], n_genes),
            data.frame(ligand = paste0("PL", 1:20), receptor = paste0("PR", 1:20),
                       interaction = paste0("P", 1:20)))
cat(sprintf("%s cells, %d genes, %s non-zeros (%.0f MB), %d interactions, k = %d, %d threads\n",
            format(n, big.mark = ","), n_genes, format(length(expr@x), big.mark = ","),
            sparse_size_mb(expr), nrow(lr), k, as.integer(Sys.getenv("VARNELO_NUM_THREADS"))))

# Rounds of the steps; each round's graph is the one the statistics use.
runs <- list(graph = list(), global = list(), perms = list())
for (round in seq_len(reps)) {
  g <- measure(function() lr_spatial_graph(coords, k = k))
  runs$graph[[round]] <- g[c("elapsed", "peak")]
  a <- measure(function() lr_spatial(expr, graph = g$value, lr_table = lr,
                                     permutations = 0, local = NULL))
  runs$global[[round]] <- a[c("elapsed", "peak")]
  rm(a)
  if (!has_flag("--quick")) {
    p <- measure(function() lr_spatial(expr, graph = g$value, lr_table = lr,
                                       cell_types = types, permutations = perms))
    runs$perms[[round]] <- p[c("elapsed", "peak")]
    r <- p$value
    rm(p)
  }
}
# "median s (min-max), peak +median MB" of one step's runs.
summary_of <- function(rs) {
  el <- vapply(rs, `[[`, 1, "elapsed")
  pk <- vapply(rs, `[[`, 1, "peak")
  sprintf("%.2f s (%.2f-%.2f, %d runs), peak +%.0f MB", stats::median(el), min(el),
          max(el), length(el), stats::median(pk))
}
graph_mb <- (4 * length(g$value$neighbour) + 16 * length(g$value$weight)) / 2^20
cat(sprintf("graph: %s (the graph: %.0f MB, %s edges)\n", summary_of(runs$graph),
            graph_mb, format(length(g$value$neighbour), big.mark = ",")))
cat(sprintf("global, analytical p: %s\n", summary_of(runs$global)))
if (!has_flag("--quick")) {
  cat(sprintf("%d permutations, local and types of %d found (of 20 planted): %s; %s local rows, %s type rows\n",
              perms, sum(r$global$padj < 0.05, na.rm = TRUE), summary_of(runs$perms),
              format(NROW(r$local), big.mark = ","), format(NROW(r$types), big.mark = ",")))
}
