# The test of each interaction itself between samples: one score per
# sample for each row (interaction, sender, receiver), made from the
# pseudobulk counts of the ligand in the sender and of the receptor in the
# receiver of that same sample, fitted with limma under the study's design.
# The gene-level tests of the same counts are in R/stats-pseudobulk.R.

# The test of each row of `rows` (its partners `l`, `r`, sender `s` and
# receiver `t`) under `design` (samples x coefficients, the samples in the
# order of the groups of `pb`) for each column of `contrasts` (coefficients
# x contrasts, its column names the contrasts' names).
#
# `pb` holds the summed counts of every gene (rows) in each group of sample
# and type (column `(sample - 1) * n_types + type`), `size` the number of
# cells of each group, `gene_rows` the rows of `pb` of the partner genes and
# `columns` each partner's positions in `gene_rows` (its subunits).
#
# In each type, the samples with at least `min_sample_cells` cells and some
# counts take part; filterByExpr() and TMM factors on every gene (the
# normalisation is that of the transcriptome, as edger_test() makes it),
# then voom() on the genes filterByExpr() keeps and the partner genes: each
# gene's log2-CPM in each sample (prior count 0.5) and its precision weight
# from the type's mean-variance trend. A complex is its subunit of smallest
# mean log2-CPM in the type. A row's score in a sample is the mean of its
# ligand's log2-CPM in the sender and its receptor's in the receiver (the
# log2 of the geometric mean of the two CPMs), its weight the inverse of the
# variance of that mean, 4 / (1 / w_ligand + 1 / w_receptor); a sample
# where either type does not take part has NA. lmFit() fits the scores with
# their weights, contrasts.fit() and eBayes() (`robust`) test each
# contrast. Sender and receiver are cells of one same sample, so the
# residual variance of the score includes their covariance.
#
# A list: `tests`, one data frame per contrast (named as its columns), with
# for each row `change` (the contrast of the score: log2 of the fold change
# of the geometric mean of the two partners' CPM), `t` (moderated),
# `p` and `padj` (Benjamini-Hochberg over the rows tested in the
# contrast), NA for a row whose score leaves the contrast inestimable or
# no residual degree of freedom; `scores` and `weights`, rows x samples.
# `lcpm`, type_log_cpm()'s result when made before (it depends on the
# design, never on the contrast or the rows: one per call).
interaction_test <- function(pb, size, gene_rows, columns, rows, n_types,
                             design, contrasts, min_sample_cells = 10,
                             robust = FALSE, lcpm = NULL) {
  n_samples <- nrow(design)
  n_rows <- nrow(rows)
  if (is.null(lcpm)) {
    lcpm <- type_log_cpm(pb, size, gene_rows, n_types, design,
                         min_sample_cells)
  }
  pick <- complex_subunits(lcpm$E, columns, n_types)
  partner_values <- function(what, p, type) {
    g <- pick[cbind(p, type)]
    out <- matrix(NA_real_, n_rows, n_samples)
    ok <- which(!is.na(g))
    for (j in seq_len(n_samples)) {
      out[ok, j] <- what[cbind(g[ok], type[ok], j)]
    }
    out
  }
  e_l <- partner_values(lcpm$E, rows$l, rows$s)
  e_r <- partner_values(lcpm$E, rows$r, rows$t)
  w_l <- partner_values(lcpm$weights, rows$l, rows$s)
  w_r <- partner_values(lcpm$weights, rows$r, rows$t)
  scores <- (e_l + e_r) / 2
  weights <- 4 / (1 / w_l + 1 / w_r)
  colnames(scores) <- colnames(weights) <- rownames(design)

  empty <- data.frame(change = rep(NA_real_, n_rows), t = NA_real_,
                      p = NA_real_, padj = NA_real_)
  tests <- stats::setNames(rep(list(empty), ncol(contrasts)),
                           colnames(contrasts))
  fit_w <- weights
  fit_w[is.na(scores)] <- 1
  fit <- if (n_rows) limma::lmFit(scores, design, weights = fit_w)
  ok <- if (n_rows) which(fit$df.residual >= 1) else integer()
  if (length(ok)) {
    fit <- limma::contrasts.fit(fit[ok, ], contrasts)
    fit <- limma::eBayes(fit, robust = robust)
    for (k in seq_len(ncol(contrasts))) {
      p <- fit$p.value[, k]
      tests[[k]]$change[ok] <- fit$coefficients[, k]
      tests[[k]]$t[ok] <- fit$t[, k]
      tests[[k]]$p[ok] <- p
      tests[[k]]$padj <- stats::p.adjust(tests[[k]]$p, "BH")
    }
  }
  list(tests = tests, scores = scores, weights = weights)
}

# The log2-CPM (`E`) and voom's precision weights (`weights`) of the partner
# genes `gene_rows` of `pb` in each type and sample: arrays genes x types x
# samples, NA where the sample does not take part in the type (fewer than
# `min_sample_cells` cells, no counts) or the type cannot be fitted (no
# residual degree of freedom in `design` over its samples, fewer than 2
# genes that filterByExpr() keeps).
type_log_cpm <- function(pb, size, gene_rows, n_types, design,
                         min_sample_cells, each = lapply) {
  n_samples <- nrow(design)
  dims <- c(length(gene_rows), n_types, n_samples)
  E <- array(NA_real_, dims)
  W <- array(NA_real_, dims)
  library_size <- colSums(pb)
  parts <- each(seq_len(n_types), function(k) {
    type_voom(pb, size, library_size, gene_rows, n_types, k, design,
              min_sample_cells)
  })
  for (k in seq_len(n_types)) {
    v <- parts[[k]]
    if (is.null(v)) next
    E[, k, v$usable] <- v$E
    W[, k, v$usable] <- v$weights
  }
  list(E = E, weights = W)
}

# One type `k` of type_log_cpm(): its usable samples (`usable`) and the
# partner genes' log2-CPM (`E`) and weights (`weights`), genes x usable
# samples; NULL when the type cannot be fitted. `each` runs the types: one
# after the other (lapply()), or R/run-fits.R's workers.
type_voom <- function(pb, size, library_size, gene_rows, n_types, k, design,
                      min_sample_cells) {
  n_samples <- nrow(design)
  cols <- (seq_len(n_samples) - 1L) * n_types + k
  usable <- size[cols] >= min_sample_cells & library_size[cols] > 0
  d <- estimable_design(design[usable, , drop = FALSE])
  if (is.null(d)) return(NULL)
  y <- edgeR::DGEList(counts = pb[, cols[usable], drop = FALSE])
  keep <- edgeR::filterByExpr(y, design = d)
  if (sum(keep) < 2L) return(NULL)
  y <- y[keep, , keep.lib.sizes = FALSE]
  y <- edgeR::calcNormFactors(y, method = "TMM")
  lib <- y$samples$lib.size * y$samples$norm.factors
  fitted <- sort(unique(c(which(keep), gene_rows)))
  v <- fitted_voom(pb[fitted, cols[usable], drop = FALSE], d, lib)
  if (is.null(v)) return(NULL)
  at <- match(gene_rows, fitted)
  list(usable = usable, E = v$E[at, , drop = FALSE],
       weights = v$weights[at, , drop = FALSE])
}

# voom() of the counts `x` under the design `d` with the libraries `lib`;
# NULL when voom() fails (a type with too few genes for its trend): the
# type's rows then have no interaction test, and the partners' tests are
# untouched. A time limit met meanwhile goes on as itself.
fitted_voom <- function(x, d, lib) {
  withRestarts(
    withCallingHandlers(
      limma::voom(x, d, lib.size = lib),
      error = function(e) {
        if (!is_time_limit(e)) invokeRestart("without_voom")
      }),
    without_voom = function() NULL)
}

# The columns of the design `d` (samples x coefficients) that its samples
# can estimate (a coefficient of a level without samples is left out), or
# NULL when they leave no residual degree of freedom.
estimable_design <- function(d) {
  if (!nrow(d)) return(NULL)
  q <- qr(d)
  if (nrow(d) - q$rank < 1L) return(NULL)
  d[, sort(q$pivot[seq_len(q$rank)]), drop = FALSE]
}

# The gene (a position of the partner genes) that stands for each partner
# in each type: its own, or for a complex its subunit of smallest mean
# log2-CPM over the type's samples (NA when a subunit has none). A matrix
# partners x types.
complex_subunits <- function(E, columns, n_types) {
  pick <- lapply(columns, function(cols) {
    if (length(cols) == 1L) return(rep(cols, n_types))
    vapply(seq_len(n_types), function(k) {
      m <- rowMeans(E[cols, k, , drop = FALSE], na.rm = TRUE)
      if (anyNA(m)) NA_integer_ else cols[[which.min(m)]]
    }, 0L)
  })
  do.call(rbind, pick)
}

# The design of the route with two conditions, ~ condition over the samples
# (`sample_cond`, a factor, the reference first), and its one contrast, the
# test condition against the reference (named after the test condition).
condition_design <- function(sample_cond) {
  design <- stats::model.matrix(~sample_cond)
  colnames(design) <- c("reference", "test")
  contrasts <- matrix(c(0, 1), 2L, 1L,
                      dimnames = list(colnames(design),
                                      levels(sample_cond)[[2L]]))
  list(design = design, contrasts = contrasts)
}

# The table's columns of the interaction test for one contrast, `test` (a
# data frame of interaction_test()'s `tests`).
interaction_columns <- function(test) {
  data.frame(interaction_change = test$change, interaction_t = test$t,
             interaction_p = test$p, interaction_padj = test$padj)
}
