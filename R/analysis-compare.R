# lr_compare(): what changed between two conditions. The flow is here: the
# checks, the per-condition statistics of the table's partners, the rows
# (interactions, senders and receivers detected in either condition) and
# the result. The two tests are in their own files: per sample with edgeR
# (R/stats-pseudobulk.R) and per cell with shuffles of the condition
# labels within each type (R/stats-compare-shuffles.R).

#' @rdname lr_compare
#' @export
lr_compare <- function(expr, ...) {
  UseMethod("lr_compare")
}

#' @rdname lr_compare
#' @export
lr_compare.default <- function(expr, cell_types, condition, lr_table,
                               samples = NULL, counts = NULL,
                               design = NULL, reference = NULL,
                               contrasts = NULL, cell_data = NULL,
                               ligand_col = "ligand",
                               receptor_col = "receptor",
                               name_col = "interaction", complex_sep = "_",
                               min_fraction = 0.1, min_cells = 5,
                               min_sample_cells = 10, permutations = 1000,
                               seed = 1, lfc_threshold = log2(1.5),
                               padj_threshold = 0.05,
                               test = c("partners", "interaction"),
                               threads = NULL, verbose = FALSE, ...) {
  call <- user_call(sys.call(), "lr_compare")
  check_compare_given(call, c(cell_types = !missing(cell_types),
                              condition = !missing(condition),
                              lr_table = !missing(lr_table)),
                      if (!missing(cell_types)) cell_types)
  check_cell_data_need_design(call, cell_data, design)
  compare_matrix(call, expr, cell_types, condition, lr_table, samples,
                 counts = counts, design = design, reference = reference,
                 contrasts = contrasts, cell_data = cell_data,
                 ligand_col = ligand_col,
                 receptor_col = receptor_col, name_col = name_col,
                 complex_sep = complex_sep, min_fraction = min_fraction,
                 min_cells = min_cells, min_sample_cells = min_sample_cells,
                 permutations = permutations, seed = seed,
                 lfc_threshold = lfc_threshold,
                 padj_threshold = padj_threshold, test = test,
                 threads = threads, verbose = verbose, ...)
}

# The comparison of a matrix, for the user's call `call`: the default
# method's body, and what the object methods call with the matrices they
# took out of the object. `counts_from` names where the counts came from,
# for the errors; `where` names where the per-cell arguments came from
# (`cell_data`: where the design's variables are; `condition_column`: the
# column that gave the condition, a name the design may use for it).
compare_matrix <- function(call, expr, cell_types, condition, lr_table,
                           samples = NULL, counts = NULL, design = NULL,
                           reference = NULL, contrasts = NULL,
                           cell_data = NULL,
                           ligand_col = "ligand", receptor_col = "receptor",
                           name_col = "interaction", complex_sep = "_",
                           min_fraction = 0.1, min_cells = 5,
                           min_sample_cells = 10, permutations = 1000,
                           seed = 1, lfc_threshold = log2(1.5),
                           padj_threshold = 0.05,
                           test = c("partners", "interaction"),
                           threads = NULL, verbose = FALSE, ...,
                           counts_from = "`counts`",
                           where = list(cell_types = "`cell_types`",
                                        condition = "`condition`",
                                        samples = "`samples`",
                                        cell_data = "`cell_data`")) {
  check_dots_empty(call, ...)
  restore <- enter_call(call, threads, verbose)
  on.exit(restore(), add = TRUE)
  settings <- check_compare_input(
    call, expr, cell_types, condition, lr_table, samples, counts,
    list(ligand = ligand_col, receptor = receptor_col, name = name_col),
    complex_sep, min_fraction, min_cells, min_sample_cells, permutations,
    seed, lfc_threshold, padj_threshold, counts_from, where, design,
    reference, contrasts, cell_data)
  settings$test <- check_choice(call, test, "test",
                                c("partners", "interaction"))
  genes <- settings$genes
  condition <- settings$condition
  by_sample <- !is.null(settings$samples)
  step_message("checked the input: ", length(genes), " genes x ",
               length(condition), " cells")

  # ---- the partners and their genes --------------------------------------------
  pg <- compare_partner_genes(call, settings$expr, genes, settings$lr,
                              complex_sep)
  types <- cell_type_codes(settings$cell_types)
  n_types <- length(types$names)
  sizes <- tabulate(group_codes(types$code, n_types, as.integer(condition)),
                    n_types * nlevels(condition))

  # ---- the test between samples: one fit per type, every contrast -------------
  pb <- NULL
  if (by_sample) {
    pb <- for_user_call(call, compare_samples(
      call, settings$counts, settings$counts_from, genes, pg$gene_rows,
      pg$xt, pg$columns, types, settings$design, min_sample_cells))
  }

  # ---- each contrast: its rows, their scores and their test -------------------
  d <- settings$design
  parts <- lapply(seq_len(ncol(d$weights)), function(j) {
    compare_contrast(call, settings, pg, types, pb, j)
  })
  label <- colnames(d$weights)
  bind <- function(what, contrast) {
    if (is.null(parts[[1L]][[what]])) return(NULL)
    out <- do.call(rbind, lapply(seq_along(parts), function(j) {
      x <- parts[[j]][[what]]
      cbind(contrast = rep(label[[j]], nrow(x)), x, stringsAsFactors = FALSE)
    }))
    rownames(out) <- NULL
    out
  }
  new_lr_compare(
    table = bind("table"), sample_scores = bind("sample_scores"),
    partner_tests = if (by_sample) pb$tests,
    conditions = stats::setNames(levels(condition),
                                 c("reference", rep("test",
                                                    nlevels(condition) - 1L))),
    contrasts = data.frame(
      contrast = label,
      reference = vapply(d$sides, function(s) paste(s$ref, collapse = " + "),
                         ""),
      test = vapply(d$sides, function(s) paste(s$test, collapse = " + "), ""),
      stringsAsFactors = FALSE),
    cell_types = matrix(sizes, n_types, nlevels(condition),
                        dimnames = list(types$names, levels(condition))),
    samples = if (by_sample) pb$samples,
    unmeasured = pg$unmeasured,
    settings = list(route = if (by_sample) "samples" else "shuffles",
                    min_fraction = min_fraction, min_cells = min_cells,
                    min_sample_cells = if (by_sample) min_sample_cells,
                    test = if (by_sample) settings$test,
                    permutations = if (!by_sample) permutations,
                    seed = if (!by_sample) seed,
                    lfc_threshold = lfc_threshold,
                    padj_threshold = padj_threshold,
                    design = d$formula, weights = d$weights,
                    design_matrix = d$matrix,
                    coefficients = d$coefficients))
}

# One contrast `j` of the call: the cells of the levels it compares, pooled
# on each side (the reference side: the levels of negative weight; the test
# side: those of positive weight), their partners' statistics, the rows
# detected on either side, their scores and the test (the shuffles of the
# side labels within each type, or edgeR's results `pb` of the contrast).
# A list: `table` (tested, called and ordered) and, with samples,
# `sample_scores`.
compare_contrast <- function(call, settings, pg, types, pb, j) {
  d <- settings$design
  n_types <- length(types$names)
  w <- d$weights[, j]
  side_of_level <- ifelse(w < 0, 1L, ifelse(w > 0, 2L, NA_integer_))
  side <- side_of_level[as.integer(settings$condition)]
  cells <- !is.na(side)
  if (is.null(pb)) {
    # The shuffles move the contrast's cells alone. Every cell in the
    # contrast (two levels, the usual call): the reads as they are, not a
    # copy.
    xt <- if (all(cells)) pg$xt else pg$xt[cells, , drop = FALSE]
    type_code <- types$code[cells]
    side <- side[cells]
    group <- group_codes(type_code, n_types, side)
    stats <- partner_group_stats(xt, group, 2L * n_types, pg$columns)
  } else {
    # A group's sums add its own cells alone: the cells of the levels left
    # out go to one group more, dropped after, and the reads are not copied.
    group <- group_codes(types$code, n_types, side)
    group[!cells] <- 2L * n_types + 1L
    stats <- partner_group_stats(pg$xt, group, 2L * n_types + 1L, pg$columns)
    sides <- seq_len(2L * n_types)
    stats <- list(mean = stats$mean[sides, , drop = FALSE],
                  fraction = stats$fraction[sides, , drop = FALSE],
                  size = stats$size[sides])
  }
  rows <- compare_rows(pg$inter, stats, n_types, pg$used,
                       settings$min_fraction, settings$min_cells)
  table <- compare_table(rows, pg$inter, stats, types$names, n_types)
  step_message(if (ncol(d$weights) > 1L) {
    paste0(colnames(d$weights)[[j]], ": ")
  }, nrow(table), " rows detected in either condition; ",
  if (!is.null(pb)) "testing between samples (edgeR)" else
    paste("testing", settings$permutations, "shuffles of the conditions"))
  if (!is.null(pb)) {
    in_levels <- d$sample_condition %in% c(d$sides[[j]]$ref,
                                           d$sides[[j]]$test)
    # The interaction's own test of the contrast's rows
    # (R/stats-interaction.R), on the design matrix of the samples.
    inter <- for_user_call(call, interaction_test(
      NULL, pb$size, pg$gene_rows, pg$columns, rows, n_types, d$matrix,
      d$coefficients[, j, drop = FALSE], settings$min_sample_cells,
      lcpm = pb$lcpm))
    table <- cbind(table, partner_changes(pb$res[[j]], pg$columns, rows,
                                          n_types),
                   interaction_columns(inter$tests[[1L]]))
    table[c("change", "p", "padj")] <- sample_change(table, settings$test)
    scores <- sample_scores_table(pb$stats, pb$size, rows, n_types,
                                  d$sample_names, d$sample_condition,
                                  in_levels)
    scores$interaction_score <- inter$scores[
      cbind(scores$row, scores$sample_order)]
  } else {
    table <- shuffle_tested_table(call, table, xt, pg$columns, rows,
                                  type_code, n_types, side,
                                  settings$permutations, settings$seed)
    scores <- NULL
  }
  sides <- vapply(d$sides[[j]], paste, "", collapse = " + ")
  called_table(table, scores, sides, settings$lfc_threshold,
               settings$padj_threshold, settings$test)
}

# ---- checks: every one before any work -----------------------------------------

# The settings of the call, checked, in the order the checks run: the
# matrix `expr` and its row names `genes`, `cell_types` as text,
# `condition` as a factor with the reference first, the table `lr`, and
# with `samples` (NULL without) the `counts` of the test between samples
# and `counts_from`, where they came from, for the errors; `design`
# (compare_design()), the contrasts and, with samples, the design matrix;
# and the thresholds the steps use.
check_compare_input <- function(call, expr, cell_types, condition, lr_table,
                                samples, counts, cols, complex_sep,
                                min_fraction, min_cells, min_sample_cells,
                                permutations, seed, lfc_threshold,
                                padj_threshold, counts_from, where,
                                design = NULL, reference = NULL,
                                contrasts = NULL, cell_data = NULL) {
  expr <- check_expr(call, expr)
  genes <- expr_genes(expr)
  n_cells <- ncol(expr)
  cell_types <- check_cell_labels(call, cell_types, n_cells, where$cell_types)
  condition <- check_condition(call, condition, n_cells, where$condition)
  condition <- check_reference(call, reference, condition, where$condition)
  lr <- check_lr_table(call, lr_table, cols)
  check_complex_sep(call, complex_sep)
  check_detection(call, min_fraction, min_cells)
  check_thresholds(call, lfc_threshold, padj_threshold)
  check_stored_type(expr, call)
  if (!is.null(samples)) {
    samples <- check_samples(call, samples, condition, n_cells,
                             where$samples)
    check_min_sample_cells(call, min_sample_cells)
    need_package("edgeR", "for the test between samples", call)
    need_package("limma", "for the test between samples", call)
    if (is.null(counts)) {
      counts <- expr
      counts_from <- "`expr` (taken as the counts: `counts` is NULL)"
    } else {
      counts <- check_counts_shape(call, counts, expr, counts_from)
    }
  } else {
    check_counts_need_samples(call, counts)
    check_permutations(call, permutations, min = 1)
    check_seed(call, seed)
  }
  design <- compare_design(call, design, condition, contrasts, samples,
                           cell_data, where)
  need_package("Matrix", "to compare conditions", call)
  list(expr = expr, genes = genes, cell_types = cell_types,
       condition = condition, lr = lr, samples = samples, counts = counts,
       counts_from = counts_from, design = design,
       min_fraction = min_fraction, min_cells = min_cells,
       min_sample_cells = min_sample_cells, permutations = permutations,
       seed = seed, lfc_threshold = lfc_threshold,
       padj_threshold = padj_threshold)
}

# ---- the partners and the genes that stand for them ----------------------------

# The partners of the table `lr` resolved once against the row names
# `genes` of `expr` (R/stats-complexes.R), and their genes read. A list:
# `unmeasured` (the interactions with a partner absent from the data),
# `inter` (the others: ligand, receptor, name), `used` (their partners),
# `gene_rows` (the rows of `expr` of their genes, ascending), `columns`
# (each used partner's columns of `xt`) and `xt`, the rows `gene_rows` as a
# cells x genes dgCMatrix. A table of which no interaction is measured, a
# partner gene on several rows, and a value that is not finite in a
# partner gene are refused, as lr_analysis() refuses them.
compare_partner_genes <- function(call, expr, genes, lr, complex_sep) {
  partners <- c(lr$ligand, lr$receptor)
  subunits <- partner_subunits(partners, genes, complex_sep)
  absent <- absent_partners(lr, subunits)
  measured <- !absent$ligand & !absent$receptor
  check_measured(call, measured, lr, genes)
  check_unique_kept(call, genes,
                    which(genes %in% unlist(subunits, use.names = FALSE)))
  warn_species_mismatch(call, genes, partners, complex_sep)
  inter <- data.frame(ligand = lr$ligand[measured],
                      receptor = lr$receptor[measured],
                      name = lr$name[measured], stringsAsFactors = FALSE)
  used <- unique(c(inter$ligand, inter$receptor))
  at <- subunit_positions(subunits[used], genes)
  gene_rows <- sort(unique(as.integer(unlist(at, use.names = FALSE))))
  columns <- lapply(at, match, gene_rows)
  xt <- for_user_call(call, compare_cells_by_genes(expr, gene_rows, call))
  list(unmeasured = unmeasured_interactions(lr, subunits), inter = inter,
       used = used, gene_rows = gene_rows, columns = columns, xt = xt)
}

# ---- the test without samples ---------------------------------------------------

# The table with the columns `change`, `p` and `padj` of the route without
# samples: the difference of the scores of the rows scored in both
# conditions, tested by shuffles of the condition labels `cond` within
# each type (R/stats-compare-shuffles.R): `xt` and `type_code` those of
# the contrast's cells, `cond` their side (1 reference, 2 test). A row scoring 0 in both
# conditions (its partners' means at or below 0 in both, as with scaled
# values) has no change to test: no change, no p-value, and no part in the
# adjustment (row_notes() says why).
shuffle_tested_table <- function(call, table, xt, columns, rows, type_code,
                                 n_types, cond, permutations, seed) {
  scored <- !is.na(table$score_ref) & !is.na(table$score_test)
  tested <- scored & !both_zero(table)
  p <- rep(NA_real_, nrow(table))
  p[tested] <- for_user_call(call, shuffle_condition_p(
    xt, columns, rows[tested, , drop = FALSE], type_code, cond,
    n_types, permutations, seed, call))
  change <- rep(NA_real_, nrow(table))
  change[tested] <- log2(table$score_test[tested] / table$score_ref[tested])
  table$change <- change
  table$p <- p
  table$padj <- stats::p.adjust(p, "BH")
  table
}

# The rows that score 0 in both conditions.
both_zero <- function(table) {
  !is.na(table$score_ref) & !is.na(table$score_test) &
    table$score_ref == 0 & table$score_test == 0
}

# ---- the calls and the order of the rows ---------------------------------------

# The tested table with its calls and notes, ordered (called rows first, by
# padj, then by the size of the change); with samples, the long table of
# sample scores `sample_scores` (sample_scores_table()) in the same order
# of rows. `conds`: the labels of the two sides, for the notes; `test`, the
# test between samples that gave the change. A list: `table`,
# `sample_scores` (NULL without samples).
called_table <- function(table, sample_scores, conds, lfc_threshold,
                         padj_threshold, test = "partners") {
  by_sample <- !is.null(sample_scores)
  table$call <- change_call(table$change, table$padj, lfc_threshold,
                            padj_threshold)
  table$note <- row_notes(table, by_sample, conds, test)
  table$call[!is.na(table$note)] <- NA_character_
  o <- order(is.na(table$call), table$padj, -abs(table$change),
             method = "radix", na.last = TRUE)
  if (by_sample) {
    sample_scores <- cbind(table[sample_scores$row,
                                 c("name", "sender", "receiver")],
                           sample_scores)
    sample_scores <- sample_scores[order(match(sample_scores$row, o),
                                         sample_scores$sample_order), ,
                                   drop = FALSE]
    sample_scores$row <- NULL
    sample_scores$sample_order <- NULL
    rownames(sample_scores) <- NULL
  }
  table <- table[o, , drop = FALSE]
  rownames(table) <- NULL
  list(table = table, sample_scores = sample_scores)
}

# The rows of the differential table: every measured interaction, sender
# and receiver where the ligand and the receptor pass the detection rule in
# at least one condition. A data frame of indices: `i` (interaction of
# `inter`), `l`, `r` (partners: columns of the statistics), `s`, `t`
# (sender and receiver types), and `det_ref`, `det_test`.
compare_rows <- function(inter, stats, n_types, used, min_fraction,
                         min_cells) {
  detected <- lapply(1:2, function(k) {
    at <- (k - 1L) * n_types + seq_len(n_types)
    d <- detected_partners(t(stats$fraction[at, , drop = FALSE]),
                           stats$size[at], min_fraction, min_cells)
    d  # partners x types
  })
  # A sender detected in one condition sends to the receivers detected in
  # that condition; one detected in both, to those of either.
  d1 <- detected[[1L]]
  d2 <- detected[[2L]]
  lig <- match(inter$ligand, used)
  rec <- match(inter$receptor, used)
  kept <- kept_rows(lig, rec, d1 + 2L * d2, list(d1, d2, d1 | d2))
  l <- lig[kept$i]
  r <- rec[kept$i]
  s <- kept$s
  t <- kept$r
  data.frame(i = kept$i, l = l, r = r, s = s, t = t,
             det_ref = d1[cbind(l, s)] & d1[cbind(r, t)],
             det_test = d2[cbind(l, s)] & d2[cbind(r, t)])
}

# The per-condition columns of the table for `rows`.
compare_table <- function(rows, inter, stats, type_names, n_types) {
  sc <- lr_compare_schema
  out <- schema_frame(list(ligand = inter$ligand[rows$i],
                           receptor = inter$receptor[rows$i],
                           name = inter$name[rows$i],
                           sender = type_names[rows$s],
                           receiver = type_names[rows$t]),
                      setdiff(sc$rows, "contrast"))
  for (k in 1:2) {
    suffix <- sc$suffixes[[k]]
    gs <- (k - 1L) * n_types + rows$s
    gt <- (k - 1L) * n_types + rows$t
    lm <- stats$mean[cbind(gs, rows$l)]
    rm_ <- stats$mean[cbind(gt, rows$r)]
    cols <- schema_frame(list(
      score = lr_score(lm, rm_), ligand_mean = lm, receptor_mean = rm_,
      ligand_fraction = stats$fraction[cbind(gs, rows$l)],
      receptor_fraction = stats$fraction[cbind(gt, rows$r)],
      sender_cells = stats$size[gs], receiver_cells = stats$size[gt],
      detected = rows[[paste0("det", suffix)]]), sc$per_condition)
    out[paste0(names(cols), suffix)] <- cols
  }
  out
}

# ---- the call -------------------------------------------------------------------

# UP / DOWN / FLAT / NS from the change and its adjusted p-value (see the
# help); NA where the change is NA.
change_call <- function(change, padj, lfc_threshold, padj_threshold) {
  sig <- !is.na(padj) & padj < padj_threshold
  out <- ifelse(abs(change) < lfc_threshold, "FLAT", "NS")
  out[sig & change >= lfc_threshold] <- "UP"
  out[sig & change <= -lfc_threshold] <- "DOWN"
  out[is.na(change) | is.nan(change)] <- NA_character_
  out
}

# Why a row has no call: a sender or receiver without cells in a condition,
# with samples neither partner tested (`test` "partners") or the
# interaction not tested ("interaction"), without samples a score of 0 in
# both conditions. NA for the other rows.
row_notes <- function(table, by_sample, conds, test = "partners") {
  note <- rep(NA_character_, nrow(table))
  only <- function(side, k) {
    cells <- table[[paste0(side, "_cells", c("_ref", "_test")[[k]])]]
    cells == 0
  }
  for (side in c("sender", "receiver")) {
    for (k in 1:2) {
      hit <- only(side, k) & is.na(note)
      note[hit] <- paste0(side, " type has no cells in the ",
                          c("reference", "test")[[k]], " condition (\"",
                          conds[[k]], "\")")
    }
  }
  if (by_sample) {
    hit <- is.na(note) & is.na(table$change)
    note[hit] <- if (identical(test, "interaction")) {
      paste0("interaction not tested (too few samples with cells of both ",
             "types, or too few counts)")
    } else {
      "neither partner tested (too few counts or samples)"
    }
  } else {
    hit <- is.na(note) & both_zero(table)
    note[hit] <- paste0("score 0 in both conditions (in each, a partner's ",
                        "mean is 0 or below): no change to test")
  }
  note
}
