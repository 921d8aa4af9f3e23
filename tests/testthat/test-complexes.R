# partner_subunits(): which genes of the data stand for each ligand or
# receptor of a table. Other work (the analysis, per-partner statistics)
# relies on exactly these rules, so they are pinned case by case.

partner_subunits <- varnelo:::partner_subunits

test_that("a partner is a gene, a complex of genes, or absent", {
  genes <- c("A", "B", "C", "A_B", "X.1")
  cases <- list(
    list("A", "_", "A"),
    list("X.1", "_", "X.1"),
    # a name that is a row is a gene, separator or not
    list("A_B", "_", "A_B"),
    list("B_C", "_", c("B", "C")),
    list("C_B_A", "_", c("C", "B", "A")),     # the order written
    list("A_A", "_", c("A", "A")),
    list("A_Z", "_", character(0)),           # one part missing
    list("Z", "_", character(0)),
    list("_A", "_", character(0)),
    list("A_", "_", character(0)),
    list("B__C", "_", character(0)),          # an empty part
    list("B_C", NULL, character(0)),          # complexes off
    list("B_C", "", character(0)),
    list("A", NULL, "A"),
    list("B+C", "+", c("B", "C")),            # taken as text, not a pattern
    list("B_C", "+", character(0)),
    list("B.C", ".", c("B", "C"))
  )
  for (case in cases) {
    got <- partner_subunits(case[[1]], genes, case[[2]])
    expect_identical(got, stats::setNames(list(case[[3]]), case[[1]]),
                     label = paste0("partner_subunits(\"", case[[1]],
                                    "\", sep = ", deparse(case[[2]]), ")"))
  }
})

test_that("one element per unique partner, in order of first appearance", {
  genes <- c("CXCL12", "CXCR4", "ITGA4", "ITGB1", "VCAM1")
  got <- partner_subunits(c("VCAM1", "ITGA4_ITGB1", "CXCL12", "VCAM1",
                            "CXCR4", "ITGA4_ITGB1", "IL6"), genes)
  expect_identical(got, list(VCAM1 = "VCAM1", ITGA4_ITGB1 = c("ITGA4", "ITGB1"),
                             CXCL12 = "CXCL12", CXCR4 = "CXCR4",
                             IL6 = character(0)))
  expect_identical(partner_subunits(character(0), genes),
                   stats::setNames(list(), character(0)))
  # A factor reads as its labels.
  expect_identical(partner_subunits(factor(c("CXCR4", "CXCL12")), genes),
                   list(CXCR4 = "CXCR4", CXCL12 = "CXCL12"))
})
