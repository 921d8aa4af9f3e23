# The sender x receiver heatmap of a result of lr_analysis().

#' Heatmap of the interactions between sending and receiving cell types
#'
#' Draws a tile for each pair of a sending cell type (rows) and a receiving
#' cell type (columns), coloured by the number of interactions of the
#' result's `communication` table between them, or by the sum of their
#' scores, with the value written in the tile when the tiles are big enough
#' for it (up to some 20 to 30 cell types at 7 x 5 in, as their names are
#' long or short; beyond, the colour alone says it). Pairs without any
#' interaction are left grey and blank.
#'
#' Rows and columns come in the order of the result's cell types (a
#' factor's levels, see [lr_analysis()]), or of `senders` and `receivers`;
#' `order = "total"` puts the strongest senders on top and the strongest
#' receivers on the left, `order = "cluster"` puts together the senders
#' (and the receivers) of similar values.
#'
#' A row of `communication` is an interaction whose ligand is over-expressed
#' in the sender or whose receptor is over-expressed in the receiver (see
#' [lr_analysis()]); the count is the number of such rows, the score their
#' summed `score`.
#'
#' @inheritParams lr_plot_dots
#' @param value `"count"` (the default) for the number of interactions,
#'   `"score"` for the summed score, or a column of a method (or of the
#'   consensus) that the table holds (see [lr_analysis()]'s `methods`): its
#'   values summed, and for a p-value or a rank (`perm_p`,
#'   `cellphonedb_p`, `aggregate_rank`, `mean_rank`) the sum of -log10 of
#'   them, so that the darkest tiles hold the most and the strongest rows.
#' @param senders,receivers `NULL` (the default) for all cell types of `x`,
#'   or a character vector of some of them: the sending cell types (rows)
#'   and the receiving ones (columns) to draw, in the order given.
#' @param order The order of the rows and of the columns: `"types"` (the
#'   default), that of the cell types of `x` (or of `senders` and
#'   `receivers`); `"total"`, by the value of the row's (column's) tiles
#'   summed, the largest first; `"cluster"`, the order of a hierarchical
#'   clustering of the rows' (columns') values (`stats::hclust()`, complete
#'   linkage of Euclidean distances).
#'
#' @inherit lr_plot_dots return
#' @inheritSection lr_plot_dots Many cell types
#' @seealso [lr_plot_network()] draws the same numbers as a network;
#'   [lr_plot_dots()], [lr_plot_bubbles()].
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' lr_plot_heatmap(res)
#' lr_plot_heatmap(res, value = "score", order = "total")
#' lr_plot_heatmap(res, senders = c("Fibroblast", "Endothelial"))
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_heatmap <- function(x, value = "count", senders = NULL,
                            receivers = NULL,
                            order = c("types", "total", "cluster")) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_result(call, x, "communication")
  value <- check_choice(call, value, "value",
                        c("count", score_columns(x$communication)))
  pick <- check_pairs_choice(call, senders, receivers, names(x$cell_types),
                             order)
  comm <- x$communication
  comm <- comm[comm$sender %in% pick$senders &
                 comm$receiver %in% pick$receivers, , drop = FALSE]
  if (!nrow(comm)) {
    what <- if (nrow(x$communication)) {
      "no interaction from these senders to these receivers"
    } else {
      "the result has no interaction between cell types"
    }
    return(empty_lr_plot(call, what))
  }
  tiles <- heatmap_tiles(comm, pick$senders, pick$receivers, value,
                         pick$order)
  fitted_plot(draw_heatmap, tiles = tiles, value = value)
}

# The heatmap of `tiles` (heatmap_tiles()) in a picture of `room`.
draw_heatmap <- function(tiles, value, room) {
  types <- unique(c(rev(levels(tiles$sender)), levels(tiles$receiver)))
  axis <- heatmap_axis(types, nlevels(tiles$sender), nlevels(tiles$receiver),
                       room)
  # The numbers are written when they fit in a tile at 5 pt or more.
  number_pt <- tile_number_pt(tiles$label, axis$step)
  if (number_pt < 5) tiles$label <- ""

  ggplot2::ggplot(tiles, aes_of(x = "receiver", y = "sender")) +
    tile_layers(linewidth = if (axis$step < 8) 0.25 else 0.6,
                text_size = number_pt / ggplot2::.pt,
                fill_name = value_title(value),
                breaks = count_breaks(value)) +
    tile_axes(type_labeller(types, axis$labels), drop = FALSE) +
    ggplot2::labs(x = "receiver (receptor)", y = "sender (ligand)") +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = axis$text_x,
                   axis.text.y = axis$text_y,
                   panel.grid = ggplot2::element_blank(),
                   plot.margin = ggplot2::margin(
                     5.5, 5.5, 5.5, max(5.5, axis$overhang - axis$width),
                     unit = "pt"))
}

# The tiles of the heatmap: one row per sender among `senders` (the first
# on top) and receiver among `receivers`, in the order `order`
# (ordered_pairs()), with its value (NA for none), the number written in
# it and the ink of that number.
heatmap_tiles <- function(comm, senders, receivers, value, order) {
  tiles <- sender_receiver_values(comm, senders, value, receivers)
  sorted <- ordered_pairs(tiles, senders, receivers, order)
  tiles$value[tiles$value == 0] <- NA
  tiles$label <- ifelse(is.na(tiles$value), "", format_value(tiles$value))
  tiles$ink <- tile_ink(tiles$value)
  tiles$sender <- factor(as.character(tiles$sender),
                         levels = rev(sorted$senders))
  tiles$receiver <- factor(as.character(tiles$receiver),
                           levels = sorted$receivers)
  tiles
}

# The labels of the cell types `types` on both axes (type_axis()), for
# square tiles as big as the room left by these labels and the legend in
# a picture of `room`, with `n_senders` rows and `n_receivers` columns.
heatmap_axis <- function(types, n_senders, n_receivers, room) {
  type_axis(types, function(axis) {
    c(x = (room[["width"]] - axis$width - 115) / n_receivers,
      y = (room[["height"]] - axis$extent - 35) / n_senders)
  }, room)
}
