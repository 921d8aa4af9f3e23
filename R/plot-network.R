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
#' drawn: the cell types of `x`, or those among `senders` and `receivers`,
#' in the order of the result's cell types (a factor's levels, see
#' [lr_analysis()]), the first on top, clockwise. The values are those of
#' [lr_plot_heatmap()]. Up to 12 cell types, their names are written level
#' beside the nodes (kept apart by \pkg{ggrepel} when it is installed);
#' beyond, they point away from the centre, so that they do not pile on
#' each other. The picture has a white background, as the plots with axes
#' have.
#'
#' @inheritParams lr_plot_heatmap
#' @param top The number of arrows to draw (the strongest), or `NULL` for
#'   all of them.
#' @param senders,receivers `NULL` (the default) for all cell types of `x`,
#'   or a character vector of some of them: arrows are drawn from the
#'   `senders` to the `receivers` only.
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
#' # What fibroblasts send:
#' lr_plot_network(res, senders = "Fibroblast")
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_network <- function(x, value = c("count", "score"), top = 20,
                            senders = NULL, receivers = NULL) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_result(call, x, "communication")
  value <- check_choice(call, value, "value", c("count", "score"))
  check_count(call, top, "top", or_null = TRUE)
  types <- names(x$cell_types)
  pick <- check_pairs_choice(call, senders, receivers, types, "types")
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

  types <- types[types %in% c(pick$senders, pick$receivers)]
  edges <- network_edges(comm, types, value, top)
  caption <- if (edges$dropped) {
    paste0("The ", top, " strongest of ", top + edges$dropped,
           " sender-receiver pairs.")
  }
  fitted_plot(draw_network, types = types, edges = edges$drawn,
              value = value, caption = caption)
}

# The network of the cell types `types` and the arrows `edges`
# (network_edges()) in a picture of `room`, with the sentence `caption`
# (NULL for none) below.
draw_network <- function(types, edges, value, caption, room) {
  circle <- network_circle(types)
  from <- match(edges$sender, types)
  to <- match(edges$receiver, types)
  arrows <- network_arrows(edges, circle, from, to)
  loops <- network_loops(edges, circle, from, to)
  pad <- 6
  labels <- network_labels(types, circle, pad, room)
  if (!is.null(caption)) caption <- wrap_text(caption, caption_chars(room))
  title <- value_title(value)
  ggplot2::ggplot() +
    ggplot2::geom_polygon(data = node_discs(circle),
                          aes_of(x = "x", y = "y", group = "type"),
                          fill = "grey90", colour = "grey35",
                          linewidth = 0.4) +
    network_edge_layers(arrows, loops) +
    network_label_layer(labels) +
    # One legend: colour and width of the same value.
    ggplot2::scale_colour_viridis_c(name = title, direction = -1,
                                    end = 0.85, guide = "legend",
                                    breaks = count_breaks(value)) +
    ggplot2::scale_linewidth(name = title, range = c(0.4, 2.4),
                             breaks = count_breaks(value)) +
    ggplot2::coord_equal(xlim = c(-1, 1) * labels$label_r,
                         ylim = c(-1, 1) * labels$label_r,
                         expand = FALSE, clip = "off") +
    ggplot2::labs(caption = caption) +
    network_theme(labels$margin, labels$legend_at, caption, pad)
}

# The layer of the nodes' names (network_labels()): level names are kept
# apart by ggrepel when it is installed (they start where they are placed
# and move only as much as they must, the same way at every draw); names
# that point away from the centre are fitted not to touch and are written
# as they are. `repel`: whether ggrepel may be used.
network_label_layer <- function(labels,
                                repel = requireNamespace("ggrepel",
                                                         quietly = TRUE)) {
  aes <- aes_of(x = "label_x", y = "label_y", label = "label",
                hjust = "hjust", vjust = "vjust", angle = "rotation")
  size <- labels$font / ggplot2::.pt
  if (labels$level && repel) {
    return(ggrepel::geom_text_repel(
      data = labels$nodes, mapping = aes, size = size, lineheight = 0.9,
      force = 0.3, force_pull = 2, box.padding = 0.05, point.size = NA,
      min.segment.length = Inf, max.overlaps = Inf, seed = 1L,
      xlim = c(-Inf, Inf), ylim = c(-Inf, Inf)))
  }
  ggplot2::geom_text(data = labels$nodes, mapping = aes, size = size,
                     lineheight = 0.9)
}

# The arrows to draw from the sender-receiver values of `comm` (value
# "count" or "score"): the `top` strongest of those above 0 (ties in the
# order of the cell types), the weakest first so that the strong ones lie
# on top (drawn), and how many were left out (dropped).
network_edges <- function(comm, types, value, top) {
  edges <- sender_receiver_values(comm, types, value)
  edges <- edges[edges$value > 0, , drop = FALSE]
  edges <- edges[order(-edges$value), , drop = FALSE]
  dropped <- 0L
  if (!is.null(top) && nrow(edges) > top) {
    dropped <- nrow(edges) - top
    edges <- edges[seq_len(top), , drop = FALSE]
  }
  list(drawn = edges[rev(seq_len(nrow(edges))), , drop = FALSE],
       dropped = dropped)
}

# The nodes of `types` on a circle of radius 1 (a single node in the
# middle), the first type on top, clockwise: their centres (nodes), angles
# (angle), the circle's radius, and the radii of a node (node_r) and of a
# loop (loop_r). Sizes are in data units, so that arrows end at the node's
# edge on any device.
network_circle <- function(types) {
  n <- length(types)
  angle <- pi / 2 - 2 * pi * (seq_len(n) - 1) / n
  radius <- if (n == 1L) 0 else 1
  list(nodes = data.frame(type = types, x = radius * cos(angle),
                          y = radius * sin(angle)),
       angle = angle, radius = radius,
       node_r = min(0.09, 0.9 * sin(pi / max(n, 2))), loop_r = 0.11)
}

# The arrows between two nodes (the `edges` from the nodes `from` to the
# nodes `to` of `circle` that are not loops), with their ends (x, y, xend,
# yend) cut at both nodes' edges.
network_arrows <- function(edges, circle, from, to) {
  self <- from == to
  arrows <- edges[!self, , drop = FALSE]
  if (!nrow(arrows)) return(arrows)
  nodes <- circle$nodes
  x0 <- nodes$x[from[!self]]
  y0 <- nodes$y[from[!self]]
  x1 <- nodes$x[to[!self]]
  y1 <- nodes$y[to[!self]]
  len <- sqrt((x1 - x0)^2 + (y1 - y0)^2)
  cut <- (circle$node_r + 0.02) / len
  arrows$x <- x0 + cut * (x1 - x0)
  arrows$y <- y0 + cut * (y1 - y0)
  arrows$xend <- x1 - cut * (x1 - x0)
  arrows$yend <- y1 - cut * (y1 - y0)
  arrows
}

# The loops of the `edges` from a node to itself: for each, the points
# (x, y, group) of a circle through the node's centre, outside the big
# circle, where it is outside the node. NULL when there is none.
network_loops <- function(edges, circle, from, to) {
  nodes <- circle$nodes
  loop_r <- circle$loop_r
  do.call(rbind, lapply(which(from == to), function(e) {
    k <- from[[e]]
    angle <- circle$angle[[k]]
    centre <- c(nodes$x[[k]], nodes$y[[k]]) +
      loop_r * c(cos(angle), sin(angle))
    t <- angle + pi + seq(0, 2 * pi, length.out = 121)
    px <- centre[[1L]] + loop_r * cos(t)
    py <- centre[[2L]] + loop_r * sin(t)
    gap <- sqrt((px - nodes$x[[k]])^2 + (py - nodes$y[[k]])^2)
    out <- gap > circle$node_r + 0.015
    data.frame(edges[rep(e, sum(out)), , drop = FALSE], x = px[out],
               y = py[out], group = e, row.names = NULL)
  }))
}

# The outlines of the nodes of `circle`, as polygons (type, x, y).
node_discs <- function(circle) {
  round <- seq(0, 2 * pi, length.out = 61)
  nodes <- circle$nodes
  data.frame(type = rep(nodes$type, each = length(round)),
             x = rep(nodes$x, each = length(round)) +
               circle$node_r * cos(round),
             y = rep(nodes$y, each = length(round)) +
               circle$node_r * sin(round))
}

# The curved arrows and the loops (none of either when there is none),
# coloured and as wide as their value.
network_edge_layers <- function(arrows, loops) {
  arrow <- ggplot2::arrow(length = ggplot2::unit(2.5, "mm"), type = "closed")
  list(
    if (nrow(arrows)) {
      ggplot2::geom_curve(data = arrows,
                          aes_of(x = "x", y = "y", xend = "xend",
                                 yend = "yend", colour = "value",
                                 linewidth = "value"),
                          curvature = 0.2, arrow = arrow, lineend = "butt")
    },
    if (!is.null(loops)) {
      ggplot2::geom_path(data = loops,
                         aes_of(x = "x", y = "y", group = "group",
                                colour = "value", linewidth = "value"),
                         arrow = arrow, lineend = "butt")
    })
}

# The labels of the nodes, outside the loops. Up to 12 types they are
# level, aligned away from the circle, long names wrapped; beyond, where
# level labels would pile on each other, they point away from the centre
# (read from the circle outwards, upright on both halves), each as thick as
# its share of the circle allows. The margins are made wide enough for
# them in absolute units, so that they fit at any size. Returns the nodes
# with their labels (label, hjust, vjust, rotation, label_x, label_y), the
# font (pt), the radius of the labels (label_r), the margins (pt: t, r, b,
# l), where the legend goes (legend_at) and whether the labels are level.
# Long names are shortened to fit a picture of `room`.
network_labels <- function(types, circle, pad, room) {
  nodes <- circle$nodes
  angle <- circle$angle
  level <- length(types) <= 12L
  if (level) {
    label_r <- circle$radius + 2 * circle$loop_r + 0.08
    font <- 10
    nodes$label <- fit_labels(types, room_chars(16L, room), 3L)
    away <- function(v) ifelse(v > 0.2, 0, ifelse(v < -0.2, 1, 0.5))
    nodes$hjust <- away(cos(angle))
    nodes$vjust <- away(sin(angle))
    nodes$rotation <- 0
    margin <- level_label_margins(nodes, font, pad)
    legend_at <- "bottom"
  } else {
    label_r <- circle$radius + 2 * circle$loop_r + 0.04
    fit <- radial_labels(types, label_r, pad, room)
    font <- fit$font
    nodes$label <- fit$labels
    right <- cos(angle) > -1e-9
    nodes$hjust <- ifelse(right, 0, 1)
    nodes$vjust <- 0.5
    nodes$rotation <- angle * 180 / pi + ifelse(right, 0, 180)
    margin <- c(t = fit$margin, r = fit$margin, b = fit$margin,
                l = fit$margin)
    legend_at <- "right"
  }
  nodes$label_x <- label_r * cos(angle)
  nodes$label_y <- label_r * sin(angle)
  list(nodes = nodes, font = font, label_r = label_r, margin = margin,
       legend_at = legend_at, level = level)
}

# The margins (pt: t, r, b, l) that level labels of `nodes` at `font` pt
# need on each side: those aligned away from that side, and half of those
# centred on their node on top and at the bottom.
level_label_margins <- function(nodes, font, pad) {
  lines_pt <- function(labels) {
    if (!length(labels)) return(0)
    1.2 * font * max(lengths(strsplit(labels, "\n", fixed = TRUE)))
  }
  width_pt <- function(labels) text_width_pt(labels, font)
  centred <- width_pt(nodes$label[nodes$hjust == 0.5]) / 2
  c(t = pad + lines_pt(nodes$label[nodes$vjust == 0]),
    r = max(pad + width_pt(nodes$label[nodes$hjust == 0]), centred),
    b = pad + lines_pt(nodes$label[nodes$vjust == 1]),
    l = max(pad + width_pt(nodes$label[nodes$hjust == 1]), centred))
}

# The theme of the network: no axes, the margins `margin` around the
# circle, the legend at `legend_at` (below for level labels, where it costs
# the circle least; to the right for pointed labels, which take the
# height) and the caption below.
network_theme <- function(margin, legend_at, caption, pad) {
  right <- legend_at == "right"
  ggplot2::theme_void(base_size = 11) +
    ggplot2::theme(
      # Pointed labels at the bottom reach below the circle: into the
      # caption's top margin, or the plot's.
      plot.margin = ggplot2::margin(
        margin[["t"]], if (right) pad else margin[["r"]],
        if (right && is.null(caption)) margin[["b"]] else pad,
        margin[["l"]], unit = "pt"),
      # Level labels at the bottom reach into the space above the legend.
      legend.position = legend_at,
      legend.box.spacing = ggplot2::unit(
        if (right) margin[["r"]] else margin[["b"]] + pad, "pt"),
      plot.caption.position = "plot",
      plot.background = white_background(),
      plot.caption = ggplot2::element_text(
        hjust = 0, colour = "grey30",
        margin = ggplot2::margin(t = if (right) margin[["b"]] else 5.5,
                                 unit = "pt")))
}

# Labels of `n` cell types pointing away from a circle of nodes, at
# `label_r` times its radius, in a picture of `room` with the legend beside
# it: the largest font, from 9 pt down, at which the labels (on two lines
# of 18 characters, else on one; more in a larger picture) keep the
# circle's radius at 60 pt or more (a fifth of the picture's height in a
# large one) and are no thicker than their share of the circle. The labels
# reach `margin` pt beyond the circle on every side.
radial_labels <- function(types, label_r, pad, room) {
  n <- length(types)
  height <- room[["height"]] - 24
  chars <- room_chars(18L, room)
  least <- max(60, height / 5)
  for (font in seq(9, 5, by = -0.5)) {
    for (lines in 2:1) {
      labels <- fit_labels(types, chars, lines)
      margin <- pad + text_width_pt(labels, font)
      unit <- (height - 2 * margin) / (2 * label_r)
      share <- 2 * pi * label_r * unit / n
      if (unit >= least && share >= 1.2 * font * lines) {
        return(list(labels = labels, font = font, margin = margin))
      }
    }
  }
  list(labels = labels, font = font, margin = margin)
}
