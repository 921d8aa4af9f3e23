# The methods' scores of lr_analysis(methods = ) (R/stats-methods.R) and
# their consensus (R/stats-consensus.R), each recomputed in plain R from its
# formula on a small fixture.

# 8 genes x 30 cells of four types: A (10 cells), B (10), C (9) and D (one
# cell). L2 is 0 in every cell of B (zero means), FLAT is 1 in every cell
# (a gene of no variance, whose means tie in every type), CA_CB is a
# complex receptor, OTHER is in no table (it counts in the whole matrix's
# mean only) and MISSING is no row (a missing partner). Values are
# multiples of 0.5, so that every sum is exact in any order.
methods_fixture <- function() {
  labels <- c(rep(c("A", "B", "C"), 9), "A", "B", "D")
  set.seed(38)
  pick <- function(p) sample(c(0, 0.5, 1, 1.5, 2, 3), 30, TRUE, p)
  expr <- rbind(
    L1 = pick(c(4, 1, 1, 1, 1, 1)),
    R1 = pick(c(2, 1, 1, 1, 1, 1)),
    CA = pick(c(3, 1, 1, 1, 1, 1)),
    CB = pick(c(3, 2, 1, 1, 1, 1)),
    L2 = ifelse(labels == "B", 0, pick(c(1, 1, 1, 1, 1, 1))),
    R2 = pick(c(1, 1, 1, 1, 1, 1)),
    FLAT = rep(1, 30),
    OTHER = pick(c(1, 1, 1, 1, 1, 4)))
  expr[, labels == "A"] <- expr[, labels == "A"] * 2
  expr["FLAT", ] <- 1
  table <- data.frame(
    ligand = c("L1", "L1", "L2", "FLAT", "L1"),
    receptor = c("R1", "CA_CB", "R2", "R1", "MISSING"),
    interaction = c("L1_R1", "L1_CACB", "L2_R2", "FLAT_R1", "L1_MISSING"),
    stringsAsFactors = FALSE)
  list(expr = expr, labels = labels, table = table)
}

methods_run <- function(f, expr = f$expr, ...) {
  lr_analysis(expr, f$labels, f$table, pval_threshold = 1, min_fraction = 0,
              min_cells = 0, permutations = 49, seed = 7,
              methods = c("liana", "geometric_mean"), ...)
}

# Each partner's statistics in each type, straight from the matrix: for a
# complex, those of the subunit of smallest mean in the type (the first of
# equal ones).
oracle_partner <- function(f, partner, type) {
  x <- f$expr
  genes <- strsplit(partner, "_", fixed = TRUE)[[1]]
  types <- unique(f$labels)
  in_type <- f$labels == type
  means <- sapply(genes, function(g) sum(x[g, in_type]) / sum(in_type))
  g <- genes[which.min(means)]
  v <- x[g, ]
  n <- length(v)
  sd <- sqrt(sum((v - sum(v) / n)^2) / (n - 1))
  if (sd == 0) sd <- 1
  z <- (v - sum(v) / n) / sd
  e <- expm1(v)
  type_means <- sapply(types, function(t) sum(v[f$labels == t]) / sum(f$labels == t))
  list(mean = sum(v[in_type]) / sum(in_type),
       share = (sum(v[in_type]) / sum(in_type)) / sum(type_means),
       z = mean(z[in_type]),
       log2fc = log2(mean(e[in_type]) + 1) - log2(mean(e[!in_type]) + 1))
}

test_that("every method's score is its formula, recomputed in plain R", {
  f <- methods_fixture()
  tab <- methods_run(f)$communication
  expect_gt(nrow(tab), 20)
  mu <- mean(f$expr)
  for (i in seq_len(nrow(tab))) {
    l <- oracle_partner(f, tab$ligand[i], tab$sender[i])
    r <- oracle_partner(f, tab$receptor[i], tab$receiver[i])
    want <- c(
      cellphonedb_mean = if (l$mean == 0 || r$mean == 0) 0 else (l$mean + r$mean) / 2,
      connectome_product = l$mean * r$mean,
      connectome_weight = (l$z + r$z) / 2,
      log2fc = (l$log2fc + r$log2fc) / 2,
      natmi_product = l$mean * r$mean,
      natmi_specificity = l$share * r$share,
      singlecellsignalr_score = sqrt(l$mean * r$mean) / (sqrt(l$mean * r$mean) + mu),
      score = sqrt(l$mean * r$mean))
    got <- unlist(tab[i, names(want)])
    expect_equal(got, want, tolerance = 1e-12, info = paste("row", i))
  }
})

test_that("CellPhoneDB's p-value counts its shuffled means under the table's shuffles", {
  f <- methods_fixture()
  n <- 49
  tab <- methods_run(f)$communication
  codes <- match(f$labels, unique(f$labels))
  draws <- kernel_draws(codes, seed = 7, first = 0, count = n)
  types <- unique(f$labels)
  partner_mean <- function(partner, groups, type) {
    genes <- strsplit(partner, "_", fixed = TRUE)[[1]]
    min(sapply(genes, function(g) sum(f$expr[g, groups == type]) / sum(groups == type)))
  }
  cpdb <- function(l, r) if (l == 0 || r == 0) 0 else (l + r) / 2
  for (i in seq_len(nrow(tab))) {
    s <- match(tab$sender[i], types)
    r <- match(tab$receiver[i], types)
    shuffled <- vapply(seq_len(n), function(k) {
      cpdb(partner_mean(tab$ligand[i], draws[, k], s),
           partner_mean(tab$receptor[i], draws[, k], r))
    }, 0)
    expect_identical(tab$cellphonedb_p[i],
                     (1 + sum(shuffled >= tab$cellphonedb_mean[i])) / (n + 1),
                     info = paste("row", i))
  }
})

test_that("the methods leave the table's own columns as they are", {
  f <- methods_fixture()
  plain <- lr_analysis(f$expr, f$labels, f$table, pval_threshold = 1,
                       min_fraction = 0, min_cells = 0, permutations = 49,
                       seed = 7)
  with <- methods_run(f)
  expect_identical(with$communication[names(plain$communication)],
                   plain$communication)
  expect_identical(with[setdiff(names(with), "communication")],
                   plain[setdiff(names(plain), "communication")])
})

test_that("the methods' columns are the same whatever the container, blocks and threads", {
  f <- methods_fixture()
  ref <- methods_run(f)
  sparse <- Matrix::Matrix(f$expr, sparse = TRUE)
  old <- Sys.getenv("VARNELO_NUM_THREADS")
  on.exit(Sys.setenv(VARNELO_NUM_THREADS = old))
  for (threads in c(1, 2)) {
    Sys.setenv(VARNELO_NUM_THREADS = threads)
    expect_identical(methods_run(f, sparse), ref, info = threads)
    expect_identical(methods_run(f, block_rows = 2), ref, info = threads)
  }
  skip_if_not_installed("DelayedArray")
  delayed <- DelayedArray::DelayedArray(f$expr)
  expect_identical(methods_run(f, delayed, block_rows = 3), ref)
})

# Kolde et al. (2012): with m uniform ranks, the k-th smallest is at most x
# with probability sum over l >= k of choose(m, l) x^l (1 - x)^(m - l); the
# row's rho is m times the smallest of these over k, at most 1.
kolde_rho <- function(r) {
  m <- length(r)
  x <- sort(r)
  p <- vapply(seq_len(m), function(k) {
    l <- k:m
    sum(choose(m, l) * x[k]^l * (1 - x[k])^(m - l))
  }, 0)
  min(1, m * min(p))
}

test_that("the aggregate rank is Kolde's RRA of the methods' normalised ranks", {
  f <- methods_fixture()
  tab <- methods_run(f)$communication
  specs <- list(cellphonedb_p = "asc", connectome_weight = "desc",
                log2fc = "desc", natmi_specificity = "desc",
                singlecellsignalr_score = "desc", perm_p = "asc")
  ranks <- sapply(names(specs), function(col) {
    v <- tab[[col]]
    rank(if (specs[[col]] == "desc") -v else v, ties.method = "average")
  })
  normalised <- sweep(ranks, 2, apply(ranks, 2, max), "/")
  expect_equal(tab$aggregate_rank, apply(normalised, 1, kolde_rho),
               tolerance = 1e-12)
  expect_equal(tab$mean_rank, rowMeans(ranks), tolerance = 1e-12)
  # ties: the p-values of the shuffles tie often, and get average ranks
  expect_true(any(duplicated(ranks[, "cellphonedb_p"])))
})

test_that("a row a method cannot score takes its worst rank, and the consensus stays whole", {
  # A type holding every cell has no rest: log2FC is NaN on its rows.
  cases <- list(
    "one NaN" = list(value = c(3, NaN, 1, 2), want = c(1, 4, 3, 2)),
    "ties" = list(value = c(2, 2, 1, NA), want = c(1.5, 1.5, 3, 4)),
    "all missing" = list(value = c(NA, NaN), want = c(2, 2)))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(varnelo:::method_rank(case$value, "desc"), case$want,
                     info = name)
  }
  table <- data.frame(a = c(0.01, 0.02, 0.5, 0.9), b = c(3, NaN, 1, 2))
  ranks <- varnelo:::rank_matrix(table, c(a = "asc", b = "desc"))
  rho <- varnelo:::robust_rank_aggregate(ranks)
  expect_false(anyNA(rho))
  expect_equal(rho, apply(sweep(ranks, 2, apply(ranks, 2, max), "/"), 1,
                          kolde_rho), tolerance = 1e-12)
})

test_that("the case table: zero means, a type of one cell, a missing partner, a flat gene", {
  f <- methods_fixture()
  res <- methods_run(f)
  tab <- res$communication
  zero <- tab$ligand == "L2" & tab$sender == "B"
  expect_true(any(zero))
  expect_identical(unique(tab$cellphonedb_mean[zero]), 0)
  expect_identical(unique(tab$cellphonedb_p[zero]), 1)
  expect_identical(unique(tab$natmi_product[zero]), 0)
  one_cell <- tab$sender == "D" | tab$receiver == "D"
  expect_true(any(one_cell))
  expect_false(anyNA(unlist(tab[one_cell, c("connectome_weight", "log2fc")])))
  expect_false("L1_MISSING" %in% tab$name)
  expect_identical(res$unmeasured$name, "L1_MISSING")
  # FLAT is the same in every cell: its z-scores (sd 0 taken as 1) and log2
  # fold changes are 0, so its rows score the receptor's half alone.
  flat <- tab[tab$ligand == "FLAT", ]
  expect_gt(nrow(flat), 0)
  for (i in seq_len(nrow(flat))) {
    r <- oracle_partner(f, "R1", flat$receiver[i])
    expect_equal(flat$connectome_weight[i], r$z / 2, tolerance = 1e-12)
    expect_equal(flat$log2fc[i], r$log2fc / 2, tolerance = 1e-12)
  }
  expect_false(anyNA(tab$aggregate_rank))
  # a type holding every cell: log2FC has no rest (NaN), the consensus stays whole
  all_one <- lr_analysis(f$expr, rep("A", 30), f$table, pval_threshold = 1,
                         min_fraction = 0, min_cells = 0,
                         methods = c("natmi", "log2fc"))$communication
  expect_identical(nrow(all_one), 0L)
  # no row at all: every column still there, in the order of a full table
  none <- lr_analysis(f$expr, f$labels, f$table, pval_threshold = 1e-6,
                      permutations = 9, methods = c("liana", "geometric_mean"))
  expect_identical(nrow(none$communication), 0L)
  expect_identical(names(none$communication), names(res$communication))
})

test_that("bad methods are refused before any work, with errors that say what to do", {
  f <- methods_fixture()
  run <- function(...) {
    lr_analysis(f$expr, f$labels, f$table, pval_threshold = 1, ...)
  }
  cases <- list(
    "unknown name" = list(args = list(methods = c("natmi", "cellchat")),
                          text = "unknown method \"cellchat\" in `methods`: the known methods are \"cellphonedb\", \"connectome\", \"log2fc\", \"natmi\", \"singlecellsignalr\", \"geometric_mean\", \"liana\""),
    "not text" = list(args = list(methods = 1),
                      text = "`methods` must be NULL or names of methods"),
    "shuffles without permutations" = list(
      args = list(methods = "liana"),
      text = "the method \"cellphonedb\" needs shuffles of the cell labels for its p-values: give `permutations` (such as 1000) or leave it out of `methods`."),
    "both shuffled" = list(
      args = list(methods = c("cellphonedb", "gmean")),
      text = "the methods \"cellphonedb\", \"geometric_mean\" need shuffles"),
    "no table" = list(args = list(methods = "natmi", communication = FALSE),
                      text = "`methods` needs the sender -> receiver table"))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(do.call(run, case$args), case$text, fixed = TRUE,
                 class = "varnelo_condition", info = name)
  }
  # negative values: refused for the means-based scores, named with the
  # smallest; the geometric mean alone takes them (a negative mean counts
  # as 0, as without methods)
  negative <- f$expr
  negative["OTHER", 3] <- -0.5
  expect_error(lr_analysis(negative, f$labels, f$table, pval_threshold = 1,
                           methods = "natmi"),
               "`expr` holds negative values (the smallest is -0.5), which the method \"natmi\" cannot score",
               fixed = TRUE)
  gm <- lr_analysis(negative, f$labels, f$table, pval_threshold = 1,
                    permutations = 9, methods = "geometric_mean")
  expect_identical(gm$communication,
                   lr_analysis(negative, f$labels, f$table, pval_threshold = 1,
                               permutations = 9)$communication)
})

test_that("a consensus of one method is refused; lr_consensus() recomputes it for others", {
  f <- methods_fixture()
  one <- lr_analysis(f$expr, f$labels, f$table, pval_threshold = 1,
                     min_fraction = 0, min_cells = 0, methods = "natmi")
  expect_false("aggregate_rank" %in% names(one$communication))
  expect_error(lr_consensus(one),
               "a consensus needs two methods or more, not \"natmi\"",
               fixed = TRUE)
  expect_error(lr_consensus(one, c("natmi", "log2fc")),
               "the table of `x` has no columns of \"log2fc\"", fixed = TRUE)
  res <- methods_run(f)
  again <- lr_consensus(res, c("liana", "geometric_mean"))
  expect_identical(again, res)
  two <- lr_consensus(res, c("natmi", "connectome"))$communication
  ranks <- cbind(rank(-res$communication$natmi_specificity),
                 rank(-res$communication$connectome_weight))
  expect_equal(two$mean_rank, rowMeans(ranks), tolerance = 1e-12)
  expect_equal(two$aggregate_rank,
               apply(sweep(ranks, 2, apply(ranks, 2, max), "/"), 1, kolde_rho),
               tolerance = 1e-12)
  # by default, the methods whose columns are there, not the geometric mean
  expect_identical(lr_consensus(res)$communication$aggregate_rank,
                   lr_consensus(res, "liana")$communication$aggregate_rank)
})

test_that("as_liana_table() gives LIANA's layout and its two ranks", {
  f <- methods_fixture()
  res <- methods_run(f)
  tab <- res$communication
  liana <- as_liana_table(res)
  expect_identical(names(liana),
                   c("source", "target", "ligand_complex", "receptor_complex",
                     "lr_means", "cellphone_pvals", "expr_prod",
                     "scaled_weight", "lr_logfc", "spec_weight", "lrscore",
                     "magnitude_rank", "specificity_rank"))
  expect_identical(nrow(liana), nrow(tab))
  expect_false(is.unsorted(liana$magnitude_rank))
  at <- match(paste(liana$source, liana$target, liana$ligand_complex,
                    liana$receptor_complex),
              paste(tab$sender, tab$receiver, tab$ligand, tab$receptor))
  expect_identical(liana$lr_means, tab$cellphonedb_mean[at])
  expect_identical(liana$expr_prod, tab$natmi_product[at])
  rra <- function(cols, desc) {
    ranks <- sapply(seq_along(cols), function(k) {
      v <- tab[[cols[k]]]
      rank(if (desc[k]) -v else v)
    })
    apply(sweep(ranks, 2, apply(ranks, 2, max), "/"), 1, kolde_rho)
  }
  expect_equal(liana$magnitude_rank,
               rra(c("cellphonedb_mean", "natmi_product",
                     "singlecellsignalr_score"), c(TRUE, TRUE, TRUE))[at],
               tolerance = 1e-12)
  expect_equal(liana$specificity_rank,
               rra(c("cellphonedb_p", "connectome_weight", "log2fc",
                     "natmi_specificity"), c(FALSE, TRUE, TRUE, TRUE))[at],
               tolerance = 1e-12)
  with_gm <- as_liana_table(res, geometric_mean = TRUE)
  expect_true(all(c("lr_gmeans", "gmean_pvals") %in% names(with_gm)))
  plain <- lr_analysis(f$expr, f$labels, f$table, pval_threshold = 1)
  expect_error(as_liana_table(plain), "has no method's columns", fixed = TRUE)
})

test_that("as_cellphonedb_tables() gives CellPhoneDB's means and pvalues", {
  f <- methods_fixture()
  res <- methods_run(f)
  tab <- res$communication
  cpdb <- as_cellphonedb_tables(res)
  types <- names(res$cell_types)
  pairs <- paste(rep(types, each = 4), rep(types, 4), sep = "|")
  head_cols <- c("id_cp_interaction", "interacting_pair", "partner_a",
                 "partner_b", "gene_a", "gene_b", "secreted", "receptor_a",
                 "receptor_b", "annotation_strategy", "is_integrin")
  for (what in c("means", "pvalues")) {
    expect_identical(names(cpdb[[what]]), c(head_cols, pairs))
    expect_identical(cpdb[[what]]$id_cp_interaction, unique(tab$name))
  }
  expect_identical(cpdb$means$gene_b[cpdb$means$partner_b == "CA_CB"], "")
  for (i in seq_len(nrow(tab))) {
    r <- match(tab$name[i], cpdb$means$id_cp_interaction)
    col <- paste(tab$sender[i], tab$receiver[i], sep = "|")
    expect_identical(cpdb$means[r, col], tab$cellphonedb_mean[i])
    expect_identical(cpdb$pvalues[r, col], tab$cellphonedb_p[i])
  }
  # a pair without a row: not expressed, as CellPhoneDB writes it
  n_cells <- length(pairs) * nrow(cpdb$means)
  expect_identical(sum(cpdb$pvalues[, pairs] == 1) >= n_cells - nrow(tab), TRUE)
  no_cpdb <- lr_analysis(f$expr, f$labels, f$table, pval_threshold = 1,
                         methods = "natmi")
  expect_error(as_cellphonedb_tables(no_cpdb), "has no CellPhoneDB columns",
               fixed = TRUE)
})

test_that("the pictures take any method's column, and the consensus dot plot its top rows", {
  skip_if_not_installed("ggplot2")
  f <- methods_fixture()
  res <- methods_run(f)
  tab <- res$communication
  tiles <- lr_plot_heatmap(res, value = "natmi_specificity")$data
  at <- tiles$sender == tab$sender[1] & tiles$receiver == tab$receiver[1]
  pair <- tab$sender == tab$sender[1] & tab$receiver == tab$receiver[1]
  expect_equal(tiles$value[at], sum(tab$natmi_specificity[pair]))
  tiles <- lr_plot_heatmap(res, value = "cellphonedb_p")$data
  expect_equal(tiles$value[at], sum(-log10(tab$cellphonedb_p[pair])))
  expect_error(lr_plot_heatmap(res, value = "natmi"),
               "`value` must be one of \"count\", \"score\", \"perm_p\", \"cellphonedb_mean\"",
               fixed = TRUE)
  dots <- lr_plot_dots(res, top = 2, by = "aggregate_rank")$data
  best <- tab[order(tab$aggregate_rank), ]
  expect_true(best$ligand[1] %in% dots$partner || best$receptor[1] %in% dots$partner)
  expect_error(lr_plot_dots(res, by = "nope"), "`by` must be one of", fixed = TRUE)
  plot <- lr_plot_consensus(res, top = 5)
  top5 <- tab[order(tab$aggregate_rank, seq_len(nrow(tab)))[1:5], ]
  expect_identical(nrow(plot$data), 5L)
  expect_equal(plot$data$consensus, -log10(top5$aggregate_rank))
  expect_identical(as.character(plot$data$pair),
                   paste(top5$sender, "->", top5$receiver))
  one <- lr_analysis(f$expr, f$labels, f$table, pval_threshold = 1,
                     methods = "natmi")
  expect_error(lr_plot_consensus(one), "the table of `x` has no consensus",
               fixed = TRUE)
})
