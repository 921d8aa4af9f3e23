# The sender -> receiver table of lr_analysis(): per-type statistics exact
# against the native test, the rows and their order, complexes, and the
# permutation p-values.

# The next double above p (p >= 0).
next_up <- function(p) {
  b <- as.integer(writeBin(p, raw(), endian = "little"))
  k <- 1L
  repeat {
    b[[k]] <- b[[k]] + 1L
    if (b[[k]] < 256L) break
    b[[k]] <- 0L
    k <- k + 1L
  }
  readBin(as.raw(b), "double", endian = "little")
}

# The p-value of every gene of `expr` in every type, from the result: every
# gene is paired with one over-expressed receptor, so every row matches at
# the threshold 1.
all_pvalues <- function(expr, labels) {
  genes <- unique(rownames(expr))
  first <- lr_analysis(expr, labels, data.frame(
    ligand = genes, receptor = genes, interaction = genes), pval_threshold = 1)
  table <- data.frame(ligand = genes, receptor = first$overexpressed[[1L]],
                      interaction = genes)
  res <- lr_analysis(expr, labels, table, pval_threshold = 1)
  ps <- res$partner_stats
  p <- matrix(ps$p, ncol = length(res$cell_types), byrow = TRUE,
              dimnames = list(unique(ps$partner), names(res$cell_types)))
  p[genes, , drop = FALSE]
}

# Genes (rows) whose p-values the native filter does not confirm: with the
# types of `labels`, a row must be kept at the threshold just above its
# smallest p-value and not at that p-value itself.
unconfirmed <- function(expr, labels, p) {
  keeps <- function(g, threshold) {
    length(tovi_wilcoxon_filter(expr[g, , drop = FALSE], labels, "g",
                                threshold)) == 1L
  }
  low <- apply(p, 1L, min, na.rm = TRUE)
  bad <- vapply(seq_len(nrow(expr)), function(g) {
    !keeps(g, next_up(low[[g]])) || keeps(g, low[[g]])
  }, logical(1))
  rownames(expr)[bad]
}

# Each type's p-value, and the smallest over the types, confirmed by the
# native filter: the smallest p over all types, and each type against all
# other cells with two labels (where the smaller of its two p-values is the
# one confirmed; the type's own is the same number as in the call with all
# types).
expect_native_pvalues <- function(expr, labels) {
  storage.mode(expr) <- "double"
  p <- all_pvalues(expr, labels)
  expect_identical(unconfirmed(expr, labels, p), character(0))
  for (type in unique(labels)) {
    two <- ifelse(labels == type, type, "all others")
    p2 <- all_pvalues(expr, two)
    expect_identical(p2[, type], p[, type], info = type)
    expect_identical(unconfirmed(expr, two, p2), character(0), info = type)
  }
  invisible(p)
}

test_that("per-type p-values are the native test's, bit for bit", {
  rows <- c(which(rownames(sim_expr) %in% sim_truth$kept_genes), 1:60)
  p <- expect_native_pvalues(sim_expr[sort(unique(rows)), ], sim_cell_types)
  expect_true(any(p == 0) && any(p > 0.5))

  skip_if_not_installed("SeuratObject")
  pbmc <- SeuratObject::pbmc_small
  idents <- as.character(SeuratObject::Idents(pbmc))
  layer <- function(name) as.matrix(varnelo:::seurat_layer(pbmc, "RNA", name))
  expect_native_pvalues(layer("data"), idents)
  # Scaled data: negative values, few ties.
  expect_native_pvalues(layer("scale.data"), idents)
})

test_that("odd values, a type of one cell and long runs of ties keep the native p-values", {
  labels <- c(rep(c("A", "B", "C"), 6), "D")
  odd <- rbind(
    signs = c(-0, 0, -1, 1, -2, 2, 0, -0, 3, -3, 0.5, -0.5, 0, 0, 1, 1, -1, 2, 5),
    huge = c(1e308, 0, -1e308, 1, 1e308, 0, 2, -1e308, 0, 1, 1, 1, 1e308, 0, 0, 3, 2, 1, -1e308),
    flat = rep(2, 19),
    zero = rep(0, 19),
    one_cell = c(rep(0, 18), 7),
    tied = c(rep(c(1, 1, 2), 6), 1))
  p <- expect_native_pvalues(odd, labels)
  # A row of equal values has variance 0 and p = 1 in every type.
  expect_identical(unname(p["flat", ]), rep(1, 4))
  expect_identical(unname(p["zero", ]), rep(1, 4))

  # With over 208,064 zeros their run alone takes the tie term past 2^53,
  # where adding the runs in another order than the native one could round
  # differently.
  n <- 210000
  set.seed(1)
  long <- rbind(g1 = replace(numeric(n), sample.int(n, 3000),
                             rep(c(-1, 1, 2.5), 1000)),
                g2 = replace(numeric(n), sample.int(n, 50000),
                             round(stats::rexp(50000), 1)))
  expect_native_pvalues(long, rep(c("x", "y", "z"), length.out = n))
})

test_that("a gene is over-expressed exactly when some type's p-value is below the threshold", {
  expr <- sim_expr[sim_truth$kept_genes, ]
  table <- data.frame(ligand = rownames(expr), receptor = "CD40LG",
                      interaction = rownames(expr))
  p <- all_pvalues(expr, sim_cell_types)
  low <- apply(p, 1L, min)
  edge <- low[low > 1e-12 & low < 0.5][1:3]
  for (threshold in c(0.05, 1e-3, 1e-6, edge, vapply(edge, next_up, 1))) {
    res <- lr_analysis(expr, sim_cell_types, table,
                       pval_threshold = threshold)
    expect_identical(res$overexpressed, rownames(expr)[low < threshold],
                     info = threshold)
    ps <- res$partner_stats
    expect_identical(ps$overexpressed, !is.na(ps$p) & ps$p < threshold)
  }
})

test_that("the table has one row per interaction, sender and receiver with an over-expressed partner, by score", {
  # Without the detection rule (min_fraction = 0, min_cells = 0): every
  # row whose partners are measured.
  res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, min_fraction = 0,
                     min_cells = 0)
  comm <- res$communication
  expect_named(comm, c("ligand", "receptor", "name", "sender", "receiver",
                       "ligand_mean", "receptor_mean", "ligand_fraction",
                       "receptor_fraction", "ligand_p", "receptor_p",
                       "score"))
  expect_identical(names(res), c("kept_genes", "overexpressed",
                                 "interactions", "communication",
                                 "partner_stats", "cell_types",
                                 "pval_threshold", "unmeasured",
                                 "detection"))
  types <- unique(sim_cell_types)
  expect_identical(res$cell_types, c(table(sim_cell_types)[types]) + 0L)

  # Every (interaction, sender, receiver) with an over-expressed ligand in
  # the sender or receptor in the receiver, and no other.
  ps <- res$partner_stats
  oe <- split(ps$cell_type[ps$overexpressed], ps$partner[ps$overexpressed])
  grid <- expand.grid(receiver = types, sender = types,
                      i = seq_len(nrow(res$interactions)),
                      stringsAsFactors = FALSE)[, 3:1]
  int <- res$interactions[grid$i, ]
  hit <- mapply(function(l, s, r, rec) s %in% oe[[l]] || rec %in% oe[[r]],
                int$ligand, grid$sender, int$receptor, grid$receiver)
  expect_identical(
    paste(comm$name, comm$sender, comm$receiver)[order(
      match(comm$name, res$interactions$name), match(comm$sender, types),
      match(comm$receiver, types))],
    paste(int$name, grid$sender, grid$receiver)[hit])

  # Per-type statistics: the mean, the share of cells above 0, the score as
  # the geometric mean of the two means.
  for (k in c(1, 17, nrow(comm))) {
    row <- comm[k, ]
    cells <- sim_cell_types == row$sender
    x <- sim_expr[row$ligand, cells]
    expect_equal(row$ligand_mean, mean(x))
    expect_equal(row$ligand_fraction, mean(x > 0))
    y <- sim_expr[row$receptor, sim_cell_types == row$receiver]
    expect_equal(row$receptor_mean, mean(y))
    expect_equal(row$score, sqrt(mean(x) * mean(y)))
  }
  expect_false(is.unsorted(rev(comm$score)))
  # The planted pair ranks first.
  expect_identical(unlist(comm[1, c("name", "sender", "receiver")],
                          use.names = FALSE),
                   c("CD40LG:CD40", "T cell", "B cell"))
})

test_that("ties in score are ordered by interaction, sender and receiver", {
  # Two identical ligands and two receptors: equal scores everywhere.
  labels <- rep(c("P", "Q", "R"), each = 6)
  x <- c(5, 6, 5, 7, 6, 5, rep(0, 12))
  expr <- rbind(L1 = x, L2 = x, R1 = rev(x) + 1, R2 = rev(x) + 1)
  table <- data.frame(ligand = c("L2", "L1"), receptor = c("R1", "R2"),
                      interaction = c("b", "a"))
  comm <- lr_analysis(expr, labels, table, pval_threshold = 0.01,
                      min_fraction = 0, min_cells = 0)$communication
  expect_identical(comm$name[1:2], c("b", "a"))
  expect_identical(paste(comm$sender, comm$receiver)[comm$name == "b"],
                   c("P R", "P P", "P Q", "Q R", "R R"))
  expect_identical(comm$score[comm$name == "a"], comm$score[comm$name == "b"])
})

test_that("complexes take the smallest mean and fraction and the largest p-value of their subunits", {
  table <- data.frame(
    ligand = c("ANGPT1", "VEGFA", "CXCL12", "CXCL12", "CXCL12", "CXCL12"),
    receptor = c("TEK", "KDR", "CXCR4", "TEK_KDR", "CXCR4_NOTAGENE",
                 "KDR_CXCR4"),
    interaction = c("a", "b", "c", "complex", "absent", "mixed"))
  res <- lr_analysis(sim_expr, sim_cell_types, table, min_fraction = 0,
                     min_cells = 0)
  ps <- res$partner_stats
  get <- function(partner) ps[ps$partner == partner, -(1:2)]
  tek <- get("TEK")
  kdr <- get("KDR")
  cx <- get("TEK_KDR")
  expect_identical(cx$mean, pmin(tek$mean, kdr$mean))
  expect_identical(cx$fraction, pmin(tek$fraction, kdr$fraction))
  expect_identical(cx$p, pmax(tek$p, kdr$p))
  expect_identical(cx$overexpressed, tek$overexpressed & kdr$overexpressed)
  expect_true(any(cx$overexpressed))
  # Only one subunit over-expressed: the complex is not.
  expect_false(any(get("KDR_CXCR4")$overexpressed))
  # A partner not in the data: NA statistics, never over-expressed, never
  # a row of the table (even with the detection rule off), listed apart.
  absent <- get("CXCR4_NOTAGENE")
  expect_true(all(is.na(absent$mean) & is.na(absent$p) & !absent$overexpressed))
  comm <- res$communication
  expect_false("absent" %in% comm$name)
  expect_false(anyNA(comm$score))
  expect_identical(res$unmeasured, data.frame(
    ligand = "CXCL12", receptor = "CXCR4_NOTAGENE", name = "absent",
    absent = "receptor", stringsAsFactors = FALSE))
  expect_setequal(comm$receiver[comm$name == "complex" &
                                  comm$sender != "Fibroblast"],
                  "Endothelial")
})

test_that("one cell type, or no matched interaction, gives an empty table with every column", {
  columns <- c("ligand", "receptor", "name", "sender", "receiver",
               "ligand_mean", "receptor_mean", "ligand_fraction",
               "receptor_fraction", "ligand_p", "receptor_p", "score",
               "perm_p", "perm_padj")
  # One type: no other cells to compare with, so the test gives no
  # p-value and nothing is over-expressed.
  one <- lr_analysis(sim_expr, rep("all", ncol(sim_expr)), lr_pairs,
                     permutations = 9)
  expect_identical(one$overexpressed, character(0))
  expect_identical(one$cell_types, c(all = ncol(sim_expr)))
  none <- lr_analysis(sim_expr, sim_cell_types,
                      data.frame(ligand = "NOPE", receptor = "NADA",
                                 interaction = "x"))
  for (res in list(one, none)) {
    comm <- res$communication
    expect_identical(nrow(comm), 0L)
    expect_identical(nrow(res$partner_stats), 0L)
    expect_identical(unname(vapply(comm, class, "")), c(
      rep("character", 5), rep("numeric", 7), "numeric", "numeric")[
        seq_along(comm)])
  }
  expect_named(one$communication, columns)
  expect_named(none$communication, columns[-(13:14)])
  expect_output(print(none), "0 interactions matched")
  expect_identical(dim(summary(one)), c(1L, 1L))
})

test_that("permutation p-values: reproducible from `seed`, the session's random state untouched", {
  fx <- blocks_fixture()
  run <- function(seed, ...) {
    lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 1e-3,
                permutations = 39, seed = seed, min_fraction = 0,
                min_cells = 0, ...)$communication
  }
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(42)
  state <- .Random.seed
  a <- run(7)
  expect_identical(.Random.seed, state)
  expect_identical(RNGkind()[[1]], "L'Ecuyer-CMRG")
  RNGkind("Mersenne-Twister")
  expect_identical(run(7), a)
  expect_false(identical(run(8)$perm_p, a$perm_p))
  expect_true(all(a$perm_p * 40 == round(a$perm_p * 40)))
  expect_true(all(a$perm_p >= 1 / 40 & a$perm_p <= 1))

  # The same numbers as shuffling the labels by hand, with the package's
  # own draws (shuffle k depends on `seed` and k only): a row counts the
  # shuffles that score at least as high.
  types <- unique(fx$labels)
  draws <- kernel_draws(match(fx$labels, types), seed = 7, first = 0, count = 39)
  ge <- numeric(nrow(a))
  for (s in 1:39) {
    shuffled <- types[draws[, s]]
    m <- function(g, type) mean(fx$expr[g, shuffled == type])
    score <- sqrt(mapply(m, a$ligand, a$sender) * mapply(m, a$receptor, a$receiver))
    ge <- ge + unname(score >= a$score - 1e-12)
  }
  expect_equal(a$perm_p, (1 + ge) / 40)
  expect_identical(a$perm_padj, p.adjust(a$perm_p, "BH"))
  # The planted top rows beat every shuffle.
  expect_identical(a$perm_p[[1]], 1 / 40)
})

test_that("communication = FALSE stops after the matched interactions, in every container", {
  full <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
  for (container in names(usable_containers())) {
    make <- usable_containers()[[container]]
    res <- lr_analysis(make(sim_expr), sim_cell_types, lr_pairs,
                       communication = FALSE, block_rows = 50)
    expect_named(res, names(full))
    expect_identical(res[c("kept_genes", "overexpressed", "interactions",
                           "cell_types", "pval_threshold")],
                     full[c("kept_genes", "overexpressed", "interactions",
                            "cell_types", "pval_threshold")],
                     label = container)
    expect_null(res$communication)
    expect_null(res$partner_stats)
  }
  expect_output(print(res), "no sender -> receiver table")
  expect_error(summary(res), "made with `communication = FALSE`", fixed = TRUE)
  skip_if_not_installed("ggplot2")
  expect_error(lr_plot_heatmap(res), paste0(
    "`x` has no sender -> receiver table (`x$communication` is NULL): it was ",
    "made with `communication = FALSE`."), fixed = TRUE)
})

test_that("the detection rule keeps the rows whose partners are expressed in enough cells of their types", {
  # One ligand and one receptor, four types of known sizes and counts of
  # cells above 0; the complex L_L2 has the smaller count of its subunits.
  sizes <- c(A = 20, B = 30, C = 4, D = 10)
  labels <- rep(names(sizes), sizes)
  on <- function(counts) {
    unlist(Map(function(n, k) c(rep(3, k), rep(0, n - k)), sizes, counts),
           use.names = FALSE)
  }
  expr <- rbind(L = on(c(20, 3, 4, 1)), L2 = on(c(20, 2, 4, 1)),
                R = on(c(2, 30, 4, 10)), Z = 0)
  table <- data.frame(ligand = c("L", "L_L2", "L", "NOPE"),
                      receptor = c("R", "R", "NOPE_R", "Z_NADA"),
                      interaction = c("plain", "complex", "half", "none"))
  run <- function(...) {
    lr_analysis(expr, labels, table, pval_threshold = 0.5, ...)$communication
  }
  key <- function(comm) sort(paste(comm$name, comm$sender, comm$receiver))
  off <- run(min_fraction = 0, min_cells = 0)
  expect_setequal(off$name, c("plain", "complex"))
  # The rule by hand, from the counts of cells above 0.
  count <- function(partner, type) {
    genes <- strsplit(partner, "_")[[1]]
    min(vapply(genes, function(g) sum(expr[g, labels == type] > 0), 1))
  }
  passes <- function(partner, type, f, k) {
    n <- count(partner, type)
    n / sizes[[type]] >= f && n >= k && sizes[[type]] >= k
  }
  cases <- list(off = c(0, 0), share = c(0.1, 0), defaults = c(0.1, 5),
                cells = c(0, 3), all_cells = c(1, 0), third = c(1 / 3, 1),
                above_all = c(0, 31))
  for (name in names(cases)) {
    f <- cases[[name]][[1]]
    k <- cases[[name]][[2]]
    keep <- mapply(function(l, s, r, rec) {
      passes(l, s, f, k) && passes(r, rec, f, k)
    }, off$ligand, off$sender, off$receptor, off$receiver)
    expect_identical(key(run(min_fraction = f, min_cells = k)),
                     key(off[keep, ]), info = name)
  }
  # Pinned by hand: B sends the plain ligand (3 of 30 cells, exactly the
  # share 0.1) but not the complex (2 of 30), and not with 5 cells needed;
  # C (4 cells) never takes part with min_cells = 5.
  share <- run(min_cells = 0)
  expect_true(any(share$name == "plain" & share$sender == "B"))
  expect_false(any(share$name == "complex" & share$sender == "B"))
  def <- run()
  expect_false(any(def$sender %in% c("B", "C") | def$receiver == "C"))
  expect_identical(key(def), key(off[off$sender == "A" &
                                      off$receiver %in% c("B", "D"), ]))
  expect_identical(nrow(run(min_cells = 31)), 0L)

  res <- lr_analysis(expr, labels, table, pval_threshold = 0.5)
  expect_identical(res$unmeasured$name, c("half", "none"))
  expect_identical(res$unmeasured$absent, c("receptor", "both"))
  expect_identical(res$detection, c(min_fraction = 0.1, min_cells = 5))
  expect_output(print(res), "2 interactions of the table have a partner absent")
  # (Wide, so that the line is not wrapped.)
  expect_output(print(res), "1 type(s) of fewer cells neither send nor receive (C)",
                fixed = TRUE, width = 200)
})

test_that("with the default rule the example data lose no planted pair and no row has an NA score", {
  res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, permutations = 19)
  comm <- res$communication
  expect_false(anyNA(comm$score))
  expect_true(all(comm$ligand_fraction >= 0.1 & comm$receptor_fraction >= 0.1))
  expect_identical(unlist(comm[1, c("name", "sender", "receiver")],
                          use.names = FALSE),
                   c("CD40LG:CD40", "T cell", "B cell"))
  off <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, min_fraction = 0,
                     min_cells = 0)$communication
  key <- function(x) paste(x$name, x$sender, x$receiver)
  expect_true(all(key(comm) %in% key(off)))
  expect_lt(nrow(comm), nrow(off))
  expect_identical(comm$perm_padj, p.adjust(comm$perm_p, "BH"))
})
