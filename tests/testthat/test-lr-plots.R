# The plots of a result: each builds on the example data, on a result with
# one cell type and on a result without any interaction; what they draw
# follows the result's tables; results without those tables, and bad
# arguments, get errors that say what to do.

skip_if_not_installed("ggplot2")

# A result of the analysis of the example data with its per-cell-type
# tables, and two corner cases made from it.
example <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)

one_type <- local({
  comm <- example$communication
  type <- comm$sender[comm$sender == comm$receiver][[1L]]
  res <- example
  res$communication <- comm[comm$sender == type & comm$receiver == type, ]
  res$partner_stats <- example$partner_stats[
    example$partner_stats$cell_type == type, ]
  res$cell_types <- example$cell_types[type]
  res
})

no_interaction <- local({
  res <- example
  res$overexpressed <- character(0)
  res$interactions <- example$interactions[0, ]
  res$communication <- example$communication[0, ]
  res$partner_stats <- example$partner_stats[0, ]
  res
})

plots <- list(
  dots = function(x, ...) lr_plot_dots(x, ...),
  heatmap = function(x, ...) lr_plot_heatmap(x, ...),
  heatmap_score = function(x, ...) lr_plot_heatmap(x, value = "score", ...),
  bubbles = function(x, ...) lr_plot_bubbles(x, ...),
  network = function(x, ...) lr_plot_network(x, ...),
  network_score = function(x, ...) lr_plot_network(x, value = "score", ...)
)

# The layer of `plot` drawn with the geom `geom` (e.g. "GeomCurve").
layer_of <- function(plot, geom) {
  for (l in plot$layers) if (inherits(l$geom, geom)) return(l)
  NULL
}

quoted_types <- function(res) {
  paste0("\"", names(res$cell_types), "\"", collapse = ", ")
}

# A result whose sender -> receiver table is `rows` (columns name, sender,
# receiver, score; partners taken from the name), for the cell types
# `types`; every other column as the analysis writes it.
with_rows <- function(rows, types = names(example$cell_types)) {
  res <- example
  partners <- strsplit(rows$name, "_", fixed = TRUE)
  res$communication <- data.frame(
    ligand = vapply(partners, `[[`, "", 1L),
    receptor = vapply(partners, `[[`, "", 2L),
    name = rows$name, sender = rows$sender, receiver = rows$receiver,
    ligand_mean = 1, receptor_mean = 1, ligand_fraction = 0.5,
    receptor_fraction = 0.5, ligand_p = 1e-10, receptor_p = 1e-10,
    score = rows$score, stringsAsFactors = FALSE)
  res$cell_types <- structure(rep(10L, length(types)), names = types)
  genes <- unique(unlist(partners))
  res$partner_stats <- data.frame(
    partner = rep(genes, each = length(types)), cell_type = types, mean = 1,
    fraction = 0.5, p = 1e-10, overexpressed = TRUE,
    stringsAsFactors = FALSE)
  res
}

# Hand-picked rows between three cell types: T cell -> B cell twice (2 and
# 1.5), B cell -> T cell once (0.5), B cell to itself once (1), Monocyte ->
# T cell twice (0.25, and a missing score, which counts as 0).
few_rows <- with_rows(data.frame(
  name = c("CXCL12_CXCR4", "CCL5_CCR5", "CXCL12_CXCR4", "IL6_IL6R",
           "CCL5_CCR5", "TNF_TNFRSF1A"),
  sender = c("T cell", "T cell", "B cell", "B cell", "Monocyte", "Monocyte"),
  receiver = c("B cell", "B cell", "T cell", "B cell", "T cell", "T cell"),
  score = c(2, 1.5, 0.5, 1, 0.25, NA), stringsAsFactors = FALSE),
  types = c("T cell", "B cell", "Monocyte"))

test_that("every plot builds on the example data and with one cell type", {
  expect_gt(nrow(one_type$communication), 0)
  for (name in names(plots)) {
    for (res in list(example, one_type)) {
      plot <- plots[[name]](res)
      expect_s3_class(plot, "ggplot")
      expect_no_warning(built <- ggplot2::ggplot_build(plot))
      expect_gt(nrow(built$data[[1L]]), 0)
    }
  }
})

test_that("a result without any interaction gives an empty plot and a message", {
  for (name in names(plots)) {
    expect_message(plot <- plots[[name]](no_interaction),
                   "nothing to draw", fixed = TRUE)
    expect_s3_class(plot, "ggplot")
    built <- ggplot2::ggplot_build(plot)
    expect_match(built$data[[1L]]$label, "Nothing to draw", fixed = TRUE)
  }
  # Senders and receivers with nothing between them: the same.
  quiet <- example
  comm <- quiet$communication
  quiet$communication <- comm[!(comm$sender == "B cell" &
                                  comm$receiver == "T cell"), ]
  expect_message(
    plot <- lr_plot_bubbles(quiet, senders = "B cell", receivers = "T cell"),
    "no interaction from these senders to these receivers", fixed = TRUE)
  expect_s3_class(plot, "ggplot")
})

test_that("a result without the per-cell-type tables gets an error saying how to make one", {
  older <- example[c("kept_genes", "overexpressed", "interactions")]
  tables <- c(dots = "partner_stats", heatmap = "communication",
              bubbles = "communication", network = "communication")
  for (name in names(tables)) {
    expect_error(plots[[name]](older), paste0(
      "`x` has no per-cell-type statistics (no `", tables[[name]],
      "` or `cell_types`): it was made by an older version of varnelo. Run ",
      "lr_analysis() again on the data to get a result that has them."),
      fixed = TRUE)
  }
})

test_that("bad input is refused with an error that names the argument", {
  no_score <- example
  no_score$communication$score <- NULL
  cases <- list(
    list(quote(lr_plot_heatmap(example$interactions)),
         "`x` must be a result of lr_analysis(), not a data.frame."),
    list(quote(lr_plot_network(list(1))),
         "`x` must be a result of lr_analysis(), not a list."),
    list(quote(lr_plot_heatmap(no_score)),
         paste0("`x$communication` has no column(s) \"score\": it was made ",
                "by another version of varnelo. Run lr_analysis() again on ",
                "the data with this version.")),
    list(quote(lr_plot_heatmap(example, value = "mean")),
         "`value` must be one of \"count\", \"score\", not \"mean\"."),
    list(quote(lr_plot_network(example, top = 0)),
         "`top` must be NULL or a single whole number >= 1."),
    list(quote(lr_plot_bubbles(example, top_pairs = 2.5)),
         "`top_pairs` must be NULL or a single whole number >= 1."),
    list(quote(lr_plot_bubbles(example, senders = c("T cell", "Neuron"))),
         paste0("`senders` names cell type(s) that `x` does not have: ",
                "\"Neuron\"; its cell types are: ",
                quoted_types(example), ".")),
    list(quote(lr_plot_dots(example, cell_types = 1:2)),
         paste0("`cell_types` must be NULL or names of cell types of `x`, ",
                "not an integer."))
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1L]]), error = identity)
    expect_identical(conditionMessage(err), case[[2L]])
    # The error names the user's own call.
    expect_identical(conditionCall(err)[[1L]], case[[1L]][[1L]])
  }
})

test_that("the heatmap and the network draw the counts and summed scores of the table", {
  # Worked out by hand from the rows of few_rows; every other pair of the
  # nine is blank.
  want <- data.frame(
    pair = c("T cell -> B cell", "B cell -> T cell", "B cell -> B cell",
             "Monocyte -> T cell"),
    count = c(2, 1, 1, 2), count_label = c("2", "1", "1", "2"),
    score = c(3.5, 0.5, 1, 0.25), score_label = c("3.5", "0.5", "1", "0.25"),
    stringsAsFactors = FALSE)
  pair_of <- function(d) paste(d$sender, "->", d$receiver)
  for (value in c("count", "score")) {
    tiles <- lr_plot_heatmap(few_rows, value = value)$data
    expect_identical(nrow(tiles), 9L)
    drawn <- tiles[!is.na(tiles$value), ]
    expect_setequal(pair_of(drawn), want$pair)
    at <- match(want$pair, pair_of(drawn))
    expect_equal(drawn$value[at], want[[value]], info = value)
    expect_identical(drawn$label[at], want[[paste0(value, "_label")]])
    expect_true(all(tiles$label[is.na(tiles$value)] == ""))

    # The network without `top`: an arrow for each pair between two types,
    # a loop for B cell.
    plot <- lr_plot_network(few_rows, value = value, top = NULL)
    arrows <- layer_of(plot, "GeomCurve")$data
    loops <- layer_of(plot, "GeomPath")$data
    expect_setequal(pair_of(arrows), want$pair[-3L])
    expect_equal(arrows$value[match(want$pair[-3L], pair_of(arrows))],
                 want[[value]][-3L])
    expect_identical(unique(pair_of(loops)), "B cell -> B cell")
    expect_equal(unique(loops$value), 1)
  }
})

test_that("the network keeps the `top` strongest arrows and draws loops", {
  # Summed scores 3.5, 1 (the loop), 0.5, 0.25: the two strongest.
  plot <- lr_plot_network(few_rows, value = "score", top = 2)
  arrows <- layer_of(plot, "GeomCurve")$data
  expect_identical(paste(arrows$sender, "->", arrows$receiver),
                   "T cell -> B cell")
  expect_equal(arrows$value, 3.5)
  expect_equal(unique(layer_of(plot, "GeomPath")$data$value), 1)
  expect_identical(plot$labels$caption,
                   "The 2 strongest of 4 sender-receiver pairs.")
  # Counts 2, 2, 1, 1: a tie goes in the order of the cell types, by
  # receiver, then sender (Monocyte -> T cell before T cell -> B cell).
  plot <- lr_plot_network(few_rows, top = 1)
  arrows <- layer_of(plot, "GeomCurve")$data
  expect_identical(paste(arrows$sender, "->", arrows$receiver),
                   "Monocyte -> T cell")
  expect_null(layer_of(plot, "GeomPath"))

  # One cell type: its loop is all there is, outside its node.
  plot <- lr_plot_network(one_type)
  expect_null(layer_of(plot, "GeomCurve"))
  loop <- layer_of(plot, "GeomPath")$data
  node <- layer_of(plot, "GeomPolygon")$data
  expect_gt(nrow(loop), 10)
  radius <- max(sqrt((node$x - mean(node$x))^2 + (node$y - mean(node$y))^2))
  expect_true(all(sqrt((loop$x - mean(node$x))^2 +
                         (loop$y - mean(node$y))^2) > radius))
})

test_that("the bubbles keep the interactions and pairs of highest score, p-values capped", {
  # From the strongest row down, with 2 interactions and 4 pairs: CXCL12
  # (T cell -> B cell, 2) and CCL5 (T cell -> B cell, 1.5) take the two
  # interactions; IL6 (1) would be a third and is skipped; CXCL12 (B cell ->
  # T cell, 0.5) adds a pair; CCL5 (Monocyte -> T cell, 0.25) adds another;
  # TNF (no score) would be a third interaction. B cell -> B cell, the
  # fourth pair, has only IL6's row, so it is not drawn.
  plot <- lr_plot_bubbles(few_rows, top = 2, top_pairs = 4)
  drawn <- plot$data
  expect_identical(paste(drawn$name, drawn$sender, drawn$receiver),
                   c("CXCL12_CXCR4 T cell B cell", "CCL5_CCR5 T cell B cell",
                     "CXCL12_CXCR4 B cell T cell",
                     "CCL5_CCR5 Monocyte T cell"))
  # The best interaction on top (the last level is drawn highest), the
  # pairs in the order of the senders.
  expect_identical(levels(drawn$interaction), c("CCL5_CCR5", "CXCL12_CXCR4"))
  expect_identical(levels(drawn$pair),
                   c("T cell -> B cell", "B cell -> T cell",
                     "Monocyte -> T cell"))
  expect_identical(
    gsub("\n", " ", plot$labels$caption),
    paste("The 2 of 4 interactions and 3 of 4 pairs of cell types of the",
          "strongest rows. Not drawn: 2 of 6 rows, the strongest IL6_IL6R,",
          "B cell -> B cell (score 1); every row of higher score is drawn."))

  # Over-expression p-values of 0 are drawn as 2^-53.
  drawn <- lr_plot_bubbles(example)$data
  expect_true(any(pmin(drawn$ligand_p, drawn$receptor_p) == 0))
  expect_true(all(is.finite(drawn$significance)))
  expect_lte(max(drawn$significance), -log10(2^-53))

  # Senders and receivers as asked, in the order asked.
  plot <- lr_plot_bubbles(example, senders = c("T cell", "Fibroblast"),
                          receivers = "B cell", top = NULL, top_pairs = NULL)
  expect_true(all(plot$data$receiver == "B cell"))
  expect_identical(levels(plot$data$pair)[[1L]], "T cell -> B cell")

  # A permutation p-value, when the result has one, sizes the bubbles.
  with_perm <- example
  with_perm$communication$perm_p <- 0.001
  plot <- lr_plot_bubbles(with_perm)
  expect_equal(unique(plot$data$significance), 3)
  expect_match(plot$scales$get_scales("size")$name, "permutations",
               fixed = TRUE)
})

test_that("the dot plot marks over-expression, keeps the `top` partners and names the unmeasured", {
  # Over-expressed: CXCL12 in T cell alone.
  marked <- few_rows
  stats <- marked$partner_stats
  marked$partner_stats$overexpressed <- stats$partner == "CXCL12" &
    stats$cell_type == "T cell"
  drawn <- lr_plot_dots(marked, top = NULL)$data
  expect_identical(nrow(drawn), 24L)
  expect_identical(paste(drawn$partner, drawn$cell_type)[
    drawn$overexpressed == "yes"], "CXCL12 T cell")
  expect_setequal(as.character(drawn$partner),
                  c("CXCL12", "CXCR4", "CCL5", "CCR5", "IL6", "IL6R", "TNF",
                    "TNFRSF1A"))

  # `top`: the partners of the strongest interactions (best scores: CXCL12
  # and CXCR4 2, CCL5 and CCR5 1.5, IL6 and IL6R 1, TNF and TNFRSF1A 0).
  plot <- lr_plot_dots(few_rows, top = 4)
  expect_setequal(as.character(plot$data$partner),
                  c("CXCL12", "CXCR4", "CCL5", "CCR5"))
  expect_identical(plot$labels$caption, paste(
    "The 4 of 8 ligands and receptors in the strongest interactions."))

  # A partner that is not in the data is left out, and named.
  absent <- example
  stats <- example$partner_stats
  gone <- absent$partner_stats$partner == stats$partner[[1L]]
  absent$partner_stats[gone, c("mean", "fraction", "p")] <- NA
  absent$partner_stats$overexpressed[gone] <- FALSE
  plot <- lr_plot_dots(absent, top = NULL)
  expect_false(stats$partner[[1L]] %in% plot$data$partner)
  expect_match(plot$labels$caption,
               paste0("Not in the data: ", stats$partner[[1L]], "."),
               fixed = TRUE)

  # Cell types as asked, in the order asked.
  plot <- lr_plot_dots(example, cell_types = c("T cell", "B cell"))
  expect_identical(levels(plot$data$cell_type), c("T cell", "B cell"))
})

# ---- the strongest rows, and plots at atlas size ---------------------------

# Long names as an atlas has them: a type in three states, which share
# their first 24 characters.
atlas_types <- function(n) {
  base <- c("CD14+ classical monocyte", "naive CD4+ alpha-beta T cell",
            "plasmacytoid dendritic cell", "cancer-associated fibroblast",
            "lymphatic endothelial cell", "class-switched memory B cell",
            "effector memory CD8+ T cell", "vascular smooth muscle cell",
            "alveolar type II epithelial cell", "tissue-resident macrophage")
  states <- c("(inflamed)", "(resting)", "(dividing)", "(activated)")
  as.vector(t(outer(base, states, paste)))[seq_len(n)]
}

test_that("the bubbles always draw the strongest rows, and say what they leave out", {
  # The best row (3, T cell -> B cell) is alone in its pair; ten other
  # pairs each have two rows whose sum (3.89 to 3.80) is above it. Chosen
  # by summed score, the ten pairs left the best row out. Taken from the
  # strongest row down: T cell -> B cell, then the pairs of VEGFA_KDR at
  # 1.99 ... 1.91; the tenth other pair (B cell -> Monocyte, rows 1.90 and
  # 1.80) is one too many.
  others <- data.frame(
    sender = rep(c("Epithelial", "Monocyte", "Endothelial", "Fibroblast",
                   "B cell"), 2),
    receiver = rep(c("Epithelial", "Monocyte"), each = 5),
    stringsAsFactors = FALSE)
  rows <- rbind(
    data.frame(name = "CD40LG_CD40", sender = "T cell", receiver = "B cell",
               score = 3),
    data.frame(name = "VEGFA_KDR", others, score = 2 - (1:10) / 100),
    data.frame(name = "ANGPT1_TEK", others, score = 1.9 - (1:10) / 100))
  res <- with_rows(rows)
  plot <- lr_plot_bubbles(res)
  drawn <- plot$data
  expect_true(any(drawn$name == "CD40LG_CD40" & drawn$sender == "T cell" &
                    drawn$receiver == "B cell"))
  expect_identical(nrow(drawn), 19L)
  expect_identical(nlevels(drawn$pair), 10L)
  expect_false(any(drawn$sender == "B cell" & drawn$receiver == "Monocyte"))
  # The best on top.
  expect_identical(rev(levels(drawn$interaction)),
                   c("CD40LG_CD40", "VEGFA_KDR", "ANGPT1_TEK"))
  expect_identical(
    gsub("\n", " ", plot$labels$caption),
    paste("The 10 of 11 pairs of cell types of the strongest rows. Not",
          "drawn: 2 of 21 rows, the strongest VEGFA_KDR, B cell -> Monocyte",
          "(score 1.9); every row of higher score is drawn."))

  # Fewer interactions than there are: each one drawn has a bubble, and
  # the caption counts both.
  plot <- lr_plot_bubbles(res, top = 2, top_pairs = 3)
  expect_setequal(unique(as.character(plot$data$interaction)),
                  c("CD40LG_CD40", "VEGFA_KDR"))
  expect_identical(nrow(plot$data), 3L)
  expect_identical(
    gsub("\n", " ", plot$labels$caption),
    paste("The 2 of 3 interactions and 3 of 11 pairs of cell types of the",
          "strongest rows. Not drawn: 18 of 21 rows, the strongest",
          "VEGFA_KDR, Endothelial -> Epithelial (score 1.97); every row of",
          "higher score is drawn."))
  # All of them: no caption.
  expect_null(lr_plot_bubbles(res, top = NULL, top_pairs = NULL)$labels$caption)
})

test_that("long labels are shortened in the middle and kept unique", {
  fit <- function(...) varnelo:::fit_labels(...)
  monocytes <- c("CD14+ classical monocyte (inflamed)",
                 "CD14+ classical monocyte (resting)",
                 "CD14+ classical monocyte")
  cases <- list(
    # One line of 24: the state kept whole at the end.
    list(monocytes, 24L, 1L,
         c("CD14+ class...(inflamed)", "CD14+ classi...(resting)",
           "CD14+ classical monocyte")),
    # Two lines of 24: wrapped, nothing left out.
    list(monocytes, 24L, 2L,
         c("CD14+ classical monocyte\n(inflamed)",
           "CD14+ classical monocyte\n(resting)",
           "CD14+ classical monocyte")),
    # Names that differ only in the middle: cut at 10, the first two come
    # out the same ("ABCDE...ST"), so they get room until they differ (at
    # 20); the others keep their cut.
    list(c("ABCDEFGHIJ1KLMNOPQRST", "ABCDEFGHIJ2KLMNOPQRST",
           "QWERTYUIOPASDFGHJKL", "XYZ"), 10L, 1L,
         c("ABCDEFGHIJ1...OPQRST", "ABCDEFGHIJ2...OPQRST", "QWERT...KL",
           "XYZ")),
    # A hyphen is a place to break a line.
    list("naive CD4+ alpha-beta T cell", 17L, 2L,
         "naive CD4+ alpha-\nbeta T cell"))
  for (case in cases) {
    expect_identical(fit(case[[1L]], case[[2L]], case[[3L]]), case[[4L]])
  }

  # At 40 types, every plot's labels of the types are unique, one to a
  # type, on one line of at most 24 characters; the plots' data keep the
  # names.
  types <- c("T cell", atlas_types(39))
  pairs <- expand.grid(sender = types, receiver = types,
                       stringsAsFactors = FALSE)
  res <- with_rows(data.frame(name = "CXCL12_CXCR4", pairs,
                              score = seq(2, 1, length.out = nrow(pairs))),
                   types)
  heatmap <- lr_plot_heatmap(res)
  network <- lr_plot_network(res)
  dots <- ggplot2::ggplot_build(lr_plot_dots(res))$layout$panel_params[[1L]]
  axes <- ggplot2::ggplot_build(heatmap)$layout$panel_params[[1L]]
  labels <- list(heatmap = axes$x$get_labels(),
                 heatmap_rows = rev(axes$y$get_labels()),
                 dots = dots$x$get_labels(),
                 network = layer_of(network, "GeomText")$data$label)
  for (name in names(labels)) {
    got <- labels[[name]]
    expect_length(unique(got), 40L)
    expect_false(any(grepl("\n", got, fixed = TRUE)))
    expect_true(all(nchar(got) <= 24L))
    # In the order of the types: a short one is whole.
    expect_identical(got[[1L]], "T cell")
    expect_identical(substr(got[-1L], 1L, 3L), substr(types[-1L], 1L, 3L))
  }
  expect_setequal(as.character(heatmap$data$receiver), types)
  # The network's labels point away from the centre; the heatmap's tiles
  # are too small for numbers, and its text is sized to them.
  expect_gt(length(unique(layer_of(network, "GeomText")$data$rotation)), 20L)
  expect_true(all(heatmap$data$label == ""))
  expect_gte(heatmap$theme$axis.text.y$size, 5)
  expect_lt(heatmap$theme$axis.text.y$size, 8.8)
  # With the example's 6 types, the numbers are written.
  tiles <- lr_plot_heatmap(example)$data
  expect_true(all(nzchar(tiles$label[!is.na(tiles$value)])))
})

test_that("a long list in a caption is wrapped and cut with a count", {
  items <- c("AAAA", "BBBB", "CCCC", "DDDD", "EEEE", "FFFF", "GGGG", "HHHH")
  caption <- function(...) varnelo:::list_caption("Not in the data", ...)
  expect_identical(caption(items, width = 30L, max_lines = 2L),
                   "Not in the data (8): AAAA,\nBBBB, CCCC, DDDD and 4 more.")
  expect_identical(caption(items[1:2], width = 30L, max_lines = 2L),
                   "Not in the data: AAAA, BBBB.")

  # The dot plot of a result with 150 partners not in the data: two lines
  # of at most 85 characters (the width of a 7 in picture), the count of
  # what is not listed.
  absent <- example
  gone <- sprintf("ABSENT%03d", 150:1)
  types <- names(example$cell_types)
  absent$partner_stats <- rbind(example$partner_stats, data.frame(
    partner = rep(gone, each = length(types)), cell_type = types, mean = NA,
    fraction = NA, p = NA, overexpressed = FALSE))
  plot <- lr_plot_dots(absent)
  expect_identical(plot$labels$caption, paste0(
    "Not in the data (150): ABSENT001, ABSENT002, ABSENT003, ABSENT004, ",
    "ABSENT005,\nABSENT006, ABSENT007, ABSENT008, ABSENT009, ABSENT010, ",
    "ABSENT011 and 139 more."))
  expect_setequal(as.character(plot$data$partner),
                  unique(example$partner_stats$partner))
})

# ---- choosing senders and receivers, the order, and the fit when drawn ----

test_that("the heatmap's and the network's choices are checked", {
  types <- quoted_types(example)
  cases <- list(
    list(quote(lr_plot_heatmap(example, senders = "Neuron")),
         paste0("`senders` names cell type(s) that `x` does not have: ",
                "\"Neuron\"; its cell types are: ", types, ".")),
    list(quote(lr_plot_heatmap(example, receivers = c("T cell", NA))),
         paste0("`receivers` must be NULL or names of cell types of `x`, ",
                "not a character.")),
    list(quote(lr_plot_heatmap(example, senders = character(0))),
         paste0("`senders` must be NULL or names of cell types of `x`, ",
                "not a character.")),
    list(quote(lr_plot_heatmap(example, order = "alphabet")),
         paste0("`order` must be one of \"types\", \"total\", \"cluster\", ",
                "not \"alphabet\".")),
    list(quote(lr_plot_heatmap(example, order = 1)),
         paste0("`order` must be one of \"types\", \"total\", \"cluster\", ",
                "not a numeric.")),
    list(quote(lr_plot_network(example, senders = 2)),
         paste0("`senders` must be NULL or names of cell types of `x`, ",
                "not a numeric.")),
    list(quote(lr_plot_network(example, receivers = c("B cell", "Neuron"))),
         paste0("`receivers` names cell type(s) that `x` does not have: ",
                "\"Neuron\"; its cell types are: ", types, "."))
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1L]]), error = identity)
    expect_s3_class(err, "varnelo_condition")
    expect_identical(conditionMessage(err), case[[2L]])
    expect_identical(conditionCall(err)[[1L]], case[[1L]][[1L]])
  }
})

test_that("the heatmap and the network draw the chosen senders and receivers, in order", {
  # Rows are senders, columns receivers, as asked.
  plot <- lr_plot_heatmap(few_rows, senders = c("Monocyte", "T cell"),
                          receivers = "T cell")
  tiles <- plot$data
  expect_identical(rev(levels(tiles$sender)), c("Monocyte", "T cell"))
  expect_identical(levels(tiles$receiver), "T cell")
  expect_identical(tiles$value[tiles$sender == "Monocyte"], 2)
  expect_true(is.na(tiles$value[tiles$sender == "T cell"]))
  # Nothing between them: an empty plot that says so.
  expect_message(lr_plot_heatmap(few_rows, senders = "Monocyte",
                                 receivers = "B cell"),
                 "no interaction from these senders to these receivers",
                 fixed = TRUE)

  # "total": the senders of the largest sums on top (T cell 3.5, B cell
  # 1.5, Monocyte 0.25), the receivers of the largest on the left (B cell
  # 4.5, T cell 0.75, Monocyte 0).
  tiles <- lr_plot_heatmap(few_rows, value = "score", order = "total")$data
  expect_identical(rev(levels(tiles$sender)), c("T cell", "B cell", "Monocyte"))
  expect_identical(levels(tiles$receiver), c("B cell", "T cell", "Monocyte"))
  # "cluster": the leaves of hclust() on the rows and on the columns.
  tiles <- lr_plot_heatmap(example, order = "cluster")$data
  types <- names(example$cell_types)
  m <- unclass(table(factor(example$communication$sender, types),
                     factor(example$communication$receiver, types)))
  expect_identical(rev(levels(tiles$sender)),
                   types[stats::hclust(stats::dist(m))$order])
  expect_identical(levels(tiles$receiver),
                   types[stats::hclust(stats::dist(t(m)))$order])

  # The network: arrows from the senders to the receivers only; the nodes
  # those among either, in the result's order.
  plot <- lr_plot_network(few_rows, senders = "T cell", top = NULL)
  arrows <- layer_of(plot, "GeomCurve")$data
  expect_identical(unique(as.character(arrows$sender)), "T cell")
  expect_null(layer_of(plot, "GeomPath"))
  plot <- lr_plot_network(few_rows, senders = "B cell", receivers = "B cell")
  expect_identical(unique(layer_of(plot, "GeomPolygon")$data$type), "B cell")
  expect_identical(unique(as.character(layer_of(plot, "GeomPath")$data$sender)),
                   "B cell")
})

test_that("every plot follows the order of the cell types of a factor", {
  levels <- c("T cell", "B cell", "Monocyte", "Fibroblast", "Endothelial",
              "Epithelial")
  res <- lr_analysis(sim_expr, factor(sim_cell_types, levels = levels),
                     lr_pairs)
  expect_identical(names(res$cell_types), levels)
  tiles <- lr_plot_heatmap(res)$data
  expect_identical(rev(levels(tiles$sender)), levels)
  expect_identical(levels(tiles$receiver), levels)
  expect_identical(levels(lr_plot_dots(res)$data$cell_type), levels)
  network <- lr_plot_network(res)
  expect_identical(unique(layer_of(network, "GeomPolygon")$data$type), levels)
  # The built plots: the axes' labels in that order too.
  axes <- ggplot2::ggplot_build(lr_plot_heatmap(res))$layout$panel_params[[1L]]
  expect_identical(axes$x$get_labels(), levels)
  expect_identical(rev(axes$y$get_labels()), levels)

  cells <- sim_conditions$cells
  order <- c("Monocyte", "T cell", "Fibroblast", "B cell")
  few <- lr_pairs[lr_pairs$interaction %in% c("CCL5_CCR5", "IL6_IL6R",
                                               "CSF1_CSF1R", "CXCL12_CXCR4"), ]
  cmp <- lr_compare(sim_conditions$counts,
                    factor(cells$cell_type, levels = order), cells$condition,
                    few, permutations = 199)
  tiles <- lr_plot_changes(cmp)$data
  expect_identical(rev(levels(tiles$sender)), order)
  expect_identical(levels(tiles$receiver), order)
})

test_that("the labels are fitted to the device the plot is drawn on, with the user's changes kept", {
  # 40 long names: shortened at 7 x 5 in (the plot as made, and drawn
  # without a device or on a device of that size), whole at 14 x 11 in.
  types <- c("T cell", atlas_types(39))
  pairs <- expand.grid(sender = types, receiver = types,
                       stringsAsFactors = FALSE)
  res <- with_rows(data.frame(name = "CXCL12_CXCR4", pairs,
                              score = seq(2, 1, length.out = nrow(pairs))),
                   types)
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
  x_labels <- function(built) built$layout$panel_params[[1L]]$x$get_labels()
  plot <- lr_plot_heatmap(res) +
    ggplot2::labs(fill = "rows (n)") +
    ggplot2::theme(axis.title.x = ggplot2::element_text(colour = "red")) +
    ggplot2::geom_point(data = data.frame(sender = "T cell",
                                          receiver = "T cell"))
  made <- ggplot2::ggplot_build(plot)
  small <- on_device(plot, 7, 5)
  large <- on_device(plot, 14, 11)
  expect_identical(x_labels(small), x_labels(made))
  expect_true(all(nchar(x_labels(made)) <= 24L))
  expect_identical(gsub("\n", " ", x_labels(large)), types)
  # Text grows with the room, up to the theme's size.
  expect_gt(large$plot$theme$axis.text.x$size,
            made$plot$theme$axis.text.x$size)
  expect_lte(large$plot$theme$axis.text.x$size, 8.8)
  for (built in list(made, large)) {
    expect_identical(built$plot$labels$fill, "rows (n)")
    expect_identical(built$plot$theme$axis.title.x$colour, "red")
    expect_length(built$plot$layers, 3L)
    expect_false(inherits(built$plot, "varnelo_plot"))
  }
  # A scale the user gave replaces the fitted one, at any size.
  own <- plot + ggplot2::scale_x_discrete(labels = function(b) toupper(b))
  expect_identical(as.vector(x_labels(on_device(own, 14, 11))), toupper(types))
  # The plot's own data stay those made for 7 x 5 in.
  expect_identical(plot$data, made$plot$data)

  # The same for the other plots: longer labels at 14 x 11 in.
  network_labels <- function(built) {
    built$data[[which(vapply(built$plot$layers, function(l) {
      inherits(l$geom, "GeomText")
    }, TRUE))]]$label
  }
  network <- lr_plot_network(res)
  expect_gt(sum(nchar(network_labels(on_device(network, 14, 11)))),
            sum(nchar(network_labels(ggplot2::ggplot_build(network)))))
  dots <- lr_plot_dots(res)
  expect_identical(gsub("\n", " ", x_labels(on_device(dots, 14, 11))), types)
})

test_that("the network's level names are kept apart by ggrepel, or written as they are without it", {
  circle <- varnelo:::network_circle(names(example$cell_types))
  labels <- varnelo:::network_labels(names(example$cell_types), circle, 6,
                                     varnelo:::default_room)
  expect_true(labels$level)
  expect_s3_class(varnelo:::network_label_layer(labels, repel = FALSE)$geom,
                  "GeomText")
  skip_if_not_installed("ggrepel")
  expect_s3_class(varnelo:::network_label_layer(labels, repel = TRUE)$geom,
                  "GeomTextRepel")
  # The picture has the white background of the plots with axes.
  plot <- lr_plot_network(example)
  expect_identical(plot$theme$plot.background$fill, "white")
})
