# The compiled HDF5 reader against the same data in memory and against
# HDF5Array's TENxMatrix and H5ADMatrix: sparse_data.R's matrix of
# GENES x CELLS (by default 5,000 x 200,000), its rows named as
# atlas_once.R names them (the partner genes of the curated human
# resource), written once with rhdf5's chunked writes (deflate level 4,
# chunks of 2^16 values) as a 10x v3 file and as an .h5ad file (X in CSR);
# then one lr_analysis() call with the full curated human resource and
# PERMUTATIONS shuffles per route, each in a fresh process: time, CPU and
# peak extra resident memory of the call, medians of REPS runs.
# (HDF5Array's H5ADMatrix is a route too, `--routes ...,H5ADMatrix`, but
# the Debian build here fails on every sparse .h5ad file, anndata's own
# included: "Argument not of class H5IdComponent".)
#
#   VARNELO_NUM_THREADS=2 Rscript bench/h5_read.R LIB DIR [--genes 5000]
#       [--cells 200000] [--perms 1000] [--reps 3]
#       [--routes memory,tenx,h5ad,TENxMatrix]
#
# DIR keeps the data (sparse_GxC.rds, GxC.h5, GxC.h5ad) between runs.
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
valued <- c("--genes", "--cells", "--perms", "--reps", "--routes", "--route")
pos <- positional_args(valued)
lib <- pos[[1L]]
dir <- pos[[2L]]
n_genes <- as.integer(opt_value("--genes", "5000"))
n_cells <- as.integer(opt_value("--cells", "200000"))
perms <- as.numeric(opt_value("--perms", "1000"))
reps <- as.integer(opt_value("--reps", "3"))
routes <- strsplit(opt_value("--routes", "memory,tenx,h5ad,TENxMatrix"), ",")[[1L]]
route <- opt_value("--route", "")
use_lib(lib)
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
stem <- file.path(dir, sprintf("%dx%d", n_genes, n_cells))
rds <- file.path(dir, sprintf("sparse_%dx%d.rds", n_genes, n_cells))

# ---- one route, in this (fresh) process -----------------------------------
if (nzchar(route)) {
  d <- atlas_data(rds)
  labels <- d$labels
  db <- d$db
  x <- switch(route,
    memory = d$counts,
    tenx = tenx_matrix(paste0(stem, ".h5")),
    h5ad = h5ad_matrix(paste0(stem, ".h5ad")),
    TENxMatrix = HDF5Array::TENxMatrix(paste0(stem, ".h5"), "matrix"),
    H5ADMatrix = HDF5Array::H5ADMatrix(paste0(stem, ".h5ad")))
  if (route %in% c("TENxMatrix", "H5ADMatrix")) rownames(x) <- rownames(d$counts)
  rm(d)
  invisible(gc(FALSE))
  m <- measure(function() lr_analysis(x, labels, db, permutations = perms))
  cat(sprintf("RESULT %s %.2f %.2f %.0f %d\n", route, m$elapsed, m$cpu, m$peak,
              nrow(m$value$communication)))
  saveRDS(m$value, file.path(dir, paste0("result_", route, ".rds")))
  quit(save = "no")
}

# ---- the data and the files ------------------------------------------------
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
if (!file.exists(rds)) {
  source(file.path(here, "sparse_data.R"))
  d <- make_sparse_data(n_genes, n_cells)
  saveRDS(list(counts = d$counts, labels = d$labels), rds, compress = FALSE)
  rm(d)
}
write_sparse <- function(path, group, x, tenx) {
  if (file.exists(path)) return(invisible(FALSE))
  h5 <- function(name, v, mode) {
    rhdf5::h5createDataset(path, name, dims = length(v), storage.mode = mode,
                           chunk = min(length(v), 2^16), level = 4)
    rhdf5::h5write(v, path, name)
  }
  rhdf5::h5createFile(path)
  rhdf5::h5createGroup(path, group)
  h5(paste0(group, "/data"), x@x, "double")
  h5(paste0(group, "/indices"), x@i, "integer")
  h5(paste0(group, "/indptr"), x@p, "integer")
  if (tenx) {
    rhdf5::h5write(dim(x), path, paste0(group, "/shape"))
    rhdf5::h5createGroup(path, paste0(group, "/features"))
    rhdf5::h5write(rownames(x), path, paste0(group, "/features/name"))
    rhdf5::h5write(rownames(x), path, paste0(group, "/features/id"))
    rhdf5::h5write(sprintf("cell%d", seq_len(ncol(x))), path, paste0(group, "/barcodes"))
  } else {
    fid <- rhdf5::H5Fopen(path)
    on.exit(rhdf5::H5Fclose(fid))
    attr_of <- function(at, name, value) {
      g <- rhdf5::H5Gopen(fid, at)
      rhdf5::h5writeAttribute(value, g, name)
      rhdf5::H5Gclose(g)
    }
    attr_of("X", "encoding-type", "csr_matrix")
    attr_of("X", "encoding-version", "0.1.0")
    attr_of("X", "shape", rev(dim(x)))
    for (frame in c("obs", "var")) {
      rhdf5::h5createGroup(fid, frame)
      attr_of(frame, "_index", "_index")
      attr_of(frame, "encoding-type", "dataframe")
      attr_of(frame, "encoding-version", "0.2.0")
    }
    rhdf5::h5write(rownames(x), fid, "var/_index")
    rhdf5::h5write(sprintf("cell%d", seq_len(ncol(x))), fid, "obs/_index")
  }
  invisible(TRUE)
}
if (!file.exists(paste0(stem, ".h5")) || !file.exists(paste0(stem, ".h5ad"))) {
  d <- atlas_data(rds)
  t_write <- system.time({
    write_sparse(paste0(stem, ".h5"), "matrix", d$counts, TRUE)
    write_sparse(paste0(stem, ".h5ad"), "X", d$counts, FALSE)
  })[["elapsed"]]
  cat(sprintf("written in %.0f s: %s.h5 (%.0f MB) and .h5ad (%.0f MB), %.0f M non-zeros\n",
              t_write, stem, file.size(paste0(stem, ".h5")) / 2^20,
              file.size(paste0(stem, ".h5ad")) / 2^20, length(d$counts@x) / 1e6))
  rm(d)
}

# ---- every route, REPS fresh processes each --------------------------------
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rows <- list()
for (r in seq_len(reps)) {
  for (rt in routes) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(script, lib, dir, "--genes", n_genes, "--cells", n_cells,
                     "--perms", perms, "--route", rt), stdout = TRUE, stderr = TRUE)
    line <- grep("^RESULT ", out, value = TRUE)
    if (!length(line)) {
      cat("route", rt, "failed:\n", paste(utils::tail(out, 5), collapse = "\n"), "\n")
      next
    }
    f <- strsplit(line, " ")[[1L]]
    rows[[length(rows) + 1L]] <- data.frame(route = rt, elapsed = as.numeric(f[[3L]]),
                                            cpu = as.numeric(f[[4L]]),
                                            peak_mb = as.numeric(f[[5L]]),
                                            rows = as.integer(f[[6L]]))
  }
}
res <- do.call(rbind, rows)
med <- aggregate(cbind(elapsed, cpu, peak_mb) ~ route, res, stats::median)
med$vs_memory <- med$elapsed / med$elapsed[med$route == "memory"]
cat(sprintf("%d genes x %d cells, permutations = %g, %s threads, medians of %d\n",
            n_genes, n_cells, perms, Sys.getenv("VARNELO_NUM_THREADS"), reps))
print(med[match(routes, med$route), ], row.names = FALSE, digits = 3)
done <- intersect(setdiff(routes, "memory"), res$route)
same <- vapply(done, function(rt) {
  identical(readRDS(file.path(dir, paste0("result_", rt, ".rds"))),
            readRDS(file.path(dir, "result_memory.rds")))
}, TRUE)
cat("identical to the in-memory result:", paste(names(same), same, collapse = ", "), "\n")
