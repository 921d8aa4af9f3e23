# Times lr_analysis() on a dgCMatrix against presto::wilcoxauc() on the same
# matrix and against one read of the data, in one R process, and prints a
# Markdown table per size.
#
#   VARNELO_NUM_THREADS=2 Rscript bench/bench_sparse.R [LIB] [--reps N]
#       [--sizes 2000x50000,20000x100000] [--no-presto] [--cache DIR]
#       [--no-table] [--bare]
#
# LIB: a library holding varnelo (and presto, skipped with a message when
# absent). The data (bench/sparse_data.R) are built directly as a dgCMatrix;
# --cache DIR keeps each size's data in DIR (uncompressed .rds) and reads it
# from there on later runs, since building the largest sizes takes minutes.
# --no-table: lr_analysis() without the sender -> receiver table
# (`communication = FALSE`), the test and the match only; a build from
# before the table does that work anyway and is called as it is.
# --bare: also time every gene with `communication = FALSE` beside the
# default call, in the same rounds.
#
# Compared, per size, in rounds: each round runs every expression once, in
# turn, and the table shows the median over the rounds (the range beside
# it):
#   - lr_analysis() with a table that names every gene;
#   - lr_analysis() with a table the size of a ligand-receptor database:
#     2,000 interactions among 7.5 % of the genes (1,500 of 20,000);
#   - presto::wilcoxauc() on the dgCMatrix (it tests every gene);
#   - one read of the data, Matrix::rowSums().
# Peak memory: before each run the kernel's high-water mark of resident
# memory is reset (writing 5 to /proc/self/clear_refs), and the mark read
# after the run, less the resident size before it, is the peak extra
# memory of the run. It is set against the size of the sparse matrix (its
# slots x, i and p).

here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
reps <- as.integer(opt_value("--reps", "3"))
sizes <- strsplit(strsplit(opt_value("--sizes", "2000x50000,20000x100000"), ",")[[1]], "x")
cache <- opt_value("--cache", "")
with_presto <- !has_flag("--no-presto")
no_table <- has_flag("--no-table")
with_bare <- has_flag("--bare")
use_lib(positional_args(c("--reps", "--sizes", "--cache")))
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
if (with_presto && !requireNamespace("presto", quietly = TRUE)) {
  message("presto is not installed: skipped")
  with_presto <- FALSE
}

source(file.path(here, "sparse_data.R"))

threshold <- 1e-6

# The default block height of a dgCMatrix, from the installed build (the
# rule's function was renamed when the block engine came; since the
# compiled statistics a dgCMatrix is read in one block of every kept row).
default_block_rows <- function(n_rows, n_cells, n_entries) {
  ns <- asNamespace("varnelo")
  if (exists("block_height", ns) && "n_entries" %in% names(formals(ns$block_height))) {
    ns$block_height(n_rows, n_cells, n_entries = n_entries)
  } else if (exists("sparse_block_rows", ns)) {
    ns$sparse_block_rows(n_rows, n_cells, n_entries)
  } else {
    n_rows
  }
}

fmt_s <- function(x) ifelse(x < 10, sprintf("%.2f", x), sprintf("%.1f", x))

bench_size <- function(n_genes, n_cells) {
  t_build <- system.time(d <- cached_sparse_data(n_genes, n_cells, cache))[["elapsed"]]
  x <- d$counts
  labels <- d$labels
  nnz <- length(x@x)
  sparse_mb <- sparse_size_mb(x)
  cat(sprintf("\n## %s genes x %s cells\n\n", format(n_genes, big.mark = ","),
              format(n_cells, big.mark = ",")))
  cat(sprintf(paste0("%.1f M non-zeros (%.1f %% zeros), sparse matrix %.0f MB; ",
                     "%d cell types; data ready in %.0f s; default block_rows %d\n\n"),
              nnz / 1e6, 100 * (1 - nnz / (as.double(n_genes) * n_cells)), sparse_mb,
              length(unique(labels)), t_build,
              as.integer(default_block_rows(n_genes, n_cells, nnz))))

  genes <- rownames(x)
  every <- every_gene_table(genes)
  db <- database_table(genes)

  has_switch <- "communication" %in% names(formals(varnelo:::lr_analysis.default))
  table_arg <- if (no_table && has_switch) list(communication = FALSE) else list()
  analyse <- function(tab) {
    do.call(lr_analysis, c(list(x, labels, tab, pval_threshold = threshold), table_arg))
  }
  without <- function(tab) {
    do.call(lr_analysis, c(list(x, labels, tab, pval_threshold = threshold),
                           if (has_switch) list(communication = FALSE)))
  }
  exprs <- list(
    "lr_analysis(), every gene" = function() analyse(every),
    "lr_analysis(), database-sized table" = function() analyse(db),
    "lr_analysis(communication = FALSE), every gene" =
      if (with_bare && !no_table && has_switch) function() without(every),
    "presto::wilcoxauc() (every gene)" = if (with_presto) function() presto::wilcoxauc(x, labels),
    "one read: Matrix::rowSums()" = function() rowSums(x)
  )
  exprs <- exprs[!vapply(exprs, is.null, TRUE)]
  res <- lapply(exprs, function(e) list())
  for (r in seq_len(reps)) {
    for (name in names(exprs)) {
      run <- measure(exprs[[name]])
      if (r == 1L) res[[name]]$value <- run$value
      res[[name]]$elapsed <- c(res[[name]]$elapsed, run$elapsed)
      res[[name]]$cpu <- c(res[[name]]$cpu, run$cpu)
      res[[name]]$peak <- c(res[[name]]$peak, run$peak)
      run$value <- NULL
    }
    cat(sprintf("round %d: %s\n", r, paste(sprintf("%.1f", vapply(res, function(z) z$elapsed[[r]], 1)), collapse = ", ")))
  }

  # The sparse path's answer against the dense filter, where the dense
  # matrix fits comfortably.
  all_genes <- res[["lr_analysis(), every gene"]]$value$overexpressed
  check <- if (as.double(n_genes) * n_cells * 8 < 2^31) {
    dense_answer <- tovi_wilcoxon_filter(as.matrix(x), labels, genes, threshold)
    if (identical(all_genes, dense_answer)) "identical to the dense filter's" else "DIFFERS from the dense filter's"
  } else "dense form not made (too large)"
  cat(sprintf("\nEvery gene: %d over-expressed (%d planted markers among them); %s.\n",
              length(all_genes), sum(d$markers %in% all_genes), check))
  cat(sprintf("Database-sized table: %d genes kept, %d over-expressed.\n\n",
              length(res[["lr_analysis(), database-sized table"]]$value$kept_genes),
              length(res[["lr_analysis(), database-sized table"]]$value$overexpressed)))

  presto_s <- if (with_presto) median(res[["presto::wilcoxauc() (every gene)"]]$elapsed) else NA
  cat("| what | seconds (median) | range | CPU seconds | presto / this | peak extra MB | peak / sparse matrix |\n")
  cat("|---|---:|---:|---:|---:|---:|---:|\n")
  for (name in names(res)) {
    z <- res[[name]]
    s <- median(z$elapsed)
    cat(sprintf("| %s | %s | %s-%s | %s | %s | %.0f | %.2f |\n", name, fmt_s(s),
                fmt_s(min(z$elapsed)), fmt_s(max(z$elapsed)), fmt_s(median(z$cpu)),
                if (is.na(presto_s)) "n/a" else sprintf("%.1fx", presto_s / s),
                max(z$peak), max(z$peak) / sparse_mb))
  }
  invisible(res)
}

cat(sprintf("R %s, Matrix %s, varnelo %s%s; VARNELO_NUM_THREADS=%s; %d rounds\n",
            getRversion(), packageVersion("Matrix"), packageVersion("varnelo"),
            if (with_presto) paste0(", presto ", packageVersion("presto")) else "",
            Sys.getenv("VARNELO_NUM_THREADS"), reps))
for (s in sizes) {
  bench_size(as.integer(s[[1]]), as.integer(s[[2]]))
  gc()
}
