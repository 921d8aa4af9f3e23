# The block engine: each container hands over the rows asked for, block by
# block in row order; lr_analysis() gives the dense result for every
# container, block height and backend.

# One local socket cluster of two workers serves the file (starting one
# takes seconds); the last test stops it.
snow <- if (requireNamespace("BiocParallel", quietly = TRUE)) {
  BiocParallel::SnowParam(2)
}

test_that("every container gives the rows asked for, block by block, in row order", {
  x <- matrix(as.double(1:60) - 20, 12, 5, dimnames = list(paste0("g", 1:12), NULL))
  x[3, ] <- 0
  x[6, 2] <- 0
  rows <- c(2L, 3L, 5L, 6L, 7L, 11L, 12L)
  engine <- varnelo:::for_each_block
  # The consumer keeps a copy of what it is given, never the block itself.
  # A dgCMatrix is handed over as it is, with the block's rows to read in it
  # (for the compiled statistics): the copy is made of those rows.
  seen_by <- function(block, rows, tag) {
    if (inherits(block, "varnelo_sparse_block")) {
      expect_s4_class(block$x, "dgCMatrix")
      expect_identical(dim(block$x), dim(x))
      block <- as.matrix(block$x[block$rows, , drop = FALSE])
    }
    list(block = block + 0, rows = rows, tag = tag)
  }
  readers <- list(dense = list(NULL), sparse = list(NULL),
                  delayed = list(NULL), hdf5 = list(NULL), hdf5_by_cell = list(NULL),
                  tenx = list(NULL))
  for (name in names(usable_containers())) {
    data <- usable_containers()[[name]](x)
    for (reader in readers[[name]]) {
      for (block_rows in list(NULL, 1, 3, 7, 100)) {
        info <- paste(name, format(reader), "block_rows", format(block_rows))
        seen <- if (is.null(reader)) {
          engine(data, rows, seen_by, list(tag = "t"), block_rows)
        } else {
          engine(data, rows, seen_by, list(tag = "t"), block_rows, reader = reader)
        }
        expect_identical(unlist(lapply(seen, `[[`, "rows")), rows, info = info)
        for (s in seen) {
          n <- length(s$rows)
          expect_true(is.double(s$block), info = info)
          expect_identical(unname(s$block[seq_len(n), , drop = FALSE]),
                           unname(x[s$rows, , drop = FALSE]), info = info)
          # Padding rows, if any, are zero.
          expect_true(all(s$block[-seq_len(n), ] == 0), info = info)
          if (!is.null(block_rows)) expect_lte(n, block_rows)
          expect_identical(s$tag, "t")
        }
      }
    }
    # The rows fun is told of can stand for other indices (a worker's share).
    seen <- engine(data, rows, seen_by, list(tag = "t"), 3, index = rows + 100L)
    expect_identical(unlist(lapply(seen, `[[`, "rows")), rows + 100L, info = name)
    expect_identical(engine(data, integer(), stop), list(), info = name)
  }
})

test_that("lr_analysis() gives the dense result for every container, block height and backend", {
  fx <- blocks_fixture()
  edge <- sparse_fixture()
  int_expr <- round(fx$expr * 4)
  storage.mode(int_expr) <- "integer"
  # Its name on two rows is in no table: a gene of the table on several rows
  # is refused (test-analysis-table.R), one that is not is never read.
  edge_genes <- setdiff(rownames(edge$dense), "DUP")
  # Data sets: the example data (kept rows scattered among others), as
  # integers, and a small matrix with ties, negative values, empty cells
  # and a repeated row name, through tables that keep every other gene,
  # some, one or none of them.
  datasets <- list(
    example = list(expr = fx$expr, labels = fx$labels, table = fx$table, p = 0.05),
    integer = list(expr = int_expr, labels = fx$labels, table = fx$table, p = 0.05),
    edge_every = list(expr = edge$dense, labels = edge$labels,
                      table = table_of(edge_genes), p = 0.05),
    edge_all_kept = list(expr = edge$dense, labels = edge$labels,
                         table = table_of(edge_genes), p = 1),
    edge_some = list(expr = edge$dense, labels = edge$labels,
                     table = table_of(c("G30", "G08", "G02", "G05", "G13", "G40")), p = 0.05),
    edge_one = list(expr = edge$dense, labels = edge$labels, table = table_of("G05"),
                    p = 0.05),
    edge_none = list(expr = edge$dense, labels = edge$labels, table = table_of("NOTHERE"),
                     p = 0.05)
  )
  backends <- list(none = NULL)
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    if (!BiocParallel::bpisup(snow)) BiocParallel::bpstart(snow)
    backends <- c(backends, list(serial = BiocParallel::SerialParam(), snow = snow))
  }
  # Backends on fewer sets and heights: a worker runs the same engine, and
  # these cover the shares' edges (fewer kept genes than workers, none).
  with_backends <- c("example", "edge_one", "edge_none")
  expect_gt(length(fx$dense$overexpressed), 10)
  for (set in names(datasets)) {
    d <- datasets[[set]]
    want <- lr_analysis(d$expr, d$labels, d$table, pval_threshold = d$p)
    made <- usable_containers()
    # Files for a few sets: the rest reach the same methods through a
    # DelayedMatrix in memory and a dgCMatrix, without writing a file.
    if (!set %in% c("example", "integer", "edge_some", "edge_every")) {
      made[file_containers] <- NULL
    } else if (set == "edge_every") {
      made[setdiff(file_containers, "tenx")] <- NULL  # a repeated gene name
    }
    inputs <- lapply(made, function(make) make(d$expr))
    # A dgCMatrix holding explicit zeros, as in-place edits leave them.
    if (startsWith(set, "edge") && "sparse" %in% names(inputs)) {
      inputs$sparse_stored_zeros <- edge$sparse
    }
    for (input in names(inputs)) {
      for (backend in if (set %in% with_backends) names(backends) else "none") {
        # One-row blocks of a DelayedMatrix cost a read each: in memory only.
        # 81 rows: every kept gene of the example in one block, exactly (as
        # any larger height gives, and the default for the edge sets).
        heights <- if (backend != "none") {
          if (set == "example") list(NULL, 7) else list(NULL)
        } else if (input %in% c("delayed", file_containers)) {
          list(NULL, 7)
        } else if (set %in% c("example", "integer")) {
          list(NULL, 1, 7, 81)
        } else {
          list(NULL, 1, 7)
        }
        for (block_rows in heights) {
          expect_identical(
            lr_analysis(inputs[[input]], d$labels, d$table, pval_threshold = d$p,
                        block_rows = block_rows, BPPARAM = backends[[backend]]),
            want,
            info = paste(set, input, backend, "block_rows", format(block_rows)))
        }
      }
    }
  }
  # Permutation p-values: the shuffles are drawn in the calling process, so
  # every container, backend and block height gives the same ones.
  shuffled <- lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 0.05,
                          permutations = 25, seed = 3)
  expect_true("perm_p" %in% names(shuffled$communication))
  for (input in names(usable_containers())) {
    x <- usable_containers()[[input]](fx$expr)
    for (backend in names(backends)) {
      expect_identical(
        lr_analysis(x, fx$labels, fx$table, pval_threshold = 0.05, block_rows = 7,
                    BPPARAM = backends[[backend]], permutations = 25, seed = 3),
        shuffled, info = paste(input, backend, "permutations"))
    }
  }
  if (length(backends) > 1L) {
    expect_true(BiocParallel::bpisup(snow))  # a started backend is left running
  }
})

test_that("NA, NaN or an infinite value in a kept gene stops the call, naming the gene; in other genes it is ignored", {
  fx <- blocks_fixture()
  other_rows <- setdiff(seq_len(nrow(fx$expr)), fx$kept_rows)
  n <- length(fx$kept_rows)
  put <- function(row, col, value) {
    x <- fx$expr
    x[row, col] <- value
    x
  }
  gene <- function(k) rownames(fx$expr)[fx$kept_rows[[k]]]
  na <- "`expr` must not contain NA or NaN values"
  inf <- "`expr` must not contain infinite values (Inf or -Inf)"
  # NA in the first kept gene, NaN in the last (the last block), -Inf (as
  # log(0) gives) and Inf in kept genes, a gene holding both Inf and NA
  # after one holding -Inf; and all of them in genes that are not kept.
  kept_bad <- list(
    na_first = list(put(fx$kept_rows[[1]], 1, NA), na, gene(1)),
    nan_last = list(put(fx$kept_rows[[n]], ncol(fx$expr), NaN), na, gene(n)),
    minus_inf = list(put(fx$kept_rows[[5]], 3, -Inf), inf, gene(5)),
    inf_then_na = list(put(fx$kept_rows[c(9, 40, 40)], c(9, 100, 10), c(Inf, NA, Inf)),
                       inf, gene(9)),
    both_kinds = list(put(fx$kept_rows[c(40, 40)], c(100, 10), c(-Inf, NaN)), na, gene(40)))
  other_bad <- put(other_rows[c(1, 60, 61)], c(2, 200, 5), c(NA, NaN, -Inf))
  backends <- list(none = NULL)
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    if (!BiocParallel::bpisup(snow)) BiocParallel::bpstart(snow)
    backends <- c(backends, list(snow = snow))
  }
  for (container in names(usable_containers())) {
    make <- usable_containers()[[container]]
    for (case in names(kept_bad)) {
      x <- make(kept_bad[[case]][[1]])
      where <- paste0(" (gene \"", kept_bad[[case]][[3]], "\"",
                      if (container %in% file_containers) {
                        paste0(", in the file \"", DelayedArray::path(x), "\"")
                      }, ")")
      for (backend in names(backends)) {
        err <- tryCatch(lr_analysis(x, fx$labels, fx$table, block_rows = 7,
                                    BPPARAM = backends[[backend]]),
                        error = identity)
        info <- paste(container, case, backend)
        expect_true(startsWith(conditionMessage(err),
                               paste0(kept_bad[[case]][[2]], where)),
                    info = paste(info, conditionMessage(err)))
        expect_identical(conditionCall(err)[[1]], quote(lr_analysis), info = info)
      }
      # Without the table (the native filter's path for dense blocks), the same.
      err <- tryCatch(lr_analysis(x, fx$labels, fx$table, communication = FALSE),
                      error = identity)
      expect_true(startsWith(conditionMessage(err), paste0(kept_bad[[case]][[2]], where)),
                  info = paste(container, case, "communication = FALSE"))
    }
    expect_identical(
      lr_analysis(make(other_bad), fx$labels, fx$table, pval_threshold = fx$pval_threshold),
      fx$dense, info = container)
  }
  # The infinite value's error says where -Inf comes from.
  err <- tryCatch(lr_analysis(kept_bad$minus_inf[[1]], fx$labels, fx$table), error = identity)
  expect_match(conditionMessage(err), "add a pseudo-count first, as log1p() does", fixed = TRUE)
})

test_that("a base matrix is not copied, only converted when it holds integers", {
  skip_if_not(capabilities("profmem"), "R without memory profiling")
  x <- sim_expr
  every <- table_of(rownames(x))
  int_x <- round(x * 4)
  storage.mode(int_x) <- "integer"
  for (m in list(x, int_x)) {
    tracemem(m)
    copies <- capture.output(res <- lr_analysis(m, sim_cell_types, every))
    untracemem(m)
    expect_identical(copies, character(0), info = typeof(m))
    expect_identical(res, lr_analysis(m[, seq_len(ncol(m))], sim_cell_types, every),
                     info = typeof(m))
  }
  # The one conversion of an integer matrix: one new matrix of doubles.
  blocks <- record_calls("cell_type_stats_block", what = function(env) env$block,
                         lr_analysis(int_x, sim_cell_types, every))
  expect_length(blocks, 1)
  expect_identical(blocks[[1]], int_x + 0)
})

test_that("the cluster of this file stops", {
  skip_if_not_installed("BiocParallel")
  BiocParallel::bpstop(snow)
  expect_false(BiocParallel::bpisup(snow))
})
