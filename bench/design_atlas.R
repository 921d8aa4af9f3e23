# lr_compare() with samples and a design at atlas size, in a fresh process:
# 2,000,000 cells x 5,000 genes (1,854 of them named after the partner genes
# of lr_database("scDiffCom", "human"), every interaction, complexes on),
# 40 cell types, 200 samples in 4 conditions (50 each) with a two-level
# batch crossed with them, design = ~ batch + condition, every condition
# against the reference. The data are integer counts (the same dgCMatrix
# is `expr` and the counts), built by make_design_atlas() below and kept in
# --cache as an uncompressed .rds. Time, CPU (this process and the worker
# processes it waited for) and peak extra resident memory of the call alone
# (the high-water mark reset before it); --rprof FILE profiles the call;
# --threads N the call's threads (default 2; pin the process with taskset);
# --save FILE keeps the first round's result; --cells N a smaller study;
# --tree one more round, measuring the peak of this process and its forked
# workers together (their Pss summed, bench/tree_peak.sh), beyond this
# process's before the call.
#
#   taskset -c 0,1 Rscript bench/design_atlas.R LIB --cache /tmp/benchdata \
#     [--reps 1] [--threads 2] [--rprof /tmp/design_atlas.prof] [--density 0.02] \
#     [--cells 2000000] [--save FILE] [--tree]
#
# The counts: a gene is detected in a cell of a type with a probability
# drawn log-normally around --density (by default 2 %, about 100 genes a
# cell, 200 M non-zeros, 2.4 GB: the lower density keeps the build under a
# minute and the matrix in this machine's memory); 5 % of the genes are
# markers, 4 times as often detected in one type; 2 % of the partner genes
# are detected 1.5 times as often in the cells of each test condition in a
# quarter of the types (a change below the default thresholds of the call:
# the rows' calls are FLAT or NS, as in the runs measured); a detected count is 1 plus a
# negative binomial draw (mean 1, size 2). Types take from 10 % down to
# 0.5 % of the cells; each cell's sample is drawn at random, so every
# sample has cells of every type.
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
use_lib(positional_args(c("--cache", "--reps", "--threads", "--rprof",
                          "--density", "--cells", "--save"))[1])
cache <- opt_value("--cache", "")
reps <- as.integer(opt_value("--reps", "1"))
threads <- as.integer(opt_value("--threads", "2"))
rprof <- opt_value("--rprof", "")
density <- as.numeric(opt_value("--density", "0.02"))
n_cells <- as.numeric(opt_value("--cells", "2000000"))
save_to <- opt_value("--save", "")
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})

# The study: list(counts (genes x cells dgCMatrix), cell_types, samples,
# condition, batch (per cell), db).
make_design_atlas <- function(n_cells, n_genes = 5000, density = 0.02,
                              seed = 36) {
  db <- lr_database("scDiffCom", "human")
  partner_genes <- unique(unlist(strsplit(c(db$ligand, db$receptor), "_",
                                          fixed = TRUE)))
  set.seed(seed)
  n_types <- 40L
  share <- exp(seq(log(0.10), log(0.005), length.out = n_types))
  type <- sample.int(n_types, n_cells, replace = TRUE, prob = share)
  sample_of <- sample.int(200L, n_cells, replace = TRUE)
  cond_of_sample <- rep(1:4, each = 50L)
  batch_of_sample <- rep(1:2, 100L)
  cond <- cond_of_sample[sample_of]
  genes <- sprintf("GENE%05d", seq_len(n_genes))
  genes[sample.int(n_genes, length(partner_genes))] <- partner_genes
  p <- pmin(0.5, stats::rlnorm(n_genes, log(density) - 0.32, 0.8))
  markers <- sample.int(n_genes, round(0.05 * n_genes))
  marker_type <- sample.int(n_types, length(markers), replace = TRUE)
  planted <- sample(match(partner_genes, genes), round(0.02 * length(partner_genes)))
  planted_types <- sample.int(n_types, n_types / 4)
  # Cells of each type, and of each type and test condition.
  by_type <- split(seq_len(n_cells), type)
  i_parts <- x_parts <- vector("list", n_genes)
  for (g in seq_len(n_genes)) {
    pg <- rep(p[[g]], n_types)
    at <- which(markers == g)
    if (length(at)) pg[marker_type[at]] <- min(1, 4 * p[[g]])
    hits <- vector("list", n_types)
    for (t in seq_len(n_types)) {
      cells <- by_type[[t]]
      if (g %in% planted && t %in% planted_types) {
        q <- c(pg[[t]], rep(min(1, 1.5 * pg[[t]]), 3))[cond[cells]]
        hits[[t]] <- cells[stats::runif(length(cells)) < q]
      } else {
        k <- stats::rbinom(1L, length(cells), pg[[t]])
        hits[[t]] <- cells[sample.int(length(cells), k,
                                      useHash = 2 * k <= length(cells))]
      }
    }
    h <- sort.int(unlist(hits, use.names = FALSE), method = "radix")
    i_parts[[g]] <- h - 1L
    x_parts[[g]] <- 1 + stats::rnbinom(length(h), mu = 1, size = 2)
  }
  col_counts <- lengths(i_parts)
  i <- unlist(i_parts, use.names = FALSE)
  rm(i_parts)
  x <- unlist(x_parts, use.names = FALSE)
  rm(x_parts)
  # cells x genes, then transposed once (compiled) into genes x cells.
  cg <- methods::new("dgCMatrix", i = i, p = c(0L, cumsum(col_counts)), x = x,
                     Dim = c(as.integer(n_cells), as.integer(n_genes)))
  rm(i, x)
  counts <- t(cg)
  rm(cg)
  rownames(counts) <- genes
  lv <- c("ctrl", "g2", "g3", "g4")
  list(counts = counts,
       cell_types = sprintf("type%02d", type),
       samples = sprintf("s%03d", sample_of),
       condition = factor(lv[cond], levels = lv),
       batch = c("b1", "b2")[batch_of_sample[sample_of]],
       db = db)
}

file <- if (nzchar(cache)) {
  file.path(cache, sprintf("design_atlas_%.0f_%g.rds", n_cells, density))
} else ""
t_build <- NA_real_
if (nzchar(file) && file.exists(file)) {
  d <- readRDS(file)
} else {
  t_build <- system.time(d <- make_design_atlas(n_cells, density = density))[["elapsed"]]
  if (nzchar(file)) {
    dir.create(cache, showWarnings = FALSE, recursive = TRUE)
    saveRDS(d, file, compress = FALSE)
  }
}
x <- d$counts
cd <- data.frame(batch = d$batch)
sparse_mb <- sparse_size_mb(x)
cat(sprintf(paste0("# %s genes x %s cells, %.1f M non-zeros (%.0f MB sparse, %.2f %% dense)%s; ",
                   "%d types, %d samples; threads %d; load %s\n"),
            format(nrow(x), big.mark = ","), format(ncol(x), big.mark = ","),
            length(x@x) / 1e6, sparse_mb, 100 * length(x@x) / prod(dim(x)),
            if (is.na(t_build)) "" else sprintf(", built in %.0f s", t_build),
            length(unique(d$cell_types)), length(unique(d$samples)), threads,
            paste(readLines("/proc/loadavg"), collapse = "")))

run <- function() {
  lr_compare(x, d$cell_types, d$condition, d$db, samples = d$samples,
             design = ~ batch + condition, cell_data = cd, threads = threads,
             verbose = TRUE)
}
children_cpu <- function() {
  t <- proc.time()
  t[["user.child"]] + t[["sys.child"]]
}
# The peak of this process and its forked workers together (Pss summed by
# tree_peak.sh), less this process's Pss before the call, in MB.
pss_kb <- function() {
  as.numeric(sub("^Pss: *([0-9]+).*", "\\1",
                 grep("^Pss:", readLines("/proc/self/smaps_rollup"), value = TRUE)))
}
with_tree_peak <- function(f) {
  stop_file <- tempfile()
  out_file <- tempfile()
  gc(FALSE)
  before <- pss_kb()
  system2("sh", c(file.path(here, "tree_peak.sh"), Sys.getpid(), stop_file, out_file),
          wait = FALSE)
  Sys.sleep(0.3)
  value <- f()
  file.create(stop_file)
  while (!file.exists(out_file) || !length(readLines(out_file))) Sys.sleep(0.1)
  list(value = value, tree_peak = (as.numeric(readLines(out_file)) - before) / 1024)
}
runs <- vector("list", reps)
for (r in seq_len(reps)) {
  if (nzchar(rprof) && r == 1L) utils::Rprof(rprof, interval = 0.02)
  c0 <- children_cpu()
  runs[[r]] <- measure(function() withCallingHandlers(run(), message = function(m) {
    cat(format(Sys.time(), "%H:%M:%OS2"), strtrim(conditionMessage(m), 160), "\n")
    invokeRestart("muffleMessage")
  }))
  runs[[r]]$child_cpu <- children_cpu() - c0
  if (nzchar(rprof) && r == 1L) utils::Rprof(NULL)
  cat(sprintf("round %d: %.1f s elapsed, %.1f CPU s (+ %.1f in workers), peak extra %.0f MB\n",
              r, runs[[r]]$elapsed, runs[[r]]$cpu, runs[[r]]$child_cpu, runs[[r]]$peak))
}
if (has_flag("--tree")) {
  tp <- with_tree_peak(function() suppressMessages(run()))
  cat(sprintf("one more round: peak extra Pss of the process and its workers %.0f MB\n",
              tp$tree_peak))
}
if (nzchar(save_to)) saveRDS(runs[[1]]$value, save_to)
med <- function(k) stats::median(vapply(runs, `[[`, 0, k))
res <- runs[[1]]$value
cat(sprintf(paste0("lr_compare(samples = , design = ~ batch + condition), %d threads: ",
                   "median %.1f s elapsed, %.1f CPU s + %.1f in workers, peak extra %.0f MB ",
                   "(%.2f of the sparse matrix); %d rows in %d contrasts, %d partner genes x %d types tested, ",
                   "%d UP, %d DOWN\n"),
            threads, med("elapsed"), med("cpu"), med("child_cpu"), med("peak"),
            med("peak") / sparse_mb, nrow(res$table), length(unique(res$table$contrast)),
            length(unique(res$partner_tests$gene)),
            length(unique(res$partner_tests$cell_type)),
            sum(res$table$call %in% "UP"), sum(res$table$call %in% "DOWN")))
if (nzchar(rprof)) {
  s <- utils::summaryRprof(rprof)
  cat("\n# Rprof, by total time (top 30)\n")
  print(utils::head(s$by.total[, c("total.time", "self.time")], 30))
}
