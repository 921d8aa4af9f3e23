lig <- c("TGFB1", "MYC", "VEGFA")
rec <- c("TGFBR1", "MYCBP", "FLT1")
nm <- c("TGFB1_TGFBR1", "MYC_MYCBP", "VEGFA_FLT1")

test_that("interactions whose ligand or receptor is over-expressed, in table order", {
  cases <- list(
    doc_example = list(c("TGFB1", "VEGFA"), c("TGFB1_TGFBR1", "VEGFA_FLT1")),
    receptor_only = list("FLT1", "VEGFA_FLT1"),
    both_sides_once = list(c("TGFB1", "TGFBR1"), "TGFB1_TGFBR1"),
    table_order = list(c("VEGFA", "TGFB1"), c("TGFB1_TGFBR1", "VEGFA_FLT1")),
    duplicates_in_overexpressed = list(c("MYC", "MYC"), "MYC_MYCBP"),
    nothing = list(character(0), character(0)),
    case_sensitive = list(c("tgfb1", "VEGFA "), character(0))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(tovi_match_lr_pairs(case[[1]], lig, rec, nm), case[[2]], info = name)
  }
  expect_identical(tovi_match_lr_pairs("a", character(0), character(0), character(0)),
                   character(0))
  # Duplicate interactions and names appear as often as they match; "" and "NA" are genes.
  expect_identical(tovi_match_lr_pairs(c("", "NA"), c("", "x", "", "NA"), c("y", "NA", "z", "w"),
                                       c("n1", "n2", "n1", "n4")),
                   c("n1", "n2", "n1", "n4"))
  expect_identical(tovi_match_lr_pairs(factor("FLT1"), factor(lig), factor(rec), factor(nm)),
                   "VEGFA_FLT1")
})

test_that("agrees with the %in% expression it replaces", {
  set.seed(2)
  genes <- paste0("G", 1:3000)
  l <- sample(genes, 5000, TRUE); r <- sample(genes, 5000, TRUE)
  n <- paste(l, r, sep = "_"); over <- sample(genes, 400)
  expect_identical(tovi_match_lr_pairs(over, l, r, n), n[l %in% over | r %in% over])
})

test_that("interaction lists of different lengths are refused, after all conversions", {
  msg <- "lr_ligands, lr_receptors and lr_names must have the same length"
  # A routine error is a failure: it is reported on R's error console.
  expect_failure_report(tovi_match_lr_pairs("TGFB1", lig, rec, nm[-1]), msg)
  expect_failure_report(tovi_match_lr_pairs(character(0), lig, rec, nm[-1]), msg)
  expect_failure_report(tovi_match_lr_pairs("TGFB1", lig[-1], rec, nm), msg)
  expect_error(tovi_match_lr_pairs("TGFB1", lig, rec, c(nm, NA)), "Must not be NA.", fixed = TRUE)
  # Reports go to standard error, where R's error console writes.
  out <- callr_stderr(quote(try(varnelo::tovi_match_lr_pairs("a", "b", c("c", "d"), "e"),
                                silent = TRUE)))
  expect_match(out, msg, fixed = TRUE)
  expect_match(out, "thread 'main'", fixed = TRUE)
  # And the next call works.
  expect_identical(tovi_match_lr_pairs("TGFB1", lig, rec, nm), "TGFB1_TGFBR1")
})
