# The pictures of a result of lr_spatial(): a map of one interaction's local
# score over the cells' positions, and the sender x receiver heatmap of its
# cell-type table. The result holds the local scores by cell and the graph,
# not the positions: the map takes them as an argument. At many cells the
# map draws squares of binned means, not a point per cell. The check of the
# result the pictures are given is here too (check_lr_spatial()).

# Refuses `x` unless it is a result of lr_spatial() whose table `table`
# ("local" or "types") holds rows to draw, naming why it is empty.
check_lr_spatial <- function(call, x, table) {
  if (!is.list(x) || is.data.frame(x) ||
      !all(c("global", "local", "types", "graph") %in% names(x)) ||
      !is.list(x$graph) || is.null(x$graph$n_cells)) {
    arg_error(call, "`x` must be a result of lr_spatial(), not ",
              describe(x), ".")
  }
  tab <- x[[table]]
  if (is.null(tab)) {
    why <- if (table == "types" && !is.null(x$local)) {
      "it was made without `cell_types`. Run lr_spatial() again with them"
    } else {
      paste0("no interaction was found (none with an adjusted p-value ",
             "under `local_padj`)", if (table == "local")
               ", or it was made with local = NULL")
    }
    arg_error(call, "`x` has no ", if (table == "local") "local scores" else
      "sender -> receiver table", " (`x$", table, "` is NULL): ", why, ".")
  }
  need <- if (table == "local") c("name", "cell", "method", "score") else
    c("name", "sender", "receiver", "score")
  lacking <- setdiff(need, names(tab))
  if (!is.data.frame(tab) || length(lacking)) {
    arg_error(call, "`x$", table, "` must be a data frame with the columns ",
              quoted(need), ": `x` was made by another version of varnelo.")
  }
  invisible(x)
}

# `interaction`: a single name among `names` (the interactions drawn),
# else an error listing them, and saying so when it is an interaction the
# table has but that was not found.
check_spatial_interaction <- function(call, interaction, names, x) {
  if (!is.character(interaction) || length(interaction) != 1L ||
      is.na(interaction)) {
    arg_error(call, "`interaction` must be a single interaction name, not ",
              describe(interaction), "; the result has: ",
              quoted(few(names)), ".")
  }
  if (!interaction %in% names) {
    measured <- interaction %in% x$global$name
    arg_error(call, "`interaction`: \"", interaction, "\" ",
              if (measured) "was measured but not found (its adjusted p-value is not under `local_padj`), so it has no scores to draw" else
                "is not an interaction of the result",
              "; the interactions found are: ", quoted(few(names, 10L)), ".")
  }
  interaction
}

#' Map of an interaction's local score over the slide
#'
#' Draws each cell at its position, coloured by its local score for one
#' interaction of a [lr_spatial()] result (`x$local`): where on the slide
#' the ligand and the receptor meet. Cells without a score (a score of 0:
#' no neighbour holds both partners) are drawn light grey. Several slides
#' are drawn side by side.
#'
#' @section Many cells:
#' A point per cell is unreadable, and slow to draw, beyond some 50,000
#' cells: the slide is then cut into squares (`bins` of them along its
#' longer side, the same squares on every slide) and each square is filled
#' by the mean score of the cells in it, cells without a score counting 0;
#' squares without cells are left empty (`geom_raster()` of the binned
#' means). The caption gives the squares' side in the units of `coords`.
#' The means are computed in one pass over the cells before any drawing,
#' so a map of a million cells costs about as much as a few thousand.
#'
#' @param x A result of [lr_spatial()] with local scores.
#' @param interaction The interaction to draw, a name in `x$local$name`.
#' @param method The local score: `"cosine"` (the default) or `"moran"`,
#'   among those the result holds.
#' @param coords The cells' positions, as given to [lr_spatial()]: a
#'   numeric matrix (or data frame) of one row per cell, x and y in its
#'   first two columns. When the result names its cells (the matrix had
#'   column names), `coords` needs them as row names; otherwise its rows
#'   are in the cells' order.
#' @param max_perm_p Only the cells whose score has a permutation p-value
#'   (`perm_p`) at most this are coloured, the others drawn as cells
#'   without a score; 1 (the default) colours every score.
#' @param binned `NULL` (the default) to bin beyond 50,000 cells, `TRUE` or
#'   `FALSE` to bin or not.
#' @param bins Number of squares along the longer side of the binned map.
#'
#' @return A ggplot object; print it to draw.
#' @seealso [lr_plot_spatial_types()]; [lr_spatial()].
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' sl <- sim_slide
#' res <- lr_spatial(sl$expr, sl$coords, lr_pairs,
#'                   cell_types = sl$cells$cell_type, permutations = 999)
#' lr_plot_spatial(res, "CXCL12_CXCR4", coords = sl$coords)
#' lr_plot_spatial(res, "CXCL12_CXCR4", "moran", coords = sl$coords)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_spatial <- function(x, interaction, method = c("cosine", "moran"),
                            coords, max_perm_p = 1, binned = NULL,
                            bins = 200) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_spatial(call, x, "local")
  method <- check_choice(call, method, "method", c("cosine", "moran"))
  held <- unique(x$local$method)
  if (!method %in% held) {
    arg_error(call, "`method`: the result has no \"", method, "\" scores; ",
              "it has: ", quoted(held), ".")
  }
  local <- x$local[x$local$method == method, , drop = FALSE]
  interaction <- check_spatial_interaction(call, interaction,
                                           unique(local$name), x)
  if (missing(coords)) {
    arg_error(call, "`coords` is missing: give the cells' positions, as ",
              "given to lr_spatial() (the result does not keep them).")
  }
  n <- x$graph$n_cells
  xy <- plot_coords(call, coords, n)
  if (!is.null(binned)) check_flag(call, binned, "binned")
  check_count(call, bins, "bins")
  check_padj_cut(call, max_perm_p, "max_perm_p")
  local <- local[local$name == interaction, , drop = FALSE]
  if (max_perm_p < 1 && "perm_p" %in% names(local)) {
    local <- local[!is.na(local$perm_p) & local$perm_p <= max_perm_p, ,
                   drop = FALSE]
  }
  at <- local_rows(call, local$cell, coords, n)
  score <- numeric(n)
  score[at] <- local$score
  has <- logical(n)
  has[at] <- TRUE
  slides <- x$graph$slides
  slide <- factor(slides[x$graph$slide], levels = slides)
  if (is.null(binned)) binned <- n > 50000

  title <- if (method == "cosine") "local\ncosine" else "local\nMoran's R"
  # `values`: the scores drawn (the cells', or the squares' means).
  colour_scale <- function(aes, values) {
    if (method == "cosine") {
      return(ggplot2::scale_colour_viridis_c(
        name = title, direction = -1, limits = c(0, NA), aesthetics = aes,
        na.value = "grey85", guide = short_colourbar()))
    }
    # R_i has long tails: the scale ends at the 99th percentile of |R_i|,
    # the few beyond drawn in its end colours.
    top <- max(stats::quantile(abs(values), 0.99, names = FALSE,
                               na.rm = TRUE), 1e-12)
    ggplot2::scale_colour_distiller(
      name = title, palette = "RdBu", limits = c(-top, top),
      oob = squish_into, aesthetics = aes, na.value = "grey85",
      guide = short_colourbar())
  }
  caption <- paste0(big_number(n), " cells, ", big_number(sum(has)),
                    " with a score",
                    if (max_perm_p < 1) paste0(" of perm_p <= ", max_perm_p))
  if (binned) {
    tiles <- binned_means(xy, score, has, slide, bins)
    caption <- paste0(caption, "; squares of side ",
                      format(tiles$side, digits = 3), ", filled by the mean ",
                      "score of their cells (0 for a cell without a score), ",
                      "grey where none has a score")
    p <- ggplot2::ggplot(tiles$data, aes_of(x = "x", y = "y",
                                            fill = "score")) +
      ggplot2::geom_raster() +
      colour_scale("fill", tiles$data$score)
  } else {
    cells <- data.frame(x = xy[, 1L], y = xy[, 2L], score = score,
                        has = has, slide = slide)
    # Points about 0.7 of the distance between neighbouring cells on a
    # panel some 330 pt across.
    size <- min(3, max(0.05, 80 / sqrt(n)))
    scored <- cells[cells$has, , drop = FALSE]
    # The highest scores drawn last, on top of their neighbours.
    scored <- scored[order(abs(scored$score)), , drop = FALSE]
    p <- ggplot2::ggplot(mapping = aes_of(x = "x", y = "y")) +
      ggplot2::geom_point(data = cells[!cells$has, , drop = FALSE],
                          colour = "grey85", size = size, stroke = 0,
                          shape = 16) +
      ggplot2::geom_point(data = scored, aes_of(colour = "score"),
                          size = size, stroke = 0, shape = 16) +
      colour_scale("colour", scored$score)
  }
  if (length(slides) > 1L) {
    p <- p + ggplot2::facet_wrap("slide")
  }
  p + ggplot2::coord_equal() +
    ggplot2::labs(title = interaction, x = "x", y = "y",
                  caption = wrap_text(caption)) +
    lr_plot_theme() +
    ggplot2::theme(panel.grid.major = ggplot2::element_blank(),
                   plot.title = ggplot2::element_text(size = 11))
}

# Values beyond a scale's `range` drawn at its ends (as scales::squish()).
squish_into <- function(x, range = c(0, 1), ...) {
  pmin(pmax(x, range[[1L]]), range[[2L]])
}

# The plot's positions: the first two columns of `coords`, one row per cell.
plot_coords <- function(call, coords, n) {
  if (is.data.frame(coords) && all(vapply(coords, is.numeric, TRUE))) {
    coords <- as.matrix(coords)
  }
  if (!is.matrix(coords) || !is.numeric(coords) || ncol(coords) < 2L) {
    arg_error(call, "`coords` must be a numeric matrix of one row per cell ",
              "and 2 or 3 columns, not ", describe(coords), ".")
  }
  if (nrow(coords) != n) {
    arg_error(call, "`coords` has ", nrow(coords), " rows but the result ",
              "is of ", n, " cells: give the positions given to lr_spatial().")
  }
  xy <- coords[, 1:2, drop = FALSE]
  if (!all(is.finite(xy))) {
    arg_error(call, "`coords` must hold finite numbers.")
  }
  xy
}

# The rows of `coords` of the cells `cell` (names, or numbers when the
# result does not name its cells).
local_rows <- function(call, cell, coords, n) {
  if (is.numeric(cell)) return(as.integer(cell))
  names <- rownames(coords)
  if (is.null(names)) {
    arg_error(call, "the result names its cells but `coords` has no row ",
              "names: give the positions with the cells' names as row names.")
  }
  at <- match(cell, names)
  if (anyNA(at)) {
    arg_error(call, "`coords` has no row for cell \"", cell[is.na(at)][[1L]],
              "\" of the result: give the positions given to lr_spatial().")
  }
  at
}

# The mean of `score` over the cells in each square of a grid of `bins`
# squares along the longer side of the positions `xy`, per slide: a data
# frame of the squares holding cells (their centres x, y, slide, score; NA
# where no cell `has` a score), and the squares' side.
binned_means <- function(xy, score, has, slide, bins) {
  lo <- c(min(xy[, 1L]), min(xy[, 2L]))
  span <- max(xy[, 1L] - lo[[1L]], xy[, 2L] - lo[[2L]])
  side <- if (span > 0) span / bins else 1
  ix <- pmin(floor((xy[, 1L] - lo[[1L]]) / side), bins - 1)
  iy <- pmin(floor((xy[, 2L] - lo[[2L]]) / side), bins - 1)
  key <- (as.numeric(slide) - 1) * bins * bins + iy * bins + ix
  sums <- rowsum(score, key, reorder = TRUE)
  counts <- rowsum(cbind(1, has), key, reorder = TRUE)
  k <- as.numeric(rownames(sums))
  levels <- levels(slide)
  data <- data.frame(x = lo[[1L]] + (k %% bins + 0.5) * side,
                     y = lo[[2L]] + ((k %/% bins) %% bins + 0.5) * side,
                     slide = factor(levels[k %/% (bins * bins) + 1],
                                    levels = levels),
                     score = as.vector(sums) / counts[, 1L])
  data$score[counts[, 2L] == 0] <- NA
  list(data = data, side = side)
}

#' Heatmap of which cell types talk where
#'
#' Draws the sender x receiver table of a [lr_spatial()] result
#' (`x$types`): a tile for each sending cell type (rows) and receiving type
#' (columns), filled by the score, the ligand in the sender summed over its
#' edges to neighbouring receivers expressing the receptor. A dot marks the
#' tiles whose permutation test (`perm_padj`, cell-type labels shuffled
#' within each slide) is under 0.05: these types, placed where they are,
#' carry more of the signal than labels placed at random would. The scores
#' are written in the tiles when they fit.
#'
#' @param x A result of [lr_spatial()] made with `cell_types`.
#' @param interaction An interaction of `x$types$name`; `NULL` (the
#'   default) sums the scores of all interactions found, and marks a tile
#'   when any of its rows is significant.
#'
#' @return A ggplot object; print it to draw.
#' @inheritSection lr_plot_dots Many cell types
#' @seealso [lr_plot_spatial()]; [lr_plot_heatmap()] for the table of
#'   [lr_analysis()].
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' sl <- sim_slide
#' res <- lr_spatial(sl$expr, sl$coords, lr_pairs,
#'                   cell_types = sl$cells$cell_type, permutations = 999)
#' lr_plot_spatial_types(res, "CXCL12_CXCR4")
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_spatial_types <- function(x, interaction = NULL) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_spatial(call, x, "types")
  tab <- x$types
  if (!is.null(interaction)) {
    interaction <- check_spatial_interaction(call, interaction,
                                             unique(tab$name), x)
    tab <- tab[tab$name == interaction, , drop = FALSE]
  }
  if (!nrow(tab)) {
    return(empty_lr_plot(call, "the result has no sender -> receiver score"))
  }
  types <- spatial_type_order(tab)
  tiles <- sender_receiver_values(tab, types, "score")
  sig <- if ("perm_padj" %in% names(tab)) {
    hit <- tab[!is.na(tab$perm_padj) & tab$perm_padj < 0.05, , drop = FALSE]
    paste(tiles$sender, tiles$receiver, sep = "\r") %in%
      paste(hit$sender, hit$receiver, sep = "\r")
  } else {
    rep(FALSE, nrow(tiles))
  }
  tiles$value[tiles$value == 0] <- NA
  tiles$label <- ifelse(is.na(tiles$value), "", format_value(tiles$value))
  tiles$ink <- tile_ink(tiles$value)
  tiles$sender <- factor(tiles$sender, levels = rev(types))
  tiles$significant <- sig
  what <- if (is.null(interaction)) {
    paste0(length(unique(tab$name)), " interaction",
           if (length(unique(tab$name)) > 1L) "s", " summed")
  } else interaction
  fitted_plot(draw_spatial_types, tiles = tiles, types = types, what = what)
}

# The heatmap of `tiles` (sender_receiver_values() with the marks of
# significance) in a picture of `room`.
draw_spatial_types <- function(tiles, types, what, room) {
  axis <- heatmap_axis(types, length(types), length(types), room)
  number_pt <- tile_number_pt(tiles$label, axis$step)
  written <- number_pt >= 5
  if (!written) tiles$label <- ""
  marks <- tiles[tiles$significant, , drop = FALSE]
  # The mark sits under the number when numbers are written, else in the
  # tile's middle; its size follows the tile's.
  dot_mm <- max(0.4, min(2.2, 0.3 * axis$step / ggplot2::.pt))
  nudge <- if (written) -0.3 else 0
  ggplot2::ggplot(tiles, aes_of(x = "receiver", y = "sender")) +
    tile_layers(linewidth = if (axis$step < 8) 0.25 else 0.6,
                text_size = number_pt / ggplot2::.pt,
                fill_name = "score\n(summed\nover edges)",
                breaks = ggplot2::waiver()) +
    ggplot2::geom_point(data = marks, aes_of(shape = "significant"),
                        position = ggplot2::position_nudge(y = nudge),
                        size = dot_mm, colour = "black", fill = "white",
                        stroke = 0.4) +
    ggplot2::scale_shape_manual(name = NULL, values = c(`TRUE` = 21),
                                labels = "perm_padj < 0.05",
                                drop = FALSE,
                                guide = ggplot2::guide_legend(order = 2L)) +
    tile_axes(type_labeller(types, axis$labels), drop = FALSE) +
    ggplot2::labs(x = "receiver (receptor)", y = "sender (ligand)",
                  title = what) +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = axis$text_x,
                   axis.text.y = axis$text_y,
                   panel.grid = ggplot2::element_blank(),
                   plot.title = ggplot2::element_text(size = 10),
                   plot.margin = ggplot2::margin(
                     5.5, 5.5, 5.5, max(5.5, axis$overhang - axis$width),
                     unit = "pt"))
}

# The cell types of a sender -> receiver table in a stable order: the
# result keeps no list of the types, so those that appear, sorted.
spatial_type_order <- function(tab) {
  sort(unique(c(as.character(tab$sender), as.character(tab$receiver))))
}
