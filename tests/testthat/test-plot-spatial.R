# The pictures of lr_spatial(): what each layer draws, against the result's
# tables recomputed in plain R (the binned means, the tiles' sums and
# marks), and the errors for results and positions that do not fit.

spatial_plot_fixture <- function() {
  sl <- sim_slide
  lr <- lr_pairs[lr_pairs$ligand %in% sl$truth$ligand &
                   lr_pairs$receptor %in% sl$truth$receptor, ]
  res <- lr_spatial(sl$expr, sl$coords, lr, cell_types = sl$cells$cell_type,
                    permutations = 199)
  list(res = res, coords = sl$coords, lr = lr, sl = sl)
}

test_that("the map draws every cell, coloured by its local score, and bins the same scores", {
  skip_if_not_installed("ggplot2")
  f <- spatial_plot_fixture()
  n <- nrow(f$coords)
  for (method in c("cosine", "moran")) {
    want <- f$res$local[f$res$local$name == "CXCL12_CXCR4" &
                          f$res$local$method == method, ]
    p <- lr_plot_spatial(f$res, "CXCL12_CXCR4", method, coords = f$coords)
    expect_s3_class(p, "ggplot")
    grey <- p$layers[[1L]]$data
    scored <- p$layers[[2L]]$data
    expect_identical(nrow(grey) + nrow(scored), n)
    at <- match(want$cell, rownames(f$coords))
    expect_identical(sort(rownames(scored)), sort(rownames(f$coords)[at]))
    expect_identical(scored[rownames(f$coords)[at], "score"], want$score)
    # The binned map: each square's mean over its cells, 0 for a cell
    # without a score, NA where no cell has one.
    bins <- 7
    b <- lr_plot_spatial(f$res, "CXCL12_CXCR4", method, coords = f$coords,
                         binned = TRUE, bins = bins)$data
    score <- numeric(n)
    score[at] <- want$score
    lo <- apply(f$coords, 2, min)
    side <- max(apply(f$coords, 2, max) - lo) / bins
    ix <- pmin(floor((f$coords[, 1] - lo[1]) / side), bins - 1)
    iy <- pmin(floor((f$coords[, 2] - lo[2]) / side), bins - 1)
    key <- paste(ix, iy)
    mean_of <- tapply(score, key, mean)
    any_of <- tapply(seq_len(n) %in% at, key, any)
    got_key <- paste(round((b$x - lo[1]) / side - 0.5),
                     round((b$y - lo[2]) / side - 0.5))
    expect_setequal(got_key, names(mean_of))
    expect_equal(b$score, ifelse(any_of[got_key], mean_of[got_key], NA),
                 tolerance = 1e-14, ignore_attr = TRUE)
  }
  # Scores with perm_p above max_perm_p are drawn grey.
  p <- lr_plot_spatial(f$res, "CXCL12_CXCR4", coords = f$coords,
                       max_perm_p = 0.01)
  keep <- f$res$local$name == "CXCL12_CXCR4" &
    f$res$local$method == "cosine" & f$res$local$perm_p <= 0.01
  expect_identical(nrow(p$layers[[2L]]$data), sum(keep))
})

test_that("several slides are drawn side by side", {
  skip_if_not_installed("ggplot2")
  f <- spatial_plot_fixture()
  slide <- ifelse(f$coords[, "x"] < 500, "left", "right")
  res <- lr_spatial(f$sl$expr, f$coords, f$lr, samples = slide,
                    permutations = 99, local = "moran")
  p <- lr_plot_spatial(res, "CXCL12_CXCR4", "moran", coords = f$coords)
  expect_s3_class(p$facet, "FacetWrap")
  b <- lr_plot_spatial(res, "CXCL12_CXCR4", "moran", coords = f$coords,
                       binned = TRUE, bins = 10)$data
  expect_setequal(levels(b$slide), c("left", "right"))
})

test_that("the cell-type heatmap sums the table's scores and marks its significant rows", {
  skip_if_not_installed("ggplot2")
  f <- spatial_plot_fixture()
  tab <- f$res$types
  for (name in list(NULL, "CXCL12_CXCR4")) {
    rows <- if (is.null(name)) tab else tab[tab$name == name, ]
    p <- lr_plot_spatial_types(f$res, name)
    tiles <- p$data
    filled <- tiles[!is.na(tiles$value), ]
    want <- tapply(rows$score, paste(rows$sender, rows$receiver), sum)
    got <- stats::setNames(filled$value, paste(filled$sender, filled$receiver))
    expect_equal(got[names(want)], c(want), tolerance = 1e-14)
    sig <- unique(paste(rows$sender, rows$receiver)[rows$perm_padj < 0.05])
    marked <- p$layers[[3L]]$data
    expect_setequal(paste(marked$sender, marked$receiver), sig)
  }
  expect_true(any(tiles$sender == "Fibroblast" & tiles$receiver == "T cell" &
                    tiles$significant))
})

test_that("the spatial pictures refuse results and positions they cannot draw", {
  skip_if_not_installed("ggplot2")
  f <- spatial_plot_fixture()
  none <- lr_spatial(f$sl$expr, f$coords, f$lr, permutations = 0,
                     local = NULL)
  expr <- f$sl$expr
  colnames(expr) <- NULL
  unnamed <- lr_spatial(expr, unname(f$coords), f$lr,
                        permutations = 99, local = "cosine")
  cases <- list(
    list(quote(lr_plot_spatial(f$res$global, "CXCL12_CXCR4", coords = f$coords)),
         "`x` must be a result of lr_spatial(), not a data.frame."),
    list(quote(lr_plot_spatial(none, "CXCL12_CXCR4", coords = f$coords)),
         "`x` has no local scores (`x$local` is NULL)"),
    list(quote(lr_plot_spatial_types(none)),
         "`x` has no sender -> receiver table (`x$types` is NULL)"),
    list(quote(lr_plot_spatial_types(unnamed)),
         "it was made without `cell_types`"),
    list(quote(lr_plot_spatial(f$res, "TGFB1_TGFBR2", coords = f$coords)),
         "\"TGFB1_TGFBR2\" was measured but not found"),
    list(quote(lr_plot_spatial(f$res, "IL6_IL6R", coords = f$coords)),
         "\"IL6_IL6R\" is not an interaction of the result"),
    list(quote(lr_plot_spatial(f$res, "CXCL12_CXCR4")),
         "`coords` is missing"),
    list(quote(lr_plot_spatial(f$res, "CXCL12_CXCR4", coords = f$coords[1:5, ])),
         "`coords` has 5 rows but the result is of 2400 cells"),
    list(quote(lr_plot_spatial(f$res, "CXCL12_CXCR4", coords = unname(f$coords))),
         "the result names its cells but `coords` has no row names"),
    list(quote(lr_plot_spatial(unnamed, "CXCL12_CXCR4", "moran",
                               coords = f$coords)),
         "`method`: the result has no \"moran\" scores"),
    list(quote(lr_plot_spatial(f$res, "CXCL12_CXCR4", coords = f$coords,
                               bins = 0)),
         "`bins` must be"))
  for (case in cases) {
    err <- expect_error(eval(case[[1L]]), class = "varnelo_condition")
    expect_true(grepl(case[[2L]], conditionMessage(err), fixed = TRUE),
                label = conditionMessage(err))
  }
  # A result without names is drawn from positions in the cells' order.
  p <- lr_plot_spatial(unnamed, "CXCL12_CXCR4", coords = unname(f$coords))
  expect_identical(nrow(p$layers[[2L]]$data),
                   sum(unnamed$local$name == "CXCL12_CXCR4"))
})
