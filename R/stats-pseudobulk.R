# The test between samples of lr_compare(): raw counts summed over the cells
# of each sample and type (pseudobulk), each type tested with edgeR's
# quasi-likelihood pipeline on the design matrix of the samples, for each
# contrast, and the partners' results carried to the rows of the
# differential table.

# What the sample route computes once for every contrast of the call: the
# pseudobulk counts per sample x type (groups of group_codes()), edgeR's
# fit of each type on the design matrix of the samples, `design$matrix`,
# tested for each contrast of its coefficients, `design$coefficients`
# (compare_design(), R/check-design.R). A list of `res` (one per contrast:
# type_tests()'s genes x types matrices), `tests` (edgeR's results for the
# partner genes in each type and contrast), `samples` (each sample's
# condition and cells), `lcpm` and `size` (the partner genes' log2-CPM and
# weights in each type and sample, type_log_cpm(), and the groups' sizes,
# which the interaction's own test of each contrast reads,
# R/stats-interaction.R) and `stats` (the partners' statistics per sample
# x type, for the samples' scores).
compare_samples <- function(call, counts, counts_from, genes, gene_rows, xt,
                            columns, types, design, min_sample_cells) {
  n_types <- length(types$names)
  sample_names <- design$sample_names
  sample_code <- design$sample_code
  n_samples <- length(sample_names)
  sample_cond <- design$sample_condition
  group <- group_codes(types$code, n_types, sample_code)
  n_groups <- n_samples * n_types
  # Counts read through the package's blocks (integers, a DelayedMatrix)
  # have their values checked there, as `expr`'s: named here as the counts.
  pb <- tryCatch(pseudobulk(counts, group, n_groups, call),
                 varnelo_na_values = function(e) {
                   for_user_call(call, values_error_as(e, counts_from))
                 })
  check_finite_counts(call, pb$sums, pb$missing, counts_from)
  check_whole_counts(call, pb$not_whole, counts_from)
  pb <- pb$sums
  size <- tabulate(group, n_groups)

  res <- type_tests(pb, size, gene_rows, types, design, min_sample_cells)
  # The partners' log2-CPM and weights of the interaction's test
  # (R/stats-interaction.R), once for every contrast, the types in the
  # workers of R/run-fits.R; the sums are let go after them.
  lcpm <- type_log_cpm(pb, size, gene_rows, n_types, design$matrix,
                       min_sample_cells, each = function(ks, f) {
                         run_fits(ks, f, function(k) {
                           paste0("cell type \"", types$names[[k]], "\"")
                         })
                       })
  rm(pb)  # let go before the per-sample statistics
  partner_genes <- genes[gene_rows]
  label <- colnames(design$coefficients)
  tests <- do.call(rbind, lapply(seq_along(res), function(j) {
    r <- res[[j]]
    data.frame(
      contrast = label[[j]],
      gene = rep(partner_genes, n_types),
      cell_type = rep(types$names, each = length(gene_rows)),
      logFC = as.vector(r$logFC), logCPM = as.vector(r$logCPM),
      F = as.vector(r$F), p = as.vector(r$p), FDR = as.vector(r$FDR),
      stringsAsFactors = FALSE)
  }))
  rownames(tests) <- NULL
  list(res = res, tests = tests, lcpm = lcpm,
       samples = data.frame(sample = sample_names,
                            condition = as.character(sample_cond),
                            cells = tabulate(sample_code, n_samples),
                            stringsAsFactors = FALSE),
       stats = partner_group_stats(xt, group, n_groups, columns,
                                   fraction = FALSE),
       size = size)
}

# edgeR's test of each type on the pseudobulk counts `pb` (genes x groups
# of sample and type, of sizes `size`), for each contrast of `design`. A
# sample is left out of a type's test when it has fewer than
# `min_sample_cells` cells of the type, or when those cells have no counts
# in any gene (a library of size 0, which edgeR cannot normalise); so are
# the samples of a level left with fewer than 2 samples in the type, and a
# contrast of such a level is not tested there. A type is fitted once, on
# the rows of the design matrix of its samples (its columns that are 0 in
# every one of them left out: a level or a donor absent from the type); a
# type where that matrix is no longer of full rank is not tested. One
# message each says what was left out, what could not be tested and where
# the dispersion trend rests on very few genes. A list, one per contrast,
# of genes x types matrices (`logFC`, `logCPM`, `F`, `p`, `FDR`) for the
# rows `gene_rows`, NA where a type was not tested. An error of edgeR is
# raised as "varnelo_test_error" naming the type; a time limit or an
# interrupt met meanwhile goes on as itself.
type_tests <- function(pb, size, gene_rows, types, design, min_sample_cells) {
  n_types <- length(types$names)
  sample_names <- design$sample_names
  sample_cond <- design$sample_condition
  x <- design$matrix
  coefs <- design$coefficients
  n_samples <- length(sample_names)
  n_contrasts <- ncol(coefs)
  empty <- matrix(NA_real_, length(gene_rows), n_types)
  one <- list(logFC = empty, logCPM = empty, F = empty, p = empty,
              FDR = empty)
  res <- rep(list(one), n_contrasts)
  library_size <- colSums(pb)
  few_cells <- character()
  no_counts <- character()
  few_samples <- character()
  some_contrasts <- character()
  not_full_rank <- character()
  few_genes <- character()
  thin <- character()
  fits <- vector("list", n_types)
  type_samples <- function(k, which) {
    paste0(types$names[[k]], " (", paste(sample_names[which], collapse = ", "),
           ")")
  }
  for (k in seq_len(n_types)) {
    cols <- (seq_len(n_samples) - 1L) * n_types + k
    present <- size[cols] > 0L
    usable <- size[cols] >= min_sample_cells
    if (any(present & !usable)) {
      few_cells <- c(few_cells, type_samples(k, present & !usable))
    }
    silent <- usable & library_size[cols] == 0
    if (any(silent)) {
      no_counts <- c(no_counts, type_samples(k, silent))
      usable <- usable & !silent
    }
    # The levels with 2 usable samples or more in this type.
    per_level <- table(sample_cond[usable])
    usable <- usable & sample_cond %in% names(per_level)[per_level >= 2L]
    cond_k <- droplevels(sample_cond[usable])
    if (nlevels(cond_k) < 2L) {
      if (any(present)) few_samples <- c(few_samples, types$names[[k]])
      next
    }
    x_k <- x[usable, , drop = FALSE]
    kept <- colSums(x_k != 0) > 0
    x_k <- x_k[, kept, drop = FALSE]
    if (qr(x_k)$rank < ncol(x_k)) {
      not_full_rank <- c(not_full_rank, types$names[[k]])
      next
    }
    testable <- colSums(coefs[!kept, , drop = FALSE] != 0) == 0
    if (!all(testable)) {
      some_contrasts <- c(some_contrasts, paste0(
        types$names[[k]], " (", paste(colnames(coefs)[!testable],
                                      collapse = ", "), ")"))
    }
    fits[[k]] <- list(cols = cols[usable], cond = cond_k, x = x_k,
                      coefs = coefs[kept, testable, drop = FALSE],
                      testable = testable)
  }
  # The types' fits, independent of each other (R/run-fits.R). A calling
  # handler: a time limit is let through as it is, untouched (an interrupt
  # is no error and never reaches it).
  fitted <- which(!vapply(fits, is.null, logical(1)))
  tts <- run_fits(fitted, function(k) {
    f <- fits[[k]]
    withCallingHandlers(
      edger_test(pb[, f$cols, drop = FALSE], f$cond, f$x, f$coefs, gene_rows),
      error = function(e) {
        if (is_time_limit(e)) return()
        varnelo_error(NULL, "edgeR's test of cell type \"", types$names[[k]],
                      "\" failed: ", conditionMessage(e),
                      class = "varnelo_test_error")
      })
  }, function(k) paste0("cell type \"", types$names[[k]], "\""))
  for (at in seq_along(fitted)) {
    k <- fitted[[at]]
    tt <- tts[[at]]
    testable <- fits[[k]]$testable
    if (is.null(tt)) {
      few_genes <- c(few_genes, types$names[[k]])
      next
    }
    if (isTRUE(attr(tt, "thin_trend"))) thin <- c(thin, types$names[[k]])
    for (j in seq_along(tt)) {
      jj <- which(testable)[[j]]
      t1 <- tt[[j]]
      at <- match(gene_rows, t1$row)
      res[[jj]]$logFC[, k] <- t1$logFC[at]
      res[[jj]]$logCPM[, k] <- t1$logCPM[at]
      res[[jj]]$F[, k] <- t1$F[at]
      res[[jj]]$p[, k] <- t1$PValue[at]
      res[[jj]]$FDR[, k] <- t1$FDR[at]
    }
  }
  tell_type_tests(few_cells, no_counts, few_samples, few_genes, thin,
                  min_sample_cells, some_contrasts, not_full_rank)
  res
}

# Whether the error `e` is R's time limit (setTimeLimit(),
# setSessionTimeLimit()), which R raises as a plain error with one of these
# messages, in the session's language.
is_time_limit <- function(e) {
  conditionMessage(e) %in% gettext(c(
    "reached elapsed time limit", "reached CPU time limit",
    "reached session elapsed time limit", "reached session CPU time limit"),
    domain = "R")
}

# The messages of type_tests(): the samples left out of a type's test for
# too few cells (`few_cells`) or no counts (`no_counts`), the types not
# tested for too few usable samples (`few_samples`) or too few partner
# genes with counts enough (`few_genes`), and those whose dispersion trend
# rests on very few genes (`thin`); the contrasts not tested in a type
# (`some_contrasts`) and the types whose design lost its full rank
# (`not_full_rank`).
tell_type_tests <- function(few_cells, no_counts, few_samples, few_genes,
                            thin, min_sample_cells, some_contrasts = character(),
                            not_full_rank = character()) {
  if (length(few_cells)) {
    varnelo_message(
      "lr_compare(): samples with fewer than ", min_sample_cells,
      " cells of a type are left out of that type's test: ",
      paste(few_cells, collapse = "; "), ".",
      class = "varnelo_sample_left_out")
  }
  if (length(no_counts)) {
    varnelo_message(
      "lr_compare(): samples whose cells of a type have no counts in any ",
      "gene are left out of that type's test: ",
      paste(no_counts, collapse = "; "), ".",
      class = "varnelo_sample_left_out")
  }
  if (length(few_samples)) {
    varnelo_message(
      "lr_compare(): not tested (fewer than 2 samples with at least ",
      min_sample_cells, " cells and some counts in a condition): ",
      paste(few_samples, collapse = ", "),
      "; their partners have NA statistics.",
      class = "varnelo_type_untested")
  }
  if (length(some_contrasts)) {
    varnelo_message(
      "lr_compare(): contrasts not tested in a type (a level they compare ",
      "has fewer than 2 samples with at least ", min_sample_cells,
      " cells and some counts there): ", paste(some_contrasts, collapse = "; "),
      "; their partners have NA statistics.",
      class = "varnelo_type_untested")
  }
  if (length(not_full_rank)) {
    varnelo_message(
      "lr_compare(): not tested (the design is not of full rank on the ",
      "samples left in the type): ", paste(not_full_rank, collapse = ", "),
      "; their partners have NA statistics.",
      class = "varnelo_type_untested")
  }
  if (length(few_genes)) {
    varnelo_message(
      "lr_compare(): not tested (fewer than 2 partner genes with counts ",
      "enough for edgeR's filterByExpr()): ", paste(few_genes, collapse = ", "),
      "; their partners have NA statistics.",
      class = "varnelo_type_untested")
  }
  if (length(thin)) {
    message("lr_compare(): edgeR's dispersion trend rests on very few ",
            "partner genes in ", paste(thin, collapse = ", "),
            " (locfit's warnings about it are not repeated here).")
  }
  invisible()
}

# The ligand's and the receptor's columns of each row of `rows` (its
# partners `l` and `r`, sender `s` and receiver `t`) from the per-gene
# results `res` of type_tests(). A complex: the subunit with the smallest
# absolute logFC, if every subunit was tested.
partner_changes <- function(res, columns, rows, n_types) {
  pick <- lapply(columns, function(cols) {
    if (length(cols) == 1L) return(matrix(cols, 1L, n_types))
    lfc <- abs(res$logFC[cols, , drop = FALSE])
    best <- apply(lfc, 2L, function(v) if (anyNA(v)) NA_integer_ else
      which.min(v))
    matrix(cols[best], 1L, n_types)
  })
  pick <- do.call(rbind, pick)  # partners x types: row of `res`
  partner_value <- function(x, p, type) {
    g <- pick[cbind(p, type)]
    out <- rep(NA_real_, length(g))
    ok <- !is.na(g)
    out[ok] <- x[cbind(g[ok], type[ok])]
    out
  }
  data.frame(
    ligand_logFC = partner_value(res$logFC, rows$l, rows$s),
    ligand_p = partner_value(res$p, rows$l, rows$s),
    ligand_FDR = partner_value(res$FDR, rows$l, rows$s),
    receptor_logFC = partner_value(res$logFC, rows$r, rows$t),
    receptor_p = partner_value(res$p, rows$r, rows$t),
    receptor_FDR = partner_value(res$FDR, rows$r, rows$t))
}

# Each sample's score of each row whose sender and receiver have cells in
# that sample, for the samples `in_levels` (those of the levels a contrast
# compares): the long table, with the row of `rows` and the sample's
# position for ordering. `ps`, `size`: the partners' statistics and the
# sizes of the groups of sample x type (compare_samples()).
sample_scores_table <- function(ps, size, rows, n_types, sample_names,
                                sample_cond, in_levels) {
  n_samples <- length(sample_names)
  n_rows <- nrow(rows)
  row <- rep(seq_len(n_rows), each = n_samples)
  smp <- rep(seq_len(n_samples), n_rows)
  gs <- group_codes(rows$s[row], n_types, smp)
  gt <- group_codes(rows$t[row], n_types, smp)
  has <- size[gs] > 0L & size[gt] > 0L & in_levels[smp]
  row <- row[has]
  smp <- smp[has]
  gs <- gs[has]
  gt <- gt[has]
  sample_scores <- data.frame(
    row = row, sample_order = smp,
    sample = sample_names[smp],
    condition = as.character(sample_cond)[smp],
    score = lr_score(ps$mean[cbind(gs, rows$l[row])],
                     ps$mean[cbind(gt, rows$r[row])]),
    stringsAsFactors = FALSE)
  sample_scores
}

# The table's columns of the sample route for each row. With `test`
# "partners": the change (the mean of the tested partners' logFC), and the
# p-value and FDR of the partner with the smaller FDR; with "interaction",
# those of the interaction's own test.
sample_change <- function(table, test = "partners") {
  if (identical(test, "interaction")) {
    return(data.frame(change = table$interaction_change,
                      p = table$interaction_p,
                      padj = table$interaction_padj))
  }
  lfc <- cbind(table$ligand_logFC, table$receptor_logFC)
  change <- rowMeans(lfc, na.rm = TRUE)
  change[is.nan(change)] <- NA_real_
  use_lig <- !is.na(table$ligand_FDR) &
    (is.na(table$receptor_FDR) | table$ligand_FDR <= table$receptor_FDR)
  p <- ifelse(use_lig, table$ligand_p, table$receptor_p)
  padj <- ifelse(use_lig, table$ligand_FDR, table$receptor_FDR)
  data.frame(change = change, p = p, padj = padj)
}

# The counts summed over the cells of each group (`sums`, genes x groups, a
# base matrix), the number of NA and NaN (`missing`) and that of values
# that are not whole numbers >= 0 (`not_whole`; NA when the counts hold NA
# or NaN), for any container, in
# compiled code (src/stats/pseudobulk.hpp): a dgCMatrix from its slots, a
# base matrix of doubles in place, a matrix in an HDF5 file from the
# compact form of its rows (R/read-h5.R), anything else through the package's
# blocks (a DelayedMatrix stored by cell read as lr_analysis() reads it).
# Each sum adds its cells in cell order, so every container and block size
# gives the same sums.
pseudobulk <- function(counts, group, n_groups, call = NULL) {
  group <- as.integer(group)
  n_groups <- as.integer(n_groups)
  if (reads_by_cell(counts)) {
    counts <- read_by_cell(counts, seq_len(nrow(counts)))
  }
  form <- in_place_form(counts)
  if (form == "sparse") {
    res <- shuffle_call(call, stats__pseudobulk_sparse, counts, group, n_groups)
  } else if (form == "dense") {
    res <- shuffle_call(call, stats__pseudobulk_dense, counts,
                        nrow(counts), group, n_groups)
  } else if (form == "file") {
    m <- for_user_call(call, read_h5_rows(counts, seq_len(nrow(counts))))
    res <- shuffle_call(call, stats__h5_rows_pseudobulk, m$x, m$at, group,
                        n_groups)
  } else {
    parts <- for_each_block(counts, seq_len(nrow(counts)), function(block, rows) {
      stats_call(stats__pseudobulk_dense, block, length(rows), group, n_groups)
    })
    res <- list(
      sums = do.call(rbind, lapply(parts, `[[`, "sums")) %||%
        matrix(0, 0L, n_groups),
      not_whole = sum(vapply(parts, `[[`, 0, "not_whole")),
      missing = sum(vapply(parts, `[[`, 0, "missing")))
  }
  sums <- res$sums
  missing <- res$missing
  not_whole <- res$not_whole
  rm(res)  # the sums named in place, not copied
  dimnames(sums) <- list(rownames(counts), NULL)
  list(sums = sums, missing = missing,
       not_whole = if (missing > 0) NA_real_ else not_whole)
}

# Refuses counts holding a value that is not finite (NA, NaN, Inf, -Inf),
# with the error of lr_analysis() (class "varnelo_na_values") naming the
# first gene that holds one and `counts_from`: that gene's sums, `sums`
# (genes x groups), are then not finite. `missing`: the number of NA and
# NaN among the counts; the gene's kind is NA or NaN when some of its sums
# are NaN and the counts hold some (Inf and -Inf of one group also sum to
# NaN).
check_finite_counts <- function(call, sums, missing, counts_from) {
  if (is.finite(sum(sums))) return(invisible(TRUE))
  bad <- which(rowSums(!is.finite(sums)) > 0)
  if (!length(bad)) return(invisible(TRUE))
  first <- bad[[1L]]
  for_user_call(call, refuse_values(missing > 0 && anyNA(sums[first, ]),
                                    rownames(sums)[[first]],
                                    what = counts_from))
}

# Refuses counts that are not whole numbers >= 0 (normalised values):
# `bad` is their number.
check_whole_counts <- function(call, bad, counts_from) {
  if (bad > 0) {
    arg_error(call, "the test between samples needs raw counts (whole ",
              "numbers >= 0), but ", counts_from, " holds ",
              format(bad, big.mark = ","), " values that are not: ",
              "normalised values (log-normalised, scaled, SCTransform ",
              "residuals) cannot be summed into counts. Give the raw counts ",
              "(`counts` for a matrix; the counts assay or layer of an ",
              "object), or use samples = NULL (shuffles of the cells).")
  }
  invisible(TRUE)
}

# edgeR's quasi-likelihood test of one type: samples in columns of `pb`
# (every gene), `cond` their levels, `design` their rows of the design
# matrix, `coefs` the contrasts of its coefficients to test (coefficients x
# contrasts), `test_rows` the rows of the genes to test. filterByExpr()
# (by the levels, `group`) and the TMM factors use every gene (the
# normalisation is that of the transcriptome); the dispersions, the fit and
# the FDR those of the genes tested among `test_rows` that filterByExpr()
# keeps. A contrast of one coefficient is tested as that coefficient
# (`coef`), any other as a `contrast`. One table per contrast, with `row`
# their row of `pb`; NULL when fewer than 2 genes can be tested.
edger_test <- function(pb, cond, design, coefs, test_rows) {
  y <- edgeR::DGEList(counts = pb, group = cond)
  keep <- edgeR::filterByExpr(y, group = cond)
  if (sum(keep) < 2L) return(NULL)
  y <- y[keep, , keep.lib.sizes = FALSE]
  y <- edgeR::calcNormFactors(y, method = "TMM")
  rows <- which(keep)
  tested <- rows %in% test_rows
  if (sum(tested) < 2L) return(NULL)
  y <- y[tested, , keep.lib.sizes = TRUE]
  # The quasi-likelihood fit uses the trended dispersions only: the
  # gene-wise ones (the costliest part of estimateDisp()) are not needed.
  # With few genes, locfit (the dispersion trend) warns once per step that
  # it has too few points; one message per call says it instead.
  thin <- FALSE
  y <- withCallingHandlers(
    edgeR::estimateDisp(y, design, tagwise = FALSE),
    warning = function(w) {
      if (from_locfit(w)) {
        thin <<- TRUE
        invokeRestart("muffleWarning")
      }
    })
  fit <- ql_fit(y, design)
  out <- lapply(seq_len(ncol(coefs)), function(j) {
    v <- coefs[, j]
    single <- which(v != 0)
    qlf <- if (length(single) == 1L && v[[single]] == 1) {
      edgeR::glmQLFTest(fit, coef = unname(single))
    } else {
      edgeR::glmQLFTest(fit, contrast = unname(v))
    }
    tt <- edgeR::topTags(qlf, n = Inf, sort.by = "none")$table
    tt$row <- rows[tested]
    tt
  })
  attr(out, "thin_trend") <- thin
  out
}

# Whether the warning `w` comes from locfit, which fits edgeR's trends.
from_locfit <- function(w) {
  call <- conditionCall(w)
  is.call(call) && deparse(call[[1L]])[[1L]] %in% c("lfproc", "locfit")
}

# glmQLFit(robust = TRUE), edgeR's advice, needs the package statmod; without
# it the prior degrees of freedom are estimated without robustness.
robust_ql <- function() requireNamespace("statmod", quietly = TRUE)

# The quasi-likelihood fit of `y`, robust where it can be. With very few
# genes (a type where only two or three partner genes pass filterByExpr())
# the robust estimate of the prior cannot be made: edgeR then returns a fit
# without posterior variances, which glmQLFTest() cannot use. The fit is
# then made again without robustness, as without statmod.
ql_fit <- function(y, design) {
  if (robust_ql()) {
    fit <- edgeR::glmQLFit(y, design, robust = TRUE)
    if (length(fit$var.post) == nrow(y)) return(fit)
  }
  edgeR::glmQLFit(y, design, robust = FALSE)
}
