# lr_analysis() on data on disk: time and peak memory against one
# block-wise read of the same file in the same run, over every gene and
# with a table the size of a real ligand-receptor database, on a file
# chunked like the matrix (read by genes) and on the same data in the 10x
# Genomics layout (a TENxMatrix, stored by cell, read once by cells); and
# BPPARAM = MulticoreParam(2) against one process at a smaller size.
#
#   Rscript bench/bench_delayed.R LIB [--genes 20000] [--cells 100000]
#       [--db 1500] [--small-genes 5000] [--small-cells 20000] [--reps 3]
#       [--dir DIR] [--skip-big] [--skip-small] [--db-only]
#
# --db-only: at the big size, only the reads and the database-sized table
# (the every-gene runs take minutes there). --reps also sets how many times
# the 10x layout's runs are repeated at the big size.
#
# The data are single-cell-like and sparse (about 92 % zeros, log-normalised
# counts with heavy ties, 10 cell types, 5 % planted markers), built
# directly as a dgCMatrix and written twice: with HDF5Array::writeHDF5Array()
# and its defaults (an HDF5Matrix: gzip level 6, chunks of about a million
# values shaped like the matrix, the layout users get from HDF5Array and
# saveHDF5SummarizedExperiment()), and with rhdf5 in the 10x layout (group
# "matrix" with data, indices, indptr, shape, genes and barcodes; gzip
# level 6, chunks of 2^16 values), opened with HDF5Array::TENxMatrix()
# (HDF5Array::writeTENxMatrix() fails on this machine). The files go to DIR
# (default: a new temporary directory) and are reused when present with the
# same size and seed.
#
# One read: DelayedArray::blockApply() of anyNA() over the file with
# DelayedArray's default grid (blocks of getAutoBlockSize() bytes on the
# chunks; sparse blocks for the TENxMatrix), the block-wise read any
# DelayedArray method makes.
#
# Peak memory: VmHWM of /proc/self/status after the peak was reset (writing
# 5 to /proc/self/clear_refs), minus VmRSS just before the call; this
# process only (workers forked by MulticoreParam are not counted; their
# VmHWM is read in the worker and reported separately).
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
lib <- bench_args[[1]]
n_genes <- as.numeric(opt_value("--genes", 20000))
n_cells <- as.numeric(opt_value("--cells", 100000))
n_db <- as.numeric(opt_value("--db", 1500))
small_genes <- as.numeric(opt_value("--small-genes", 5000))
small_cells <- as.numeric(opt_value("--small-cells", 20000))
reps <- as.numeric(opt_value("--reps", 3))
dir <- opt_value("--dir", tempfile("bench_delayed"))
skip_big <- has_flag("--skip-big")
skip_small <- has_flag("--skip-small")
db_only <- has_flag("--db-only")
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

use_lib(lib)
suppressPackageStartupMessages({
  library(varnelo)
  library(HDF5Array)
  library(BiocParallel)
})
Sys.setenv(VARNELO_NUM_THREADS = 2)

# A single-cell-like dgCMatrix, built column chunk by column chunk (never
# dense): a gene is detected in a cell with a probability spread
# log-normally across genes (3 times as high for a planted marker in its
# type); a detected value is log1p of a small count over the cell's size
# factor (a few dozen values), so the non-zeros are heavily tied.
make_sparse_like <- function(n_genes, n_cells, seed = 1) {
  set.seed(seed)
  share <- c(0.24, 0.18, 0.13, 0.11, 0.09, 0.07, 0.06, 0.05, 0.05, 0.02)
  type <- sample.int(10, n_cells, replace = TRUE, prob = share)
  size_factor <- pmax(0.3, round(stats::rlnorm(n_cells, 0, 0.35), 1))
  detect <- pmin(0.6, stats::rlnorm(n_genes, log(0.05), 0.9))
  markers <- sort(sample.int(n_genes, round(0.05 * n_genes)))
  marker_type <- sample.int(10, length(markers), replace = TRUE)
  chunk <- max(1L, as.integer(2^24 %/% n_genes))
  i_parts <- x_parts <- list()
  col_counts <- integer(n_cells)
  for (from in seq(1L, n_cells, by = chunk)) {
    cols <- from:min(n_cells, from + chunk - 1L)
    prob <- matrix(detect, n_genes, length(cols))
    for (k in seq_along(markers)) {
      hit <- type[cols] == marker_type[[k]]
      prob[markers[[k]], hit] <- min(0.9, 3 * detect[[markers[[k]]]])
    }
    hit <- which(stats::runif(length(prob)) < prob)
    rm(prob)
    col <- (hit - 1L) %/% n_genes + 1L
    count <- 1 + stats::rgeom(length(hit), 0.6)
    i_parts[[length(i_parts) + 1]] <- as.integer((hit - 1L) %% n_genes)
    x_parts[[length(x_parts) + 1]] <- log1p(count / size_factor[cols][col])
    col_counts[cols] <- tabulate(col, length(cols))
  }
  i <- unlist(i_parts, use.names = FALSE)
  rm(i_parts)
  x <- unlist(x_parts, use.names = FALSE)
  rm(x_parts)
  genes <- sprintf("GENE%05d", seq_len(n_genes))
  counts <- methods::new("dgCMatrix", i = i, p = c(0L, cumsum(col_counts)), x = x,
                         Dim = c(as.integer(n_genes), as.integer(n_cells)),
                         Dimnames = list(genes, NULL))
  list(counts = counts, labels = LETTERS[type], genes = genes)
}

# The data as an HDF5Matrix and as a TENxMatrix in DIR, both written once
# from the same dgCMatrix; labels saved beside them.
hdf5_data <- function(n_genes, n_cells) {
  path <- file.path(dir, sprintf("expr_%d_x_%d.h5", n_genes, n_cells))
  tenx_path <- file.path(dir, sprintf("tenx_%d_x_%d.h5", n_genes, n_cells))
  labels_path <- sub("\\.h5$", "_labels.rds", path)
  if (!all(file.exists(c(path, tenx_path, labels_path)))) {
    unlink(c(path, tenx_path, labels_path))
    t <- system.time(d <- make_sparse_like(n_genes, n_cells))[["elapsed"]]
    nnz <- length(d$counts@x)
    cat(sprintf("data %d x %d: %.1f %% zeros, %.0f M non-zeros (dgCMatrix %.2f GB), made in %.0f s\n",
                n_genes, n_cells, 100 * (1 - nnz / (n_genes * n_cells)), nnz / 1e6,
                as.numeric(object.size(d$counts)) / 1e9, t))
    t <- system.time(write_tenx(d$counts, tenx_path))[["elapsed"]]
    cat(sprintf("10x layout written in %.0f s\n", t))
    t <- system.time(writeHDF5Array(d$counts, path, "expr", with.dimnames = TRUE))[["elapsed"]]
    saveRDS(d$labels, labels_path)
    cat(sprintf("HDF5Matrix written in %.0f s\n", t))
    rm(d)
    gc()
  }
  h5 <- HDF5Array(path, "expr")
  # rhdf5's error handling, which HDF5Array's reads turn off, is needed by
  # TENxMatrix() to tell a group from a data set.
  rhdf5::h5errorHandling("normal")
  tenx <- TENxMatrix(tenx_path)
  cat(sprintf("%s: %.2f GB on disk, chunks %s; %s: %.2f GB\n", basename(path),
              file.size(path) / 1e9, paste(chunkdim(h5), collapse = " x "),
              basename(tenx_path), file.size(tenx_path) / 1e9))
  list(expr = h5, tenx = tenx, labels = readRDS(labels_path))
}

# The dgCMatrix `m` in the 10x Genomics layout, written with rhdf5.
write_tenx <- function(m, path) {
  rhdf5::h5createFile(path)
  rhdf5::h5createGroup(path, "matrix")
  for (part in list(list("data", m@x, "double"), list("indices", m@i, "integer"))) {
    rhdf5::h5createDataset(path, paste0("matrix/", part[[1]]), length(part[[2]]),
                           storage.mode = part[[3]], chunk = 2^16, level = 6)
    rhdf5::h5write(part[[2]], path, paste0("matrix/", part[[1]]))
  }
  rhdf5::h5write(as.double(m@p), path, "matrix/indptr")
  rhdf5::h5write(dim(m), path, "matrix/shape")
  rhdf5::h5write(rownames(m), path, "matrix/genes")
  rhdf5::h5write(sprintf("CELL%06d", seq_len(ncol(m))), path, "matrix/barcodes")
}

# Tables: every gene (ligand i with receptor i + 1), and one of about n_db
# genes picked at random, as a real database would be.
tables <- function(genes) {
  all <- data.frame(ligand = genes, receptor = c(genes[-1], genes[1]),
                    interaction = paste0("LR", seq_along(genes)))
  set.seed(2)
  db_genes <- sample(genes, min(n_db, length(genes)))
  half <- length(db_genes) %/% 2
  db <- data.frame(ligand = db_genes[seq_len(half)],
                   receptor = db_genes[half + seq_len(half)],
                   interaction = paste0("DB", seq_len(half)))
  list(all = all, db = db)
}

row_line <- function(what, m) {
  cat(sprintf("| %s | %.1f | %.0f |\n", what, m$elapsed, m$peak))
}

one_read <- function(x) {
  function() any(unlist(blockApply(x, anyNA)))
}

if (!skip_big) {
  cat(sprintf("\n## %d x %d\n\n", n_genes, n_cells))
  big <- hdf5_data(n_genes, n_cells)
  tab <- tables(rownames(big$expr))
  cat(sprintf("\n| | seconds | peak extra MB |\n|---|---:|---:|\n"))
  # The 10x layout first, while this process holds little memory (a later
  # run reuses the heap that earlier runs left, and shows less): its one
  # read, the pass by cells alone and the table, in turn, `reps` times;
  # medians of the times, the largest peaks.
  db_rows <- which(rownames(big$tenx) %in% unlist(tab$db[, 1:2]))
  tenx_runs <- list(
    read = one_read(big$tenx),
    pass = function() varnelo:::read_by_cell(big$tenx, db_rows),
    table = function() lr_analysis(big$tenx, big$labels, tab$db))
  tenx <- lapply(tenx_runs, function(f) NULL)
  for (r in seq_len(reps)) {
    for (name in names(tenx_runs)) {
      m <- measure(tenx_runs[[name]])
      if (name == "pass") kept_mb <- 12 * length(m$value@x) / 2^20
      if (name == "table") tenx_value <- m$value
      tenx[[name]] <- rbind(tenx[[name]], c(m$elapsed, m$peak))
      rm(m)
    }
  }
  tenx_line <- function(what, name) {
    row_line(what, list(elapsed = stats::median(tenx[[name]][, 1]),
                        peak = max(tenx[[name]][, 2])))
  }
  tenx_line("TENxMatrix: one read (`blockApply()`)", "read")
  tenx_line("TENxMatrix: the pass by cells alone (the table's genes as a dgCMatrix)", "pass")
  tenx_line(sprintf("TENxMatrix: `lr_analysis()`, %d-gene table", length(tenx_value$kept_genes)),
            "table")
  m_read <- measure(one_read(big$expr))
  row_line("HDF5Matrix: one read (`blockApply()`)", m_read)
  m_rowsums <- measure(function() sum(rowSums(big$expr)))
  row_line("HDF5Matrix: one read (`rowSums()`)", m_rowsums)
  if (!db_only) {
    m_all <- measure(function() lr_analysis(big$expr, big$labels, tab$all))
    row_line(sprintf("HDF5Matrix: `lr_analysis()`, every gene (%d over-expressed)",
                     length(m_all$value$overexpressed)), m_all)
    # Where the every-gene time goes: the test alone (communication =
    # FALSE: no per-type statistics), and the engine's read of every gene
    # (with its NA check) with a consumer that does nothing.
    m_test <- measure(function() lr_analysis(big$expr, big$labels, tab$all,
                                             communication = FALSE))
    stopifnot(identical(m_test$value$overexpressed, m_all$value$overexpressed))
    row_line("HDF5Matrix: `lr_analysis(communication = FALSE)`, every gene", m_test)
    every <- seq_len(nrow(big$expr))
    m_engine <- measure(function() varnelo:::for_each_block(big$expr, every, function(block, rows) NULL))
    row_line("HDF5Matrix: the engine's read of every gene alone", m_engine)
  }
  m_db <- measure(function() lr_analysis(big$expr, big$labels, tab$db))
  row_line(sprintf("HDF5Matrix: `lr_analysis()`, %d-gene table", length(m_db$value$kept_genes)), m_db)
  stopifnot(identical(m_db$value, tenx_value))
  one_read_s <- min(m_read$elapsed, m_rowsums$elapsed)
  cat(sprintf("\nratios (one read: the faster of blockApply() and rowSums()): every gene / one read %s (communication = FALSE %s); table / every gene %s; table / one read %.2f; TENxMatrix table / its one read %.2f\n",
              if (db_only) "-" else sprintf("%.2f", m_all$elapsed / one_read_s),
              if (db_only) "-" else sprintf("%.2f", m_test$elapsed / one_read_s),
              if (db_only) "-" else sprintf("%.2f", m_db$elapsed / m_all$elapsed),
              m_db$elapsed / one_read_s,
              stats::median(tenx$table[, 1]) / stats::median(tenx$read[, 1])))
  cat(sprintf("kept genes' non-zeros as a dgCMatrix (12 bytes each): %.0f MB; results identical between the layouts: TRUE\n",
              kept_mb))
  rm(m_read, m_rowsums, m_db, tenx, tenx_value, big)
  if (!db_only) rm(m_all, m_engine, m_test)
}

if (skip_small) quit(save = "no")
cat(sprintf("\n## %d x %d, HDF5Matrix: one process (2 threads) against MulticoreParam(2) (1 thread each), medians of %d\n\n",
            small_genes, small_cells, reps))
small <- hdf5_data(small_genes, small_cells)
tab <- tables(rownames(small$expr))
mc <- MulticoreParam(2)
runs <- list(
  serial = function() lr_analysis(small$expr, small$labels, tab$all),
  multicore = function() lr_analysis(small$expr, small$labels, tab$all, BPPARAM = mc),
  serial_db = function() lr_analysis(small$expr, small$labels, tab$db),
  multicore_db = function() lr_analysis(small$expr, small$labels, tab$db, BPPARAM = mc)
)
out <- list()
for (r in seq_len(reps)) {
  for (name in names(runs)) {
    m <- measure(runs[[name]])
    out[[name]] <- rbind(out[[name]], c(m$elapsed, m$peak))
    if (is.null(out[[paste0(name, "_value")]])) {
      out[[paste0(name, "_value")]] <- m$value
    }
  }
}
stopifnot(identical(out$serial_value, out$multicore_value),
          identical(out$serial_db_value, out$multicore_db_value))
cat("| | seconds | peak extra MB (this process) |\n|---|---:|---:|\n")
for (name in names(runs)) {
  cat(sprintf("| %s | %.2f | %.0f |\n", name, stats::median(out[[name]][, 1]),
              stats::median(out[[name]][, 2])))
}
cat("\nresults identical between one process and the workers: TRUE\n")
