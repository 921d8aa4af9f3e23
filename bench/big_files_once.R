# lr_analysis() on files of more than 2^31 - 1 values, one call in a fresh
# process: time and peak extra resident memory of the call alone (as
# sparse_once.R measures them), and the result saved for the comparison of
# the three forms. The data: sparse_data.R's generator at 500 genes x
# 1,000,000 cells, its genes renamed to 500 partner genes of the curated
# human resource (drawn under set.seed(5)), kept in three forms in DIR:
#
#   mem    the dgCMatrix in memory (mem.rds; the labels in labels.rds);
#   tenx   a 10x Genomics file of 36,601 genes x 1,000,000 cells (those 500
#          genes, then empty ones; gzip level 6, chunks of 2^16 values),
#          read once by cells;
#   genes  an HDF5 data set of 5,000 genes x 1,000,000 cells, chunks of 100
#          genes x 20,000 cells, gzip level 6, only the first 500 rows
#          written (the chunks never written are not stored and read as 0),
#          read by genes.
#
# `make` builds the three (about 3 minutes, 1.8 GB resident); `compare`
# says whether the saved results are identical. The table is the curated
# human resource (lr_database("scDiffCom", "human")).
#
#   Rscript bench/big_files_once.R LIB DIR make
#   VARNELO_NUM_THREADS=2 /usr/bin/time -v Rscript bench/big_files_once.R LIB DIR mem|tenx|genes
#   Rscript bench/big_files_once.R LIB DIR compare
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
args <- bench_args
use_lib(args[[1]])
dir <- args[[2]]
mode <- args[[3]]
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
n_tenx <- 36601L
n_chunked <- 5000L
genes_of <- function(kept, n) c(kept, sprintf("Z%05d", seq_len(n - length(kept))))

if (mode == "make") {
  source(file.path(here, "sparse_data.R"))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  db <- lr_database("scDiffCom", "human")
  partner <- unique(unlist(strsplit(c(db$ligand, db$receptor), "_", fixed = TRUE)))
  set.seed(5)
  kept <- sample(partner, 500)
  d <- make_sparse_data(500, 1e6)
  m <- d$counts
  rownames(m) <- kept
  saveRDS(list(counts = m, labels = d$labels), file.path(dir, "mem.rds"), compress = FALSE)
  saveRDS(d$labels, file.path(dir, "labels.rds"))
  rm(d)
  path <- file.path(dir, "tenx.h5")
  unlink(path)
  rhdf5::h5createFile(path)
  rhdf5::h5createGroup(path, "matrix")
  put <- function(name, v, mode) {
    rhdf5::h5createDataset(path, name, dims = length(v), chunk = min(length(v), 2^16),
                           level = 6, storage.mode = mode)
    rhdf5::h5write(v, path, name)
  }
  put("matrix/data", m@x, "double")
  put("matrix/indices", m@i, "integer")
  put("matrix/indptr", as.double(m@p), "double")
  rhdf5::h5write(c(n_tenx, ncol(m)), path, "matrix/shape")
  rhdf5::h5write(genes_of(kept, n_tenx), path, "matrix/genes")
  rhdf5::h5write(sprintf("C%07d", seq_len(ncol(m))), path, "matrix/barcodes")
  path <- file.path(dir, "genes.h5")
  unlink(path)
  rhdf5::h5createFile(path)
  rhdf5::h5createDataset(path, "expr", dims = c(n_chunked, ncol(m)), chunk = c(100L, 20000L),
                         level = 6, storage.mode = "double")
  for (s in seq(1, ncol(m), by = 50000)) {
    cols <- s:min(ncol(m), s + 49999)
    rhdf5::h5write(as.matrix(m[, cols]), path, "expr", index = list(seq_len(nrow(m)), cols))
  }
  HDF5Array::h5writeDimnames(list(genes_of(kept, n_chunked), NULL), path, "expr")
  cat(sprintf("written: %s (%.0f MB), %s (%.0f MB)\n", "tenx.h5",
              file.size(file.path(dir, "tenx.h5")) / 2^20, "genes.h5",
              file.size(path) / 2^20))
} else if (mode == "compare") {
  r <- lapply(c("mem", "tenx", "genes"), function(m) readRDS(file.path(dir, paste0("result_", m, ".rds"))))
  cat("tenx identical to mem:", identical(r[[2]], r[[1]]),
      "; genes identical to mem:", identical(r[[3]], r[[1]]), "\n")
} else {
  labels <- readRDS(file.path(dir, "labels.rds"))
  db <- lr_database("scDiffCom", "human")
  x <- switch(mode,
              mem = readRDS(file.path(dir, "mem.rds"))$counts,
              tenx = HDF5Array::TENxMatrix(file.path(dir, "tenx.h5")),
              genes = HDF5Array::HDF5Array(file.path(dir, "genes.h5"), "expr"))
  m <- measure(function() lr_analysis(x, labels, db))
  r <- m$value
  saveRDS(r, file.path(dir, paste0("result_", mode, ".rds")))
  cat(sprintf(paste0("%s (%s x %s): %.1f s elapsed, %.1f s CPU, peak extra %.0f MB; ",
                     "%d genes kept, %d over-expressed, %d table rows\n"),
              mode, format(nrow(x), big.mark = ","), format(ncol(x), big.mark = ","),
              m$elapsed, m$cpu, m$peak, length(r$kept_genes), length(r$overexpressed),
              nrow(r$communication)))
}
