# lr_plot_enrich() and lr_plot_chord(): what they draw, their empty
# pictures and bad input.

skip_if_not_installed("ggplot2")
cells <- sim_conditions$cells
cmp <- suppressMessages(lr_compare(sim_conditions$counts, cells$cell_type,
                                   cells$condition, lr_pairs,
                                   permutations = 999))
one <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)

test_that("the dot plot draws the terms below the threshold, by direction", {
  ora <- lr_enrich(cmp, by = "pair")
  p <- lr_plot_enrich(ora, padj_threshold = 1, top = 3)
  expect_s3_class(p, "ggplot")
  built <- ggplot2::ggplot_build(p)
  drawn <- p$data
  want <- ora[!is.na(ora$padj), ]
  n_dir <- table(want$direction)
  expect_identical(as.vector(table(drawn$direction)[names(n_dir)]),
                   as.vector(pmin(n_dir, 3L)))
  expect_equal(drawn$minus_log10, -log10(drawn$padj))
  # Pairs keep their arrow when shortened.
  expect_true(all(grepl(" -> ", drawn$label, fixed = TRUE)))
  expect_length(built$data, 1L)
  # Infinite odds ratios are drawn at the largest finite one, and said so.
  inf <- ora
  inf$odds_ratio[1] <- Inf
  inf$padj[1] <- 1e-3
  q <- lr_plot_enrich(inf, padj_threshold = 1)
  expect_match(q$labels$caption, "infinite (1 term)", fixed = TRUE)
  expect_true(all(is.finite(q$data$size)))
  expect_message(e <- lr_plot_enrich(ora, padj_threshold = 1e-300),
                 "nothing to draw, no term has padj < 1e-300", fixed = TRUE)
  expect_s3_class(e, "ggplot")
})

test_that("the chord diagram's ribbons follow the pairs' values", {
  p <- lr_plot_chord(one)
  expect_s3_class(p, "ggplot")
  ribbons <- p$layers[[1]]$data
  pairs <- unique(paste(one$communication$sender, one$communication$receiver))
  expect_identical(length(unique(ribbons$link)), length(pairs))
  expect_no_error(ggplot2::ggplot_build(p))
  # A pathway: only the rows of its interactions.
  some <- one$communication$name[1]
  q <- lr_plot_chord(one, interactions = some, value = "score")
  sub <- one$communication[one$communication$name == some, ]
  expect_identical(length(unique(q$layers[[1]]$data$link)),
                   nrow(unique(sub[c("sender", "receiver")])))
  # A comparison: the rows detected in a condition, or of some calls.
  r <- lr_plot_chord(cmp, calls = "UP", top = 2)
  expect_lte(length(unique(r$layers[[1]]$data$link)), 2L)
  expect_match(r$labels$caption, "strongest", fixed = TRUE)
  expect_message(lr_plot_chord(one, interactions = "NOT:THERE"),
                 "nothing to draw", fixed = TRUE)
  cases <- list(
    list(list(sim_expr), "`x` must be a result of lr_analysis()"),
    list(list(one, calls = "UP"), "`calls` is for a result of lr_compare()"),
    list(list(cmp, calls = "SIDEWAYS"), "`calls` must be NULL or among"),
    list(list(one, interactions = 1), "`interactions` must be NULL or names"),
    list(list(one, top = 0), "`top` must be"))
  for (case in cases) {
    expect_error(do.call(lr_plot_chord, case[[1]]), case[[2]], fixed = TRUE,
                 class = "varnelo_arg_error")
  }
  expect_error(lr_plot_enrich(one), "`ora` must be a table of lr_enrich()",
               fixed = TRUE, class = "varnelo_arg_error")
})

test_that("the dot plot and the chord diagram are fitted to the size they are drawn at", {
  on_device <- function(plot, width, height) {
    path <- tempfile(fileext = ".png")
    grDevices::png(path, width = width, height = height, units = "in",
                   res = 20)
    on.exit({
      grDevices::dev.off()
      unlink(path)
    })
    ggplot2::ggplot_build(plot)
  }
  # Terms of 70 characters: shortened at 7 x 5 in, whole at 14 x 11 in.
  terms <- paste("positive regulation of the long-named process number", 1:8,
                 "of this test")
  ora <- data.frame(direction = rep(c("UP", "DOWN"), each = 4), by = "GO",
                    id = paste0("GO:", 1:8), term = terms, changed = 1:8,
                    odds_ratio = c(2:8, Inf), padj = 10^-(2:9),
                    stringsAsFactors = FALSE)
  p <- lr_plot_enrich(ora)
  expect_s3_class(p, "varnelo_plot")
  small <- ggplot2::ggplot_build(p)$plot$data$label
  # Wrapped on two lines or shortened at 7 x 5 in, one line at 14 x 11.
  expect_false(any(small %in% terms))
  large <- on_device(p, 14, 11)
  expect_setequal(large$plot$data$label, terms)
  expect_false(inherits(large$plot, "varnelo_plot"))
  # What the user adds stays.
  q <- p + ggplot2::labs(title = "mine")
  expect_identical(on_device(q, 14, 11)$plot$labels$title, "mine")

  # Cell types of 45 characters around the chord diagram.
  long <- paste0(sort(unique(sim_cell_types)),
                 " of the long-named tissue compartment")
  types <- long[match(sim_cell_types, sort(unique(sim_cell_types)))]
  res <- lr_analysis(sim_expr, types, lr_pairs)
  chord <- lr_plot_chord(res)
  expect_s3_class(chord, "varnelo_plot")
  text_of <- function(built) {
    built$data[[which(vapply(built$plot$layers, function(l) {
      inherits(l$geom, "GeomText")
    }, TRUE))]]$label
  }
  at_small <- text_of(ggplot2::ggplot_build(chord))
  at_large <- text_of(on_device(chord, 14, 11))
  expect_gt(sum(nchar(at_large)), sum(nchar(at_small)))
  expect_setequal(at_large, unique(long))
})
