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
#' lr_plot_heatmap(res, value = "score")
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_heatmap <- function(x, value = "count") {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_result(call, x, "communication")
  value <- check_choice(call, value, "value",
                        c("count", score_columns(x$communication)))
  if (!nrow(x$communication)) {
    return(empty_lr_plot(call,
                         "the result has no interaction between cell types"))
  }

  types <- names(x$cell_types)
  tiles <- heatmap_tiles(x$communication, types, value)
  axis <- heatmap_axis(types)
  # The numbers are written when they fit in a tile at 5 pt or more.
  number_pt <- tile_number_pt(tiles$label, axis$step)
  if (number_pt < 5) tiles$label <- ""

  ggplot2::ggplot(tiles, aes_of(x = "receiver", y = "sender")) +
    tile_layers(linewidth = if (axis$step < 8) 0.25 else 0.6,
                text_size = number_pt / ggplot2::.pt,
                fill_name = value_title(value),
                breaks = count_breaks(value)) +
    tile_axes(type_labeller(types, axis$labels)) +
    ggplot2::labs(x = "receiver (receptor)", y = "sender (ligand)") +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = axis$text_x,
                   axis.text.y = axis$text_y,
                   panel.grid = ggplot2::element_blank(),
                   plot.margin = ggplot2::margin(
                     5.5, 5.5, 5.5, max(5.5, axis$overhang - axis$width),
                     unit = "pt"))
}

# The tiles of the heatmap: one row per sender (the first on top) and
# receiver, with its value (NA for none), the number written in it and the
# ink of that number.
heatmap_tiles <- function(comm, types, value) {
  tiles <- sender_receiver_values(comm, types, value)
  tiles$value[tiles$value == 0] <- NA
  tiles$label <- ifelse(is.na(tiles$value), "", format_value(tiles$value))
  tiles$ink <- tile_ink(tiles$value)
  tiles$sender <- factor(tiles$sender, levels = rev(types))
  tiles
}

# The labels of the cell types on both axes (type_axis()), for square
# tiles as big as the room left by these labels and the legend.
heatmap_axis <- function(types) {
  n <- length(types)
  type_axis(types, function(axis) {
    c(x = (room_pt[["width"]] - axis$width - 115) / n,
      y = (room_pt[["height"]] - axis$extent - 35) / n)
  })
}
