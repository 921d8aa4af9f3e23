# Pictures of lr_compare(): what each draws comes from the result's table,
# and a result without anything to draw says so.

skip_if_not_installed("ggplot2")

cells <- sim_conditions$cells
# A few interactions, the planted ones among them: with 199 shuffles their
# rows are called UP and DOWN.
few <- lr_pairs[lr_pairs$interaction %in% c("CCL5:CCR5", "IL6:IL6R",
                                             "CSF1:CSF1R", "CXCL12:CXCR4",
                                             "TGFB1:TGFBR1", "TNF:TNFRSF1A"), ]
res <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
                  few, permutations = 199)
tab <- res$table
empty <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
                    lr_pairs, permutations = 9, min_cells = 1e5)

# A result of lr_compare() whose table is six hand-made rows: two UP (one
# of an infinite change), one DOWN, one FLAT, one NS and one without a
# call; the means and fractions of row k are k plus 0.1 to 0.4, and k / 10
# plus 0.01 to 0.04.
few_rows <- local({
  out <- res
  k <- 1:6
  out$table <- data.frame(
    ligand = c("CCL5", "IL6", "CCL5", "TNF", "CSF1", "IL6"),
    receptor = c("CCR5", "IL6R", "CCR5", "TNFRSF1A", "CSF1R", "IL6R"),
    name = c("CCL5:CCR5", "IL6:IL6R", "CCL5:CCR5", "TNF:TNFRSF1A",
             "CSF1:CSF1R", "IL6:IL6R"),
    sender = c("T cell", "Monocyte", "T cell", "B cell", "Fibroblast",
               "T cell"),
    receiver = c("Monocyte", "T cell", "B cell", "Fibroblast", "Monocyte",
                 "Monocyte"),
    ligand_mean_ref = k + 0.1, receptor_mean_ref = k + 0.2,
    ligand_mean_test = k + 0.3, receptor_mean_test = k + 0.4,
    ligand_fraction_ref = k / 10 + 0.01, receptor_fraction_ref = k / 10 + 0.02,
    ligand_fraction_test = k / 10 + 0.03,
    receptor_fraction_test = k / 10 + 0.04,
    change = c(2, -1.5, Inf, 0.2, NA, 0.9),
    padj = c(0.001, 0.01, 0.02, 0.5, NA, 0.2),
    call = c("UP", "DOWN", "UP", "FLAT", NA, "NS"),
    stringsAsFactors = FALSE)
  out
})

test_that("the volcano plot draws every row with a call at its change and padj", {
  p <- lr_plot_volcano(few_rows, top = 3)
  expect_s3_class(p, "ggplot")
  expect_identical(p$labels$subtitle,
                   "2 UP, 1 DOWN of 5 rows; \"treated\" against \"control\"")
  # The row without a call is left out; the UP and DOWN rows lie on top.
  # The infinite change is drawn, as a triangle, at the edge of the panel:
  # 1.08 times the largest finite change (2).
  pts <- ggplot2::layer_data(p, 3L)
  expect_equal(pts$x, c(0.2, 0.9, 2.16, -1.5, 2))
  expect_equal(pts$y, c(0.30103, 0.69897, 1.69897, 2, 3), tolerance = 1e-5)
  expect_identical(pts$shape, c(16, 16, 17, 16, 16))
  # The best UP or DOWN row of each interaction is labelled.
  expect_identical(ggplot2::layer_data(p, 4L)$label,
                   c("CCL5:CCR5\nT cell -> Monocyte",
                     "IL6:IL6R\nMonocyte -> T cell"))
  expect_identical(nrow(ggplot2::layer_data(lr_plot_volcano(few_rows,
                                                            top = 1), 4L)),
                   1L)

  # On the analysis: every row with a call, at most `top` labels, each an
  # UP or DOWN row, one per interaction.
  built <- ggplot2::ggplot_build(lr_plot_volcano(res, top = 3))
  drawn <- tab[!is.na(tab$call), ]
  expect_identical(nrow(built$data[[3]]), nrow(drawn))
  labels <- built$data[[4]]$label
  expect_lte(length(labels), 3L)
  expect_true(all(sub("\n.*", "", labels) %in%
                    drawn$name[drawn$call %in% c("UP", "DOWN")]))
  expect_false(anyDuplicated(sub("\n.*", "", labels)) > 0)
  expect_error(lr_plot_volcano(tab), "`x` must be a result of lr_compare()",
               fixed = TRUE)
  expect_error(lr_plot_volcano(res, top = -1), "`top` must be")
})

test_that("the heatmap counts the UP and DOWN rows of each sender and receiver", {
  tiles <- lr_plot_changes(few_rows)$data
  expect_identical(nrow(tiles), 2L * 4L * 4L)
  drawn <- tiles[!is.na(tiles$value), ]
  expect_identical(
    sort(paste(drawn$call, drawn$sender, drawn$receiver, drawn$value)),
    c("DOWN in \"treated\" Monocyte T cell 1",
      "UP in \"treated\" T cell B cell 1",
      "UP in \"treated\" T cell Monocyte 1"))
  expect_true(all(tiles$label[is.na(tiles$value)] == ""))

  # On the analysis: the counts of summary().
  p <- lr_plot_changes(res)
  tiles <- p$data
  expect_true(all(c("UP", "DOWN") %in% tab$call))
  sm <- summary(res)
  for (what in c("UP", "DOWN")) {
    expect_equal(sum(tiles$value[startsWith(as.character(tiles$call), what)],
                     na.rm = TRUE), sum(sm[[what]]), info = what)
  }
  expect_s3_class(ggplot2::ggplot_build(p), "ggplot_built")
})

test_that("the dot plots show each top row's partners in both conditions", {
  # The two rows of smallest padj (rows 1 and 2), the first on top.
  d <- lr_plot_compare_dots(few_rows, top = 2)$data
  row1 <- "CCL5:CCR5 (UP)\nT cell -> Monocyte"
  row2 <- "IL6:IL6R (DOWN)\nMonocyte -> T cell"
  want <- data.frame(
    row = rep(c(row1, row2, row1, row2), each = 2L),
    partner = rep(c("ligand in sender", "receptor in receiver"), 4L),
    condition = rep(c("control", "treated"), each = 4L),
    mean = c(1.1, 1.2, 2.1, 2.2, 1.3, 1.4, 2.3, 2.4),
    fraction = c(0.11, 0.12, 0.21, 0.22, 0.13, 0.14, 0.23, 0.24),
    stringsAsFactors = FALSE)
  o <- order(d$condition, match(as.character(d$row), c(row1, row2)),
             d$partner)
  got <- d[o, ]
  expect_identical(as.character(got$row), want$row)
  expect_identical(got$partner, want$partner)
  expect_identical(as.character(got$condition), want$condition)
  expect_equal(got$mean, want$mean)
  expect_equal(got$fraction, want$fraction)
  expect_identical(levels(d$row), c(row2, row1))
  expect_identical(levels(d$condition_label),
                   c("control\n(reference)", "treated\n(test)"))

  p <- lr_plot_compare_dots(res, top = 5)
  expect_identical(nrow(p$data), 5L * 2L * 2L)
  expect_s3_class(ggplot2::ggplot_build(p), "ggplot_built")
})

test_that("a result with nothing to draw gives a plot that says so", {
  for (f in list(lr_plot_volcano, lr_plot_changes, lr_plot_compare_dots)) {
    expect_message(p <- f(empty), "nothing to draw")
    expect_s3_class(p, "ggplot")
  }
})
