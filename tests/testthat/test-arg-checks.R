# The checks of lr_analysis()'s arguments: each bad case gives the same
# error, naming the user's call, in every container, before any block is
# read.

# The fixture: small_fixture() (helper-small-fixture.R).

test_that("bad input gives the same error in every container, before any block is read", {
  fx <- small_fixture()
  with_na <- function(x, i = 1) { x[i] <- NA; x }
  rename <- function(i, name) function(x) { rownames(x)[i] <- name; x }
  latin1 <- "caf\xe9"  # a latin1 file read without its encoding
  bytes <- "GEN\xe9"
  Encoding(bytes) <- "bytes"
  cols <- "its columns are: \"lig\", \"rec\", \"id\"."
  tiny <- paste0("`pval_threshold` must be at least 2^-52 (about 2.2e-16): the test's p-values ",
                 "are computed as 1 - Phi in double precision, so every p-value below 2^-53 ",
                 "comes out as 0 and smaller thresholds cannot be told apart.")
  pval <- "`pval_threshold` must be a single number in (0, 1]."
  block <- "`block_rows` must be a single whole number >= 1."
  perm <- "`permutations` must be a single whole number >= 0 (0: no permutation p-values)."
  comm <- "`communication` must be a single TRUE or FALSE."
  seed <- "`seed` must be a single whole number (of at most 2147483647 in absolute value)."
  not_utf8 <- function(what, fix, i, how) {
    paste0(what, " must be text in a known encoding, but element ", i, " is ", how,
           ": convert them, e.g. ", fix, " <- iconv(", fix, ", \"latin1\", \"UTF-8\"), ",
           "or read the file with its encoding (e.g. encoding = \"latin1\").")
  }
  # Each case: `expr`, a change of the base matrix made before it is put in
  # each container, or other arguments; and the error.
  cases <- list(
    no_row_names = list(expr = unname, "`expr` must have gene names as row names."),
    na_row_name = list(expr = rename(3, NA), "`expr` has NA among its row names."),
    latin1_row_name = list(expr = rename(2, latin1),
      not_utf8("the row names of `expr`", "rownames(expr)", 2, "not valid UTF-8")),
    bytes_row_name = list(expr = rename(4, bytes),
      not_utf8("the row names of `expr`", "rownames(expr)", 4, "marked as \"bytes\"")),
    labels_short = list(args = list(cell_types = fx$labels[-1]),
      "`cell_types` has 29 elements but `expr` has 30 columns: give one label per cell."),
    labels_na = list(args = list(cell_types = with_na(fx$labels, 30)), "`cell_types` must not contain NA."),
    # Empty labels used to make a cell type named "".
    labels_empty = list(args = list(cell_types = replace(fx$labels, c(4, 30), "")),
      paste0("`cell_types` must not contain empty labels, but 2 cells have one ",
             "(columns 4, 30 of `expr`): give every cell a cell type.")),
    labels_blank = list(args = list(cell_types = factor(replace(fx$labels, 7, " "))),
      paste0("`cell_types` must not contain empty labels, but 1 cell has one ",
             "(column 7 of `expr`): give every cell a cell type.")),
    # A gene of the table on two rows: the test used to read both, the
    # table only the first.
    repeated_gene = list(expr = rename(6, "CXCL12"),
      paste0("`expr` has 1 gene name of `lr_table` on more than one row: ",
             "\"CXCL12\" (rows 1, 6). Give each gene one row: sum the rows ",
             "of each gene (for a base matrix, rowsum(expr, rownames(expr))), ",
             "or make the names unique with rownames(expr) <- ",
             "make.unique(rownames(expr)) (then only the first row of each ",
             "keeps the gene's name).")),
    labels_list = list(args = list(cell_types = as.list(fx$labels)),
      "`cell_types` must be a character vector or factor with one cell type per column of `expr`, not a list."),
    labels_null = list(args = list(cell_types = NULL),
      "`cell_types` must be a character vector or factor with one cell type per column of `expr`, not NULL."),
    table_matrix = list(args = list(lr_table = as.matrix(fx$table)),
      "`lr_table` must be a data frame, not a character matrix."),
    table_empty = list(args = list(lr_table = data.frame()),
      "`lr_table` has no column \"lig\" (`ligand_col`); it has no columns."),
    missing_ligand_col = list(args = list(ligand_col = "ligand"),
      paste("`lr_table` has no column \"ligand\" (`ligand_col`);", cols)),
    missing_name_col = list(args = list(name_col = "interaction"),
      paste("`lr_table` has no column \"interaction\" (`name_col`);", cols)),
    two_receptor_cols = list(args = list(receptor_col = c("rec", "lig")),
      "`receptor_col` must be a single column name."),
    numeric_column = list(args = list(lr_table = transform(fx$table, id = seq_len(4))),
      "`lr_table$id` must be a character vector or factor, not an integer."),
    na_in_column = list(args = list(lr_table = transform(fx$table, rec = with_na(rec))),
      "`lr_table$rec` must not contain NA."),
    latin1_in_column = list(args = list(lr_table = transform(fx$table, lig = replace(lig, 3, latin1))),
      not_utf8("`lr_table$lig`", "lr_table$lig", 3, "not valid UTF-8")),
    pval_zero = list(args = list(pval_threshold = 0), pval),
    pval_above_one = list(args = list(pval_threshold = 1.5), pval),
    pval_na = list(args = list(pval_threshold = NA_real_), pval),
    pval_text = list(args = list(pval_threshold = "0.05"), pval),
    pval_two = list(args = list(pval_threshold = c(0.01, 0.05)), pval),
    pval_unresolved = list(args = list(pval_threshold = 2^-53), tiny),
    pval_far_below = list(args = list(pval_threshold = 1e-20), tiny),
    block_zero = list(args = list(block_rows = 0), block),
    block_fraction = list(args = list(block_rows = 2.5), block),
    block_na = list(args = list(block_rows = NA_real_), block),
    bpparam = list(args = list(BPPARAM = list()),
      "`BPPARAM` must be NULL or a BiocParallel parameter object such as BiocParallel::SnowParam(2), not a list."),
    threads_zero = list(args = list(worker_threads = 0),
      "`worker_threads` must be NULL or a single whole number >= 1."),
    threads_fraction = list(args = list(worker_threads = 1.5),
      "`worker_threads` must be NULL or a single whole number >= 1."),
    perm_negative = list(args = list(permutations = -1), perm),
    perm_fraction = list(args = list(permutations = 2.5), perm),
    perm_na = list(args = list(permutations = NA_real_), perm),
    perm_two = list(args = list(permutations = c(10, 20)), perm),
    perm_text = list(args = list(permutations = "100"), perm),
    perm_infinite = list(args = list(permutations = Inf), perm),
    seed_fraction = list(args = list(seed = 1.5), seed),
    seed_na = list(args = list(seed = NA_integer_), seed),
    seed_two = list(args = list(seed = 1:2), seed),
    seed_text = list(args = list(seed = "42"), seed),
    seed_huge = list(args = list(seed = 2^31), seed),
    communication_na = list(args = list(communication = NA),
      comm),
    communication_text = list(args = list(communication = "no"),
      comm),
    communication_two = list(args = list(communication = c(TRUE, FALSE)),
      comm),
    perm_without_table = list(args = list(communication = FALSE, permutations = 9),
      "`permutations` needs the sender -> receiver table: use `communication = TRUE` (the default) or `permutations = 0`."),
    misspelt_argument = list(args = list(pval_treshold = 0.01), "unused argument(s): `pval_treshold`.")
  )
  # No check reads data (NA and NaN are found as the blocks are read:
  # test-block-engine.R): on disk, every case gets data whose every read
  # fails, so that an error that came after a read would say so.
  reads_fail <- c("delayed", file_containers)
  good <- list(cell_types = fx$labels, lr_table = fx$table, ligand_col = "lig",
               receptor_col = "rec", name_col = "id")
  for (container in names(usable_containers())) {
    make <- usable_containers()[[container]]
    blocks_read <- record_calls("for_each_block", {
      for (name in names(cases)) {
        case <- cases[[name]]
        x <- if (is.null(case$expr)) fx$expr else case$expr(fx$expr)
        expr <- if (container %in% reads_fail) {
          failing_reads(x)
        } else {
          make(x)
        }
        args <- c(list(expr = expr), good)
        args[names(case$args)] <- case$args  # NULL cell types stay, as an element
        err <- tryCatch(do.call("lr_analysis", args), error = identity)
        expect_s3_class(err, "error")
        expect_identical(conditionMessage(err), case[[length(case)]],
                         info = paste(container, name))
        expect_identical(conditionCall(err)[[1]], quote(lr_analysis),
                         info = paste(container, name))
      }
    })
    expect_length(blocks_read, 0)
  }
  # The smallest threshold the test resolves is accepted.
  expect_identical(do.call("lr_analysis", c(list(fx$expr), good,
                                            pval_threshold = 2^-52))$kept_genes,
                   c("CXCL12", "KDR", "FLT1", "TGFB1"))
})

test_that("what is not a matrix of numbers is refused, with how to convert it", {
  fx <- small_fixture()
  run <- function(expr) {
    tryCatch(lr_analysis(expr, fx$labels, fx$table, ligand_col = "lig",
                         receptor_col = "rec", name_col = "id"),
             error = conditionMessage)
  }
  not_matrix <- "`expr` must be a numeric matrix or a dgCMatrix (genes in rows, cells in columns), not "
  expect_identical(run(as.data.frame(fx$expr)), paste0(not_matrix, "a data.frame."))
  expect_identical(run(matrix("1", 6, 30, dimnames = dimnames(fx$expr))),
                   paste0(not_matrix, "a character matrix."))
  expect_identical(run(fx$expr[1, ]), paste0(not_matrix, "a numeric."))
  expect_identical(run(fx$expr > 1), paste0(not_matrix, "a logical matrix."))
  skip_if_not_installed("Matrix")
  sparse <- Matrix::Matrix(fx$expr, sparse = TRUE)
  # The advice given works: the converted matrix is accepted.
  triplets <- methods::as(sparse, "TsparseMatrix")
  expect_identical(run(triplets), paste0("`expr` is a dgTMatrix; convert it with ",
                                         "as(expr, \"CsparseMatrix\") or as.matrix(expr)."))
  expect_identical(run(methods::as(triplets, "CsparseMatrix")), run(fx$expr))
  logical <- Matrix::Matrix(fx$expr > 1, sparse = TRUE)
  expect_identical(run(logical), paste0("`expr` is a ", class(logical), " (not numbers); ",
                                        "convert it with as(expr, \"dMatrix\") or ",
                                        "as.matrix(expr) + 0."))
  expect_identical(run(methods::as(logical, "dMatrix")), run((fx$expr > 1) + 0))
  skip_if_not_installed("HDF5Array")
  text <- matrix(as.character(fx$expr), 6, dimnames = dimnames(fx$expr))
  expect_identical(run(failing_reads(text)),
                   "`expr` is a DelayedMatrix of type \"character\"; it must hold numbers (double or integer).")
})
