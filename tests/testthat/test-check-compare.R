# lr_compare()'s checks (R/check-compare.R, and those it shares with
# lr_analysis()): what lr_analysis() refuses, lr_compare() refuses with the
# same class and words, on both routes and in every container, quietly and
# leaving its input as it was; the arguments it needs and those it has no
# use for.

sim <- sim_conditions
cells <- sim$cells
small <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R",
                                               "CCL2:CCR2"), ]

# The condition `expr` ends with (NULL when it ends well) and the lines R's
# error console got meanwhile.
ending <- function(expr) {
  lines <- console_lines(tryCatch({
    expr
    NULL
  }, error = identity))
  list(error = attr(lines, "value"), console = as.vector(lines))
}

test_that("values lr_analysis() refuses, lr_compare() refuses alike, on both routes and in every container", {
  dense <- as.matrix(sim$counts)
  with_value <- function(gene, cell, value) {
    dense[gene, cell] <- value
    dense
  }
  cases <- list(
    # A partner gene on two rows; the second one holds no counts.
    twice = rbind(dense, CCL2 = 0),
    na = with_value("CCL2", 1, NA),
    nan = with_value("CCR5", 4, NaN),
    inf = with_value("CCL2", 7, Inf),
    minus_inf = with_value("IL6R", 2, -Inf)
  )
  routes <- list(shuffles = list(permutations = 9),
                 samples = list(samples = cells$sample))
  for (name in names(cases)) {
    for (container in names(usable_containers())) {
      x <- usable_containers()[[container]](cases[[name]])
      kept <- x
      expected <- ending(lr_analysis(x, cells$cell_type, small))$error
      expect_s3_class(expected, "varnelo_error")
      for (route in names(routes)) {
        if (route == "samples") skip_if_not_installed("edgeR")
        label <- paste(name, container, route)
        got <- ending(do.call(lr_compare, c(
          list(x, cells$cell_type, cells$condition, small), routes[[route]])))
        expect_identical(class(got$error), class(expected), label = label)
        expect_identical(conditionMessage(got$error),
                         conditionMessage(expected), label = label)
        expect_identical(conditionCall(got$error)[[1L]], quote(lr_compare),
                         label = label)
        # No failure report of the compiled code on the console.
        expect_identical(got$console, character(0), label = label)
        expect_identical(x, kept, label = label)
      }
    }
  }
  # The message names the gene and the kind of value.
  expect_error(lr_compare(cases$nan, cells$cell_type, cells$condition, small,
                          permutations = 9),
               "`expr` must not contain NA or NaN values (gene \"CCR5\")",
               fixed = TRUE, class = "varnelo_na_values")
  # A value that is not finite in a gene of no partner is not read.
  elsewhere <- with_value("APOE", 1, NA)
  expect_false("APOE" %in% c(small$ligand, small$receptor))
  expect_identical(
    lr_compare(elsewhere, cells$cell_type, cells$condition, small,
               permutations = 9),
    lr_compare(dense, cells$cell_type, cells$condition, small,
               permutations = 9))
})

test_that("the counts of the test between samples are refused alike, in any gene", {
  skip_if_not_installed("edgeR")
  counts <- as.matrix(sim$counts)
  logn <- log1p(t(t(counts) / colSums(counts)) * 1e4)
  cases <- list(
    list("CCL2", NA, "`counts` must not contain NA or NaN values (gene \"CCL2\")"),
    list("APOE", NaN, "`counts` must not contain NA or NaN values (gene \"APOE\")"),
    list("CCR5", Inf, "`counts` must not contain infinite values (Inf or -Inf) (gene \"CCR5\")")
  )
  for (case in cases) {
    bad <- counts
    bad[case[[1]], 3] <- case[[2]]
    for (container in c("dense", "sparse")) {
      x <- usable_containers()[[container]](bad)
      got <- ending(lr_compare(logn, cells$cell_type, cells$condition, small,
                               samples = cells$sample, counts = x))
      label <- paste(case[[1]], container)
      expect_s3_class(got$error, "varnelo_na_values")
      expect_identical(conditionMessage(got$error), case[[3]], label = label)
      expect_identical(conditionCall(got$error)[[1L]], quote(lr_compare),
                       label = label)
      expect_identical(got$console, character(0), label = label)
    }
  }
})

test_that("permutations has one check for both verbs", {
  # No row passes min_cells = 10000: a number of shuffles that slipped
  # through would have nothing to run.
  run <- function(verb, permutations) {
    tryCatch(if (verb == "analysis") {
      lr_analysis(sim$counts, cells$cell_type, small,
                  permutations = permutations, min_cells = 10000)
    } else {
      lr_compare(sim$counts, cells$cell_type, cells$condition, small,
                 permutations = permutations, min_cells = 10000)
    }, error = identity)
  }
  at_least_1 <- "`permutations` must be a single whole number >= 1."
  at_least_0 <- "`permutations` must be a single whole number >= 0 (0: no permutation p-values)."
  too_many <- paste0("`permutations` must be at most ", .Machine$integer.max, ".")
  cases <- list(
    infinite = list(Inf, at_least_0, at_least_1),
    huge = list(1e12, too_many, too_many),
    past_int = list(.Machine$integer.max + 1, too_many, too_many),
    fraction = list(2.5, at_least_0, at_least_1),
    negative = list(-1, at_least_0, at_least_1),
    missing = list(NA_real_, at_least_0, at_least_1),
    zero = list(0, NULL, at_least_1)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    for (k in 1:2) {
      verb <- c("analysis", "compare")[[k]]
      expected <- case[[k + 1L]]
      got <- run(verb, case[[1]])
      if (is.null(expected)) {
        expect_false(inherits(got, "error"), label = paste(name, verb))
        next
      }
      expect_s3_class(got, "varnelo_arg_error")
      expect_identical(conditionMessage(got), expected,
                       label = paste(name, verb))
    }
  }
})

test_that("empty conditions and samples, counts without samples and a table that measures nothing are refused", {
  ct <- cells$cell_type
  cond <- as.character(cells$condition)
  smp <- cells$sample
  run <- function(...) {
    args <- list(expr = sim$counts, cell_types = ct, condition = cond,
                 lr_table = small, permutations = 9)
    args[names(list(...))] <- list(...)
    do.call(lr_compare, args)
  }
  # "" as the reference (it sorts first), blanks, and "" as a sample.
  cases <- list(
    empty_reference = list(list(condition = replace(cond, cond == "control", "")),
                           "`condition` must not contain empty conditions, but 375 cells have one (columns 1, 2, 3, 4, 5, ... of `expr`): give every cell a condition."),
    blank_factor = list(list(condition = factor(replace(cond, 2, "  "))),
                        "`condition` must not contain empty conditions, but 1 cell has one (column 2 of `expr`): give every cell a condition."),
    empty_sample = list(list(samples = replace(smp, 5, "")),
                        "`samples` must not contain empty sample names, but 1 cell has one (column 5 of `expr`): give every cell a sample."),
    counts_alone = list(list(counts = sim$counts),
                        "`counts` is used only by the test between samples: give `samples` too"),
    nothing_measured = list(list(lr_table = data.frame(ligand = c("NOPE", "CCL5"),
                                                       receptor = c("NADA", "ZZZ"),
                                                       interaction = c("a", "b"))),
                            "no interaction of `lr_table` (2 in all) has both partners (every subunit of a complex) among the row names of `expr`: nothing to compare"),
    nothing_measured_samples = list(list(samples = smp,
                                         lr_table = data.frame(ligand = "NOPE", receptor = "NADA",
                                                               interaction = "a")),
                                    "no interaction of `lr_table` (1 in all) has both partners")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    if (!is.null(case[[1]]$samples)) skip_if_not_installed("edgeR")
    # Refused before any message of the test.
    expect_no_message(err <- expect_error(do.call(run, case[[1]]), case[[2]],
                                          fixed = TRUE, class = "varnelo_arg_error",
                                          info = name))
    expect_identical(conditionCall(err)[[1L]], quote(lr_compare), info = name)
  }
})

test_that("a call without an argument every method needs names it", {
  mat <- sim$counts
  message_of <- function(missing, table_hint) {
    paste0(paste0("`", missing, "`", collapse = " and "),
           if (length(missing) > 1L) " are" else " is",
           " missing: lr_compare() needs the cell type and the condition of ",
           "each cell and the ligand-receptor table, as in ",
           "lr_compare(expr, cell_types, condition, lr_table).",
           if (table_hint) paste0(" A data frame came after `expr`: give the ",
                                  "ligand-receptor table by name, lr_table = ..."))
  }
  objects <- list(matrix = mat)
  if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
    objects$sce <- SingleCellExperiment::SingleCellExperiment(
      assays = list(counts = mat, logcounts = log1p(mat)), colData = cells)
  }
  if (requireNamespace("SeuratObject", quietly = TRUE)) {
    objects$seurat <- suppressWarnings(SeuratObject::CreateSeuratObject(
      counts = mat, meta.data = data.frame(cells, row.names = colnames(mat))))
  }
  for (kind in names(objects)) {
    x <- objects[[kind]]
    by_column <- kind != "matrix"
    ct <- if (by_column) "cell_type" else cells$cell_type
    cond <- if (by_column) "condition" else cells$condition
    cases <- list(
      table_second = list(function() lr_compare(x, lr_pairs),
                          c("condition", "lr_table"), TRUE),
      no_table = list(function() lr_compare(x, ct, cond), "lr_table", FALSE),
      no_condition = list(function() lr_compare(x, ct, lr_table = small),
                          "condition", FALSE)
    )
    for (name in names(cases)) {
      case <- cases[[name]]
      err <- expect_error(case[[1]](), message_of(case[[2]], case[[3]]),
                          fixed = TRUE, class = "varnelo_arg_error",
                          info = paste(kind, name))
      expect_identical(conditionCall(err)[[1L]], quote(lr_compare),
                       info = paste(kind, name))
    }
  }
  # The matrix method needs the cell types too.
  expect_error(lr_compare(mat, condition = cells$condition, lr_table = small),
               message_of("cell_types", FALSE), fixed = TRUE,
               class = "varnelo_arg_error")
})
