# The network of the cell types of a result of lr_analysis().

#' Network of the interactions between cell types
#'
#' Draws the cell types as nodes on a circle and, for each pair of a sending
#' and a receiving cell type with interactions between them, an arrow from
#' the sender to the receiver whose width and colour give the number of
#' interactions of the result's `communication` table, or the sum of their
#' scores. A cell type that signals to itself (autocrine signalling) gets a
#' loop outside the circle. Arrows between two types in both directions
#' bend to opposite sides, so both stay visible.
#'
#' Only the `top` strongest arrows are drawn (ties in the order of the cell
#' types; the caption says how many were left out); the nodes are all
#' drawn. The values are those of
#' [lr_plot_heatmap()]. Up to 12 cell types, their names are written level
#' beside the nodes; beyond, they point away from the centre, so that they
#' do not pile on each other.
#'
#' @inheritParams lr_plot_heatmap
#' @param top The number of arrows to draw (the strongest), or `NULL` for
#'   all of them.
#'
#' @inherit lr_plot_dots return
#' @inheritSection lr_plot_dots Many cell types
#' @seealso [lr_plot_heatmap()], [lr_plot_dots()], [lr_plot_bubbles()].
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' lr_plot_network(res)
#' lr_plot_network(res, value = "score", top = 5)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_network <- function(x, value = c("count", "score"), top = 20) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_result(call, x, "communication")
  value <- check_choice(call, value, "value", c("count", "score"))
  check_count(call, top, "top", or_null = TRUE)
  if (!nrow(x$communication)) {
    return(empty_lr_plot(call,
                         "the result has no interaction between cell types"))
  }

  types <- names(x$cell_types)
  edges <- sender_receiver_values(x$communication, types, value)
  edges <- edges[edges$value > 0, , drop = FALSE]
  edges <- edges[order(-edges$value), , drop = FALSE]
  dropped <- 0L
  if (!is.null(top) && nrow(edges) > top) {
    dropped <- nrow(edges) - top
    edges <- edges[seq_len(top), , drop = FALSE]
  }
  # The weakest drawn first, so that the strong arrows lie on top.
  edges <- edges[rev(seq_len(nrow(edges))), , drop = FALSE]

  # Nodes on a circle of radius 1 (a single node in the middle), the first
  # type on top, clockwise. Sizes are in data units, so that arrows end at
  # the node's edge on any device.
  n <- length(types)
  angle <- pi / 2 - 2 * pi * (seq_len(n) - 1) / n
  radius <- if (n == 1L) 0 else 1
  node_r <- min(0.09, 0.9 * sin(pi / max(n, 2)))
  loop_r <- 0.11
  nodes <- data.frame(type = types, x = radius * cos(angle),
                      y = radius * sin(angle))
  from <- match(edges$sender, types)
  to <- match(edges$receiver, types)
  self <- from == to

  # Arrows between two nodes: shortened at both ends to the nodes' edges.
  arrows <- edges[!self, , drop = FALSE]
  if (nrow(arrows)) {
    x0 <- nodes$x[from[!self]]
    y0 <- nodes$y[from[!self]]
    x1 <- nodes$x[to[!self]]
    y1 <- nodes$y[to[!self]]
    len <- sqrt((x1 - x0)^2 + (y1 - y0)^2)
    cut <- (node_r + 0.02) / len
    arrows$x <- x0 + cut * (x1 - x0)
    arrows$y <- y0 + cut * (y1 - y0)
    arrows$xend <- x1 - cut * (x1 - x0)
    arrows$yend <- y1 - cut * (y1 - y0)
  }
  # Loops: a circle through the node's centre, outside the big circle, drawn
  # where it is outside the node.
  loops <- do.call(rbind, lapply(which(self), function(e) {
    k <- from[[e]]
    centre <- c(nodes$x[[k]], nodes$y[[k]]) +
      loop_r * c(cos(angle[[k]]), sin(angle[[k]]))
    t <- angle[[k]] + pi + seq(0, 2 * pi, length.out = 121)
    px <- centre[[1L]] + loop_r * cos(t)
    py <- centre[[2L]] + loop_r * sin(t)
    gap <- sqrt((px - nodes$x[[k]])^2 + (py - nodes$y[[k]])^2)
    out <- gap > node_r + 0.015
    data.frame(edges[rep(e, sum(out)), , drop = FALSE], x = px[out],
               y = py[out], group = e, row.names = NULL)
  }))

  # Labels outside the loops. Up to 12 types they are level, aligned away
  # from the circle, long names wrapped; beyond, where level labels would
  # pile on each other, they point away from the centre (read from the
  # circle outwards, upright on both halves), each as thick as its share of
  # the circle allows. The margins are made wide enough for them in
  # absolute units, so that they fit at any size.
  pad <- 6
  if (n <= 12L) {
    label_r <- radius + 2 * loop_r + 0.08
    font_pt <- 10
    nodes$label <- fit_labels(types, 16L, 3L)
    away <- function(v) ifelse(v > 0.2, 0, ifelse(v < -0.2, 1, 0.5))
    nodes$hjust <- away(cos(angle))
    nodes$vjust <- away(sin(angle))
    nodes$rotation <- 0
    lines_pt <- function(labels) {
      if (!length(labels)) return(0)
      1.2 * font_pt * max(lengths(strsplit(labels, "\n", fixed = TRUE)))
    }
    width_pt <- function(labels) text_width_pt(labels, font_pt)
    margin_l <- pad + width_pt(nodes$label[nodes$hjust == 1])
    margin_r <- pad + width_pt(nodes$label[nodes$hjust == 0])
    margin_t <- pad + lines_pt(nodes$label[nodes$vjust == 0])
    margin_b <- pad + lines_pt(nodes$label[nodes$vjust == 1])
    # Half-width labels on top and at the bottom, centred on their node.
    margin_l <- max(margin_l, width_pt(nodes$label[nodes$hjust == 0.5]) / 2)
    margin_r <- max(margin_r, width_pt(nodes$label[nodes$hjust == 0.5]) / 2)
    legend_at <- "bottom"
  } else {
    label_r <- radius + 2 * loop_r + 0.04
    fit <- radial_labels(types, label_r, pad)
    font_pt <- fit$font
    nodes$label <- fit$labels
    right <- cos(angle) > -1e-9
    nodes$hjust <- ifelse(right, 0, 1)
    nodes$vjust <- 0.5
    nodes$rotation <- angle * 180 / pi + ifelse(right, 0, 180)
    margin_l <- margin_r <- margin_t <- margin_b <- fit$margin
    legend_at <- "right"
  }
  nodes$label_x <- label_r * cos(angle)
  nodes$label_y <- label_r * sin(angle)
  circle <- seq(0, 2 * pi, length.out = 61)
  discs <- data.frame(type = rep(types, each = length(circle)),
                      x = rep(nodes$x, each = length(circle)) +
                        node_r * cos(circle),
                      y = rep(nodes$y, each = length(circle)) +
                        node_r * sin(circle))

  caption <- if (dropped) {
    wrap_text(paste0("The ", top, " strongest of ", top + dropped,
                     " sender-receiver pairs."))
  }
  arrow <- ggplot2::arrow(length = ggplot2::unit(2.5, "mm"), type = "closed")
  plot <- ggplot2::ggplot() +
    ggplot2::geom_polygon(data = discs, aes_of(x = "x", y = "y",
                                               group = "type"),
                          fill = "grey90", colour = "grey35", linewidth = 0.4)
  if (nrow(arrows)) {
    plot <- plot +
      ggplot2::geom_curve(data = arrows,
                          aes_of(x = "x", y = "y", xend = "xend",
                                 yend = "yend", colour = "value",
                                 linewidth = "value"),
                          curvature = 0.2, arrow = arrow, lineend = "butt")
  }
  if (!is.null(loops)) {
    plot <- plot +
      ggplot2::geom_path(data = loops,
                         aes_of(x = "x", y = "y", group = "group",
                                colour = "value", linewidth = "value"),
                         arrow = arrow, lineend = "butt")
  }
  title <- value_title(value)
  plot +
    ggplot2::geom_text(data = nodes,
                       aes_of(x = "label_x", y = "label_y", label = "label",
                              hjust = "hjust", vjust = "vjust",
                              angle = "rotation"),
                       size = font_pt / ggplot2::.pt, lineheight = 0.9) +
    # One legend: colour and width of the same value.
    ggplot2::scale_colour_viridis_c(name = title, direction = -1,
                                    end = 0.85, guide = "legend",
                                    breaks = count_breaks(value)) +
    ggplot2::scale_linewidth(name = title, range = c(0.4, 2.4),
                             breaks = count_breaks(value)) +
    ggplot2::coord_equal(xlim = c(-1, 1) * label_r,
                         ylim = c(-1, 1) * label_r,
                         expand = FALSE, clip = "off") +
    ggplot2::labs(caption = caption) +
    ggplot2::theme_void(base_size = 11) +
    ggplot2::theme(
      # Pointed labels at the bottom reach below the circle: into the
      # caption's top margin, or the plot's.
      plot.margin = ggplot2::margin(
        margin_t, if (legend_at == "right") pad else margin_r,
        if (legend_at == "right" && is.null(caption)) margin_b else pad,
        margin_l, unit = "pt"),
      # Level labels: the legend goes below, where it costs the circle
      # least, and the labels at the bottom reach into the space above it.
      # Pointed labels take the height: the legend goes to the right.
      legend.position = legend_at,
      legend.box.spacing = ggplot2::unit(
        if (legend_at == "bottom") margin_b + pad else margin_r, "pt"),
      plot.caption.position = "plot",
      plot.caption = ggplot2::element_text(
        hjust = 0, colour = "grey30",
        margin = ggplot2::margin(
          t = if (legend_at == "right") margin_b else 5.5, unit = "pt")))
}
