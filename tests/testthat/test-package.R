# The package's own records: citation("varnelo").

test_that("citation() gives the package and the curated resource, without a warning", {
  cit <- expect_silent(utils::citation("varnelo"))
  expect_length(cit, 2L)
  text <- format(cit, style = "text")
  expect_match(text[[1]], "The varnelo authors \\([0-9]{4}\\)\\. _?varnelo: ")
  expect_match(text[[1]], paste("R package version", utils::packageVersion("varnelo")),
               fixed = TRUE)
  expect_match(text[[2]], "scDiffCom: a tool for differential analysis", fixed = TRUE)
  expect_identical(cit[[2]]$doi, "10.1038/s43587-023-00514-x")
  expect_silent(utils::toBibtex(cit))
})
