# The whole ligand-receptor analysis in one call, written in plain R on top
# of the three native steps tovi_subset_genes(), tovi_wilcoxon_filter() and
# tovi_match_lr_pairs(). Every argument is checked before any step runs, so
# bad input fails at once with an error that names the argument.

#' Ligand-receptor analysis of a single-cell expression matrix
#'
#' Runs the three steps of a ligand-receptor analysis in one call:
#' \enumerate{
#'   \item keep the genes of `expr` that occur in `lr_table` as a ligand or a
#'     receptor ([tovi_subset_genes()]);
#'   \item among those, find the genes over-expressed in at least one cell
#'     type: one-sided Wilcoxon rank-sum test of each cell type against all
#'     other cells, normal approximation with tie correction
#'     ([tovi_wilcoxon_filter()]);
#'   \item find the interactions of `lr_table` whose ligand or receptor is
#'     over-expressed ([tovi_match_lr_pairs()]).
#' }
#'
#' A sparse `dgCMatrix` (package \pkg{Matrix}) is processed in blocks of at
#' most `block_rows` genes, made as even as they can be, each made dense only
#' while it is tested in one dense block that is allocated once and reused.
#' Besides that block, the work needs a table of where each block ends in
#' each column (at most one integer per four non-zeros) and, when only some
#' genes are kept, the Matrix package's copy of their rows; no copy of all
#' the data is made. The result is identical to that of the same data as a
#' dense matrix, whatever the block size.
#'
#' The test's p-values, their precision and how they relate to
#' [stats::wilcox.test()] are described in [tovi_wilcoxon_filter()]; the
#' genes are tested in parallel on every core unless set otherwise (see
#' [varnelo_threads]).
#'
#' @section On-disk data:
#' A `DelayedMatrix` (package \pkg{DelayedArray}), such as an `HDF5Matrix` or
#' a `TENxMatrix` (package \pkg{HDF5Array}), is read with DelayedArray's own
#' block machinery: the kept genes are taken as a delayed subset, and blocks
#' of `block_rows` of them are read one at a time ([DelayedArray::read_block()]
#' over a grid of row blocks), made dense and tested. Only one block is in
#' memory at a time. By default a block holds at most as many genes as fit in
#' [DelayedArray::getAutoBlockSize()] bytes as doubles (so
#' `DelayedArray::setAutoBlockSize()` sets it too), or one row of the file's
#' chunks if that is taller, and its edges fall on the edges of the chunks,
#' so that no chunk is decompressed twice; a `block_rows` you give is used
#' as it is.
#'
#' The check that the data hold no NA or NaN reads the whole matrix once
#' (`anyNA()`, block by block), before the Wilcoxon step reads its first
#' block: on disk this costs about as much as the step's own read of all
#' genes. The other checks read nothing and come first, so that a wrong
#' `labels` or `lr_table` fails at once. A `TENxMatrix` is stored by cell,
#' so every block of genes reads the whole file: prefer an `HDF5Matrix`
#' chunked by rows (see the vignette) for data read more than once.
#'
#' @section Workers:
#' With `BPPARAM` (package \pkg{BiocParallel}), the kept genes are split into
#' one contiguous chunk per worker (`bpnworkers(BPPARAM)`); each worker tests
#' its chunk block by block, as a single process would, and the names are
#' joined in row order, so the result is identical to that of the call
#' without `BPPARAM`, for any backend. A worker receives only its chunk: the
#' chunk's rows of a dense matrix or `dgCMatrix` (made in this process
#' before the workers start: at most one more copy of the kept genes), or,
#' for a `DelayedMatrix`, the small delayed object, from which the worker
#' reads its own rows from disk (so the file must be reachable from the
#' workers, at the same path). A `DelayedMatrix` whose data are in memory is
#' sent whole to every worker. Workers need varnelo installed; a worker on
#' this machine also finds it on this process's library paths.
#'
#' Each worker runs the Wilcoxon step with `worker_threads` threads. By
#' default, a backend whose workers run on this machine (`SerialParam`,
#' `MulticoreParam`, a `SnowParam` of local workers) shares this process's
#' threads between them: `max(1, floor(n / bpnworkers(BPPARAM)))` each,
#' where `n` is the count the package uses in one process (see
#' [varnelo_threads]); any other backend (`BatchtoolsParam` on a cluster,
#' `SnowParam` over other hosts) gets 1 thread per worker, since a worker's
#' share of its node is not known here. Give `worker_threads` to match the
#' cores your scheduler grants each job.
#'
#' `BPPARAM` is used whenever it is given, however small the data: with
#' fewer kept genes than workers, some workers get nothing to do, and with
#' no kept gene no worker is started. A chunk whose worker fails (an R error,
#' a worker that dies) stops the call with an error naming the chunk's rows
#' of `expr`, once every worker has returned; nothing is returned. A backend
#' that is not started is started and stopped by the call; a started one
#' (`bpstart()`) is reused and left running.
#'
#' No correction for multiple testing is made: `pval_threshold` applies to
#' each test of a gene and a cell type. With thousands of cells, genuine
#' markers reach p-values far below the default, which is chosen small so
#' that chance findings among many genes and cell types stay rare.
#'
#' @param expr Expression matrix, genes in rows and cells in columns, with
#'   gene names as row names: a numeric base matrix (normally log-normalised
#'   values), a `dgCMatrix` or a `DelayedMatrix` of numbers (for example an
#'   `HDF5Matrix`). NA and NaN values are not allowed.
#' @param labels One cell-type label per column of `expr`: a character
#'   vector or factor (other atomic vectors are taken as text), without NA.
#' @param lr_table Ligand-receptor table: a data frame with one interaction
#'   per row and at least the three columns named by `ligand_col`,
#'   `receptor_col` and `name_col`, holding text without NA.
#' @param pval_threshold A gene is over-expressed when the p-value of some
#'   cell type is strictly below this number, in \[2^-52, 1\]: p-values are
#'   resolved down to 2^-53 (about 1.1e-16), and every smaller one comes out
#'   as 0, so a smaller threshold is refused.
#' @param ligand_col,receptor_col,name_col Names of the columns of
#'   `lr_table` that hold the ligand gene, the receptor gene and the name of
#'   each interaction.
#' @param ... Arguments for the methods; the default method takes none beyond
#'   those above.
#' @param block_rows For a `dgCMatrix` or a `DelayedMatrix`, the number of
#'   genes made dense (read, for a `DelayedMatrix`) at a time (at most, for a
#'   `dgCMatrix`, whose blocks are made even). `NULL` (the default)
#'   chooses, for a `dgCMatrix`, about `sqrt(13 * n)` genes for `n` kept
#'   genes (161 of 2,000; 510 of 20,000), but at least 64, and a block of at
#'   most a third as many values as the kept genes have non-zeros, or 2^25
#'   values (256 MiB) where that is more: a block is new memory, and each
#'   block's test has a fixed cost per cell, so that few large blocks pay
#'   off on large data. For a `DelayedMatrix` it chooses
#'   [DelayedArray::getAutoBlockSize()] bytes of doubles (see On-disk
#'   data). Ignored for a dense matrix.
#' @param BPPARAM `NULL` (the default: one process, using the package's own
#'   threads), or a BiocParallel backend such as
#'   `BiocParallel::SnowParam(2)`, `MulticoreParam()` or `BatchtoolsParam()`,
#'   over whose workers the genes are spread (see the section "Workers").
#' @param worker_threads With `BPPARAM`, the number of threads of the
#'   Wilcoxon step in each worker; `NULL` (the default) chooses it as the
#'   section "Workers" says. Ignored without `BPPARAM`.
#'
#' @return A list of three elements:
#'   \describe{
#'     \item{`kept_genes`}{row names of `expr` found in `lr_table`, in row
#'       order;}
#'     \item{`overexpressed`}{the kept genes over-expressed in at least one
#'       cell type, in row order;}
#'     \item{`interactions`}{a data frame with columns `ligand`, `receptor`
#'       and `name`: the rows of `lr_table` whose ligand or receptor is
#'       over-expressed, in table order.}
#'   }
#'
#' @seealso [lr_pairs], [sim_expr], [sim_cell_types] and [sim_truth] for
#'   example data; `demo("lr_analysis", package = "varnelo")`.
#' @export
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' res$overexpressed
#' res$interactions
#'
#' # The simulated data have a planted answer:
#' identical(res$interactions$name, sim_truth$interactions)
#'
#' # A sparse matrix gives the same result.
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   sparse <- Matrix::Matrix(sim_expr, sparse = TRUE)
#'   identical(lr_analysis(sparse, sim_cell_types, lr_pairs), res)
#' }
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_analysis <- function(expr, ...) {
  UseMethod("lr_analysis")
}

#' @rdname lr_analysis
#' @export
lr_analysis.default <- function(expr, labels, lr_table, pval_threshold = 1e-6,
                                ligand_col = "ligand", receptor_col = "receptor",
                                name_col = "interaction", block_rows = NULL,
                                BPPARAM = NULL, worker_threads = NULL,
                                permutations = 0, seed = 1, ...) {
  call <- user_call(sys.call())
  check_dots_empty(call, ...)

  # ---- checks: all of them before any work ---------------------------------
  kind <- if (inherits(expr, "dgCMatrix")) {
    "sparse"
  } else if (inherits(expr, "DelayedMatrix")) {
    "delayed"
  } else {
    "dense"
  }
  if (kind == "sparse") {
    dims <- expr@Dim
    genes <- expr@Dimnames[[1L]]
    values <- expr@x
  } else if (kind == "delayed") {
    need_package("DelayedArray", "to read a DelayedMatrix", call)
    for (p in setdiff(delayed_packages(expr), "DelayedArray")) {
      need_package(p, paste0("to read the data of this ", class(expr)[[1L]]),
                   call)
    }
    dims <- dim(expr)
    genes <- rownames(expr)
    # The type (which may open the file) and NA (which reads the whole
    # matrix) are checked last, so that other mistakes fail at once.
    values <- NULL
  } else {
    if (inherits(expr, "Matrix")) {
      arg_error(call, "`expr` is a ", class(expr)[[1L]], "; convert it with ",
                "as(expr, \"CsparseMatrix\") or as.matrix(expr).")
    }
    if (!is.matrix(expr) || !(is.double(expr) || is.integer(expr))) {
      arg_error(call, "`expr` must be a numeric matrix or a dgCMatrix ",
                "(genes in rows, cells in columns), not ", describe(expr), ".")
    }
    dims <- dim(expr)
    genes <- rownames(expr)
    values <- expr
  }
  if (is.null(genes)) {
    arg_error(call, "`expr` must have gene names as row names.")
  }
  if (anyNA(genes)) {
    arg_error(call, "`expr` has NA among its row names.")
  }
  if (anyNA(values)) {
    arg_error(call, "`expr` must not contain NA or NaN values.")
  }

  labels <- check_cell_labels(call, labels, dims[[2L]])

  if (!is.data.frame(lr_table)) {
    arg_error(call, "`lr_table` must be a data frame, not ",
              describe(lr_table), ".")
  }
  lr_cols <- list(ligand = ligand_col, receptor = receptor_col,
                  name = name_col)
  lr <- list()
  for (field in names(lr_cols)) {
    arg <- paste0(field, "_col")
    col <- lr_cols[[field]]
    if (!is.character(col) || length(col) != 1L || is.na(col)) {
      arg_error(call, "`", arg, "` must be a single column name.")
    }
    if (!col %in% names(lr_table)) {
      arg_error(call, "`lr_table` has no column \"", col, "\" (`", arg,
                "`); its columns are: ", quoted(names(lr_table)), ".")
    }
    v <- lr_table[[col]]
    if (!is.character(v) && !is.factor(v)) {
      arg_error(call, "`lr_table$", col, "` must be a character vector or ",
                "factor, not ", describe(v), ".")
    }
    if (anyNA(v)) {
      arg_error(call, "`lr_table$", col, "` must not contain NA.")
    }
    lr[[field]] <- as.character(v)
  }

  if (!is.numeric(pval_threshold) || length(pval_threshold) != 1L ||
      is.na(pval_threshold) || pval_threshold <= 0 || pval_threshold > 1) {
    arg_error(call, "`pval_threshold` must be a single number in (0, 1].")
  }
  if (pval_threshold < min_pval_threshold) {
    arg_error(call, "`pval_threshold` must be at least 2^-52 (about 2.2e-16): ",
              "the test's p-values are computed as 1 - Phi in double ",
              "precision, so every p-value below 2^-53 comes out as 0 and ",
              "smaller thresholds cannot be told apart.")
  }
  align <- is.null(block_rows)
  if (is.null(block_rows)) {
    # A dgCMatrix's default depends on how many genes are kept: it is
    # chosen once they are known (sparse_block_rows()).
    if (kind == "delayed") block_rows <- delayed_block_rows(dims[[2L]])
  } else {
    check_count(call, block_rows, "block_rows")
  }
  if (!is.null(BPPARAM)) {
    if (!inherits(BPPARAM, "BiocParallelParam")) {
      arg_error(call, "`BPPARAM` must be NULL or a BiocParallel parameter ",
                "object such as BiocParallel::SnowParam(2), not ",
                describe(BPPARAM), ".")
    }
    need_package("BiocParallel", "to use `BPPARAM`", call)
    if (kind == "sparse") {
      need_package("Matrix", "to split a dgCMatrix between workers", call)
    }
  }
  check_count(call, worker_threads, "worker_threads", or_null = TRUE)
  check_permutations(call, permutations)
  check_seed(call, seed)
  if (permutations > 0) {
    need_package("Matrix", "for permutation p-values", call)
  }
  if (kind == "delayed") {
    type <- DelayedArray::type(expr)
    if (!type %in% c("double", "integer")) {
      arg_error(call, "`expr` is a ", class(expr)[[1L]], " of type \"", type,
                "\"; it must hold numbers (double or integer).")
    }
    if (anyNA(expr)) {
      arg_error(call, "`expr` must not contain NA or NaN values.")
    }
  }

  # ---- 1. genes of the matrix that the table knows -------------------------
  kept <- tovi_subset_genes(genes, unique(c(lr$ligand, lr$receptor)))
  rows <- which(genes %in% kept)
  if (length(rows) != length(kept)) {
    stop("internal error: ", length(kept), " kept genes but ", length(rows),
         " matching rows")
  }

  # ---- 2. genes over-expressed in some cell type ---------------------------
  overexpressed <- if (!is.null(BPPARAM)) {
    wilcoxon_parallel(expr, kind, rows, labels, pval_threshold, block_rows,
                      align, BPPARAM, worker_threads, call)
  } else if (kind == "sparse") {
    wilcoxon_sparse_blocks(expr, rows, labels, pval_threshold, block_rows)
  } else if (kind == "delayed") {
    wilcoxon_delayed_blocks(expr, rows, labels, pval_threshold, block_rows,
                            align)
  } else {
    block <- if (length(rows) == dims[[1L]]) expr else expr[rows, , drop = FALSE]
    storage.mode(block) <- "double"
    tovi_wilcoxon_filter(block, labels, genes[rows], pval_threshold)
  }

  # ---- 3. interactions that involve them -----------------------------------
  # The row numbers stand in for the interaction names, so that the matched
  # rows are known exactly even when the table repeats a name.
  n_lr <- nrow(lr_table)
  hit <- tovi_match_lr_pairs(overexpressed, lr$ligand, lr$receptor,
                             as.character(seq_len(n_lr)))
  hit <- as.integer(hit)

  interactions <- data.frame(
    ligand = lr$ligand[hit],
    receptor = lr$receptor[hit],
    name = lr$name[hit],
    stringsAsFactors = FALSE
  )

  # ---- 4. who talks to whom ------------------------------------------------
  types <- cell_type_codes(labels)
  stats <- kept_gene_stats(expr, kind, rows, types)
  complex_sep <- "_"
  ps <- partner_stats(interactions, stats, genes[rows], pval_threshold,
                      complex_sep)
  table_rows <- communication_rows(interactions, ps, types$names)
  communication <- table_rows$table
  if (permutations > 0) {
    communication$perm_p <- communication_perm_p(
      expr, kind, rows, genes, ps, table_rows, types, permutations, seed,
      BPPARAM)
  }

  new_lr_result(
    kept_genes = kept,
    overexpressed = overexpressed,
    interactions = interactions,
    communication = communication,
    partner_stats = partner_stats_frame(ps, types$names),
    cell_types = stats::setNames(types$size, types$names),
    pval_threshold = pval_threshold
  )
}

# Temporary: the statistics of the kept genes from a dense copy of them.
kept_gene_stats <- function(expr, kind, rows, types) {
  block <- if (kind == "dense") expr[rows, , drop = FALSE] else
    as.matrix(expr[rows, , drop = FALSE])
  storage.mode(block) <- "double"
  cell_type_stats_block(block, rows, types)
}


# The smallest threshold the test resolves: p-values are 1 - Phi with Phi in
# [0.5, 1), so they are multiples of 2^-53, and p < 2^-52 keeps only 0 and
# 2^-53.
min_pval_threshold <- 2^-52
