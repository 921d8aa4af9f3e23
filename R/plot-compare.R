# Pictures of a result of lr_compare(): a volcano plot of the rows, a
# sender x receiver heatmap of the UP and DOWN rows, and dot plots of the
# partners of the top rows in each condition. Like the pictures of
# lr_analysis() (R/plot-*.R, whose theme and helpers they share), each
# returns a ggplot object without printing it; ggplot2 is optional.

# The colours of the calls: vermillion and blue (told apart with any colour
# vision), greys for the rest.
call_colours <- c(UP = "#D55E00", DOWN = "#0072B2", FLAT = "grey55",
                  NS = "grey78")

#' Volcano plot of a comparison of two conditions
#'
#' Draws each row of the table of a result of [lr_compare()] at its change
#' (x, test against reference) and `-log10(padj)` (y), coloured by its call;
#' dashed lines mark the thresholds of the call. The `top` UP and DOWN rows
#' of smallest `padj` are labelled with their interaction and cell types
#' (the best row of each interaction; labels that would overlap one drawn
#' before are left out). Rows without
#' a call are left out; an infinite change (a score of 0 in one condition,
#' without samples) is drawn at the edge of the panel, as a triangle.
#'
#' @param x A result of [lr_compare()].
#' @param top The number of UP and DOWN rows to label (0 for none).
#' @param contrast The contrast to draw, one of `x$contrasts$contrast` (a
#'   comparison of more than two conditions, or with `contrasts`, has
#'   several); `NULL`, the default, draws the first. Its test side stands
#'   for "test" and its reference side for "reference" in the picture.
#' @return A ggplot object (package \pkg{ggplot2}). A result without any
#'   row to draw gives a plot that says so, with a message.
#' @seealso [lr_plot_changes()], [lr_plot_compare_dots()].
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' cells <- sim_conditions$cells
#' res <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
#'                   lr_pairs, permutations = 199)
#' lr_plot_volcano(res)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_volcano <- function(x, top = 10, contrast = NULL) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_compare(call, x)
  x <- contrast_part(x, check_contrast_choice(call, x, contrast)$contrast)
  if (!is_whole_number(top) || top < 0) {
    arg_error(call, "`top` must be a single whole number >= 0.")
  }
  tab <- x$table[!is.na(x$table$call) & !is.na(x$table$padj), , drop = FALSE]
  if (!nrow(tab)) {
    return(empty_lr_plot(call, "the comparison has no row with a call"))
  }
  s <- x$settings
  finite <- tab$change[is.finite(tab$change)]
  edge <- max(c(abs(finite), s$lfc_threshold, 1)) * 1.08
  fitted_plot(draw_volcano, tab = tab, types = rownames(x$cell_types),
              edge = edge, top = top, conditions = x$conditions,
              thresholds = c(lfc = s$lfc_threshold, padj = s$padj_threshold))
}

# The volcano plot of the rows `tab` in a picture of `room`.
draw_volcano <- function(tab, types, edge, top, conditions, thresholds,
                         room) {
  pts <- volcano_points(tab, types, edge, room)
  labelled <- volcano_labelled(pts, top, edge)
  n_called <- table(pts$call)
  subtitle <- paste0(n_called[["UP"]], " UP, ", n_called[["DOWN"]],
                     " DOWN of ", nrow(pts), " rows; \"",
                     conditions[["test"]], "\" against \"",
                     conditions[["reference"]], "\"")
  ggplot2::ggplot(pts, aes_of(x = "change", y = "y")) +
    ggplot2::geom_vline(xintercept = c(-1, 1) * thresholds[["lfc"]],
                        linetype = "dashed", colour = "grey60") +
    ggplot2::geom_hline(yintercept = -log10(thresholds[["padj"]]),
                        linetype = "dashed", colour = "grey60") +
    ggplot2::geom_point(aes_of(colour = "call", shape = "clipped"),
                        size = 1.8, alpha = 0.85) +
    ggplot2::geom_text(data = labelled, aes_of(label = "label",
                                               hjust = "hjust"),
                       size = 2.6, vjust = -0.35, lineheight = 0.9,
                       check_overlap = TRUE, colour = "grey15") +
    ggplot2::scale_colour_manual(values = call_colours, drop = FALSE,
                                 name = "call") +
    ggplot2::scale_shape_manual(values = c(`FALSE` = 16, `TRUE` = 17),
                                guide = "none") +
    ggplot2::scale_x_continuous(limits = c(-edge, edge) * 1.05) +
    ggplot2::scale_y_continuous(expand = ggplot2::expansion(c(0.02, 0.15))) +
    ggplot2::labs(x = paste0("change (log2, ", grouped(conditions[["test"]]),
                             " / ", grouped(conditions[["reference"]]), ")"),
                  y = "-log10 padj", subtitle = subtitle) +
    lr_plot_theme()
}

# The points of the volcano plot, one per row of `tab`: the change, held
# within the panel's `edge` (clipped when infinite), -log10 padj, the call,
# and the label of the row (its interaction, and its cell types `types`
# shortened to fit a picture of `room`); the UP and DOWN rows last, so that
# they lie on top.
volcano_points <- function(tab, types, edge, room) {
  short <- fit_labels(types, room_chars(22L, room))
  pts <- data.frame(change = pmax(-edge, pmin(edge, tab$change)),
                    y = -log10(tab$padj),
                    call = factor(tab$call, levels = names(call_colours)),
                    clipped = !is.finite(tab$change),
                    name = tab$name,
                    label = paste0(tab$name, "\n",
                                   short[match(tab$sender, types)], " -> ",
                                   short[match(tab$receiver, types)]),
                    stringsAsFactors = FALSE)
  pts[order(pts$call %in% c("UP", "DOWN"), pts$y), , drop = FALSE]
}

# The `top` points to label: the best UP or DOWN row of each interaction
# (so that the labels spread over the interactions rather than pile up on
# one), with the justification of its label, which runs inwards from a
# point near an edge of the panel.
volcano_labelled <- function(pts, top, edge) {
  called <- pts[pts$call %in% c("UP", "DOWN"), , drop = FALSE]
  best <- called[order(-called$y, -abs(called$change)), , drop = FALSE]
  labelled <- utils::head(best[!duplicated(best$name), , drop = FALSE], top)
  labelled$hjust <- ifelse(labelled$change > edge / 2, 0.9,
                           ifelse(labelled$change < -edge / 2, 0.1, 0.5))
  labelled
}

#' Heatmap of the UP and DOWN rows between cell types
#'
#' Draws, for each sender (rows) and receiver (columns) of a result of
#' [lr_compare()], the number of its UP rows (left panel) and DOWN rows
#' (right panel); pairs without any are grey. The counts are written in the
#' tiles when there are at most 12 cell types.
#'
#' @inheritParams lr_plot_volcano
#' @inherit lr_plot_volcano return
#' @seealso [lr_plot_volcano()], [lr_plot_compare_dots()], and
#'   [summary.lr_compare()] for the same counts as a table.
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' cells <- sim_conditions$cells
#' res <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
#'                   lr_pairs, permutations = 199)
#' lr_plot_changes(res)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_changes <- function(x, contrast = NULL) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_compare(call, x)
  x <- contrast_part(x, check_contrast_choice(call, x, contrast)$contrast)
  types <- rownames(x$cell_types)
  tab <- x$table[x$table$call %in% c("UP", "DOWN"), , drop = FALSE]
  if (!nrow(tab)) {
    return(empty_lr_plot(call, "the comparison has no UP or DOWN row"))
  }
  grid <- changes_tiles(tab, types, x$conditions[["test"]])
  fitted_plot(draw_changes, grid = grid, types = types,
              conditions = x$conditions)
}

# The heatmaps of the changes `grid` (changes_tiles()) in a picture of
# `room`.
draw_changes <- function(grid, types, conditions, room) {
  axis <- changes_axis(types, room)
  # The numbers are written when they fit in a tile at 5 pt or more.
  number_pt <- tile_number_pt(grid$label, axis$step)
  if (number_pt < 5) grid$label <- ""
  ggplot2::ggplot(grid, aes_of(x = "receiver", y = "sender")) +
    tile_layers(linewidth = if (axis$step < 8) 0.2 else 0.6,
                text_size = number_pt / ggplot2::.pt,
                fill_name = "rows", breaks = count_breaks("count")) +
    ggplot2::facet_wrap(~call) +
    tile_axes(type_labeller(types, axis$labels), drop = FALSE) +
    ggplot2::labs(x = "receiver (receptor)", y = "sender (ligand)",
                  subtitle = paste0("\"", conditions[["test"]],
                                    "\" against \"",
                                    conditions[["reference"]], "\"")) +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = axis$text_x, axis.text.y = axis$text_y,
                   panel.grid = ggplot2::element_blank(),
                   plot.margin = ggplot2::margin(
                     5.5, 5.5, 5.5, max(5.5, axis$overhang - axis$width),
                     unit = "pt"))
}

# The labels of the cell types on both axes of the heatmap of the changes
# (type_axis()): two panels side by side share the width left by the
# labels and the legend of a picture of `room`; the strips and the
# subtitle take some height.
changes_axis <- function(types, room) {
  n <- length(types)
  type_axis(types, function(axis) {
    c(x = (room[["width"]] - axis$width - 125) / (2 * n),
      y = (room[["height"]] - axis$extent - 75) / n)
  }, room)
}

# The tiles of the heatmap of the changes: for each call (UP, then DOWN,
# a panel each, named with the condition `test`), sender (the first on top)
# and receiver among `types`, the number of rows of `tab` (NA for none),
# that number as text and its ink.
changes_tiles <- function(tab, types, test) {
  calls <- c("UP", "DOWN")
  grid <- expand.grid(receiver = types, sender = types, call = calls,
                      stringsAsFactors = FALSE)
  count <- table(factor(tab$sender, levels = types),
                 factor(tab$receiver, levels = types),
                 factor(tab$call, levels = calls))
  grid$value <- as.vector(count[cbind(match(grid$sender, types),
                                      match(grid$receiver, types),
                                      match(grid$call, calls))])
  grid$value[grid$value == 0] <- NA
  grid$sender <- factor(grid$sender, levels = rev(types))
  grid$receiver <- factor(grid$receiver, levels = types)
  grid$call <- factor(paste0(grid$call, " in \"", test, "\""),
                      levels = paste0(calls, " in \"", test, "\""))
  grid$label <- ifelse(is.na(grid$value), "", format(grid$value))
  grid$ink <- tile_ink(grid$value)
  grid
}

#' Dot plots of the top rows in each condition
#'
#' Draws, for the `top` rows of a result of [lr_compare()] with the
#' smallest `padj` (UP and DOWN first), the ligand in the sender and the
#' receptor in the receiver (columns) in each condition (panels): a dot
#' whose colour is the partner's mean in the type's cells of that
#' condition and whose area is the share of them above 0. Side by side,
#' the panels show which partner carries each change.
#'
#' @inheritParams lr_plot_volcano
#' @param top The number of rows to draw.
#' @inherit lr_plot_volcano return
#' @seealso [lr_plot_volcano()], [lr_plot_changes()], and [lr_plot_dots()]
#'   for one condition.
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' cells <- sim_conditions$cells
#' res <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
#'                   lr_pairs, permutations = 199)
#' lr_plot_compare_dots(res, top = 10)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_compare_dots <- function(x, top = 15, contrast = NULL) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_compare(call, x)
  x <- contrast_part(x, check_contrast_choice(call, x, contrast)$contrast)
  check_count(call, top, "top")
  tab <- x$table[!is.na(x$table$call), , drop = FALSE]
  if (!nrow(tab)) {
    return(empty_lr_plot(call, "the comparison has no row with a call"))
  }
  o <- order(!tab$call %in% c("UP", "DOWN"), tab$padj, -abs(tab$change),
             na.last = TRUE)
  tab <- tab[utils::head(o, top), , drop = FALSE]
  fitted_plot(draw_compare_dots, tab = tab, types = rownames(x$cell_types),
              conditions = x$conditions)
}

# The dot plots of the rows `tab` in a picture of `room`: the rows' labels
# sized to their share of its height.
draw_compare_dots <- function(tab, types, conditions, room) {
  dots <- compare_dots_data(tab, types, conditions, room)
  row_step <- (room[["height"]] - 80) / nrow(tab)
  ggplot2::ggplot(dots, aes_of(x = "partner", y = "row")) +
    ggplot2::geom_point(aes_of(fill = "mean", size = "fraction"),
                        shape = 21, colour = "grey35", stroke = 0.3) +
    ggplot2::scale_fill_viridis_c(name = "mean", direction = -1,
                                  guide = short_colourbar(1L)) +
    ggplot2::scale_size_area(name = "share of cells\nabove 0",
                             max_size = min(8, max(2, 0.8 * row_step /
                                                     ggplot2::.pt)),
                             limits = c(0, 1),
                             breaks = c(0.25, 0.5, 0.75, 1)) +
    ggplot2::facet_wrap(~condition_label) +
    ggplot2::labs(x = NULL, y = NULL) +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = slanted_text(),
                   axis.text.y = ggplot2::element_text(
                     size = axis_font(row_step, 2L,
                                      largest = min(8.8, 7 * room_scale(room)),
                                      smallest = 5),
                     lineheight = 0.85),
                   legend.text = ggplot2::element_text(size = 8),
                   legend.title = ggplot2::element_text(size = 9))
}

# The dots of the rows `tab`: for each condition of `conds` (reference,
# test) and row (its interaction, call and cell types `types` shortened;
# the first on top), the mean and fraction of the ligand in the sender and
# of the receptor in the receiver.
compare_dots_data <- function(tab, types, conds, room = default_room) {
  short <- fit_labels(types, room_chars(32L, room))
  row <- paste0(tab$name, " (", tab$call, ")\n",
                short[match(tab$sender, types)], " -> ",
                short[match(tab$receiver, types)])
  row <- make.unique(row)
  dots <- do.call(rbind, lapply(1:2, function(k) {
    suffix <- c("_ref", "_test")[[k]]
    partner_dots <- function(side, partner) {
      data.frame(row = row, partner = partner, condition = conds[[k]],
                 mean = tab[[paste0(side, "_mean", suffix)]],
                 fraction = tab[[paste0(side, "_fraction", suffix)]],
                 stringsAsFactors = FALSE)
    }
    rbind(partner_dots("ligand", "ligand in sender"),
          partner_dots("receptor", "receptor in receiver"))
  }))
  dots$row <- factor(dots$row, levels = rev(row))
  dots$condition <- factor(dots$condition, levels = unname(conds))
  dots$condition_label <- factor(
    paste0(dots$condition, ifelse(dots$condition == conds[["reference"]],
                                  "\n(reference)", "\n(test)")),
    levels = paste0(unname(conds), c("\n(reference)", "\n(test)")))
  dots
}

# A side of a contrast pooling several levels ("A + C") in parentheses, as
# it reads inside a ratio; one level as it is.
grouped <- function(side) {
  ifelse(grepl(" + ", side, fixed = TRUE), paste0("(", side, ")"), side)
}
