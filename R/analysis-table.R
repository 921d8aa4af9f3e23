# The whole ligand-receptor analysis in one call, written in plain R on top
# of the three native steps tovi_subset_genes(), tovi_wilcoxon_filter() and
# tovi_match_lr_pairs(). Every argument is checked before any step runs, so
# bad input fails at once with an error that names the argument.

#' @rdname lr_analysis
#' @export
lr_analysis <- function(expr, ...) {
  UseMethod("lr_analysis")
}

#' @rdname lr_analysis
#' @export
lr_analysis.default <- function(expr, cell_types, lr_table,
                                pval_threshold = 1e-6,
                                ligand_col = "ligand", receptor_col = "receptor",
                                name_col = "interaction", block_rows = NULL,
                                BPPARAM = NULL, worker_threads = NULL,
                                complex_sep = "_", permutations = 0, seed = 1,
                                communication = TRUE, min_fraction = 0.1,
                                min_cells = 5, methods = NULL, threads = NULL,
                                verbose = FALSE, ..., labels) {
  call <- user_call(sys.call())
  if (!missing(labels)) {
    if (labels_renamed(call, !missing(cell_types), !missing(lr_table))) {
      lr_table <- cell_types
    }
    cell_types <- labels
  }
  analyse_matrix(call, expr, cell_types, lr_table,
                 pval_threshold, ligand_col, receptor_col, name_col,
                 block_rows, BPPARAM, worker_threads, complex_sep,
                 permutations, seed, communication, min_fraction, min_cells,
                 methods, threads, verbose, ...)
}

# The analysis of a matrix, for the user's call `call`: the matrix method's
# body, and what the object methods (R/object-sce.R, R/object-seurat.R)
# call with the matrix they took out of the object, so that every error
# names the user's own call. Its steps, in the order of the help: the
# checks, every one before any work; 1. the genes of the matrix that the
# table knows; 2. those over-expressed in some cell type; 3. the
# interactions that involve them; 4. who talks to whom.
analyse_matrix <- function(call, expr, labels, lr_table, pval_threshold = 1e-6,
                           ligand_col = "ligand", receptor_col = "receptor",
                           name_col = "interaction", block_rows = NULL,
                           BPPARAM = NULL, worker_threads = NULL,
                           complex_sep = "_", permutations = 0, seed = 1,
                           communication = TRUE, min_fraction = 0.1,
                           min_cells = 5, methods = NULL, threads = NULL,
                           verbose = FALSE, ...) {
  check_dots_empty(call, ...)
  restore <- enter_call(call, threads, verbose)
  on.exit(restore(), add = TRUE)
  input <- check_analysis_input(
    call, expr, labels, lr_table,
    list(ligand = ligand_col, receptor = receptor_col, name = name_col),
    pval_threshold, block_rows, BPPARAM, worker_threads, complex_sep,
    permutations, seed, communication, min_fraction, min_cells)
  # The methods' scores (R/stats-methods.R): checked, then the whole
  # matrix's mean and smallest value read once, before the test.
  methods <- check_methods(call, methods, permutations, communication)
  whole <- if (methods_read_whole(methods)) {
    check_whole_values(call, whole_matrix_mean(call, input$expr), methods)
  }
  lr <- input$lr
  step_message("checked the input: ", length(input$genes), " genes x ",
               length(input$labels), " cells")
  data <- kept_partner_genes(call, input$expr, input$genes, lr, complex_sep,
                             input$by_cell)
  types <- cell_type_codes(input$labels)
  step_message(length(data$kept), " genes of the table in the data; testing ",
               "them in ", length(types$names), " cell types")
  tested <- overexpressed_genes(call, data, input$labels, types,
                                pval_threshold, communication, block_rows,
                                BPPARAM, worker_threads)
  interactions <- matched_interactions(call, data, tested, lr, types,
                                       pval_threshold, block_rows)
  step_message(length(tested$overexpressed), " genes over-expressed, ",
               nrow(interactions), " interactions")

  # Interactions with a partner absent from the data are never rows of the
  # table; they are listed on their own (R/stats-detection.R).
  result <- function(communication, partner_stats) {
    new_lr_result(
      kept_genes = data$kept,
      overexpressed = tested$overexpressed,
      interactions = interactions,
      communication = communication,
      partner_stats = partner_stats,
      cell_types = structure(types$size, names = types$names),
      pval_threshold = pval_threshold,
      unmeasured = unmeasured_interactions(lr, data$subunits),
      detection = detection_settings(min_fraction, min_cells)
    )
  }
  if (!communication) return(result(NULL, NULL))
  ps <- partner_stats(interactions, tested$stats, data$at, pval_threshold)
  table <- communication_table(call, data, ps, interactions, types,
                               min_fraction, min_cells, permutations, seed,
                               block_rows, methods, whole, tested$stats)
  result(table, partner_stats_frame(ps, types$names))
}

# ---- checks: every one before any work (R/check-*.R) -----------------------

# The checked input of lr_analysis(), in the order the checks run: the
# matrix `expr`, its row names `genes`, the `labels` as text, the table
# `lr` (columns ligand, receptor, name) and `by_cell` (TRUE for a file
# stored by cell).
check_analysis_input <- function(call, expr, labels, lr_table, cols,
                                 pval_threshold, block_rows, BPPARAM,
                                 worker_threads, complex_sep, permutations,
                                 seed, communication, min_fraction,
                                 min_cells) {
  expr <- check_expr(call, expr)
  genes <- expr_genes(expr)
  labels <- check_cell_labels(call, labels, ncol(expr))
  lr <- check_lr_table(call, lr_table, cols)
  check_pval_threshold(call, pval_threshold)
  if (!is.null(block_rows)) check_count(call, block_rows, "block_rows")
  check_bpparam(call, BPPARAM)
  check_count(call, worker_threads, "worker_threads", or_null = TRUE)
  check_complex_sep(call, complex_sep)
  check_permutations(call, permutations)
  check_seed(call, seed)
  check_communication(call, communication, permutations)
  check_detection(call, min_fraction, min_cells)
  check_stored_type(expr, call)  # last: on disk, it may open the file
  by_cell <- reads_by_cell(expr)
  if (by_cell) need_package("Matrix", "to read a file stored by cell", call)
  list(expr = expr, genes = genes, labels = labels, lr = lr,
       by_cell = by_cell)
}

# ---- 1. genes of the matrix that the table knows ---------------------------

# The partners of the table `lr` resolved against the row names `genes` of
# `expr`, once for the whole call: each ligand and receptor as the genes
# that stand for it (itself, the subunits of a complex, or none;
# R/stats-complexes.R). A list: `subunits` (by partner), `kept` (the kept
# genes' names, from the native step), `rows` (their rows of `expr`),
# `at` (each partner's genes as positions among the kept genes), and the
# matrix to read, `expr` with its row names `genes`: for a file stored by
# cell, the kept genes' rows read into a dgCMatrix in memory, analysed as
# one the user gave (R/read-delayed-cells.R).
kept_partner_genes <- function(call, expr, genes, lr, complex_sep, by_cell) {
  partners <- c(lr$ligand, lr$receptor)
  warn_species_mismatch(call, genes, partners, complex_sep)
  subunits <- partner_subunits(partners, genes, complex_sep)
  kept <- tovi_subset_genes(genes, as.character(unlist(subunits,
                                                       use.names = FALSE)))
  rows <- which(genes %in% kept)
  check_unique_kept(call, genes, rows)
  if (length(rows) != length(kept)) {
    varnelo_error(NULL, "internal error: ", length(kept), " kept genes but ",
                  length(rows), " matching rows")
  }
  at <- subunit_positions(subunits, genes[rows])
  if (by_cell) {
    expr <- for_user_call(call, read_by_cell(expr, rows))
    genes <- genes[rows]
    rows <- seq_along(rows)
  }
  list(subunits = subunits, kept = kept, rows = rows, at = at, expr = expr,
       genes = genes)
}

# ---- 2. genes over-expressed in some cell type, block by block -------------

# One read of each block serves the test and the per-type statistics
# (compiled, R/stats-cell-types.R): a gene is over-expressed when one of
# its types has a p-value below the threshold, exactly as the native
# filter decides. A dgCMatrix is read where it lies, never made dense.
# Without the table, dense blocks go to the native filter alone. A list:
# the names `overexpressed`, in row order, and `stats` (the kept genes' per
# type statistics, join_block_stats()), NULL when the read made none.
overexpressed_genes <- function(call, data, labels, types, pval_threshold,
                                communication, block_rows, BPPARAM,
                                worker_threads) {
  expr <- data$expr
  genes <- data$genes
  with_stats <- communication || in_place_form(expr) %in% c("sparse", "file")
  if (!with_stats) {
    parts <- run_blocks(expr, data$rows, wilcoxon_block,
                        list(labels = as.character(labels),
                             pval_threshold = pval_threshold),
                        block_rows, BPPARAM, worker_threads, call)
    return(list(overexpressed = genes[unlist(parts)], stats = NULL))
  }
  parts <- run_blocks(expr, data$rows, analysis_block,
                      list(pval_threshold = pval_threshold, types = types,
                           genes = genes),
                      block_rows, BPPARAM, worker_threads, call)
  list(overexpressed = genes[unlist(lapply(parts, `[[`, "hits"))],
       stats = join_block_stats(parts, length(types$size)))
}

# ---- 3. interactions that involve them -------------------------------------

# The rows of `lr` whose ligand or receptor is over-expressed, as a data
# frame (ligand, receptor, name), in table order. A complex counts as
# over-expressed when all its subunits are, in one same cell type (as in
# `partner_stats` and the table): its name joins the genes' for the match.
# Only complexes whose subunits are each over-expressed somewhere are
# looked at in each type. The row numbers stand in for the interaction
# names, so that the matched rows are known exactly even when the table
# repeats a name.
matched_interactions <- function(call, data, tested, lr, types,
                                 pval_threshold, block_rows) {
  subunits <- data$subunits
  complexes <- subunits[lengths(subunits) > 1L]
  complexes <- complexes[partner_overexpressed(complexes,
                                               tested$overexpressed)]
  over_complexes <- character(0)
  if (length(complexes)) {
    at <- data$at[names(complexes)]
    type_p <- tested$stats$p %||% subunit_p_values(
      data$expr, data$rows, data$genes, at, pval_threshold, types,
      block_rows, call)
    over_complexes <- names(complexes)[complex_overexpressed(
      at, type_p, pval_threshold)]
  }
  hit <- as.integer(tovi_match_lr_pairs(c(tested$overexpressed,
                                          over_complexes),
                                        lr$ligand, lr$receptor,
                                        as.character(seq_along(lr$name))))
  schema_frame(list(ligand = lr$ligand[hit], receptor = lr$receptor[hit],
                    name = lr$name[hit]), lr_result_schema$interactions)
}

# ---- 4. who talks to whom ----------------------------------------------------

# The sender -> receiver table (communication_rows(), R/stats-partners.R)
# of the partners' statistics `ps`, under the detection rule, with the
# permutation p-values `perm_p` and `perm_padj` when `permutations > 0`.
communication_table <- function(call, data, ps, interactions, types,
                                min_fraction, min_cells, permutations, seed,
                                block_rows, methods = NULL, whole = NULL,
                                stats = NULL) {
  detected <- detected_partners(ps$fraction, types$size, min_fraction,
                                min_cells)
  table_rows <- communication_rows(interactions, ps, types$names, detected)
  table <- table_rows$table
  step_message(nrow(table), " sender -> receiver rows")
  if (length(methods)) {
    # The methods' columns; the shuffles, when asked, once for all scores.
    return(add_method_columns(call, table, methods, data, ps, table_rows,
                              types, stats, permutations, seed, whole,
                              block_rows))
  }
  if (permutations > 0) {
    step_message(permutations, " shuffles of the cell labels")
    table$perm_p <- communication_perm_p(
      data$expr, data$rows, ps, table_rows, types, permutations, seed,
      block_rows, call)
    table$perm_padj <- stats::p.adjust(table$perm_p, "BH")
  }
  table
}

# The per-type p-values of the kept genes (`rows` of `expr`, whose row
# names are `genes`) that are subunits of complexes (`at`: their positions
# among the kept genes), for the match of complexes when the test's read
# made no statistics (dense blocks with `communication = FALSE` go to the
# native filter alone): those rows only are read again, in this process,
# with the same arithmetic. A matrix of one row per kept gene, NA for the
# others.
subunit_p_values <- function(expr, rows, genes, at, pval_threshold, types,
                             block_rows, call) {
  need <- sort(unique(unlist(at, use.names = FALSE)))
  parts <- run_blocks(expr, rows[need], analysis_block,
                      list(pval_threshold = pval_threshold, types = types,
                           genes = genes),
                      block_rows, NULL, NULL, call)
  p <- matrix(NA_real_, length(rows), length(types$size))
  p[need, ] <- join_block_stats(parts, length(types$size))$p
  p
}
