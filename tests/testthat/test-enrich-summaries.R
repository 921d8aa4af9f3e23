# lr_summarise(): counts and summed scores per pair, pathway and ligand,
# against aggregate() redone by hand, for both results.

cells <- sim_conditions$cells
cmp <- suppressMessages(lr_compare(sim_conditions$counts, cells$cell_type,
                                   cells$condition, lr_pairs,
                                   permutations = 99))
one <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
lr <- lr_pairs
lr$category <- ifelse(grepl("^(TGF|PDGF|EGF|VEGF)", lr$ligand), "growth",
                      ifelse(grepl("^CXCL", lr$ligand), "chemokine", NA))
lr$category[grepl("^VEGF", lr$ligand)] <- "growth;vascular"

# The sums redone with aggregate(), keyed for comparison.
by_hand <- function(rows, keys, values) {
  agg <- aggregate(rows[values], rows[keys], sum)
  agg[do.call(order, unname(agg[keys])), , drop = FALSE]
}
sorted <- function(out, keys) {
  out[do.call(order, unname(out[keys])), , drop = FALSE]
}

test_that("per pair and per ligand, for lr_analysis() and lr_compare()", {
  t <- one$communication
  t$interactions <- 1
  got <- lr_summarise(one)
  expect_named(got, c("sender", "receiver", "interactions", "score"))
  expect_identical(order(-got$score), seq_len(nrow(got)))
  want <- by_hand(t, c("sender", "receiver"), c("interactions", "score"))
  expect_equal(sorted(got, c("sender", "receiver")), want, ignore_attr = TRUE)

  lig <- lr_summarise(one, by = "ligand")
  want <- by_hand(t, c("ligand", "receiver"), c("interactions", "score"))
  expect_equal(sorted(lig, c("ligand", "receiver"))[names(want)], want,
               ignore_attr = TRUE)
  k <- which(lig$ligand == t$ligand[1] & lig$receiver == t$receiver[1])
  rows <- t[t$ligand == t$ligand[1] & t$receiver == t$receiver[1], ]
  expect_identical(lig$receptors[k],
                   paste(sort(unique(rows$receptor)), collapse = ", "))
  expect_identical(lig$senders[k],
                   paste(sort(unique(rows$sender)), collapse = ", "))

  c_tab <- cmp$table
  c_tab$interactions_ref <- as.numeric(c_tab$detected_ref)
  c_tab$interactions_test <- as.numeric(c_tab$detected_test)
  c_tab$score_ref <- ifelse(c_tab$detected_ref, c_tab$score_ref, 0)
  c_tab$score_test <- ifelse(c_tab$detected_test, c_tab$score_test, 0)
  c_tab$UP <- as.numeric(c_tab$call %in% "UP")
  c_tab$DOWN <- as.numeric(c_tab$call %in% "DOWN")
  values <- c("interactions_ref", "score_ref", "interactions_test",
              "score_test", "UP", "DOWN")
  got <- lr_summarise(cmp)
  expect_named(got, c("sender", "receiver", values))
  want <- by_hand(c_tab, c("sender", "receiver"), values)
  expect_equal(sorted(got, c("sender", "receiver")), want, ignore_attr = TRUE)
})

test_that("per category: a row counts once per term, rows without one are left out", {
  got <- lr_summarise(one, by = "category", annotations = lr)
  expect_setequal(unique(got$id), c("growth", "vascular", "chemokine"))
  t <- one$communication
  for (cat in unique(got$id)) {
    inside <- t[t$name %in% lr$interaction[grepl(cat, lr$category)], ]
    inside$interactions <- 1
    want <- by_hand(inside, c("sender", "receiver"),
                    c("interactions", "score"))
    expect_equal(sorted(got[got$id == cat, names(want)],
                        c("sender", "receiver")), want, ignore_attr = TRUE,
                 info = cat)
  }
  cmp_cat <- lr_summarise(cmp, by = "category", annotations = lr,
                          column = "category")
  expect_true(all(c("id", "term", "interactions_ref", "UP") %in% names(cmp_cat)))
})

test_that("bad input to lr_summarise()", {
  cases <- list(
    list(list(sim_expr), "`x` must be a result of lr_analysis()"),
    list(list(one, by = "KEGG"), "needs the annotations of the resource"),
    list(list(one, by = "category", annotations = lr, column = "pathway"),
         "`annotations` has no column \"pathway\""),
    list(list(one, by = "tissue"), "`by`"))
  for (case in cases) {
    expect_error(do.call(lr_summarise, case[[1]]), case[[2]], fixed = TRUE,
                 class = "varnelo_arg_error")
  }
})
