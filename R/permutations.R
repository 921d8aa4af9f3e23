# Permutation p-values of the sender -> receiver scores. The cell labels are
# shuffled `permutations` times; for each shuffle the mean of every needed
# gene in every (shuffled) type is recomputed, and each row of the table
# counts the shuffles whose score is at least its observed score:
# perm_p = (1 + count) / (permutations + 1).
#
# Only the genes of the table's partners take part, as a sparse matrix of
# cells x genes (`xt`). The means of a batch of b shuffles are one compiled
# sparse product: a (types x b) x cells matrix with a single 1 per shuffle
# in each cell's column (the row of the cell's type in that shuffle) times
# `xt`. Each mean adds its cells' values in cell order, as the observed one
# does, so the shuffle that changes nothing gives the observed score.
#
# The shuffles are drawn in this process, one after the other, from `seed`
# (Mersenne-Twister, Rejection sampling, whatever the session's RNGkind(),
# which is left as it was), in batches; with BPPARAM a round of batches is
# shared between the workers. Each shuffle's count is an integer worked
# out on its own, so the result is the same for any BPPARAM, batch or
# block size.

# Values held at once by a batch: shuffles x cells (the labels), or
# shuffles x table rows (the scores).
perm_batch_values <- 2^22

# perm_p for each row of the table. `xt`: cells x genes dgCMatrix of the
# needed genes; `columns`: for each partner of `ps`, its columns in `xt`
# (several for a complex, none when absent); `rows`: communication_rows()'s
# list; `types`: cell_type_codes().
permutation_p <- function(xt, columns, rows, types, permutations, seed,
                          BPPARAM = NULL) {
  n_rows <- nrow(rows$table)
  if (n_rows == 0L) return(numeric(0))
  n_cells <- nrow(xt)
  task <- list(xt = xt, columns = columns, ligand = rows$ligand,
               receptor = rows$receptor, sender = rows$sender,
               receiver = rows$receiver, size = types$size)
  observed <- shuffle_scores(task, matrix(types$code, 1L))[1L, ]
  batch <- max(1L, min(permutations,
                       floor(perm_batch_values / max(n_cells, n_rows))))
  n_workers <- if (is.null(BPPARAM)) 1L else BiocParallel::bpnworkers(BPPARAM)
  draw <- shuffler(types$code, seed)
  count <- numeric(n_rows)
  done <- 0L
  while (done < permutations) {
    sizes <- pmin(batch, permutations - done -
                    batch * (seq_len(n_workers) - 1L))
    sizes <- sizes[sizes > 0L]
    codes <- lapply(sizes, draw)
    done <- done + sum(sizes)
    counts <- if (is.null(BPPARAM)) {
      list(shuffle_counts(task, codes[[1L]], observed))
    } else {
      permutation_parallel(task, codes, observed, BPPARAM)
    }
    rm(codes)
    for (k in counts) count <- count + k
  }
  out <- (1 + count) / (permutations + 1)
  out[is.na(observed)] <- NA_real_
  out
}

# A function that draws the labels of the next b shuffles as a b x cells
# integer matrix (one shuffle per row), continuing one stream of random
# numbers started from `seed`. The session's random state and RNGkind() are
# put back after each draw.
shuffler <- function(code, seed) {
  state <- NULL
  function(b) {
    kind <- RNGkind()
    had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
    if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit({
      RNGkind(kind[[1L]], kind[[2L]], kind[[3L]])
      if (had) {
        assign(".Random.seed", old, envir = globalenv())
      } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
        rm(".Random.seed", envir = globalenv())
      }
    })
    if (is.null(state)) {
      set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
               sample.kind = "Rejection")
    } else {
      assign(".Random.seed", state, envir = globalenv())
    }
    n <- length(code)
    out <- matrix(0L, n, b)
    for (s in seq_len(b)) out[, s] <- code[sample.int(n)]
    state <<- get(".Random.seed", envir = globalenv(), inherits = FALSE)
    t(out)
  }
}

# The scores of every table row under each shuffle of `codes` (shuffles x
# cells): a shuffles x rows matrix.
shuffle_scores <- function(task, codes) {
  b <- nrow(codes)
  n_cells <- ncol(codes)
  n_types <- length(task$size)
  # One column per cell, one entry per shuffle, at the row of its type.
  design <- methods::new(
    "dgCMatrix", Dim = c(n_types * b, n_cells),
    p = seq.int(0L, by = b, length.out = n_cells + 1L),
    i = as.vector(codes - 1L + seq.int(0L, by = n_types, length.out = b)),
    x = rep(1, length(codes)))
  sums <- as.matrix(design %*% task$xt)
  means <- sums / rep(task$size, b)
  # Each partner's means: a gene's, or the smallest of its subunits'.
  partner <- vapply(task$columns, function(cols) {
    if (!length(cols)) return(rep(NA_real_, n_types * b))
    if (length(cols) == 1L) return(means[, cols])
    do.call(pmin, unname(lapply(cols, function(k) means[, k])))
  }, numeric(n_types * b))
  partner <- matrix(partner, n_types * b)
  n_rows <- length(task$sender)
  base <- rep(seq.int(0L, by = n_types, length.out = b), n_rows)
  lm <- partner[cbind(base + rep(task$sender, each = b),
                      rep(task$ligand, each = b))]
  rm_ <- partner[cbind(base + rep(task$receiver, each = b),
                       rep(task$receptor, each = b))]
  matrix(lr_score(lm, rm_), b, n_rows)
}

# For each table row, how many shuffles of `codes` score at least
# `observed`.
shuffle_counts <- function(task, codes, observed) {
  scores <- shuffle_scores(task, codes)
  colSums(scores >= rep(observed, each = nrow(scores)), na.rm = TRUE)
}

# Counts of several batches, one per worker of BPPARAM. A batchtools
# backend runs them as watched scheduler jobs, as it runs the blocks
# (R/batchtools_jobs.R).
permutation_parallel <- function(task, codes, observed, BPPARAM) {
  worker <- permutation_worker
  environment(worker) <- baseenv()
  libs <- unique(c(dirname(getNamespaceInfo("varnelo", "path")), .libPaths()))
  if (is_batchtools_backend(BPPARAM)) {
    what <- function(k) paste0("batch ", k, " of ", length(codes),
                               " of the label shuffles")
    return(run_batchtools_jobs(codes, worker,
                               list(task = task, observed = observed,
                                    libs = libs),
                               BPPARAM, what, NULL))
  }
  res <- BiocParallel::bptry(BiocParallel::bplapply(
    codes, worker, task = task, observed = observed, libs = libs,
    BPPARAM = BPPARAM))
  failed <- vapply(res, function(r) inherits(r, c("varnelo_block_failure",
                                                  "error", "condition")),
                   logical(1))
  if (any(failed)) {
    r <- res[[which(failed)[[1L]]]]
    msg <- if (inherits(r, "varnelo_block_failure")) r$message else
      conditionMessage(r)
    stop("a batch of shuffles failed on its worker: ", msg, call. = FALSE)
  }
  res
}

# Runs on a worker: loads the package (and Matrix), counts one batch.
permutation_worker <- function(codes, task, observed, libs) {
  tryCatch({
    if (!requireNamespace("varnelo", quietly = TRUE)) {
      .libPaths(c(libs, .libPaths()))
      loadNamespace("varnelo")
    }
    loadNamespace("Matrix")
    count <- get("shuffle_counts", envir = asNamespace("varnelo"))
    count(task, codes, observed)
  }, error = function(e) {
    structure(list(message = conditionMessage(e)),
              class = "varnelo_block_failure")
  })
}

# perm_p for the table: reads the genes of the table's partners (the rows
# of `expr` among `rows`, the kept genes, that stand for them) as a sparse
# cells x genes matrix, then shuffles.
communication_perm_p <- function(expr, rows, genes, ps, table_rows, types,
                                 permutations, seed, BPPARAM) {
  if (!nrow(table_rows$table)) return(numeric(0))
  kept_genes <- genes[rows]
  used <- sort(unique(c(table_rows$ligand, table_rows$receptor)))
  found <- match(unique(unlist(ps$subunits[used], use.names = FALSE)),
                 kept_genes)
  gene_rows <- sort(rows[found[!is.na(found)]])
  xt <- cells_by_genes(expr, gene_rows)
  # Each partner's columns in xt: its gene's, its subunits', or none.
  columns <- lapply(seq_along(ps$partners), function(j) {
    at <- match(ps$subunits[[j]], kept_genes)
    if (!j %in% used || !length(at) || anyNA(at)) return(integer())
    match(rows[at], gene_rows)
  })
  permutation_p(xt, columns, table_rows, types, permutations, seed, BPPARAM)
}

# The rows `gene_rows` (ascending) of `expr` as a cells x genes dgCMatrix
# without stored zeros: the same matrix whatever holds the data. Data on
# disk are read through the block engine (a second read, of these genes
# only).
cells_by_genes <- function(expr, gene_rows) {
  x <- if (inherits(expr, "dgCMatrix")) {
    Matrix::t(expr[gene_rows, , drop = FALSE])
  } else if (is.matrix(expr)) {
    x <- t(expr[gene_rows, , drop = FALSE])
    storage.mode(x) <- "double"
    methods::as(x, "CsparseMatrix")
  } else {
    parts <- for_each_block(expr, gene_rows, sparse_block_columns)
    do.call(cbind, parts)
  }
  x <- Matrix::drop0(x)
  x@Dimnames <- list(NULL, NULL)
  x
}

# A block's real rows as a cells x genes dgCMatrix.
sparse_block_columns <- function(block, rows) {
  x <- t(block[seq_along(rows), , drop = FALSE])
  methods::as(x, "CsparseMatrix")
}
