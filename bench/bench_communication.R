# What the sender -> receiver table and its permutation p-values cost on
# sparse single-cell-like data (bench/sparse_data.R), in one R process:
#
#   VARNELO_NUM_THREADS=2 Rscript bench/bench_communication.R LIB \
#     [--size 2000x100000] [--reps 3] [--cache DIR] [--perms 100,300,1000]
#
# LIB: the library holding the installed package. Measured, medians of
# --reps interleaved rounds (CPU seconds and peak extra resident memory
# beside):
#   - the analysis without the table: the checks, the kept genes, the same
#     engine read of each block with the Wilcoxon consumer alone, the
#     matching (the body of lr_analysis() before the table existed);
#   - lr_analysis() with the table (its default);
#   - lr_analysis() with permutations = each of --perms (one run each);
#   - how permutations grow with the cells (the first half and quarter of
#     the cells) and with the matched genes (a table of half the rows).
# The table is database-sized: 2,000 interactions among 7.5 % of the genes
# (as bench_sparse.R), or among 1,500 genes when the data have fewer than
# 20,000. Peak memory: the kernel's high-water mark is reset before a run
# (/proc/self/clear_refs); the mark after it, less the resident size
# before, is the run's peak extra memory, set against the sparse matrix.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[[1]], .libPaths()))
opt <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1L]]
}
size <- as.numeric(strsplit(opt("size", "2000x100000"), "x")[[1]])
reps <- as.integer(opt("reps", "3"))
cache <- opt("cache", NA)
perms <- as.integer(strsplit(opt("perms", "100,300,1000"), ",")[[1]])
if (Sys.getenv("VARNELO_NUM_THREADS") == "") Sys.setenv(VARNELO_NUM_THREADS = "2")
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
script_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                               value = TRUE)))
source(file.path(script_dir, "sparse_data.R"))

d <- cached_sparse_data(size[[1]], size[[2]], cache)
x <- d$counts
labels <- d$labels
rm(d)
genes <- rownames(x)
set.seed(7)
db_genes <- sample(genes, if (length(genes) >= 20000) round(0.075 * length(genes))
                   else min(1500, length(genes)))
tab <- data.frame(ligand = sample(db_genes, 2000, replace = TRUE),
                  receptor = sample(db_genes, 2000, replace = TRUE),
                  interaction = paste0("D", seq_len(2000)))
sparse_mb <- (12 * length(x@x) + 4 * length(x@p)) / 2^20

read_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
measure <- function(f) {
  gc()
  before <- read_kb("VmRSS")
  can_reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                        error = function(e) FALSE, warning = function(w) FALSE)
  t <- system.time(value <- f())
  peak <- if (can_reset) (read_kb("VmHWM") - before) / 1024 else NA_real_
  list(value = value, elapsed = t[["elapsed"]],
       cpu = t[["user.self"]] + t[["sys.self"]], peak = peak)
}

ns <- asNamespace("varnelo")
# lr_analysis() as it was before the table: the same checks, kept genes,
# engine read (Wilcoxon consumer only) and matching.
without_table <- function(x, labels, tab) {
  kept <- tovi_subset_genes(genes, unique(c(tab$ligand, tab$receptor)))
  rows <- which(genes %in% kept)
  hits <- ns$run_blocks(x, rows, ns$wilcoxon_block,
                        list(labels = labels, pval_threshold = 1e-6))
  over <- genes[unlist(hits)]
  tovi_match_lr_pairs(over, tab$ligand, tab$receptor, tab$interaction)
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
perm_time <- perm_cpu <- numeric()
for (n in perms) {
  run <- measure(function() lr_analysis(x, labels, tab, permutations = n))
  perm_time[[as.character(n)]] <- run$elapsed
  perm_cpu[[as.character(n)]] <- run$cpu
  row(sprintf("lr_analysis(), permutations = %d (1 run)", n), list(run))
}
cpu_of <- function(rs) stats::median(vapply(rs, `[[`, 1, "cpu"))
cat(sprintf("\nThe table adds %.0f %% to the analysis without it (%.0f %% in CPU seconds).\n",
            100 * (with / base - 1),
            100 * (cpu_of(runs$with) / cpu_of(runs$without) - 1)))
for (n in perms) {
  cat(sprintf("%d permutations: %.2fx the analysis without the table (elapsed), %.2fx in CPU seconds\n",
              n, perm_time[[as.character(n)]] / base,
              perm_cpu[[as.character(n)]] / cpu_of(runs$without)))
}

# Growth of the shuffles' cost: extra CPU seconds of 200 permutations over
# the same call without them (CPU seconds: on a shared machine elapsed
# differences drown in the load), for fewer cells and fewer matched genes.
extra <- function(x, labels, tab) {
  a <- measure(function() lr_analysis(x, labels, tab))$cpu
  b <- measure(function() lr_analysis(x, labels, tab, permutations = 200))
  c(extra = b$cpu - a, genes = {
    ps <- b$value$partner_stats
    length(unique(ps$partner))
  }, rows = nrow(b$value$communication))
}
cat("\n| data | cells | table rows | partners | extra CPU seconds for 200 permutations |\n")
cat("|---|---:|---:|---:|---:|\n")
for (share in c(1, 0.5, 0.25)) {
  cells <- seq_len(round(share * ncol(x)))
  e <- extra(x[, cells], labels[cells], tab)
  cat(sprintf("| first %.0f %% of the cells | %s | %d | %d | %.2f |\n",
              100 * share, format(length(cells), big.mark = ","),
              e[["rows"]], e[["genes"]], e[["extra"]]))
}
e <- extra(x, labels, tab[seq_len(nrow(tab) / 2), ])
cat(sprintf("| half the table | %s | %d | %d | %.2f |\n",
            format(ncol(x), big.mark = ","), e[["rows"]], e[["genes"]],
            e[["extra"]]))
