# Input of the on-disk and multi-worker tests: the example data cut to the
# 81 genes that lr_pairs knows, scattered among 120 others (so that kept
# rows are not contiguous), and the dense result they must all reproduce.
# A lenient threshold keeps many genes of every kind.
blocks_fixture <- function() {
  kept <- rownames(sim_expr) %in% sim_truth$kept_genes
  rows <- sort(unique(c(seq_len(120), which(kept))))
  expr <- sim_expr[rows, ]
  list(expr = expr, labels = sim_cell_types, table = lr_pairs,
       pval_threshold = 0.05,
       kept_rows = which(rownames(expr) %in% sim_truth$kept_genes),
       dense = lr_analysis(expr, sim_cell_types, lr_pairs,
                           pval_threshold = 0.05))
}

# 40 genes x 250 cells of 4 types, heavily tied like normalised counts, with
# markers, a few negative values and stored zeros, two genes sharing a name,
# and the first and last cells empty. Returned dense and as a dgCMatrix
# holding the same values.
sparse_fixture <- function() {
  set.seed(11)
  n_genes <- 40
  n_cells <- 250
  labels <- sample(c("A", "B", "C", "D"), n_cells, replace = TRUE)
  dense <- matrix(round(stats::rexp(n_genes * n_cells), 1) *
                    (stats::runif(n_genes * n_cells) < 0.25),
                  n_genes, n_cells)
  for (g in seq(1, n_genes, by = 3)) {
    type <- c("A", "B", "C", "D")[g %% 4 + 1]
    hit <- labels == type & stats::runif(n_cells) < 0.6
    dense[g, hit] <- dense[g, hit] + 1
  }
  dense[5, 1:20] <- -dense[5, 1:20]
  dense[, c(1, n_cells)] <- 0
  rownames(dense) <- sprintf("G%02d", seq_len(n_genes))
  rownames(dense)[c(7, 31)] <- "DUP"

  nz <- which(dense != 0, arr.ind = TRUE)
  # Stored zeros, as left behind by in-place edits of a dgCMatrix.
  extra <- cbind(row = c(2, 9, 9), col = c(3, 3, 100))
  extra <- extra[dense[extra] == 0, , drop = FALSE]
  ij <- rbind(nz, extra)
  sparse <- Matrix::sparseMatrix(i = ij[, 1], j = ij[, 2], x = dense[ij],
                                 dims = dim(dense), dimnames = dimnames(dense))
  list(dense = dense, sparse = sparse, labels = labels)
}

table_of <- function(genes) {
  data.frame(ligand = genes, receptor = rev(genes),
             interaction = paste0("I", seq_along(genes)),
             stringsAsFactors = FALSE)
}

# Writes a matrix to a new HDF5 file in the session's temporary directory
# (removed with it), chunked by rows as data read by genes are best stored;
# gives the HDF5Matrix.
write_h5 <- function(x, chunk_rows = 16) {
  path <- tempfile(fileext = ".h5")
  HDF5Array::writeHDF5Array(x, path, "expr", with.dimnames = TRUE,
                            chunkdim = c(min(chunk_rows, nrow(x)), ncol(x)))
}

# Writes a matrix to a new HDF5 file stored by cell: chunks of every gene
# and `chunk_cols` cells; gives the HDF5Matrix.
write_h5_by_cell <- function(x, chunk_cols = 16) {
  path <- tempfile(fileext = ".h5")
  HDF5Array::writeHDF5Array(x, path, "expr", with.dimnames = TRUE,
                            chunkdim = c(nrow(x), min(chunk_cols, ncol(x))))
}

# Writes a matrix to a new HDF5 file in the layout of 10x Genomics (group
# "matrix": data, indices, indptr, shape, genes, barcodes; compressed
# sparse columns, one per cell), with rhdf5 itself; gives the TENxMatrix.
# `genes = FALSE` leaves the gene names out. Integer matrices are stored
# as integers.
write_tenx <- function(x, genes = TRUE) {
  path <- tempfile(fileext = ".h5")
  m <- methods::as(methods::as(Matrix::Matrix(x, sparse = TRUE), "generalMatrix"),
                   "CsparseMatrix")
  values <- if (is.integer(x)) as.integer(m@x) else m@x
  rhdf5::h5createFile(path)
  rhdf5::h5createGroup(path, "matrix")
  rhdf5::h5write(values, path, "matrix/data")
  rhdf5::h5write(m@i, path, "matrix/indices")
  rhdf5::h5write(m@p, path, "matrix/indptr")
  rhdf5::h5write(dim(m), path, "matrix/shape")
  if (genes) rhdf5::h5write(rownames(x), path, "matrix/genes")
  rhdf5::h5write(sprintf("CELL%04d", seq_len(ncol(x))), path, "matrix/barcodes")
  # TENxMatrix() tells a group from a data set through rhdf5's error
  # handling, which HDF5Array's own reads turn off.
  rhdf5::h5errorHandling("normal")
  HDF5Array::TENxMatrix(path)
}

# The matrix x written into the first rows and columns of an HDF5 data
# set of dimensions `dim` (double, compressed at level 6, chunks of
# `chunk` genes x cells), every other value left unwritten: a chunk that
# holds none of x is never stored and reads as 0, so a data set of billions
# of values takes a few hundred kB. Its genes are x's row names, then
# Z00001, Z00002, ...; gives the HDF5Matrix.
write_h5_mostly_empty <- function(x, dim, chunk) {
  path <- tempfile(fileext = ".h5")
  rhdf5::h5createFile(path)
  rhdf5::h5createDataset(path, "expr", dims = dim, chunk = chunk, level = 6,
                         storage.mode = "double")
  rhdf5::h5write(x, path, "expr", index = list(seq_len(nrow(x)), seq_len(ncol(x))))
  genes <- c(rownames(x), sprintf("Z%05d", seq_len(dim[[1]] - nrow(x))))
  HDF5Array::h5writeDimnames(list(genes, NULL), path, "expr")
  HDF5Array::HDF5Array(path, "expr")
}

# A DelayedMatrix over the matrix x whose reads of data fail with the error
# "cannot read this block" when fails(values) is TRUE for the block's
# values. DelayedArray reads nothing to learn the dimensions or names, and
# only an empty array to learn the type, so the error shows whether, and
# where, data were read. `fails` is shipped to workers: its environment
# holds only what it is given.
failing_reads <- function(x, fails = function(a) TRUE) {
  environment(fails) <- list2env(as.list(environment(fails)), parent = baseenv())
  op <- function(a) {
    if (length(a) && fails(a)) stop("cannot read this block")
    a
  }
  environment(op) <- list2env(list(fails = fails), parent = baseenv())
  DelayedArray:::stash_DelayedUnaryIsoOpStack(DelayedArray::DelayedArray(x), op)
}

# Evaluates `code` with every call of the package's internal function
# `name` recorded: `what` is applied to the environment of each call as it
# starts (its arguments are there) and its values are collected. Returns
# the list of them, with code's value as attribute "value". `name` is
# traced in the package's namespace only while `code` runs.
record_calls <- function(name, code, what = function(env) TRUE) {
  calls <- list()
  add <- function(env) calls[[length(calls) + 1L]] <<- what(env)
  suppressMessages(trace(name, where = asNamespace("varnelo"), print = FALSE,
                         tracer = bquote(.(add)(environment()))))
  on.exit(suppressMessages(untrace(name, where = asNamespace("varnelo"))))
  value <- code
  structure(calls, value = value)
}

# The expression matrices of the tests in each container the package
# reads, made from a base matrix `x`: as it is, as a dgCMatrix, as a
# DelayedMatrix in memory (behind a delayed reordering undone), in an HDF5
# file chunked by rows (read by genes), in one chunked by columns and in
# the 10x layout (both stored by cell: read once by cells).
# usable_containers() leaves out those whose packages are not installed.
containers <- list(
  dense = function(x) x,
  sparse = function(x) {
    methods::as(methods::as(Matrix::Matrix(x, sparse = TRUE), "generalMatrix"),
                "CsparseMatrix")
  },
  delayed = function(x) {
    n <- nrow(x)
    DelayedArray::DelayedArray(x[rev(seq_len(n)), , drop = FALSE])[rev(seq_len(n)), , drop = FALSE]
  },
  hdf5 = function(x) write_h5(x),
  hdf5_by_cell = function(x) write_h5_by_cell(x),
  tenx = function(x) write_tenx(x)
)
container_packages <- list(dense = "base", sparse = "Matrix", delayed = "DelayedArray",
                           hdf5 = "HDF5Array", hdf5_by_cell = "HDF5Array",
                           tenx = c("HDF5Array", "rhdf5"))
# The containers of data in a file.
file_containers <- c("hdf5", "hdf5_by_cell", "tenx")
usable_containers <- function() {
  usable <- vapply(container_packages, function(p) {
    all(vapply(p, requireNamespace, TRUE, quietly = TRUE))
  }, TRUE)
  containers[usable]
}
