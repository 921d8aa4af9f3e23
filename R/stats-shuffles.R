# Permutation p-values of the sender -> receiver scores. The cell labels are
# shuffled `permutations` times; for each shuffle the mean of every needed
# gene in every (shuffled) type is recomputed, and each row of the table
# counts the shuffles whose score is at least its observed score:
# perm_p = (1 + count) / (permutations + 1).
#
# The work is compiled (the second library, src/stats/shuffles.hpp): the
# draws, the means of a batch of shuffles in one pass over the partner
# genes' non-zeros, the partners' means and the counts, on this process's
# native threads (varnelo_threads). R holds the flow: it gathers the
# partner genes once (gene after gene, cells in order), makes them and the
# rows a compiled task (checked once), then calls the kernel with that
# task once per batch of shuffles, each call sized to take a fraction of
# a second (shuffle_batch(), R/run-sizes.R), so that an interrupt (Ctrl-C, setTimeLimit()) is answered
# between two batches, with no lock held and nothing left behind.
#
# Shuffle k (0-based) depends on (seed, k) only: its own generator, seeded
# from both, draws a Fisher-Yates shuffle of the labels (see the header for
# the exact construction). So perm_p is the same for any thread count,
# batch size, block size and BPPARAM (whose workers read the blocks, not
# the shuffles). The session's random numbers are not used or touched.
#
# Each mean adds its cells' values in cell order and divides by the type's
# size, as the observed one does, so the shuffle that changes nothing gives
# the observed score bit for bit.

# perm_p for each row of the table. `genes`: the partner genes, gene-major
# (partner_gene_major()); `columns`: for each partner of `ps`, its genes'
# positions in `genes` (several for a complex, none when absent); `rows`:
# communication_rows()'s list; `types`: cell_type_codes(). Rows whose
# ligand or receptor is absent get NA. An error of the kernel is raised for
# `call`. `kinds`: the scores whose p-values are wanted (1 the geometric
# mean, the table's score; 2 CellPhoneDB's mean of the means;
# src/stats/shuffles.hpp, RowScore): with more than one, each row is listed
# once per score and every score is counted under the same shuffles, and
# the value is a matrix of one column per score.
permutation_p <- function(genes, columns, rows, types, permutations, seed,
                          call = NULL, kinds = 1L) {
  n_rows <- nrow(rows$table)
  shaped <- function(v) {
    if (length(kinds) == 1L) v else matrix(v, n_rows, length(kinds))
  }
  out <- rep(NA_real_, n_rows * length(kinds))
  if (n_rows == 0L) return(shaped(numeric(0)))
  values <- shuffle_task(genes, columns, rows, types, kinds)
  if (!nrow(values$rows)) return(shaped(out))
  task <- shuffle_call(call, stats__shuffle_task, values$task)
  observed <- shuffle_call(call, stats__shuffle_observed, task)$score[, 1L]
  batch <- shuffle_batch(permutations, length(values$task$cell),
                         length(values$task$groups))
  n_counts <- length(observed)
  count <- shuffle_batches(permutations, batch, n_counts, function(first, b) {
    shuffle_call(call, stats__shuffle_counts, task, observed,
                 batch_of(seed, first, b))$count[, 1L]
  })
  out[values$valid] <- (1 + count) / (permutations + 1)
  shaped(out)
}

# The counts (`n` of them, one per row) of `permutations` shuffles summed
# over batches of at most `batch`: `count_batch(first, b)` counts shuffles first to first + b - 1
# (0-based) in one call of the kernel. R looks for an interrupt or a time
# limit only now and then while it evaluates; a short Sys.sleep() looks at
# once (not one of 0), so that one is answered between two batches: after
# every 0.1 s of work, 1 ms.
shuffle_batches <- function(permutations, batch, n, count_batch) {
  count <- numeric(n)
  done <- 0
  looked <- proc.time()[[3L]]
  tick <- progress_steps(permutations, "shuffles")
  while (done < permutations) {
    b <- min(batch, permutations - done)
    count <- count + count_batch(done, b)
    done <- done + b
    tick(b)
    if (proc.time()[[3L]] - looked > 0.1) {
      Sys.sleep(0.001)
      looked <- proc.time()[[3L]]
    }
  }
  count
}

# What the kernel reads (`task`, made a compiled task once by
# stats__shuffle_task; see src/stats/shuffle_routines.hpp): the genes, the
# cells' types (1-based codes), no strata, the partners that some row needs
# as runs of gene positions (1-based) with their starts, and the rows whose
# partners are both in the data as an integer matrix (ligand and receptor
# among those partners, sender, receiver); `rows`, that matrix, and
# `valid`, those rows' positions in the table. With several `kinds` of
# score, the rows are listed once per kind (the rows of the first, then
# those of the next), with a fifth column, the kind; `valid` then indexes
# the rows of all the kinds, one after the other.
shuffle_task <- function(genes, columns, rows, types, kinds = 1L) {
  present <- lengths(columns) > 0L
  valid <- which(present[rows$ligand] & present[rows$receptor])
  needed <- sort(unique(c(rows$ligand[valid], rows$receptor[valid])))
  at <- match(seq_along(columns), needed)
  task_rows <- cbind(at[rows$ligand[valid]], at[rows$receptor[valid]],
                     as.integer(rows$sender[valid]),
                     as.integer(rows$receiver[valid]))
  if (!identical(kinds, 1L)) {
    n_rows <- nrow(rows$table)
    task_rows <- do.call(rbind, lapply(kinds, function(k) {
      cbind(task_rows, rep(as.integer(k), nrow(task_rows)))
    }))
    valid <- unlist(lapply(seq_along(kinds) - 1L,
                           function(k) valid + k * n_rows))
  }
  storage.mode(task_rows) <- "integer"
  list(task = list(start = genes$start, cell = genes$cell, value = genes$value,
                   groups = as.integer(types$code), strata = integer(),
                   partner_start = as.integer(c(0L, cumsum(lengths(columns[needed])))),
                   partner_genes = as.integer(unlist(columns[needed], use.names = FALSE)),
                   rows = task_rows),
       rows = task_rows, valid = valid)
}

# A batch of the kernel: shuffles first to first + count - 1 (0-based) of
# `seed`, as the integers the compiled routines take (its range is
# check_seed()'s, permutations' check_permutations()').
batch_of <- function(seed, first, count) {
  as.integer(c(seed, first, count))
}

# stats_call(routine, ...) into the second library, its error raised for `call`
# (the user's), with the kernel's message.
shuffle_call <- function(call, routine, ...) {
  for_user_call(call, stats_call(routine, ...), every = TRUE)
}

# perm_p for the table: reads the genes of the table's partners (the rows
# of `expr` among `rows`, the kept genes, at the positions `ps$at`) gene
# after gene, then shuffles.
communication_perm_p <- function(expr, rows, ps, table_rows, types,
                                 permutations, seed, block_rows = NULL,
                                 call = NULL) {
  if (!nrow(table_rows$table)) return(numeric(0))
  genes <- gather_partner_genes(expr, rows, ps, table_rows, block_rows, call)
  permutation_p(genes$gathered, genes$columns, table_rows, types,
                permutations, seed, call)
}

# The genes of the partners of the table's rows, gathered once (the
# shuffles and the methods' moments read them): `gene_rows`, their rows of
# `expr` (ascending); `gathered`, their non-zeros gene after gene
# (partner_gene_major()); `columns`, each partner's genes in `gathered`
# (its gene's, its subunits', or none).
gather_partner_genes <- function(expr, rows, ps, table_rows, block_rows = NULL,
                                 call = NULL) {
  used <- sort(unique(c(table_rows$ligand, table_rows$receptor)))
  gene_rows <- sort(rows[unique(unlist(ps$at[used], use.names = FALSE))])
  gathered <- partner_gene_major(expr, gene_rows, block_rows, call)
  columns <- lapply(seq_along(ps$partners), function(j) {
    at <- ps$at[[j]]
    if (!j %in% used || !length(at) || anyNA(at)) return(integer())
    match(rows[at], gene_rows)
  })
  list(gene_rows = gene_rows, gathered = gathered, columns = columns)
}

# The rows `gene_rows` (ascending) of `expr`, gene after gene: list(start,
# cell, value), gene g's non-zeros being entries start[g] + 1 to
# start[g + 1] of `cell` (0-based cells, ascending) and `value`; the same
# whatever holds the data. A dgCMatrix is read from its slots, a base
# matrix of doubles in place, a matrix in an HDF5 file by the compiled
# reader (R/read-h5.R); anything else (a DelayedMatrix, integers)
# through the block engine, each block converted natively. A value that is
# not finite among the rows' is refused with the error that names its gene
# (refuse_values(), class "varnelo_na_values"), for `call`: the gather of
# a matrix in place finds it (bad_gene), the block engine's readers and
# the HDF5 reader before a block is gathered.
partner_gene_major <- function(expr, gene_rows, block_rows = NULL,
                               call = NULL) {
  gene_rows <- as.integer(gene_rows)
  form <- in_place_form(expr)
  if (form == "blocks") {
    parts <- for_user_call(call, for_each_block(expr, gene_rows,
                                                gene_major_block,
                                                block_rows = block_rows))
    return(join_gene_major(parts))
  }
  if (form == "file") {
    return(for_user_call(call, read_h5_gene_major(expr, gene_rows)))
  }
  routine <- if (form == "sparse") stats__shuffle_gather_sparse else
    stats__shuffle_gather_dense
  g <- shuffle_call(call, routine, expr, gene_rows)
  if (g$bad_gene > 0) {
    row <- gene_rows[[g$bad_gene]]
    gene <- if (is.null(rownames(expr))) paste("row", row) else
      rownames(expr)[[row]]
    for_user_call(call, refuse_values(g$bad_kind == 1, gene))
  }
  g
}

# A block's real rows, gene after gene (for_each_block()'s consumer); the
# block's values were checked as it was read.
gene_major_block <- function(block, rows) {
  g <- stats_call(stats__shuffle_gather_dense, block, seq_along(rows))
  if (g$bad_gene > 0) {
    varnelo_error(NULL, "internal error: a block read with a value that is ",
                  "not finite")
  }
  g
}

# The gene-major parts of consecutive blocks as one.
join_gene_major <- function(parts) {
  sizes <- unlist(lapply(parts, function(p) diff(p$start)), use.names = FALSE)
  list(start = c(0, cumsum(as.double(sizes))),
       cell = unlist(lapply(parts, `[[`, "cell"), use.names = FALSE) %||% integer(),
       value = unlist(lapply(parts, `[[`, "value"), use.names = FALSE) %||% double())
}
