# Ligand-receptor analysis of the simulated example data with lr_analysis(),
# checked against the answer planted in the data, then each step timed
# beside the plain-R code it replaces.
#
#   demo("lr_analysis", package = "varnelo")
#
# Stops with an error if the result is not the planted answer.

library(varnelo)

heading <- function(text) cat("\n==== ", text, " ", strrep("=", max(0, 60 - nchar(text))), "\n", sep = "")
show_genes <- function(genes) cat(strwrap(paste(genes, collapse = " "), indent = 2, exdent = 2), sep = "\n")

heading("Data")
cat(sprintf("sim_expr: %d genes x %d cells, %.0f%% zeros\n", nrow(sim_expr),
            ncol(sim_expr), 100 * mean(sim_expr == 0)))
cat("sim_cell_types:\n")
print(table(sim_cell_types))
cat(sprintf("lr_pairs: %d ligand-receptor interactions\n", nrow(lr_pairs)))

# ---- the analysis ------------------------------------------------------------
threshold <- sim_truth$pval_threshold
res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, pval_threshold = threshold)

heading(sprintf("Kept genes: %d of the table's genes are in the matrix",
                length(res$kept_genes)))
show_genes(res$kept_genes)

heading(sprintf("Over-expressed genes (p < %g): %d", threshold,
                length(res$overexpressed)))
marks <- sim_truth$markers$cell_type[match(res$overexpressed, sim_truth$markers$gene)]
print(data.frame(gene = res$overexpressed,
                 planted_in = ifelse(is.na(marks), "(not planted)", marks)),
      row.names = FALSE)

heading(sprintf("Matched interactions: %d", nrow(res$interactions)))
print(res$interactions, row.names = FALSE)

# ---- check against the planted answer ---------------------------------------
heading("Check against the planted answer")
checks <- c(
  "kept genes" = identical(res$kept_genes, sim_truth$kept_genes),
  "over-expressed genes" = identical(res$overexpressed, sim_truth$overexpressed),
  "matched interactions" = identical(res$interactions$name, sim_truth$interactions)
)
for (what in names(checks)) {
  cat(sprintf("  %-22s %s\n", what, if (checks[[what]]) "as planted" else "WRONG"))
}
if (!all(checks)) {
  stop("the analysis did not find the planted answer: ",
       paste(names(checks)[!checks], collapse = ", "))
}

# ---- timings: each step beside its plain-R equivalent -----------------------
# Plain-R versions of the three steps, written the way one would without the
# package: %in% for the two look-ups, stats::wilcox.test() for each gene and
# cell type (stopping at the first significant type, as the native step does).
plain_subset <- function(expr_genes, db_genes) expr_genes[expr_genes %in% db_genes]
plain_wilcoxon <- function(counts, labels, gene_names, pval_threshold) {
  types <- unique(labels)
  over <- vapply(seq_len(nrow(counts)), function(i) {
    x <- counts[i, ]
    for (type in types) {
      p <- stats::wilcox.test(x[labels == type], x[labels != type],
                              alternative = "greater", exact = FALSE,
                              correct = FALSE)$p.value
      if (!is.na(p) && p < pval_threshold) return(TRUE)
    }
    FALSE
  }, logical(1))
  gene_names[over]
}
plain_match <- function(overexpressed, lr_ligands, lr_receptors, lr_names) {
  lr_names[lr_ligands %in% overexpressed | lr_receptors %in% overexpressed]
}

# Seconds per run of `expr`. The clock ticks in milliseconds, so every
# timing spans at least 0.1 s: `expr` runs in batches, doubled until one
# batch takes that long, and the time per run is the best of three such
# batches (two when a batch takes over a second), so that other work on the
# machine counts as little as possible.
min_batch_seconds <- 0.1
seconds_per_run <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  batch <- function(n) {
    start <- proc.time()[["elapsed"]]
    for (i in seq_len(n)) eval(expr, env)
    proc.time()[["elapsed"]] - start
  }
  n <- 1
  while ((first <- batch(n)) < min_batch_seconds) n <- 2 * n
  times <- c(first, batch(n), if (first < 1) batch(n))
  min(times) / n
}

genes <- rownames(sim_expr)
db_genes <- unique(c(lr_pairs$ligand, lr_pairs$receptor))
kept_counts <- sim_expr[res$kept_genes, , drop = FALSE]

# The plain-R steps must give the same answers before their times mean anything.
same <- c(
  identical(plain_subset(genes, db_genes), res$kept_genes),
  identical(plain_wilcoxon(kept_counts, sim_cell_types, res$kept_genes, threshold),
            res$overexpressed),
  identical(plain_match(res$overexpressed, lr_pairs$ligand, lr_pairs$receptor,
                        lr_pairs$interaction), res$interactions$name)
)
if (!all(same)) stop("the plain-R steps disagree with the package's")

timings <- rbind(
  "1. keep the table's genes" = c(
    seconds_per_run(tovi_subset_genes(genes, db_genes)),
    seconds_per_run(plain_subset(genes, db_genes))),
  "2. over-expression test" = c(
    seconds_per_run(tovi_wilcoxon_filter(kept_counts, sim_cell_types,
                                         res$kept_genes, threshold)),
    seconds_per_run(plain_wilcoxon(kept_counts, sim_cell_types,
                                   res$kept_genes, threshold))),
  "3. match interactions" = c(
    seconds_per_run(tovi_match_lr_pairs(res$overexpressed, lr_pairs$ligand,
                                        lr_pairs$receptor, lr_pairs$interaction)),
    seconds_per_run(plain_match(res$overexpressed, lr_pairs$ligand,
                                lr_pairs$receptor, lr_pairs$interaction))),
  "all: lr_analysis()" = c(
    seconds_per_run(lr_analysis(sim_expr, sim_cell_types, lr_pairs,
                                pval_threshold = threshold)),
    seconds_per_run({
      kept <- plain_subset(genes, db_genes)
      over <- plain_wilcoxon(sim_expr[kept, , drop = FALSE], sim_cell_types,
                             kept, threshold)
      plain_match(over, lr_pairs$ligand, lr_pairs$receptor, lr_pairs$interaction)
    }))
)

# The same on a sparse dgCMatrix, the usual form of single-cell data, when
# the Matrix package is there: lr_analysis() makes the kept genes dense one
# block at a time; the plain-R version makes them dense all at once.
if (requireNamespace("Matrix", quietly = TRUE)) {
  sparse <- Matrix::Matrix(sim_expr, sparse = TRUE)
  if (!identical(lr_analysis(sparse, sim_cell_types, lr_pairs,
                             pval_threshold = threshold), res)) {
    stop("lr_analysis() on the dgCMatrix differs from the dense result")
  }
  timings <- rbind(timings, "all, dgCMatrix input" = c(
    seconds_per_run(lr_analysis(sparse, sim_cell_types, lr_pairs,
                                pval_threshold = threshold)),
    seconds_per_run({
      kept <- plain_subset(genes, db_genes)
      over <- plain_wilcoxon(as.matrix(sparse[kept, , drop = FALSE]),
                             sim_cell_types, kept, threshold)
      plain_match(over, lr_pairs$ligand, lr_pairs$receptor, lr_pairs$interaction)
    })))
}

heading("Time per step (milliseconds)")
threads <- Sys.getenv("VARNELO_NUM_THREADS")
cat(sprintf("%d genes x %d cells; %d kept genes and %d cell types tested\n",
            nrow(sim_expr), ncol(sim_expr), length(res$kept_genes),
            length(unique(sim_cell_types))))
cat(sprintf("%s; %s cores; VARNELO_NUM_THREADS %s\n", R.version.string,
            parallel::detectCores(),
            if (nzchar(threads)) paste("=", threads) else "unset (one thread per core)"))
cat(sprintf("Each time: the best of 2 or 3 batches of runs, every batch at least %.1f s.\n",
            min_batch_seconds))
cat(sprintf("%-28s %12s %12s %14s\n", "step", "varnelo", "plain R", "plain/varnelo"))
for (step in rownames(timings)) {
  t <- timings[step, ]
  cat(sprintf("%-28s %12.3f %12.3f %14.1f\n", step, 1e3 * t[[1]], 1e3 * t[[2]],
              t[[2]] / t[[1]]))
}
cat("The plain-R steps: %in% for 1 and 3, stats::wilcox.test() per gene and cell type for 2.\n")
cat("\nAll checks passed: lr_analysis() found the planted answer.\n")
