# The rows that the detection rule (R/stats-detection.R) keeps, at many cell
# types: lr_analysis()'s and lr_compare()'s rows against the rule redone by
# hand, interaction by interaction, and R's heap during the call, which
# must follow the rows kept and not the grid of interactions x types^2.

# 1,000 types of 6 cells (a few of 3), cells in type order within each of
# 6 rounds, so that each type has 3 cells of each condition (odd and even
# rounds). Each gene is on in 5 % of the types (0 to 6 of their cells, a
# value of 1 to 5) and in 2 % of the other cells (value 1); the type "hub"
# has every gene in every cell. The table: plain pairs, a complex ligand
# (C1_C2), a ligand paired with two receptors, and an interaction whose
# partner is absent.
many_types_fixture <- function(n_types = 1000L) {
  set.seed(34)
  types <- c("hub", sprintf("type%04d", seq_len(n_types - 1L)))
  small <- types[c(10, 500, 900)]
  cells <- unlist(lapply(1:6, function(round) {
    if (round > 3L) setdiff(types, small) else types
  }))
  genes <- c("L1", "L2", "L3", "R1", "R2", "R3", "C1", "C2")
  x <- vapply(genes, function(g) {
    v <- ifelse(stats::runif(length(cells)) < 0.02, 1, 0)
    on <- sample(types[-1L], round(0.05 * n_types))
    for (type in on) {
      at <- which(cells == type)
      hit <- at[seq_len(sample(0:length(at), 1L))]
      v[hit] <- sample(5L, length(hit), TRUE)
    }
    v[cells == "hub"] <- 5
    v
  }, numeric(length(cells)))
  expr <- Matrix::Matrix(t(x), sparse = TRUE,
                         dimnames = list(genes, paste0("c", seq_along(cells))))
  condition <- factor(ifelse(
    ave(seq_along(cells), cells, FUN = seq_along) %% 2L == 1L, "ref", "test"),
    levels = c("ref", "test"))
  table <- data.frame(
    ligand = c("L1", "L2", "C1_C2", "L3", "L3", "L1"),
    receptor = c("R1", "R2", "R3", "R1", "R2", "NOPE"),
    interaction = c("a", "b", "complex", "d", "e", "absent"),
    stringsAsFactors = FALSE)
  list(expr = expr, labels = cells, types = types, condition = condition,
       table = table)
}

# Cells above 0 of `partner` (a gene, or a complex: the smallest count of
# its subunits) in each type of `types` among the cells `use`.
positive_counts <- function(fx, partner, use) {
  genes <- strsplit(partner, "_", fixed = TRUE)[[1L]]
  code <- match(fx$labels[use], fx$types)
  counts <- vapply(genes, function(g) {
    tabulate(code[fx$expr[g, use] > 0], length(fx$types))
  }, numeric(length(fx$types)))
  apply(matrix(counts, length(fx$types)), 1L, min)
}

# The mean of `partner` (a complex: the smallest of its subunits') in each
# of the types `type`.
mean_by_hand <- function(fx, partner, type) {
  genes <- strsplit(partner, "_", fixed = TRUE)[[1L]]
  code <- match(fx$labels, fx$types)
  size <- tabulate(code, length(fx$types))
  means <- vapply(genes, function(g) {
    as.vector(rowsum(fx$expr[g, ], factor(code, seq_along(fx$types)))) / size
  }, numeric(length(fx$types)))
  apply(matrix(means, length(fx$types)), 1L, min)[match(type, fx$types)]
}

# The types where `partner` passes the rule among the cells `use`.
detected_by_hand <- function(fx, partner, min_fraction, min_cells,
                             use = rep(TRUE, length(fx$labels))) {
  size <- as.vector(table(factor(fx$labels[use], fx$types)))
  n <- positive_counts(fx, partner, use)
  fx$types[n / size >= min_fraction & n >= min_cells & size >= min_cells]
}

# R's heap in MB over what was in use when `f()` started, at its peak.
heap_peak_mb <- function(f) {
  before <- gc(reset = TRUE)["Vcells", 2L]
  value <- f()
  list(value = value, mb = gc()["Vcells", 6L] - before)
}

test_that("at 1,000 types the table's rows are the rule's, by hand, and the heap follows them", {
  fx <- many_types_fixture()
  rule <- list(f = 0.3, k = 2)
  run <- heap_peak_mb(function() {
    lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 1e-3,
                min_fraction = rule$f, min_cells = rule$k)
  })
  res <- run$value
  comm <- res$communication
  ps <- res$partner_stats
  over <- function(partner) ps$cell_type[ps$partner == partner & ps$overexpressed]
  ints <- res$interactions
  expect_identical(ints$name, c("a", "b", "complex", "d", "e", "absent"))
  expect_identical(res$unmeasured$name, "absent")
  # Each interaction's rows: its detected senders x detected receivers,
  # where the ligand is over-expressed in the sender or the receptor in the
  # receiver; then ordered by score, interaction, sender and receiver.
  want <- do.call(rbind, lapply(seq_len(nrow(ints) - 1L), function(i) {
    lig <- ints$ligand[[i]]
    rec <- ints$receptor[[i]]
    g <- expand.grid(r = detected_by_hand(fx, rec, rule$f, rule$k),
                     s = detected_by_hand(fx, lig, rule$f, rule$k),
                     stringsAsFactors = FALSE)
    g <- g[g$s %in% over(lig) | g$r %in% over(rec), , drop = FALSE]
    data.frame(i = rep(i, nrow(g)), s = g$s, r = g$r,
               score = sqrt(mean_by_hand(fx, lig, g$s) *
                              mean_by_hand(fx, rec, g$r)),
               stringsAsFactors = FALSE)
  }))
  o <- order(-want$score, want$i, match(want$s, fx$types),
             match(want$r, fx$types))
  want <- want[o, ]
  expect_gt(nrow(want), 1000)
  expect_lt(nrow(want), 0.01 * nrow(ints) * length(fx$types)^2)
  expect_identical(paste(comm$name, comm$sender, comm$receiver),
                   paste(ints$name[want$i], want$s, want$r))
  expect_equal(comm$score, unname(want$score))
  # The hub detects every partner, and some of its rows are the
  # over-expression of the other side alone.
  hub <- comm[comm$sender == "hub", ]
  expect_setequal(unique(hub$name), setdiff(ints$name, "absent"))
  expect_true(any(comm$receiver == "hub" & comm$sender != "hub"))
  # No grid was made: its 6 M (interaction, sender, receiver) would take
  # 24 MB for one integer index alone (the grid's build took 270 MB).
  expect_lt(run$mb, 20)

  # With shuffles: the same rows, each with its p-value.
  perm <- lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 1e-3,
                      min_fraction = rule$f, min_cells = rule$k,
                      permutations = 9, seed = 3)$communication
  expect_identical(perm[names(comm)], comm)
  expect_true(all(perm$perm_p >= 0.1 & perm$perm_p <= 1))

  # No detected row: an empty table with every column.
  none <- lr_analysis(fx$expr, fx$labels, fx$table, pval_threshold = 1e-3,
                      min_cells = 7)$communication
  expect_identical(nrow(none), 0L)
  expect_identical(names(none), names(comm))
})

test_that("at 1,000 types the comparison's rows are those detected in either condition, by hand, and the heap follows them", {
  fx <- many_types_fixture()
  rule <- list(f = 0.5, k = 2)
  run <- heap_peak_mb(function() {
    lr_compare(fx$expr, fx$labels, fx$condition, fx$table,
               min_fraction = rule$f, min_cells = rule$k, permutations = 9)
  })
  tab <- run$value$table
  inter <- fx$table[fx$table$interaction != "absent", ]
  want <- do.call(rbind, lapply(seq_len(nrow(inter)), function(i) {
    det <- lapply(levels(fx$condition), function(k) {
      use <- fx$condition == k
      list(s = detected_by_hand(fx, inter$ligand[[i]], rule$f, rule$k, use),
           r = detected_by_hand(fx, inter$receptor[[i]], rule$f, rule$k, use))
    })
    g <- expand.grid(r = fx$types, s = unique(c(det[[1]]$s, det[[2]]$s)),
                     stringsAsFactors = FALSE)
    ref <- g$s %in% det[[1]]$s & g$r %in% det[[1]]$r
    test <- g$s %in% det[[2]]$s & g$r %in% det[[2]]$r
    data.frame(key = paste(inter$interaction[[i]], g$s, g$r),
               ref = ref, test = test)[ref | test, ]
  }))
  expect_gt(nrow(want), 1000)
  got <- paste(tab$name, tab$sender, tab$receiver)
  expect_setequal(got, want$key)
  expect_identical(nrow(tab), nrow(want))
  at <- match(got, want$key)
  expect_identical(tab$detected_ref, want$ref[at])
  expect_identical(tab$detected_test, want$test[at])
  expect_true(any(tab$detected_ref & !tab$detected_test))
  expect_true(any(!tab$detected_ref & tab$detected_test))
  expect_true(any(tab$sender == "hub" & tab$receiver == "hub"))
  # No grid of 5 M rows was made (its build took 270 MB).
  expect_lt(run$mb, 20)

  none <- lr_compare(fx$expr, fx$labels, fx$condition, fx$table,
                     min_cells = 4, permutations = 9)$table
  expect_identical(nrow(none), 0L)
  expect_identical(names(none), names(tab))
})
