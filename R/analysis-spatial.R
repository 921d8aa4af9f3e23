#' @rdname lr_spatial
#' @export
lr_spatial <- function(expr, ...) {
  UseMethod("lr_spatial")
}

#' @rdname lr_spatial
#' @export
lr_spatial.default <- function(expr, coords, lr_table, cell_types = NULL,
                               samples = NULL, graph = NULL, k = 8,
                               radius = NULL,
                               kernel = c("gaussian", "exponential", "flat"),
                               bandwidth = NULL, symmetric = TRUE,
                               permutations = 1000, seed = 1,
                               local = c("cosine", "moran"),
                               local_padj = 0.05, local_permutations = 100,
                               stop_after = 10,
                               ligand_col = "ligand",
                               receptor_col = "receptor",
                               name_col = "interaction", complex_sep = "_",
                               block_rows = NULL, ...) {
  spatial_matrix(user_call(sys.call(), "lr_spatial"), expr, coords, lr_table,
                 cell_types, samples, graph, k, radius, kernel, bandwidth,
                 symmetric, permutations, seed, local, local_padj,
                 local_permutations, stop_after, ligand_col, receptor_col, name_col, complex_sep, block_rows,
                 ...)
}

# The spatial analysis of a matrix, for the user's call `call`: the matrix
# method's body, and what the object methods (R/object-spatial.R) call. Its
# steps: the checks, every one before any work; the graph (made, or the one
# given); the partner genes gathered once; the global statistics of every
# pair both of whose partners are measured; the local scores and the
# cell-type table of the pairs found.
spatial_matrix <- function(call, expr, coords, lr_table, cell_types = NULL,
                           samples = NULL, graph = NULL, k = 8, radius = NULL,
                           kernel = "gaussian", bandwidth = NULL,
                           symmetric = TRUE, permutations = 1000, seed = 1,
                           local = c("cosine", "moran"), local_padj = 0.05,
                           local_permutations = 100, stop_after = 10,
                           ligand_col = "ligand", receptor_col = "receptor",
                           name_col = "interaction", complex_sep = "_",
                           block_rows = NULL, ...) {
  check_dots_empty(call, ...)
  expr <- check_expr(call, expr)
  genes <- expr_genes(expr)
  n_cells <- ncol(expr)
  lr <- as.data.frame(check_lr_table(call, lr_table,
                                     list(ligand = ligand_col,
                                          receptor = receptor_col,
                                          name = name_col)),
                      stringsAsFactors = FALSE)
  types <- if (!is.null(cell_types)) {
    cell_type_codes(check_cell_labels(call, cell_types, n_cells,
                                      "`cell_types`"))
  }
  check_complex_sep(call, complex_sep)
  check_permutations(call, permutations)
  check_seed(call, seed)
  local <- check_local(call, local)
  check_padj_cut(call, local_padj, "local_padj")
  check_count_or_zero(call, stop_after, "stop_after",
                      "every permutation for every interaction")
  check_count_or_zero(call, local_permutations, "local_permutations",
                      "no permutation p-values of the local scores")
  if (!is.null(block_rows)) check_count(call, block_rows, "block_rows")
  if (is.null(graph)) {
    coords <- check_coords(call, coords, n_cells, colnames(expr))
    slides <- check_slides(call, samples, n_cells)
    kernel <- check_graph_settings(call, k, radius, kernel, bandwidth,
                                   symmetric)
    check_slide_sizes(call, slides, k, radius)
    check_spread(call, coords, slides)
  } else {
    graph <- check_graph(call, graph, n_cells)
  }
  check_stored_type(expr, call)

  # The partners measured in the data, once.
  subunits <- partner_subunits(c(lr$ligand, lr$receptor), genes, complex_sep)
  kept <- tovi_subset_genes(genes, as.character(unlist(subunits,
                                                       use.names = FALSE)))
  rows <- which(genes %in% kept)
  check_unique_kept(call, genes, rows)
  at <- subunit_positions(subunits, genes[rows])
  measured <- lengths(subunits[lr$ligand]) > 0L &
    lengths(subunits[lr$receptor]) > 0L
  pairs <- list(ligand = match(lr$ligand[measured], names(subunits)),
                receptor = match(lr$receptor[measured], names(subunits)))

  if (is.null(graph)) {
    graph <- spatial_graph(call, coords, slides, k, radius, kernel,
                           bandwidth, symmetric)
  }
  slide_names <- graph$slides
  lr_m <- lr[measured, , drop = FALSE]
  if (!length(pairs$ligand)) {
    return(new_lr_spatial(empty_spatial_global(), NULL, NULL, NULL, graph,
                          lr, measured, permutations))
  }
  task <- spatial_task(call, expr, rows, at, pairs, graph, block_rows)
  check_spatial_values(call, task, genes)

  glob <- spatial_global_stats(call, task, permutations, seed, stop_after)
  n_slides <- length(slide_names)
  pooled <- n_slides + 1L
  global <- spatial_global_frame(lr_m, glob, pooled, permutations)
  by_sample <- NULL
  if (n_slides > 1L) {
    by_sample <- do.call(rbind, lapply(seq_len(n_slides), function(s) {
      out <- spatial_global_frame(lr_m, glob, s, permutations)
      cbind(sample = rep(slide_names[[s]], nrow(out)), out,
            stringsAsFactors = FALSE)
    }))
    rownames(by_sample) <- NULL
  }

  # The pairs found: their local scores and their cell-type table.
  found <- which(spatial_found(global) < local_padj)
  local_table <- NULL
  type_table <- NULL
  if (length(found)) {
    sub <- task
    sub$pairs <- task$pairs[found, , drop = FALSE]
    if (length(local)) {
      local_table <- do.call(rbind, lapply(local, function(kind) {
        out <- spatial_local_stats(call, sub, kind, local_permutations, seed)
        data.frame(name = lr_m$name[found][out$pair],
                   cell = out$cell, sample = slide_names[graph$slide[out$cell]],
                   method = rep(kind, nrow(out)), score = out$score,
                   p = out$p, perm_p = out$perm_p, stringsAsFactors = FALSE)
      }))
      if (!is.null(colnames(expr))) {
        local_table$cell <- colnames(expr)[local_table$cell]
      }
    }
    if (!is.null(types)) {
      type_table <- spatial_type_frame(
        lr_m[found, , drop = FALSE],
        spatial_type_stats(call, sub, types, permutations, seed),
        types$names, permutations)
    }
  }
  new_lr_spatial(global, by_sample, local_table, type_table, graph, lr,
                 measured, permutations)
}

# The pairs' global table from the statistics `glob` at column `s` (a slide,
# or the pooled column).
spatial_global_frame <- function(lr, glob, s, permutations) {
  r <- glob$r[, s]
  z <- r / glob$sd[, s]
  p <- stats::pnorm(z, lower.tail = FALSE)
  out <- data.frame(ligand = lr$ligand, receptor = lr$receptor,
                    name = lr$name, r = r, z = z, p = p,
                    padj = stats::p.adjust(p, "BH"),
                    stringsAsFactors = FALSE)
  if (permutations > 0) {
    out$perm_p <- glob$perm_p[, s]
    out$perm_padj <- stats::p.adjust(out$perm_p, "BH")
  }
  out
}

empty_spatial_global <- function() {
  data.frame(ligand = character(), receptor = character(), name = character(),
             r = numeric(), z = numeric(), p = numeric(), padj = numeric(),
             stringsAsFactors = FALSE)
}

# The adjusted p-value that decides that a pair is found: the analytical
# one (its variance is the permutations' own). A permutation p-value is at
# least 1 / (permutations + 1), which after the adjustment over thousands
# of interactions seldom reaches 0.05.
spatial_found <- function(global) {
  p <- global$padj
  p[is.na(p)] <- 1
  p
}

# The sender -> receiver table of the pairs `lr` from spatial_type_stats():
# a row per pair and types with a sum above 0.
spatial_type_frame <- function(lr, st, type_names, permutations) {
  nt <- length(type_names)
  sender <- rep(seq_len(nt), times = nt)
  receiver <- rep(seq_len(nt), each = nt)
  keep <- which(st$sum > 0, arr.ind = TRUE)
  keep <- keep[order(keep[, 1L], keep[, 2L]), , drop = FALSE]
  out <- data.frame(name = lr$name[keep[, 1L]], ligand = lr$ligand[keep[, 1L]],
                    receptor = lr$receptor[keep[, 1L]],
                    sender = type_names[sender[keep[, 2L]]],
                    receiver = type_names[receiver[keep[, 2L]]],
                    score = st$sum[keep], stringsAsFactors = FALSE)
  if (permutations > 0) {
    out$perm_p <- (1 + st$count[keep]) / (permutations + 1)
    out$perm_padj <- stats::p.adjust(out$perm_p, "BH")
  }
  out
}

# Refuses values that are not finite, or below 0, among the partner genes:
# the scores need levels of expression (normalised counts, log-normalised or
# not), and a standardised or scaled matrix has negative values. The error
# names the first such gene.
check_spatial_values <- function(call, task, genes) {
  v <- task$value
  # One pass each and no copy when clean: a sum that only a value that is
  # not finite makes NA, NaN or infinite (R adds in long double), and the
  # smallest value.
  if (!length(v) || (is.finite(sum(v)) && min(v) >= 0)) return(invisible(NULL))
  first <- which(!is.finite(v) | v < 0)[[1L]]
  name <- genes[task$gene_rows[findInterval(first - 1, task$start)]]
  if (is.finite(task$value[[first]])) {
    arg_error(call, "`expr` has negative values in gene \"", name, "\": ",
              "the spatial scores need levels of expression (normalised ",
              "counts, log-normalised or not), not scaled values.")
  }
  varnelo_error(call, "`expr` has NA, NaN or infinite values in gene \"",
                name, "\": remove or replace them.",
                class = "varnelo_na_values")
}

# `local`: which local scores to compute, none with NULL or character(0).
check_local <- function(call, local) {
  if (is.null(local) || !length(local)) return(character(0))
  if (!is.character(local) || anyNA(local) ||
      !all(local %in% c("cosine", "moran"))) {
    arg_error(call, "`local` must name local scores among \"cosine\" and ",
              "\"moran\", or be NULL for none.")
  }
  unique(local)
}

#' @rdname lr_spatial_graph
#' @export
lr_spatial_graph <- function(coords, samples = NULL, k = 8, radius = NULL,
                             kernel = c("gaussian", "exponential", "flat"),
                             bandwidth = NULL, symmetric = TRUE) {
  call <- sys.call()
  n_cells <- if (is.matrix(coords) || is.data.frame(coords)) nrow(coords) else
    length(coords)
  coords <- check_coords(call, coords, n_cells)
  slides <- check_slides(call, samples, n_cells)
  kernel <- check_graph_settings(call, k, radius, kernel, bandwidth, symmetric)
  check_slide_sizes(call, slides, k, radius)
  check_spread(call, coords, slides)
  spatial_graph(call, coords, slides, k, radius, kernel, bandwidth, symmetric)
}
