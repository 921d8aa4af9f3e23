# Times tovi_wilcoxon_filter against what R users run today, on the same
# synthetic data (bench/wilcoxon_data.R) in one R process, and prints a
# Markdown table of medians.
#
#   Rscript bench/bench_wilcoxon.R [LIB] [--reps N] [--quick] [--no-peers] [--no-scaling]
#
# LIB: a library holding varnelo (and optionally the peers matrixTests,
# presto, scran, Seurat, each skipped with a message when absent).
# --quick: the filter and the read pass only; --no-peers: no peer packages
# (matrixTests alone takes about 10 minutes at 50,000 cells).
# Compared, per size:
#   - tovi_wilcoxon_filter with 1 and 2 threads (VARNELO_NUM_THREADS), the
#     copy out of R's memory included;
#   - one pass that reads the whole matrix (sum(counts)): the memory limit;
#   - the vectorised base-R version a capable R user writes: rank each row
#     once, rank sums per type by one matrix product, tie correction per
#     row, pnorm for the tail;
#   - a loop over stats::wilcox.test on a subset of genes, extrapolated to
#     all genes (and marked so);
#   - peers, when installed.
# Also the peak resident memory the filter adds during a call (Linux).
# Scaling: the filter and the read pass at 10,000, 50,000 and 100,000 cells.

here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
reps <- as.integer(opt_value("--reps", "5"))
quick <- has_flag("--quick")
scaling <- !has_flag("--no-scaling")
with_peers <- !has_flag("--no-peers")
use_lib(positional_args("--reps"))
suppressPackageStartupMessages(library(varnelo))
source(file.path(here, "wilcoxon_data.R"))

threshold <- 0.01

# --- the competitors ----------------------------------------------------------

# The vectorised base-R version: one rank per row, rank sums of every type
# at once through a matrix product, the tie term per row from the sorted
# row's run lengths, pnorm for the upper tail.
base_r_filter <- function(counts, labels, gene_names, threshold) {
  types <- unique(labels)
  member <- vapply(types, function(t) as.double(labels == t), numeric(length(labels)))
  n <- ncol(counts)
  n1 <- colSums(member)
  n2 <- n - n1
  ranks <- t(apply(counts, 1, rank))
  r1 <- ranks %*% member
  ties <- apply(counts, 1, function(x) {
    m <- rle(sort(x))$lengths
    sum(m^3 - m)
  })
  u <- sweep(r1, 2, n1 * (n1 + 1) / 2)
  mu <- n1 * n2 / 2
  sigma <- sqrt(outer((n + 1) - ties / (n * (n - 1)), n1 * n2 / 12))
  z <- sweep(u, 2, mu) / sigma
  p <- stats::pnorm(z, lower.tail = FALSE)
  p[is.na(p)] <- 1
  gene_names[rowSums(p < threshold) > 0]
}

# stats::wilcox.test for every gene and type, on the given rows only.
wilcox_loop <- function(counts, labels, gene_names, threshold, rows) {
  types <- unique(labels)
  keep <- vapply(rows, function(i) {
    x <- counts[i, ]
    any(vapply(types, function(t) {
      g <- labels == t
      p <- stats::wilcox.test(x[g], x[!g], alternative = "greater",
                              exact = FALSE, correct = FALSE)$p.value
      !is.na(p) && p < threshold
    }, logical(1)))
  }, logical(1))
  gene_names[rows][keep]
}

peers <- list(
  "matrixTests::row_wilcoxon_twosample, once per type" = list(
    pkg = "matrixTests",
    run = function(d) {
      for (t in unique(d$labels)) {
        g <- d$labels == t
        matrixTests::row_wilcoxon_twosample(d$counts[, g], d$counts[, !g],
                                            alternative = "greater", exact = FALSE,
                                            correct = FALSE)
      }
    }),
  "presto::wilcoxauc, dense" = list(
    pkg = "presto",
    run = function(d) presto::wilcoxauc(d$counts, d$labels)),
  "presto::wilcoxauc, dgCMatrix (conversion not timed)" = list(
    pkg = "presto",
    prepare = function(d) methods::as(d$counts, "CsparseMatrix"),
    run = function(d, x) presto::wilcoxauc(x, d$labels)),
  "scran::findMarkers(test.type = \"wilcox\") (pairwise test)" = list(
    pkg = "scran",
    run = function(d) scran::findMarkers(d$counts, groups = d$labels, test.type = "wilcox",
                                         direction = "up")),
  "Seurat::FindAllMarkers(test.use = \"wilcox\")" = list(
    pkg = "Seurat",
    run = function(d) {
      m <- d$counts
      dimnames(m) <- list(d$gene_names, paste0("cell", seq_len(ncol(m))))
      s <- Seurat::CreateSeuratObject(m)
      s <- Seurat::SetAssayData(s, slot = "data", new.data = m)
      Seurat::Idents(s) <- d$labels
      Seurat::FindAllMarkers(s, test.use = "wilcox", only.pos = TRUE, logfc.threshold = 0,
                             min.pct = 0, verbose = FALSE)
    })
)

# --- measuring ------------------------------------------------------------------

# Median elapsed time of n runs; the fastest run is kept as an attribute
# (on a shared machine the median carries the other users' load).
median_time <- function(f, n = reps) {
  gc(FALSE)
  times <- vapply(seq_len(n), function(i) system.time(f())[["elapsed"]], numeric(1))
  structure(stats::median(times), fastest = min(times))
}
fastest <- function(t) sprintf("fastest run %s s", fmt(attr(t, "fastest")))

with_threads <- function(n, f) {
  old <- Sys.getenv("VARNELO_NUM_THREADS", unset = NA)
  Sys.setenv(VARNELO_NUM_THREADS = as.character(n))
  on.exit(if (is.na(old)) Sys.unsetenv("VARNELO_NUM_THREADS")
          else Sys.setenv(VARNELO_NUM_THREADS = old))
  f()
}

# Resident memory the call adds at its peak (common.R's measure()), NA
# where /proc does not offer it.
peak_extra_mb <- function(f) {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  measure(f)$peak
}

fmt <- function(x) ifelse(is.na(x), "n/a", ifelse(x < 10, sprintf("%.3f", x), sprintf("%.1f", x)))

row <- function(what, seconds, note = "") {
  data.frame(what = what, seconds = seconds, note = note, stringsAsFactors = FALSE)
}

bench_size <- function(n_genes, n_cells) {
  cat(sprintf("\n## %s genes x %s cells\n\n", format(n_genes, big.mark = ",", scientific = FALSE),
              format(n_cells, big.mark = ",", scientific = FALSE)))
  d <- make_wilcoxon_data(n_genes, n_cells)
  counts <- d$counts
  cat(sprintf("zeros: %.1f %%; matrix: %.0f MB; cell types: %d\n\n",
              100 * mean(counts == 0), 8 * length(counts) / 2^20, length(unique(d$labels))))
  tovi <- function() tovi_wilcoxon_filter(counts, d$labels, d$gene_names, threshold)

  kept1 <- with_threads(1, tovi)
  kept2 <- with_threads(2, tovi)
  stopifnot(identical(kept1, kept2))
  t1 <- with_threads(1, function() median_time(tovi))
  t2 <- with_threads(2, function() median_time(tovi))
  read_sum <- median_time(function() sum(counts))
  read_na <- median_time(function() anyNA(counts))
  read <- if (read_na <= read_sum) read_na else read_sum
  mem <- with_threads(2, function() peak_extra_mb(tovi))

  rows <- rbind(
    row("tovi_wilcoxon_filter, 1 thread", t1, fastest(t1)),
    row("tovi_wilcoxon_filter, 2 threads", t2, fastest(t2)),
    row("one read of the matrix, sum(counts)", read_sum,
        paste0(fastest(read_sum), "; long double accumulation")),
    row("one read of the matrix, anyNA(counts)", read_na, fastest(read_na))
  )

  if (!quick) {
    base <- median_time(function() base_r_filter(counts, d$labels, d$gene_names, threshold),
                        n = max(1, min(reps, 3)))
    base_kept <- base_r_filter(counts, d$labels, d$gene_names, threshold)
    rows <- rbind(rows, row("vectorised base R (rank, matrix product, tie term)", base,
                            sprintf("keeps %d genes, tovi %d, %d in common", length(base_kept),
                                    length(kept2), length(intersect(base_kept, kept2)))))
    subset <- seq_len(min(n_genes, 20))
    loop <- system.time(wilcox_loop(counts, d$labels, d$gene_names, threshold, subset))[["elapsed"]]
    rows <- rbind(rows, row("stats::wilcox.test loop", loop * n_genes / length(subset),
                            sprintf("extrapolated from %d genes (%.2f s)", length(subset), loop)))
    for (name in if (with_peers) names(peers) else character(0)) {
      peer <- peers[[name]]
      if (!requireNamespace(peer$pkg, quietly = TRUE)) {
        message("skipped (not installed): ", name)
        rows <- rbind(rows, row(name, NA, "not installed here"))
        next
      }
      x <- if (is.null(peer$prepare)) NULL else peer$prepare(d)
      run <- if (is.null(x)) function() peer$run(d) else function() peer$run(d, x)
      secs <- tryCatch(median_time(run, n = 1),
                       error = function(e) { message(name, ": ", conditionMessage(e)); NA })
      rows <- rbind(rows, row(name, secs, "1 run"))
    }
  }

  rows$x_tovi_2 <- rows$seconds / t2
  cat("| what | seconds | relative to tovi, 2 threads | note |\n|---|---:|---:|---|\n")
  cat(sprintf("| %s | %s | %s | %s |\n", rows$what, fmt(rows$seconds),
              ifelse(is.na(rows$x_tovi_2), "n/a", sprintf("%.1fx", rows$x_tovi_2)), rows$note),
      sep = "")
  cat(sprintf("\nkept %d genes (%d of %d planted markers); tovi with 2 threads = %.1f reads of the matrix (the faster read)",
              length(kept2), length(intersect(kept2, d$markers)), length(d$markers), t2 / read))
  if (!quick) cat(sprintf("; base R / tovi = %.0fx", rows$seconds[5] / t2))
  cat(sprintf("\npeak extra resident memory of the call (2 threads): %s MB (the matrix: %.0f MB)\n",
              fmt(mem), 8 * length(counts) / 2^20))
  invisible(rows)
}

cat(sprintf("# tovi_wilcoxon_filter benchmark (%s; %d cores; median of %d runs)\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), parallel::detectCores(), reps))
bench_size(2000, 10000)
bench_size(2000, 50000)

if (scaling) {
  cat("\n## Scaling, 2,000 genes\n\n")
  cat("| cells | tovi, 1 thread (s) | tovi, 2 threads (s) | one read, the faster (s) | 2 threads / read | fastest runs: 1 thread, 2 threads, read (s) |\n")
  cat("|---:|---:|---:|---:|---:|---|\n")
  for (n_cells in c(10000, 50000, 100000)) {
    d <- make_wilcoxon_data(2000, n_cells)
    tovi <- function() tovi_wilcoxon_filter(d$counts, d$labels, d$gene_names, threshold)
    t1 <- with_threads(1, function() median_time(tovi))
    t2 <- with_threads(2, function() median_time(tovi))
    read_sum <- median_time(function() sum(d$counts))
    read_na <- median_time(function() anyNA(d$counts))
    read <- if (read_na <= read_sum) read_na else read_sum
    cat(sprintf("| %s | %s | %s | %s | %.1f | %s, %s, %s |\n",
                format(n_cells, big.mark = ",", scientific = FALSE),
                fmt(t1), fmt(t2), fmt(read), t2 / read, fmt(attr(t1, "fastest")),
                fmt(attr(t2, "fastest")), fmt(attr(read, "fastest"))))
    rm(d)
    gc(FALSE)
  }
}
