# The block engine's dgCMatrix method: the kept rows in row order, in
# blocks made even, each handed over as the matrix itself and the rows to
# read in it; nothing dense is made, and the native filter is not called
# (the compiled statistics give the over-expressed genes).

test_that("every block is the matrix itself with its rows, never a dense copy", {
  skip_if_not_installed("Matrix")
  fx <- sparse_fixture()
  kept <- c("G02", "G05", "G08", "G13", "G30", "G33", "G40")
  rows <- which(rownames(fx$dense) %in% kept)
  types <- varnelo:::cell_type_codes(fx$labels)
  blocks <- record_calls("cell_type_stats_block", what = function(env) env$block,
    varnelo:::for_each_block(fx$sparse, rows, varnelo:::analysis_block,
                             list(pval_threshold = 0.05, types = types,
                                  genes = rownames(fx$dense)),
                             block_rows = 4))
  # 7 kept rows in blocks of at most 4, made even: 4 and 3.
  expect_length(blocks, 2)
  for (b in blocks) {
    expect_s3_class(b, "varnelo_sparse_block")
    expect_identical(b$x, fx$sparse)
  }
  expect_identical(blocks[[1]]$rows, rows[1:4])
  expect_identical(blocks[[2]]$rows, rows[5:7])
  filter <- record_calls("tovi_wilcoxon_filter",
                         lr_analysis(fx$sparse, fx$labels, table_of(kept), block_rows = 4))
  expect_length(filter, 0)
})

test_that("blocks are made even: as few as block_rows allows", {
  skip_if_not_installed("Matrix")
  sparse <- Matrix::Matrix(sim_expr, sparse = TRUE)
  sizes <- record_calls("cell_type_stats_block", what = function(env) length(env$block$rows),
                        lr_analysis(sparse, sim_cell_types, lr_pairs, block_rows = 10))
  n_kept <- length(sim_truth$kept_genes)
  n_blocks <- ceiling(n_kept / 10)
  expect_identical(unlist(sizes), as.integer(even_sizes <- rep(n_kept %/% n_blocks, n_blocks) +
                                    (seq_len(n_blocks) <= n_kept %% n_blocks)))
  # Without block_rows, every kept row in one pass.
  one <- record_calls("cell_type_stats_block", what = function(env) length(env$block$rows),
                      lr_analysis(sparse, sim_cell_types, lr_pairs))
  expect_identical(unlist(one), n_kept)
})

test_that("padding rows are never reported, even when an all-zero row can be", {
  skip_if_not_installed("Matrix")
  # From about 330,000 cells on, the tie correction of a constant row can
  # round to a variance just above 0, and the row's p-value is then 0.5:
  # with a threshold above that, all-zero rows are reported.
  n_cells <- 331532
  labels <- rep(c("A", "B"), length.out = n_cells)
  dense <- matrix(0, 3, n_cells, dimnames = list(c("ZERO", "ONES", "MARK"), NULL))
  dense[2, ] <- 1
  dense[3, labels == "A"] <- 2
  sparse <- Matrix::Matrix(dense, sparse = TRUE)
  tab <- table_of(rownames(dense))
  want <- lr_analysis(dense, labels, tab, pval_threshold = 1)
  expect_identical(want$overexpressed, c("ZERO", "ONES", "MARK"))
  expect_identical(
    lr_analysis(sparse, labels, tab, pval_threshold = 1, block_rows = 2), want)
})

test_that("the matrix passed in is left as it was", {
  skip_if_not_installed("Matrix")
  fx <- sparse_fixture()
  before <- fx$sparse
  x_before <- fx$sparse@x
  # Every gene but the name on two rows (a gene of the table on several
  # rows is refused before any work).
  lr_analysis(fx$sparse, fx$labels,
              table_of(setdiff(rownames(fx$dense), "DUP")), block_rows = 3)
  expect_identical(fx$sparse, before)
  expect_identical(fx$sparse@x, x_before)
})

test_that("a very sparse matrix with very many genes gives the dense result", {
  skip_if_not_installed("Matrix")
  # 270,000 genes x 20 cells with 8 non-zeros a cell: the blocks share two
  # stripes, and a chunk of columns spans more positions than an integer
  # holds, so the stripe ends are found with keys in doubles.
  set.seed(5)
  n_genes <- 270000
  n_cells <- 20
  labels <- rep(c("A", "B"), each = n_cells / 2)
  i <- c(rep(1:3, each = 10), sample(4:n_genes, 8 * n_cells - 30))
  j <- c(rep(1:10, 3), sample(n_cells, 8 * n_cells - 30, replace = TRUE))
  sparse <- Matrix::sparseMatrix(
    i = i, j = j, x = c(rep(2, 30), stats::runif(8 * n_cells - 30)),
    dims = c(n_genes, n_cells),
    dimnames = list(sprintf("G%06d", seq_len(n_genes)), NULL))
  tab <- table_of(rownames(sparse))
  want <- lr_analysis(as.matrix(sparse), labels, tab, pval_threshold = 0.01)
  expect_identical(want$overexpressed, sprintf("G%06d", 1:3))
  expect_identical(lr_analysis(sparse, labels, tab, pval_threshold = 0.01),
                   want)
})
