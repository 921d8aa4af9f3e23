# The dgCMatrix path of lr_analysis(): the kept rows in row order, one
# reused dense block, the last block padded.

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

test_that("a dgCMatrix gives the dense result for any block size and gene set", {
  skip_if_not_installed("Matrix")
  fx <- sparse_fixture()
  expect_s4_class(fx$sparse, "dgCMatrix")
  expect_true(any(fx$sparse@x == 0))
  genes <- rownames(fx$dense)
  tables <- list(
    every_gene = table_of(unique(genes)),
    some_genes = table_of(c("G30", "DUP", "G02", "G05", "G13", "G40")),
    one_gene = table_of("G05"),
    no_gene = table_of("NOTHERE")
  )
  for (tab in names(tables)) {
    for (threshold in c(0.05, 1)) {
      dense <- lr_analysis(fx$dense, fx$labels, tables[[tab]],
                           pval_threshold = threshold)
      if (tab == "every_gene" && threshold < 1) {
        expect_gt(length(dense$overexpressed), 5)
        expect_lt(length(dense$overexpressed), length(genes))
      }
      for (block_rows in list(NULL, 1, 3, 7, 38, 40, 41, 1000)) {
        expect_identical(
          lr_analysis(fx$sparse, fx$labels, tables[[tab]],
                      pval_threshold = threshold, block_rows = block_rows),
          dense,
          info = paste(tab, threshold, "block_rows", format(block_rows)))
      }
    }
  }
})

test_that("the example data as a dgCMatrix give the dense result", {
  skip_if_not_installed("Matrix")
  sparse <- Matrix::Matrix(sim_expr, sparse = TRUE)
  expect_s4_class(sparse, "dgCMatrix")
  # A lenient threshold, so that many genes of every kind are kept.
  dense <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, pval_threshold = 0.05)
  expect_gt(length(dense$overexpressed), length(sim_truth$overexpressed))
  for (block_rows in list(NULL, 1, 7, 80, 81, 10000)) {
    expect_identical(
      lr_analysis(sparse, sim_cell_types, lr_pairs, pval_threshold = 0.05,
                  block_rows = block_rows),
      dense, info = paste("block_rows", format(block_rows)))
  }
})

test_that("every block is the one reused matrix, holding its rows and zeros", {
  skip_if_not_installed("Matrix")
  fx <- sparse_fixture()
  kept <- c("G02", "G05", "DUP", "G13", "G30", "G40")
  rows <- which(rownames(fx$dense) %in% kept)
  blocks <- list()
  record <- function(counts) blocks[[length(blocks) + 1]] <<- counts
  suppressMessages(trace("tovi_wilcoxon_filter", where = asNamespace("varnelo"), print = FALSE,
                         tracer = bquote(.(record)(counts))))
  on.exit(suppressMessages(untrace("tovi_wilcoxon_filter", where = asNamespace("varnelo"))))
  lr_analysis(fx$sparse, fx$labels, table_of(kept), block_rows = 4)

  # 7 kept rows in blocks of 4: the second block's last row is padding.
  padded <- rbind(unname(fx$dense[rows, ]), 0)
  expect_length(blocks, 2)
  expect_identical(blocks[[1]], padded[1:4, ])
  expect_identical(blocks[[2]], padded[5:8, ])
})

test_that("blocks are made even: as few as block_rows allows, all of one height", {
  skip_if_not_installed("Matrix")
  sparse <- Matrix::Matrix(sim_expr, sparse = TRUE)
  shapes <- list()
  record <- function(counts) shapes[[length(shapes) + 1]] <<- dim(counts)
  suppressMessages(trace("tovi_wilcoxon_filter", where = asNamespace("varnelo"), print = FALSE,
                         tracer = bquote(.(record)(counts))))
  on.exit(suppressMessages(untrace("tovi_wilcoxon_filter", where = asNamespace("varnelo"))))
  lr_analysis(sparse, sim_cell_types, lr_pairs, block_rows = 10)
  # As many blocks as 10 rows each need, made even; every block has the same
  # shape: the last one is padded with zero rows.
  n_kept <- length(sim_truth$kept_genes)
  n_blocks <- ceiling(n_kept / 10)
  expect_identical(vapply(shapes, `[`, 1, 1), rep(ceiling(n_kept / n_blocks), n_blocks))
  expect_true(all(vapply(shapes, `[`, 1, 2) == ncol(sim_expr)))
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

test_that("bad sparse input fails as dense input does, before any block", {
  skip_if_not_installed("Matrix")
  fx <- sparse_fixture()
  tab <- table_of(unique(rownames(fx$dense)))
  with_value <- function(x, value) { x[4, 6] <- value; x }
  unnamed <- fx$dense
  rownames(unnamed) <- NULL
  na_name <- fx$dense
  rownames(na_name)[3] <- NA
  cases <- list(
    na = list(with_value(fx$dense, NA), fx$labels),
    nan = list(with_value(fx$dense, NaN), fx$labels),
    no_row_names = list(unnamed, fx$labels),
    na_row_name = list(na_name, fx$labels),
    labels_short = list(fx$dense, fx$labels[-1]),
    labels_na = list(fx$dense, replace(fx$labels, 9, NA))
  )
  calls <- 0
  count <- function() calls <<- calls + 1
  suppressMessages(trace("read_blocks.CsparseMatrix", where = asNamespace("varnelo"), print = FALSE,
                         tracer = bquote(.(count)())))
  on.exit(suppressMessages(untrace("read_blocks.CsparseMatrix", where = asNamespace("varnelo"))))
  for (name in names(cases)) {
    dense <- cases[[name]][[1]]
    labels <- cases[[name]][[2]]
    want <- tryCatch(lr_analysis(dense, labels, tab), error = conditionMessage)
    sparse <- methods::as(Matrix::Matrix(dense, sparse = TRUE), "CsparseMatrix")
    expect_s4_class(sparse, "dgCMatrix")
    expect_error(lr_analysis(sparse, labels, tab), want, fixed = TRUE,
                 info = name)
  }
  expect_identical(calls, 0)
  # Other sparse classes are refused, with how to convert them.
  expect_error(lr_analysis(methods::as(fx$sparse, "TsparseMatrix"), fx$labels, tab),
               paste0("`expr` is a dgTMatrix; convert it with ",
                      "as(expr, \"CsparseMatrix\") or as.matrix(expr)."),
               fixed = TRUE)
})

test_that("the matrix passed in is left as it was", {
  skip_if_not_installed("Matrix")
  fx <- sparse_fixture()
  before <- fx$sparse
  x_before <- fx$sparse@x
  lr_analysis(fx$sparse, fx$labels, table_of(unique(rownames(fx$dense))),
              block_rows = 3)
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
