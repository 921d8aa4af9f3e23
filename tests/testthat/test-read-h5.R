# The compiled HDF5 reader (R/read-h5.R, src/h5/): .h5ad files written by
# the real anndata (when python3 and anndata are there) and by h5py by hand
# for the encodings that version does not write, 10x files and HDF5Array
# datasets; every layout gives the result of the same values in memory,
# bit for bit, for every thread count and block size. Then bad files.

skip_if_not(varnelo:::h5_reader_built(), "built without HDF5")
skip_if_not_installed("Matrix")

# The first python3 that has anndata (Debian's python3-anndata is in
# /usr/bin; another python3 may come first on the path).
python <- Filter(function(p) {
  nzchar(p) && identical(suppressWarnings(system2(
    p, c("-c", shQuote("import anndata, h5py")), stdout = FALSE, stderr = FALSE)), 0L)
}, unique(c(Sys.which("python3"), "/usr/bin/python3")))
has_anndata <- length(python) > 0L
python <- if (has_anndata) python[[1L]] else ""

# A small data set: the partner genes of lr_pairs and some others, 60
# cells of each type, with values as they stand (doubles) and as counts.
h5_fixture <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    types <- unique(sim_cell_types)
    cells <- unlist(lapply(types, function(t) which(sim_cell_types == t)[1:60]))
    partners <- unique(unlist(strsplit(c(lr_pairs$ligand, lr_pairs$receptor), "_")))
    genes <- sort(c(intersect(rownames(sim_expr), partners),
                    setdiff(rownames(sim_expr), partners)[1:40]))
    genes <- rownames(sim_expr)[rownames(sim_expr) %in% genes]
    x <- sim_expr[genes, cells]
    colnames(x) <- paste0("cell", seq_along(cells))
    counts <- round(x * 10)
    labels <- sim_cell_types[cells]
    cond <- rep(c("control", "treated"), length.out = length(cells))
    smp <- paste0(cond, rep(1:3, each = 2, length.out = length(cells)))
    cache <<- list(x = x, counts = counts, labels = labels, cond = cond,
                   samples = smp,
                   sparse = methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"),
                   sparse_counts = methods::as(methods::as(counts, "CsparseMatrix"), "generalMatrix"))
    cache
  }
})

h5_dir <- local({
  dir <- NULL
  function() {
    if (is.null(dir)) {
      dir <<- tempfile("h5-")
      dir.create(dir)
    }
    dir
  }
})

# Runs python3 on `code` with the fixture's values in the files it reads.
run_python <- function(code) {
  f <- h5_fixture()
  dir <- h5_dir()
  Matrix::writeMM(f$sparse, file.path(dir, "x.mtx"))
  Matrix::writeMM(f$sparse_counts, file.path(dir, "counts.mtx"))
  utils::write.csv(data.frame(cell = colnames(f$x), ct = f$labels,
                              cond = f$cond, smp = f$samples),
                   file.path(dir, "obs.csv"), row.names = FALSE)
  writeLines(rownames(f$x), file.path(dir, "genes.txt"))
  script <- file.path(dir, "write.py")
  writeLines(c(
    "import warnings; warnings.simplefilter('ignore')",
    "import numpy as np, pandas as pd, scipy.io, scipy.sparse as sp, h5py, anndata",
    sprintf("d = %s", deparse(dir)),
    "x = sp.csr_matrix(scipy.io.mmread(d + '/x.mtx').T).astype(np.float64)",
    "counts = sp.csr_matrix(scipy.io.mmread(d + '/counts.mtx').T).astype(np.float64)",
    "obs = pd.read_csv(d + '/obs.csv', index_col=0)",
    "for c in ['ct', 'cond', 'smp']: obs[c] = pd.Categorical(obs[c])",
    "genes = [l.strip() for l in open(d + '/genes.txt')]",
    "var = pd.DataFrame({'feature_name': pd.Categorical(genes), 'gene_ids': ['ENSG%05d' % i for i in range(len(genes))]}, index=genes)",
    code), script)
  out <- system2(python, script, stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  invisible(dir)
}

anndata_files <- local({
  done <- FALSE
  function() {
    if (!done) {
      run_python(c(
        "def ad(X): return anndata.AnnData(X=X, obs=obs, var=var, dtype=np.float64)",
        "a = ad(x); a.layers['counts'] = counts.tocsc(); a.raw = anndata.AnnData(X=counts, obs=obs, var=var, dtype=np.float64)",
        "a.write_h5ad(d + '/csr.h5ad', compression='gzip')",
        "ad(x.tocsc()).write_h5ad(d + '/csc.h5ad')",
        "ad(x.toarray()).write_h5ad(d + '/dense.h5ad', compression='gzip')",
        "ad(x.toarray()).write_h5ad(d + '/dense_plain.h5ad')",
        # The same values in small chunks, shuffled and deflated, indices
        # as 64-bit integers: many chunks per slab and per gene.
        "import shutil",
        "for name, fmt in [('chunked_csr', x), ('chunked_csc', x.tocsc())]:",
        "    shutil.copy(d + '/csc.h5ad', d + '/' + name + '.h5ad')",
        "    with h5py.File(d + '/' + name + '.h5ad', 'r+') as f:",
        "        del f['X']",
        "        g = f.create_group('X')",
        "        g.attrs['encoding-type'] = 'csr_matrix' if name == 'chunked_csr' else 'csc_matrix'",
        "        g.attrs['encoding-version'] = '0.1.0'",
        "        g.attrs['shape'] = np.array(x.shape)",
        "        g.create_dataset('data', data=fmt.data, chunks=(7,), shuffle=True, compression='gzip')",
        "        g.create_dataset('indices', data=fmt.indices.astype(np.int64), chunks=(5,), shuffle=True, compression='gzip')",
        "        g.create_dataset('indptr', data=fmt.indptr.astype(np.int64), chunks=(11,), compression='gzip')",
        "shutil.copy(d + '/csc.h5ad', d + '/chunked_dense.h5ad')",
        "with h5py.File(d + '/chunked_dense.h5ad', 'r+') as f:",
        "    del f['X']",
        "    f.create_dataset('X', data=x.toarray(), chunks=(7, 5), shuffle=True, compression='gzip')",
        # 10x files: v3 (matrix/) and v2 (a genome group), counts.
        "m = counts.T.tocsc()  # genes x cells, compressed by cell",
        "for v3 in [True, False]:",
        "    with h5py.File(d + ('/tenx3.h5' if v3 else '/tenx2.h5'), 'w') as f:",
        "        g = f.create_group('matrix' if v3 else 'GRCh38')",
        "        g.create_dataset('data', data=m.data.astype(np.int32), chunks=(13,), compression='gzip')",
        "        g.create_dataset('indices', data=m.indices.astype(np.int64), chunks=(13,), compression='gzip')",
        "        g.create_dataset('indptr', data=m.indptr.astype(np.int64))",
        "        g.create_dataset('shape', data=np.array(m.shape, dtype=np.int32))",
        "        g.create_dataset('barcodes', data=np.array(obs.index, dtype='S'))",
        "        if v3:",
        "            h = g.create_group('features')",
        "            h.create_dataset('name', data=np.array(genes, dtype='S'))",
        "            h.create_dataset('id', data=np.array(var['gene_ids'], dtype='S'))",
        "        else:",
        "            g.create_dataset('gene_names', data=np.array(genes, dtype='S'))",
        "            g.create_dataset('genes', data=np.array(var['gene_ids'], dtype='S'))"
      ))
      done <<- TRUE
    }
    h5_dir()
  }
})

# Labels as an obs categorical gives them: a factor whose levels are the
# categories, which pandas sorts by code point (a factor's order is the
# order of the cell types in the results).
as_categorical <- function(x) factor(x, levels = sort(unique(x), method = "radix"))

test_that("every layout gives the in-memory result, bit for bit, at 1 and 2 threads and any block size", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  dir <- anndata_files()
  f <- h5_fixture()
  expected <- lr_analysis(f$sparse, f$labels, lr_pairs, permutations = 50)
  expected_counts <- lr_analysis(f$sparse_counts, f$labels, lr_pairs, permutations = 50)
  cases <- list(
    list("csr", function() h5ad_matrix(file.path(dir, "csr.h5ad")), expected),
    list("csc", function() h5ad_matrix(file.path(dir, "csc.h5ad")), expected),
    list("dense", function() h5ad_matrix(file.path(dir, "dense.h5ad")), expected),
    list("dense, not chunked", function() h5ad_matrix(file.path(dir, "dense_plain.h5ad")), expected),
    list("csr in small shuffled chunks", function() h5ad_matrix(file.path(dir, "chunked_csr.h5ad")), expected),
    list("csc in small shuffled chunks", function() h5ad_matrix(file.path(dir, "chunked_csc.h5ad")), expected),
    list("dense in 7 x 5 chunks", function() h5ad_matrix(file.path(dir, "chunked_dense.h5ad")), expected),
    list("layer counts (csc)", function() h5ad_matrix(file.path(dir, "csr.h5ad"), "counts"), expected_counts),
    list("raw/X", function() h5ad_matrix(file.path(dir, "csr.h5ad"), "raw"), expected_counts),
    list("10x v3", function() tenx_matrix(file.path(dir, "tenx3.h5")), expected_counts),
    list("10x v2", function() tenx_matrix(file.path(dir, "tenx2.h5")), expected_counts)
  )
  old <- Sys.getenv("VARNELO_NUM_THREADS")
  on.exit(Sys.setenv(VARNELO_NUM_THREADS = old), add = TRUE)
  for (case in cases) {
    m <- case[[2]]()
    expect_identical(dim(m), dim(f$x), info = case[[1]])
    for (threads in c("1", "2")) {
      Sys.setenv(VARNELO_NUM_THREADS = threads)
      for (block_rows in list(NULL, 7L)) {
        got <- lr_analysis(m, f$labels, lr_pairs, permutations = 50,
                           block_rows = block_rows)
        expect_identical(got, case[[3]], info = paste(case[[1]], threads, "threads, block_rows",
                                                      format(block_rows)))
      }
    }
  }
})

test_that("a path and obs column names stand for the file and its cell types", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  dir <- anndata_files()
  f <- h5_fixture()
  path <- file.path(dir, "csr.h5ad")
  expected <- lr_analysis(f$sparse, as_categorical(f$labels), lr_pairs)
  expect_identical(lr_analysis(path, "ct", lr_pairs), expected)
  expect_identical(lr_analysis(h5ad_matrix(path), "ct", lr_pairs), expected)
  expect_identical(lr_analysis(file.path(dir, "tenx3.h5"), f$labels, lr_pairs),
                   lr_analysis(f$sparse_counts, f$labels, lr_pairs))
  # Gene names from the var index or a var column (a categorical here, as
  # CELLxGENE writes its feature_name).
  expect_identical(rownames(h5ad_matrix(path)), rownames(f$x))
  expect_identical(rownames(h5ad_matrix(path, genes = "feature_name")), rownames(f$x))
  expect_identical(rownames(h5ad_matrix(path, genes = "gene_ids"))[1:2], c("ENSG00000", "ENSG00001"))
  expect_identical(rownames(tenx_matrix(file.path(dir, "tenx3.h5"), genes = "id"))[1:2],
                   c("ENSG00000", "ENSG00001"))
  expect_error(h5ad_matrix(path, genes = "symbol"),
               "`genes`: var of the file .* has no column \"symbol\"; its columns are: \"feature_name\", \"gene_ids\"",
               class = "varnelo_arg_error")
  obs <- h5ad_obs(path)
  expect_identical(as.character(obs$ct), f$labels)
  expect_s3_class(obs$ct, "factor")
  expect_identical(rownames(obs), colnames(f$x))
  expect_error(lr_analysis(path, "cell_type", lr_pairs),
               "obs of the file .* has no column \"cell_type\"; its columns are: \"ct\", \"cond\", \"smp\"",
               class = "varnelo_arg_error")
  expect_error(h5ad_matrix(path, "spliced"),
               "has no layer \"spliced\"; it holds: \"X\", \"raw\", \"counts\"",
               class = "varnelo_arg_error")
})

test_that("lr_compare() reads the file, its obs columns and its counts", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  dir <- anndata_files()
  f <- h5_fixture()
  path <- file.path(dir, "csr.h5ad")
  expected <- lr_compare(f$sparse, as_categorical(f$labels), as_categorical(f$cond), lr_pairs,
                         permutations = 20)
  expect_identical(lr_compare(path, "ct", "cond", lr_pairs, permutations = 20), expected)
  skip_if_not_installed("edgeR")
  by_sample <- lr_compare(f$sparse, as_categorical(f$labels), as_categorical(f$cond), lr_pairs,
                          samples = f$samples, counts = f$sparse_counts)
  got <- lr_compare(h5ad_matrix(path), "ct", "cond", lr_pairs, samples = "smp")
  expect_identical(got$table, by_sample$table)
  got_layer <- lr_compare(path, "ct", "cond", lr_pairs, samples = "smp",
                          counts = "counts")
  expect_identical(got_layer$table, by_sample$table)
  expect_error(lr_compare(path, "ct", "cond", lr_pairs, samples = "smp",
                          counts = "spliced"),
               "has no layer \"spliced\"; it holds", class = "varnelo_arg_error")
})

test_that("HDF5Array's dense datasets are read in any chunk shape", {
  skip_if_not_installed("HDF5Array")
  f <- h5_fixture()
  expected <- lr_analysis(f$sparse, f$labels, lr_pairs, permutations = 20)
  for (chunk in list(c(7L, 11L), c(1L, ncol(f$x)), c(nrow(f$x), 1L))) {
    path <- tempfile(fileext = ".h5")
    HDF5Array::writeHDF5Array(f$x, path, "expr", chunkdim = chunk, level = 6L)
    m <- h5_dense_matrix(path, "expr", genes = rownames(f$x))
    expect_identical(lr_analysis(m, f$labels, lr_pairs, permutations = 20), expected,
                     info = paste(chunk, collapse = " x "))
  }
})

test_that("encodings of other anndata versions: 0.7 categoricals, nullable arrays, obsm", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  dir <- run_python(c(
    "with h5py.File(d + '/old.h5ad', 'w') as f:",
    "    f.attrs['encoding-type'] = 'anndata'",
    "    X = f.create_group('X'); X.attrs['encoding-type'] = 'csr_matrix'; X.attrs['shape'] = np.array(x.shape)",
    "    X['data'] = x.data; X['indices'] = x.indices; X['indptr'] = x.indptr",
    "    o = f.create_group('obs'); o.attrs['_index'] = 'cell'",
    "    o.attrs['column-order'] = np.array(['ct', 'n', 'flag', 'bad'], dtype=h5py.special_dtype(vlen=str))",
    "    o.create_dataset('cell', data=np.array(obs.index, dtype=h5py.special_dtype(vlen=str)))",
    "    cats = o.create_group('__categories')",
    "    cats.create_dataset('ct', data=np.array(obs['ct'].cat.categories, dtype=h5py.special_dtype(vlen=str)))",
    "    o.create_dataset('ct', data=obs['ct'].cat.codes.values.astype(np.int8))",
    "    o['ct'].attrs['categories'] = cats['ct'].ref",
    "    n = o.create_group('n'); n.attrs['encoding-type'] = 'nullable-integer'",
    "    n['values'] = np.arange(x.shape[0]); n['mask'] = np.arange(x.shape[0]) % 5 == 0",
    "    b = o.create_group('flag'); b.attrs['encoding-type'] = 'nullable-boolean'",
    "    b['values'] = np.arange(x.shape[0]) % 2 == 0; b['mask'] = np.arange(x.shape[0]) == 1",
    "    c = o.create_group('bad'); c.attrs['encoding-type'] = 'categorical'",
    "    c['codes'] = np.full(x.shape[0], 3, dtype=np.int8); c['categories'] = np.array(['a', 'b'], dtype=h5py.special_dtype(vlen=str))",
    "    v = f.create_group('var'); v.attrs['_index'] = '_index'",
    "    v.create_dataset('_index', data=np.array(genes, dtype=h5py.special_dtype(vlen=str)))",
    "    f.create_group('obsm')['spatial'] = np.column_stack([np.arange(x.shape[0]), np.arange(x.shape[0]) * 2.0])"
  ))
  f <- h5_fixture()
  path <- file.path(dir, "old.h5ad")
  obs <- h5ad_obs(path, c("ct", "n", "flag"))
  expect_identical(as.character(obs$ct), f$labels)
  n <- seq_len(ncol(f$x)) - 1
  n[n %% 5 == 0] <- NA
  expect_identical(obs$n, n)
  expect_identical(obs$flag, ifelse(seq_len(ncol(f$x)) == 2L, NA, (seq_len(ncol(f$x)) - 1) %% 2 == 0))
  expect_identical(lr_analysis(path, "ct", lr_pairs),
                   lr_analysis(f$sparse, as_categorical(f$labels), lr_pairs))
  expect_error(h5ad_obs(path, "bad"), "categorical whose codes run past its 2 categories",
               class = "varnelo_read_failure")
  xy <- h5ad_obsm(path, "spatial")
  expect_identical(dim(xy), c(ncol(f$x), 2L))
  expect_identical(xy[, 2], 2 * (seq_len(ncol(f$x)) - 1))
  expect_error(h5ad_obsm(path, "umap"), "no matrix \"obsm/umap\"; obsm holds: \"spatial\"")
})

test_that("bad files are clear errors naming the file, and nothing is returned", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  f <- h5_fixture()
  dir <- run_python(c(
    "def csr(name, data, indices, indptr, shape):",
    "    with h5py.File(d + '/' + name + '.h5ad', 'w') as f:",
    "        X = f.create_group('X'); X.attrs['encoding-type'] = 'csr_matrix'; X.attrs['shape'] = np.array(shape)",
    "        X['data'] = data; X['indices'] = indices; X['indptr'] = indptr",
    "        o = f.create_group('obs'); o.attrs['_index'] = '_index'",
    "        o['_index'] = np.array(obs.index, dtype=h5py.special_dtype(vlen=str))",
    "        v = f.create_group('var'); v.attrs['_index'] = '_index'",
    "        v['_index'] = np.array(genes, dtype=h5py.special_dtype(vlen=str))",
    "csr('short_indptr', x.data, x.indices, x.indptr[:-3], x.shape)",
    "csr('short_data', x.data[:-4], x.indices, x.indptr, x.shape)",
    "bad = x.indices.copy(); bad[10] = 100000",
    "csr('out_of_range', x.data, bad, x.indptr, x.shape)",
    "uns = x.indices.copy(); r = x.indptr[3]; uns[r], uns[r + 1] = uns[r + 1], uns[r]",
    "csr('unsorted', x.data, uns, x.indptr, x.shape)",
    "nan = x.data.copy(); nan[:] = np.where(np.arange(len(nan)) == 5, np.nan, nan)",
    "csr('nan', nan, x.indices, x.indptr, x.shape)",
    "inf = x.data.copy(); inf[:] = np.inf",
    "csr('inf', inf, x.indices, x.indptr, x.shape)"
  ))
  at <- function(name) file.path(dir, paste0(name, ".h5ad"))
  run <- function(path) lr_analysis(h5ad_matrix(path), f$labels, lr_pairs)
  expect_error(h5ad_matrix(at("nothing")), "the file .*nothing.h5ad\" does not exist",
               class = "varnelo_arg_error")
  # Through a path, the error is the user's call's.
  e <- expect_error(lr_analysis(at("nothing"), "ct", lr_pairs), "does not exist",
                    class = "varnelo_arg_error")
  expect_identical(conditionCall(e)[[1L]], as.name("lr_analysis"))
  expect_error(lr_analysis(file.path(dir, "notes.txt"), "ct", lr_pairs),
               "give the path of an .h5ad or a 10x .h5 file", class = "varnelo_arg_error")
  # Text that is not one path goes to the matrix methods' checks.
  expect_error(lr_analysis(matrix("1", 2, 2), "ct", lr_pairs),
               "must be a numeric matrix or a dgCMatrix", class = "varnelo_arg_error")
  expect_error(lr_compare(c("a.h5ad", "b.h5ad"), "ct", "cond", lr_pairs),
               "must be a numeric matrix or a dgCMatrix", class = "varnelo_arg_error")
  expect_error(h5ad_matrix(at("short_indptr")), "short_indptr.h5ad\" is damaged: \"X/indptr\" holds",
               class = "varnelo_read_failure")
  expect_error(h5ad_matrix(at("short_data")), "is damaged: \"X/data\" holds .* values but \"X/indices\"",
               class = "varnelo_read_failure")
  expect_error(run(at("out_of_range")), "out_of_range.h5ad.*gene index 100000 .*outside the matrix's",
               class = "varnelo_read_failure")
  expect_error(run(at("unsorted")), "unsorted.h5ad.*is not sorted: in cell 4",
               class = "varnelo_read_failure")
  expect_error(run(at("nan")), "must not contain NA or NaN values \\(gene .*, in the file .*nan.h5ad",
               class = "varnelo_na_values")
  expect_error(run(at("inf")), "must not contain infinite values .*inf.h5ad",
               class = "varnelo_na_values")
  # Not HDF5, truncated, replaced and removed files.
  text <- tempfile(fileext = ".h5ad")
  writeLines("not a file of cells", text)
  expect_error(h5ad_matrix(text), "is not an HDF5 file", class = "varnelo_read_failure")
  good <- file.path(anndata_files(), "csr.h5ad")
  cut <- tempfile(fileext = ".h5ad")
  bytes <- readBin(good, "raw", file.size(good))
  writeBin(bytes[seq_len(length(bytes) %/% 2)], cut)
  expect_error(lr_analysis(h5ad_matrix(cut), f$labels, lr_pairs), "cut|truncated|damaged|HDF5",
               class = "varnelo_condition")
  copy <- tempfile(fileext = ".h5ad")
  file.copy(good, copy)
  m <- h5ad_matrix(copy)
  file.copy(file.path(anndata_files(), "csc.h5ad"), copy, overwrite = TRUE)
  Sys.setFileTime(copy, Sys.time() + 5)
  expect_error(lr_analysis(m, f$labels, lr_pairs), "changed since it was opened",
               class = "varnelo_read_failure")
  unlink(copy)
  expect_error(lr_analysis(m, f$labels, lr_pairs), "is gone: it was removed",
               class = "varnelo_read_failure")
})

test_that("a file of more than 2^31 values that is small on disk is read as in memory", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  # 60,000 genes x 40,000 cells (2.4e9 values), 2,000 non-zeros, in the
  # partner genes of lr_pairs and a few others.
  partners <- unique(unlist(strsplit(c(lr_pairs$ligand, lr_pairs$receptor), "_")))
  genes <- c(partners, sprintf("G%05d", seq_len(60000 - length(partners))))
  set.seed(3)
  cells <- sort(sample.int(40000, 2000))
  x <- Matrix::sparseMatrix(i = sample.int(length(partners) + 20L, 2000, replace = TRUE),
                            j = cells, x = as.double(sample.int(9, 2000, replace = TRUE)),
                            dims = c(60000L, 40000L), dimnames = list(genes, NULL))
  x <- methods::as(x, "generalMatrix")
  labels <- rep(c("A", "B", "C", "D"), length.out = 40000)
  dir <- h5_dir()
  writeLines(genes, file.path(dir, "big_genes.txt"))
  utils::write.table(data.frame(p = x@p), file.path(dir, "big_p.txt"), row.names = FALSE, col.names = FALSE)
  utils::write.table(data.frame(i = x@i, x = x@x), file.path(dir, "big_ix.txt"), row.names = FALSE,
                     col.names = FALSE)
  run_python(c(
    "p = np.loadtxt(d + '/big_p.txt', dtype=np.int64)",
    "ix = np.loadtxt(d + '/big_ix.txt')",
    "g = [l.strip() for l in open(d + '/big_genes.txt')]",
    "with h5py.File(d + '/big.h5', 'w') as f:",
    "    m = f.create_group('matrix')",
    "    m.create_dataset('data', data=ix[:, 1], chunks=(64,), compression='gzip')",
    "    m.create_dataset('indices', data=ix[:, 0].astype(np.int64), chunks=(64,), compression='gzip')",
    "    m.create_dataset('indptr', data=p, compression='gzip')",
    "    m['shape'] = np.array([60000, 40000], dtype=np.int64)",
    "    m.create_group('features').create_dataset('name', data=np.array(g, dtype='S'))"
  ))
  path <- file.path(dir, "big.h5")
  expect_lt(file.size(path), 2e6)
  m <- tenx_matrix(path)
  expect_identical(dim(m), c(60000L, 40000L))
  expect_gt(prod(as.double(dim(m))), 2^31)
  expect_identical(lr_analysis(m, labels, lr_pairs, permutations = 20),
                   lr_analysis(x, labels, lr_pairs, permutations = 20))
})

test_that("the compact rows give every kind of value back exactly: 16-bit whole numbers, floats, doubles, mixed", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  f <- h5_fixture()
  n <- ncol(f$x)
  half <- seq_len(n) > n / 2
  # Each piece of the read keeps its values in the smallest form that gives
  # them back: the cases make each form, and pieces of different forms.
  kinds <- list(
    whole = f$counts,
    float = round(f$x * 256) / 256,
    big_whole = f$counts * 70000,
    negative = -f$counts,
    double = f$counts * 2^30 + 1 / 3,
    mixed = f$counts * rep(ifelse(half, 1, 1 / 4), each = nrow(f$x)),
    mixed_double = f$counts * rep(ifelse(half, 1, 1 / 3), each = nrow(f$x))
  )
  # Bytes per non-zero: a 32-bit cell and the value's form (the widest of
  # a slab's pieces: this file is one slab).
  bytes <- c(whole = 6, float = 8, big_whole = 8, negative = 8, double = 12,
             mixed = 8, mixed_double = 12)
  dir <- h5_dir()
  for (k in names(kinds)) {
    s <- methods::as(methods::as(kinds[[k]], "CsparseMatrix"), "generalMatrix")
    Matrix::writeMM(s, file.path(dir, paste0("kind_", k, ".mtx")))
  }
  run_python(c(
    sprintf("kinds = [%s]", paste0("'", names(kinds), "'", collapse = ", ")),
    "for k in kinds:",
    "    m = sp.csc_matrix(scipy.io.mmread(d + '/kind_' + k + '.mtx')).astype(np.float64)",
    "    with h5py.File(d + '/kind_' + k + '.h5', 'w') as f:",
    "        g = f.create_group('matrix')",
    "        g.create_dataset('data', data=m.data, chunks=(13,), compression='gzip')",
    "        g.create_dataset('indices', data=m.indices.astype(np.int64), chunks=(13,), compression='gzip')",
    "        g.create_dataset('indptr', data=m.indptr.astype(np.int64))",
    "        g.create_dataset('shape', data=np.array(m.shape, dtype=np.int64))",
    "        g.create_group('features').create_dataset('name', data=np.array(genes, dtype='S'))"
  ))
  old <- Sys.getenv("VARNELO_NUM_THREADS")
  on.exit(Sys.setenv(VARNELO_NUM_THREADS = old), add = TRUE)
  Sys.setenv(VARNELO_NUM_THREADS = "2")
  for (k in names(kinds)) {
    # The values as written to the file and read back in R.
    x <- methods::as(Matrix::readMM(file.path(dir, paste0("kind_", k, ".mtx"))), "CsparseMatrix")
    dimnames(x) <- dimnames(f$x)
    m <- tenx_matrix(file.path(dir, paste0("kind_", k, ".h5")))
    rows <- varnelo:::read_h5_rows(m, seq_len(nrow(m)))$x
    expect_equal(rows$n, as.double(Matrix::nnzero(x)), info = k)
    expect_equal(rows$bytes / rows$n, bytes[[k]], info = k)
    expect_identical(lr_analysis(m, f$labels, lr_pairs, permutations = 30),
                     lr_analysis(x, f$labels, lr_pairs, permutations = 30), info = k)
    expect_identical(lr_analysis(m, f$labels, lr_pairs, permutations = 30, block_rows = 7L),
                     lr_analysis(x, f$labels, lr_pairs, permutations = 30), info = k)
  }
})

test_that("the methods that read the whole matrix read it from every file as from memory", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  skip_if_not_installed("HDF5Array")
  dir <- anndata_files()
  f <- h5_fixture()
  dense_path <- file.path(dir, "expr_whole.h5")
  if (!file.exists(dense_path)) {
    HDF5Array::writeHDF5Array(f$x, dense_path, "expr", chunkdim = c(7L, 11L), level = 6L)
  }
  # Every method but the geometric mean reads the whole matrix's minimum;
  # SingleCellSignalR its mean. Values stored by cell (10x, CSR, a dense
  # dataset of cells x genes) are added in the order of a dgCMatrix's, so
  # the sum is the same bit for bit; CSC adds them gene after gene, the
  # same sum to rounding.
  methods <- c("singlecellsignalr", "natmi")
  cases <- list(
    list("10x v3", function() tenx_matrix(file.path(dir, "tenx3.h5")), f$sparse_counts, TRUE),
    list("10x v2", function() tenx_matrix(file.path(dir, "tenx2.h5")), f$sparse_counts, TRUE),
    list("csr", function() h5ad_matrix(file.path(dir, "csr.h5ad")), f$sparse, TRUE),
    list("csr in small shuffled chunks", function() h5ad_matrix(file.path(dir, "chunked_csr.h5ad")),
         f$sparse, TRUE),
    list("raw/X", function() h5ad_matrix(file.path(dir, "csr.h5ad"), "raw"), f$sparse_counts, TRUE),
    list("layer counts (csc)", function() h5ad_matrix(file.path(dir, "csr.h5ad"), "counts"),
         f$sparse_counts, FALSE),
    list("csc", function() h5ad_matrix(file.path(dir, "csc.h5ad")), f$sparse, FALSE),
    list("dense h5ad in 7 x 5 chunks", function() h5ad_matrix(file.path(dir, "chunked_dense.h5ad")),
         f$sparse, TRUE),
    list("dense h5ad, not chunked", function() h5ad_matrix(file.path(dir, "dense_plain.h5ad")),
         f$sparse, TRUE),
    list("HDF5Array dataset", function() h5_dense_matrix(dense_path, "expr", rownames(f$x)),
         f$sparse, TRUE)
  )
  old <- Sys.getenv("VARNELO_NUM_THREADS")
  on.exit(Sys.setenv(VARNELO_NUM_THREADS = old), add = TRUE)
  for (case in cases) {
    m <- case[[2]]()
    expected <- lr_analysis(case[[3]], f$labels, lr_pairs, methods = methods, permutations = 0)
    whole <- varnelo:::whole_values(case[[3]])
    for (threads in c("1", "2")) {
      Sys.setenv(VARNELO_NUM_THREADS = threads)
      info <- paste(case[[1]], threads, "threads")
      got <- lr_analysis(m, f$labels, lr_pairs, methods = methods, permutations = 0)
      if (case[[4]]) {
        expect_identical(varnelo:::whole_values(m), whole, info = info)
        expect_identical(got, expected, info = info)
      } else {
        expect_equal(varnelo:::whole_values(m), whole, tolerance = 1e-14, info = info)
        expect_equal(got, expected, tolerance = 1e-12, info = info)
      }
    }
  }
  # As a base matrix of the same values.
  expect_identical(varnelo:::whole_values(h5_dense_matrix(dense_path, "expr", rownames(f$x))),
                   varnelo:::whole_values(f$x))
})

test_that("NA and NaN outside the table's genes give the whole matrix's mean and minimum as in memory", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  f <- h5_fixture()
  partners <- unique(unlist(strsplit(c(lr_pairs$ligand, lr_pairs$receptor), "_")))
  others <- which(!rownames(f$x) %in% partners)
  # The first stored entry (in cell order) of two genes outside the table.
  first_cell <- function(g) which(f$x[g, ] != 0)[[1L]]
  g1 <- others[[1L]]
  g2 <- others[[2L]]
  dir <- run_python(c(
    sprintf("g1, g2 = %d, %d", g1 - 1L, g2 - 1L),
    "na = np.array([0x7FF00000000007A2], dtype=np.uint64).view(np.float64)[0]",
    "def write(name, marks):",
    "    y = x.copy(); y.sort_indices()",
    "    for g, v in marks:",
    "        y.data[np.flatnonzero(y.indices == g)[0]] = v",
    "        a = anndata.AnnData(X=y, obs=obs, var=var, dtype=np.float64)",
    "    a.write_h5ad(d + '/' + name + '.h5ad')",
    "write('nan_outside', [(g1, np.nan)])",
    "write('na_nan_outside', [(g1, np.nan), (g2, na)])"
  ))
  for (case in list(list("nan_outside", list(c(g1, NaN))),
                    list("na_nan_outside", list(c(g1, NaN), c(g2, NA))))) {
    mem <- f$sparse
    for (mark in case[[2]]) mem[mark[[1]], first_cell(mark[[1]])] <- mark[[2]]
    m <- h5ad_matrix(file.path(dir, paste0(case[[1]], ".h5ad")))
    expect_identical(varnelo:::whole_values(m), varnelo:::whole_values(mem), info = case[[1]])
    expect_identical(lr_analysis(m, f$labels, lr_pairs, methods = "singlecellsignalr",
                                 permutations = 0),
                     lr_analysis(mem, f$labels, lr_pairs, methods = "singlecellsignalr",
                                 permutations = 0),
                     info = case[[1]])
  }
})

test_that("the whole matrix of a file that went away or is damaged is a read error naming it", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  f <- h5_fixture()
  copy <- tempfile(fileext = ".h5ad")
  file.copy(file.path(anndata_files(), "csr.h5ad"), copy)
  m <- h5ad_matrix(copy)
  unlink(copy)
  expect_error(varnelo:::whole_values(m), "is gone: it was removed", class = "varnelo_read_failure")
  # X/data cut in the middle of its chunks: the values cannot be decoded.
  dir <- run_python(c(
    "with h5py.File(d + '/bad_data.h5ad', 'w') as h:",
    "    X = h.create_group('X'); X.attrs['encoding-type'] = 'csr_matrix'; X.attrs['shape'] = np.array(x.shape)",
    "    X.create_dataset('data', data=x.data, chunks=(7,), compression='gzip')",
    "    X['indices'] = x.indices; X['indptr'] = x.indptr",
    "    v = h.create_group('var'); v.attrs['_index'] = '_index'",
    "    v['_index'] = np.array(genes, dtype=h5py.special_dtype(vlen=str))",
    "    off = X['data'].id.get_chunk_info(3).byte_offset",
    "with open(d + '/bad_data.h5ad', 'r+b') as g:",
    "    g.seek(off); g.write(b'\\x00' * 8)"
  ))
  m <- h5ad_matrix(file.path(dir, "bad_data.h5ad"))
  expect_error(varnelo:::whole_values(m), "could not read `expr` \\(X\\) from the file .*bad_data.h5ad",
               class = "varnelo_read_failure")
})

test_that("workers in fresh processes read a file with nothing but varnelo loaded", {
  skip_if_not(has_anndata, "python3 with anndata is not available")
  skip_if_not_installed("BiocParallel")
  dir <- anndata_files()
  f <- h5_fixture()
  m <- tenx_matrix(file.path(dir, "tenx3.h5"))
  expect_identical(varnelo:::block_session(m)$packages, character())
  workers <- BiocParallel::SnowParam(2)
  on.exit(BiocParallel::bpstop(workers), add = TRUE)
  expect_identical(lr_analysis(m, f$labels, lr_pairs, permutations = 20, methods = "natmi",
                               BPPARAM = workers, worker_threads = 1L),
                   lr_analysis(f$sparse_counts, f$labels, lr_pairs, permutations = 20,
                               methods = "natmi"))
})
