# The consensus dot plot of a result of lr_analysis(methods = ): its top
# rows by the aggregate rank.

#' Dot plot of the rows the methods agree on
#'
#' Draws the `top` rows of the sender -> receiver table of a result of
#' [lr_analysis()] made with two methods or more, by their consensus
#' `aggregate_rank` (the robust rank aggregate; see the section "Methods and
#' their consensus" of [lr_analysis()]): one dot per row, the interaction
#' (ligand -> receptor) down and the pair of cell types (sender -> receiver)
#' across; its colour is -log10 of the aggregate rank (darker: the methods
#' agree more that the row ranks high), its area a column of the row
#' (`size`, by default the geometric mean `score`). Rows are ordered by
#' their best aggregate rank, the strongest on top; pairs of types by their
#' best row, left to right.
#'
#' @inheritParams lr_plot_dots
#' @param top The number of rows to draw, the best by `aggregate_rank`
#'   (rows of equal rank in the table's order): 20 by default.
#' @param size The column of `x$communication` whose value sets a dot's
#'   area: `"score"` (the default) or a method's magnitude column that the
#'   table holds, such as `"cellphonedb_mean"` or `"natmi_product"`.
#' @inherit lr_plot_dots return
#' @inheritSection lr_plot_dots Many cell types
#' @seealso [lr_consensus()], [lr_plot_dots()] and [lr_plot_heatmap()]
#'   (which take any method's column).
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, permutations = 99,
#'                    methods = "liana")
#' lr_plot_consensus(res)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_consensus <- function(x, top = 20, size = "score") {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_result(call, x, "communication")
  comm <- x$communication
  if (!"aggregate_rank" %in% names(comm)) {
    arg_error(call, "the table of `x` has no consensus: run lr_analysis() ",
              "with two methods or more in `methods` (such as \"liana\"), ",
              "or lr_consensus().")
  }
  check_count(call, top, "top")
  magnitudes <- setdiff(score_columns(comm), c("perm_p", "cellphonedb_p",
                                               "aggregate_rank", "mean_rank"))
  size <- check_choice(call, size, "size", magnitudes)
  if (!nrow(comm)) {
    return(empty_lr_plot(call, "the result has no interaction between cell types"))
  }
  o <- order(comm$aggregate_rank, seq_len(nrow(comm)), na.last = TRUE)
  rows <- comm[o[seq_len(min(top, nrow(comm)))], , drop = FALSE]
  rows$pair <- paste(rows$sender, "->", rows$receiver)
  rows$interaction <- paste(rows$ligand, "->", rows$receptor)
  # One dot per row: an interaction named twice in the table (two rows of
  # lr_table with the same partners are merged before) keeps its name.
  rows$interaction <- ifelse(duplicated(paste(rows$interaction, rows$pair)),
                             paste0(rows$interaction, " (", rows$name, ")"),
                             rows$interaction)
  rows$consensus <- -log10(pmax(rows$aggregate_rank, .Machine$double.xmin))
  rows$size <- rows[[size]]
  fitted_plot(draw_consensus, rows = rows, size = size,
              n_rows = nrow(comm))
}

# The consensus dot plot of the rows `rows` (lr_plot_consensus()) in a
# picture of `room`.
draw_consensus <- function(rows, size, n_rows, room) {
  interactions <- unique(rows$interaction)
  pairs <- unique(rows$pair)
  # Each type's name shortened on its own, so that a pair's label keeps
  # both ends and its arrow: "sender -> receiver", or for long names
  # "sender ->" over "receiver".
  named <- unique(c(rows$sender, rows$receiver))
  short <- fit_labels(named, room_chars(24L, room))
  first <- match(pairs, rows$pair)
  ends <- cbind(short[match(rows$sender[first], named)],
                short[match(rows$receiver[first], named)])
  one_line <- all(nchar(ends[, 1L]) + nchar(ends[, 2L]) <= 22L)
  pair_labels <- paste0(ends[, 1L], if (one_line) " -> " else " ->\n",
                        ends[, 2L])
  axis <- type_axis(pair_labels, function(d) {
    c((room[["width"]] - 150) / max(1, length(pairs)),
      (room[["height"]] - 120) / 2)
  }, room, width = c(80L, 80L))
  row_font <- axis_font((room[["height"]] - 90 - axis$extent) /
                          max(1, length(interactions)))
  row_labels <- fit_labels(interactions, room_chars(40L, room))
  rows$pair <- factor(rows$pair, levels = pairs)
  rows$interaction <- factor(rows$interaction, levels = rev(interactions))

  ggplot2::ggplot(rows, aes_of(x = "pair", y = "interaction")) +
    ggplot2::geom_point(aes_of(size = "size", fill = "consensus"), shape = 21,
                        colour = "grey30", stroke = 0.3) +
    ggplot2::scale_fill_viridis_c(name = "consensus\n-log10 RRA",
                                  direction = -1, guide = short_colourbar(1L)) +
    ggplot2::scale_size_area(name = size,
                             max_size = if (length(interactions) > 30) 3 else 5) +
    ggplot2::scale_x_discrete(labels = type_labeller(pairs, axis$labels)) +
    ggplot2::scale_y_discrete(
      labels = function(i) row_labels[match(i, interactions)]) +
    ggplot2::labs(x = "sender -> receiver", y = NULL,
                  caption = wrap_text(paste0(
                    "The ", nrow(rows), " of ", big_number(n_rows),
                    " rows of best aggregate rank."), caption_chars(room))) +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = axis$text_x,
                   axis.text.y = ggplot2::element_text(size = row_font))
}
