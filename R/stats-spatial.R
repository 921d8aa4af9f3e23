# The steps of lr_spatial() on what the read family gives: the neighbour
# graph, and the global, local and cell-type statistics of each pair, each a
# compiled pass of the second library (src/stats/spatial.hpp holds the
# formulas). R holds the flow: the partner genes are gathered once (gene
# after gene, as the shuffles gather them), then each statistic is one call,
# or one call per batch of permutations (spatial_batch(), R/run-sizes.R), so
# that an interrupt is answered between batches.
#
# Permutation k (0-based) of the cells within each slide depends on (seed,
# k) alone, drawn as the package's shuffles are: the same for any thread
# count, batch size, block size and container.

# The graph over `coords` (a checked n x 2 or 3 matrix) within the slides
# `slides` (check_slides()): an "lr_spatial_graph".
spatial_graph <- function(call, coords, slides, k, radius, kernel, bandwidth,
                          symmetric) {
  settings <- c(nrow(coords), ncol(coords), if (is.null(radius)) 1L else 2L,
                if (is.null(radius)) k else 0L,
                match(kernel, c("gaussian", "exponential", "flat")),
                as.integer(symmetric))
  g <- spatial_call(call, stats__spatial_graph, coords,
                    as.integer(slides$code), as.integer(settings),
                    c(radius %||% NA_real_, bandwidth %||% NA_real_))
  structure(list(
    start = as.integer(g$start), neighbour = as.integer(g$neighbour),
    weight = as.vector(g$weight), distance = as.vector(g$distance),
    n_cells = nrow(coords), slide = as.integer(slides$code),
    slides = slides$names,
    settings = list(k = if (is.null(radius)) k, radius = radius,
                    kernel = kernel, bandwidth = g$bandwidth,
                    symmetric = symmetric)),
    class = "lr_spatial_graph")
}

# stats_call() for lr_spatial(): the kernel's error raised for `call`.
spatial_call <- function(call, routine, ...) {
  for_user_call(call, stats_call(routine, ...), every = TRUE)
}

# What the statistics read, made once: the partner genes gene after gene
# (partner_gene_major(), R/stats-shuffles.R), each pair's partners as runs of
# those genes, and the graph.
spatial_task <- function(call, expr, rows, at, pairs, graph, block_rows) {
  used <- sort(unique(c(pairs$ligand, pairs$receptor)))
  gene_rows <- sort(unique(rows[unlist(at[used], use.names = FALSE)]))
  genes <- tryCatch(
    partner_gene_major(expr, gene_rows, block_rows, call),
    varnelo_native_error = function(e) {
      name_values_not_finite(call, expr, gene_rows)
      raise_for_call(e, call)
    })
  columns <- lapply(at[used], function(a) match(rows[a], gene_rows))
  list(start = genes$start, cell = genes$cell, value = genes$value,
       partner_start = as.integer(c(0L, cumsum(lengths(columns)))),
       partner_genes = as.integer(unlist(columns, use.names = FALSE)),
       pairs = cbind(match(pairs$ligand, used), match(pairs$receptor, used)),
       gene_rows = gene_rows, graph = graph)
}

# The gather refuses values that are not finite without naming the gene:
# on that path only, the rows are looked at one by one and the first gene
# holding one is named, in the error lr_analysis() gives.
name_values_not_finite <- function(call, expr, gene_rows) {
  for (r in gene_rows) {
    if (!all(is.finite(as.vector(expr[r, ])))) {
      varnelo_error(call, "`expr` has NA, NaN or infinite values in gene \"",
                    rownames(expr)[[r]], "\": remove or replace them.",
                    class = "varnelo_na_values")
    }
  }
}

# The compiled call `routine` on the task, with the trailing arguments.
spatial_run <- function(call, routine, task, ...) {
  g <- task$graph
  spatial_call(call, routine, task$start, task$cell, task$value,
               task$partner_start, task$partner_genes, task$pairs, g$slide,
               g$start, g$neighbour, g$weight, ...)
}

# Each pair's global Moran's R per slide and pooled, its null sd, and the
# permutation p-values: a list of n_pairs x (n_slides + 1) matrices `r`,
# `sd` and `perm_p` (NULL without permutations).
#
# With `stop_after` > 0, a pair's permutations end once that many of them
# reach its pooled R (Besag and Clifford's sequential p-value): its p is
# then stop_after / (the permutations drawn), and a pair far from
# significance costs a few dozen permutations instead of all of them. The
# others run all `permutations` and get (1 + count) / (permutations + 1).
# Either way permutation k is the same draw, whatever the batches.
spatial_global_stats <- function(call, task, permutations, seed,
                                 stop_after = 0) {
  run <- function(t, first, b, needed = numeric()) {
    spatial_run(call, stats__spatial_global, t, c(seed, first, b),
                as.double(needed))
  }
  observed <- run(task, 0, 0)
  out <- list(r = observed$r, sd = observed$sd, perm_p = NULL)
  if (permutations == 0) return(out)
  pooled <- ncol(observed$r)
  count <- matrix(0, nrow(observed$r), pooled)
  used <- numeric(nrow(observed$r))
  active <- which(!is.na(observed$r[, pooled]))
  count[-active, ] <- NA
  most <- spatial_batch(permutations, task$graph$n_cells)
  # Small batches first, so that pairs that end early cost little.
  size <- if (stop_after > 0) min(most, max(16, 4 * stop_after)) else most
  done <- 0
  looked <- proc.time()[[3L]]
  while (done < permutations && length(active)) {
    b <- min(size, permutations - done)
    sub <- task
    sub$pairs <- task$pairs[active, , drop = FALSE]
    needed <- if (stop_after > 0) stop_after - count[active, pooled] else
      numeric()
    res <- run(sub, done, b, needed)
    count[active, ] <- count[active, ] + res$count
    used[active] <- used[active] + as.vector(res$used)
    if (stop_after > 0) active <- active[count[active, pooled] < stop_after]
    done <- done + b
    size <- min(most, 2 * size)
    if (proc.time()[[3L]] - looked > 0.1) {
      Sys.sleep(0.001)  # answers an interrupt between two calls
      looked <- proc.time()[[3L]]
    }
  }
  ended <- stop_after > 0 & !is.na(count[, pooled]) &
    count[, pooled] >= stop_after
  out$perm_p <- (1 + count) / (used + 1)
  out$perm_p[ended, pooled] <- stop_after / used[ended]
  out
}

# The local scores (`kind`: "moran" or "cosine") of the pairs of `task`:
# a data frame (pair, cell, score, p, perm_p): p the upper normal tail of
# score / its null sd for "moran" (NA for "cosine"), perm_p NA without
# permutations.
spatial_local_stats <- function(call, task, kind, permutations, seed) {
  code <- match(kind, c("moran", "cosine"))
  observed <- spatial_run(call, stats__spatial_local, task, code,
                          c(seed, 0, 0))
  out <- data.frame(pair = as.integer(observed$pair),
                    cell = as.integer(observed$cell),
                    score = as.vector(observed$score),
                    p = stats::pnorm(as.vector(observed$score) /
                                       as.vector(observed$sd),
                                     lower.tail = FALSE))
  out$perm_p <- NA_real_
  if (permutations > 0 && nrow(out)) {
    batch <- spatial_batch(permutations, task$graph$n_cells)
    count <- shuffle_batches(permutations, batch, nrow(out),
                             function(first, b) {
      as.vector(spatial_run(call, stats__spatial_local, task, code,
                            c(seed, first, b))$count)
    })
    out$perm_p <- (1 + count) / (permutations + 1)
  }
  out
}

# The sender -> receiver sums of the pairs of `task` over the graph, and the
# shuffles of the cell types within the slides: a list of two n_pairs x
# n_types^2 matrices, `sum` and `count` (NULL without permutations).
spatial_type_stats <- function(call, task, types, permutations, seed) {
  observed <- spatial_run(call, stats__spatial_types, task,
                          as.integer(types$code), c(seed, 0, 0))
  if (permutations == 0) {
    observed$count <- NULL
    return(observed)
  }
  batch <- spatial_batch(permutations, task$graph$n_cells)
  count <- shuffle_batches(permutations, batch, length(observed$sum),
                           function(first, b) {
    as.vector(spatial_run(call, stats__spatial_types, task,
                          as.integer(types$code), c(seed, first, b))$count)
  })
  observed$count <- matrix(count, nrow(observed$sum))
  observed
}
