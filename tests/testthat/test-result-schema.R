# The results' schemas (lr_result_schema in R/result-table.R,
# lr_compare_schema in R/result-compare.R) against the help pages that
# describe the results and against results made by the package.

# The items of the \describe list in the \value section of help page
# `page`: a list named by each item's name, holding the names written as
# code (\code{} or \verb{}) in its text.
value_items <- function(page) {
  rd <- tools::Rd_db("varnelo")[[page]]
  tag <- function(x) if (is.null(attr(x, "Rd_tag"))) "" else attr(x, "Rd_tag")
  codes <- function(x) {
    if (tag(x) %in% c("\\code", "\\verb")) {
      return(paste(unlist(x), collapse = ""))
    }
    if (is.list(x)) unlist(lapply(x, codes)) else character()
  }
  value <- rd[[which(vapply(rd, tag, "") == "\\value")]]
  describe <- Find(function(x) identical(tag(x), "\\describe"), value)
  items <- Filter(function(x) identical(tag(x), "\\item"), describe)
  structure(lapply(items, function(x) codes(x[[2]])),
            names = vapply(items, function(x) codes(x[[1]]), ""))
}

test_that("the help of lr_analysis() describes the elements and columns of its schema", {
  skip_if(is.null(tryCatch(tools::Rd_db("varnelo")[["lr_analysis.Rd"]],
                           error = function(e) NULL)), "help not installed")
  schema <- varnelo:::lr_result_schema
  items <- value_items("lr_analysis.Rd")
  expect_identical(names(items), schema$elements)
  tables <- list(interactions = schema$interactions,
                 communication = c(schema$communication, schema$permutation),
                 partner_stats = schema$partner_stats,
                 unmeasured = schema$unmeasured)
  for (name in names(tables)) {
    expect_true(all(tables[[name]] %in% items[[name]]),
                label = paste0("the columns of `", name, "` in its help"))
  }
})

test_that("the help of lr_compare() describes the elements and columns of its schema", {
  skip_if(is.null(tryCatch(tools::Rd_db("varnelo")[["lr_compare.Rd"]],
                           error = function(e) NULL)), "help not installed")
  schema <- varnelo:::lr_compare_schema
  items <- value_items("lr_compare.Rd")
  expect_identical(names(items), schema$elements)
  tables <- list(table = c(schema$rows, schema$suffixes, schema$per_condition,
                           schema$samples, schema$call),
                 sample_scores = schema$sample_scores,
                 partner_tests = schema$partner_tests)
  for (name in names(tables)) {
    expect_true(all(tables[[name]] %in% items[[name]]),
                label = paste0("the columns of `", name, "` in its help"))
  }
})

test_that("results hold the elements and columns of their schemas, in order", {
  schema <- varnelo:::lr_result_schema
  res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, permutations = 9)
  expect_named(res, schema$elements)
  for (name in c("interactions", "partner_stats", "unmeasured")) {
    expect_named(res[[name]], schema[[name]])
  }
  expect_named(res$communication, c(schema$communication, schema$permutation))

  cs <- varnelo:::lr_compare_schema
  cells <- sim_conditions$cells
  cmp <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
                    lr_pairs, permutations = 9)
  expect_named(cmp, cs$elements)
  expect_named(cmp$table, c(cs$rows, paste0(cs$per_condition, "_ref"),
                            paste0(cs$per_condition, "_test"), cs$call))
  skip_if_not_installed("edgeR")
  by_sample <- lr_compare(sim_conditions$counts, cells$cell_type,
                          cells$condition, lr_pairs, samples = cells$sample)
  expect_named(by_sample$table, c(cs$rows, paste0(cs$per_condition, "_ref"),
                                  paste0(cs$per_condition, "_test"),
                                  cs$samples, cs$call))
  expect_named(by_sample$sample_scores, cs$sample_scores)
  expect_named(by_sample$partner_tests, cs$partner_tests)
})
