# Pictures of a result of lr_analysis(): a dot plot of the partners by cell
# type, a sender x receiver heatmap, interaction bubbles and a network of
# cell types. Each reads the per-cell-type tables of the result
# (`partner_stats`, `communication`, `cell_types`), builds a ggplot object
# and returns it without printing; ggplot2 is optional and loaded only here.
# Colours are viridis scales (readable with any colour vision, and in grey),
# light for small values and dark for large ones, so that weak signals fade
# into the white background.

#' Dot plot of the ligands and receptors by cell type
#'
#' Draws, for each ligand and receptor of the matched interactions of a
#' result of [lr_analysis()] (rows) and each cell type (columns), a dot whose
#' colour is the partner's mean expression in that cell type and whose area
#' is the fraction of its cells that express it (value above 0). A black
#' ring marks the cell types in which the partner is over-expressed
#' (`p < pval_threshold`). Ligands and receptors are drawn in separate
#' panels; within each, partners are sorted by the cell type of their
#' highest mean, so that the markers of each type line up.
#'
#' The statistics come from the result's `partner_stats` table. A partner
#' that is not a row of the data has no statistics: it is left out of the
#' plot and named in its caption. A partner that is a complex is drawn as
#' its table says (the mean and fraction of its least expressed subunit).
#' The colour legend says "log-normalised", the values `lr_analysis()` is
#' meant for; for other data, rename it with `ggplot2::labs(fill = ...)`.
#'
#' @param x A result of [lr_analysis()].
#' @param cell_types `NULL` (the default) for all cell types of `x`, in the
#'   order of `x$cell_types`, or a character vector of some of them, drawn in
#'   the order given.
#' @param top The number of ligands and receptors to draw, or `NULL` for all
#'   of them: when there are more, those of the interactions of highest
#'   score (in `x$communication`) are kept.
#'
#' @return A ggplot object (package \pkg{ggplot2}): print it to draw it, add
#'   layers, themes or scales to it, or save it with `ggplot2::ggsave()`. A
#'   result without any matched interaction gives a plot that says so, with a
#'   message.
#'
#' @seealso [lr_plot_heatmap()], [lr_plot_bubbles()], [lr_plot_network()]
#'   for the other pictures of a result.
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' lr_plot_dots(res)
#' lr_plot_dots(res, cell_types = c("Fibroblast", "Endothelial"))
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_dots <- function(x, cell_types = NULL, top = 30) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_result(call, x, "partner_stats")
  types <- check_cell_type_choice(call, cell_types, names(x$cell_types),
                                  "cell_types")
  check_count(call, top, "top", or_null = TRUE)
  stats <- x$partner_stats
  stats <- stats[stats$cell_type %in% types, , drop = FALSE]
  if (!nrow(stats)) {
    return(empty_lr_plot(call, "the result has no matched interaction"))
  }

  measured <- tapply(!is.na(stats$mean), stats$partner, any)
  unmeasured <- names(measured)[!measured]
  stats <- stats[stats$partner %in% names(measured)[measured], , drop = FALSE]
  caption <- if (length(unmeasured)) {
    paste0("Not in the data: ", paste(sort(unmeasured), collapse = ", "), ".")
  }
  if (!nrow(stats)) {
    return(empty_lr_plot(call, paste("no ligand or receptor of the matched",
                                     "interactions is in the data")))
  }
  partners <- unique(stats$partner)
  if (!is.null(top) && length(partners) > top) {
    best <- partner_best_scores(x$communication, partners)
    kept <- partners[order(-best)[seq_len(top)]]
    stats <- stats[stats$partner %in% kept, , drop = FALSE]
    caption <- c(paste0("The ", top, " of ", length(partners), " ligands ",
                        "and receptors in the strongest interactions."),
                 caption)
    partners <- unique(stats$partner)
  }
  caption <- if (length(caption)) paste(caption, collapse = "\n")

  # Role of each partner, and its order: by the cell type of its highest
  # mean, then by that mean, highest first.
  ligands <- x$interactions$ligand
  receptors <- x$interactions$receptor
  roles <- c("ligands", "receptors", "ligand and receptor")
  role <- ifelse(partners %in% ligands,
                 ifelse(partners %in% receptors, roles[[3L]], roles[[1L]]),
                 roles[[2L]])
  role <- factor(role, levels = roles)
  mean_by <- tapply(stats$mean, list(factor(stats$partner, partners),
                                     factor(stats$cell_type, types)),
                    function(v) v[[1L]])
  mean_by[is.na(mean_by)] <- -Inf
  peak <- max.col(mean_by, ties.method = "first")
  peak_mean <- mean_by[cbind(seq_along(partners), peak)]
  ord <- order(role, peak, -peak_mean)
  # ggplot draws the first level at the bottom: reversed, the first partner
  # comes on top.
  stats$partner <- factor(stats$partner, levels = rev(partners[ord]))
  stats$role <- droplevels(role[match(stats$partner, partners)])
  stats$cell_type <- factor(stats$cell_type, levels = types)
  stats$overexpressed <- factor(stats$overexpressed %in% TRUE,
                                levels = c(FALSE, TRUE),
                                labels = c("no", "yes"))

  threshold <- x$pval_threshold
  ring_title <- if (is.numeric(threshold) && length(threshold) == 1L) {
    paste0("over-expressed\n(p < ", format(threshold, digits = 3), ")")
  } else {
    "over-expressed"
  }
  ggplot2::ggplot(stats, aes_of(x = "cell_type", y = "partner")) +
    ggplot2::geom_point(aes_of(size = "fraction", fill = "mean",
                               colour = "overexpressed"),
                        shape = 21, stroke = 0.9) +
    ggplot2::facet_grid(role ~ ., scales = "free_y", space = "free_y") +
    ggplot2::scale_size_area(name = "cells expressing", max_size = 6,
                             limits = c(0, 1), breaks = c(0.25, 0.5, 0.75, 1),
                             labels = function(v) paste0(100 * v, "%")) +
    ggplot2::scale_fill_viridis_c(name = "mean expression\n(log-normalised)",
                                  direction = -1, na.value = "grey85",
                                  guide = short_colourbar(order = 1L)) +
    ggplot2::scale_colour_manual(name = ring_title,
                                 values = c(no = "grey60", yes = "black"),
                                 drop = FALSE) +
    ggplot2::guides(
      size = ggplot2::guide_legend(order = 2L,
                                   override.aes = list(fill = "grey40")),
      colour = ggplot2::guide_legend(order = 3L, direction = "horizontal",
                                     title.position = "top",
                                     override.aes = list(size = 4,
                                                         stroke = 1.2))) +
    ggplot2::labs(x = "cell type", y = NULL, caption = caption) +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = slanted_text(),
                   strip.text.y = ggplot2::element_text(angle = 0, hjust = 0))
}

#' Heatmap of the interactions between sending and receiving cell types
#'
#' Draws a tile for each pair of a sending cell type (rows) and a receiving
#' cell type (columns), coloured by the number of interactions of the
#' result's `communication` table between them, or by the sum of their
#' scores, with the value written in the tile. Pairs without any interaction
#' are left grey and blank.
#'
#' A row of `communication` is an interaction whose ligand is over-expressed
#' in the sender or whose receptor is over-expressed in the receiver (see
#' [lr_analysis()]); the count is the number of such rows, the score their
#' summed `score`.
#'
#' @inheritParams lr_plot_dots
#' @param value `"count"` (the default) for the number of interactions,
#'   `"score"` for the summed score.
#'
#' @inherit lr_plot_dots return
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
lr_plot_heatmap <- function(x, value = c("count", "score")) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_result(call, x, "communication")
  value <- check_choice(call, value, "value", c("count", "score"))
  if (!nrow(x$communication)) {
    return(empty_lr_plot(call,
                         "the result has no interaction between cell types"))
  }

  types <- names(x$cell_types)
  tiles <- sender_receiver_values(x$communication, types, value)
  tiles$value[tiles$value == 0] <- NA
  tiles$sender <- factor(tiles$sender, levels = rev(types))
  tiles$label <- ifelse(is.na(tiles$value), "", format_value(tiles$value))
  shade <- tiles$value / max(c(0, tiles$value), na.rm = TRUE)
  tiles$ink <- ifelse(!is.na(shade) & shade > 0.55, "white", "black")
  text_size <- max(2.2, min(3.6, 28 / length(types)))

  ggplot2::ggplot(tiles, aes_of(x = "receiver", y = "sender")) +
    ggplot2::geom_tile(aes_of(fill = "value"), colour = "white",
                       linewidth = 0.6) +
    ggplot2::geom_text(aes_of(label = "label", colour = "ink"),
                       size = text_size) +
    ggplot2::scale_colour_identity() +
    ggplot2::scale_fill_viridis_c(name = value_title(value), direction = -1,
                                  na.value = "grey93",
                                  breaks = count_breaks(value)) +
    ggplot2::coord_equal() +
    ggplot2::scale_x_discrete(expand = c(0, 0)) +
    ggplot2::scale_y_discrete(expand = c(0, 0)) +
    ggplot2::labs(x = "receiver (receptor)", y = "sender (ligand)") +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = slanted_text(),
                   panel.grid = ggplot2::element_blank())
}

#' Bubble plot of interactions between chosen cell types
#'
#' Draws, for each interaction of the result's `communication` table (rows)
#' and each pair of a sending and a receiving cell type (columns, "sender ->
#' receiver"), a bubble coloured by the interaction's score and sized by how
#' significant it is: `-log10` of its permutation p-value `perm_p` when the
#' result has one (an analysis run with permutations), else of the smaller of
#' the p-values of its ligand in the sender and its receptor in the receiver
#' (the partner's over-expression test, one of which put the row in the
#' table). P-values of 0, which mean below 2^-53, are drawn as 2^-53.
#'
#' Among the rows between the chosen senders and receivers, the `top`
#' interactions of highest score (their best row) are drawn, in as many rows
#' of the plot, the best on top; then the `top_pairs` pairs of cell types of
#' highest summed score over those interactions, in as many columns, sorted
#' by sender, in the order of `senders`, then by receiver, in the order of
#' `receivers`. The caption says what was left out. Pick senders and
#' receivers to see the others.
#'
#' @inheritParams lr_plot_dots
#' @param senders,receivers `NULL` (the default) for all cell types of `x`,
#'   or a character vector of some of them: the sending and the receiving
#'   cell types to draw.
#' @param top The number of interactions to draw (those of highest score),
#'   or `NULL` for all of them.
#' @param top_pairs The number of pairs of cell types to draw (those of
#'   highest summed score), or `NULL` for all of them.
#'
#' @inherit lr_plot_dots return
#' @seealso [lr_plot_dots()], [lr_plot_heatmap()], [lr_plot_network()].
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' lr_plot_bubbles(res, top = 10)
#' # What fibroblasts and endothelial cells send to T cells and monocytes:
#' lr_plot_bubbles(res, senders = c("Fibroblast", "Endothelial"),
#'                 receivers = c("T cell", "Monocyte"))
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_bubbles <- function(x, senders = NULL, receivers = NULL, top = 15,
                            top_pairs = 10) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_result(call, x, "communication")
  types <- names(x$cell_types)
  senders <- check_cell_type_choice(call, senders, types, "senders")
  receivers <- check_cell_type_choice(call, receivers, types, "receivers")
  check_count(call, top, "top", or_null = TRUE)
  check_count(call, top_pairs, "top_pairs", or_null = TRUE)

  comm <- x$communication
  comm <- comm[comm$sender %in% senders & comm$receiver %in% receivers, ,
               drop = FALSE]
  if (!nrow(comm)) {
    what <- if (nrow(x$communication)) {
      "no interaction from these senders to these receivers"
    } else {
      "the result has no interaction between cell types"
    }
    return(empty_lr_plot(call, what))
  }

  # The `top` interactions of highest score (a name may repeat with other
  # partners, so an interaction is keyed by all three of its fields), then
  # the `top_pairs` pairs of cell types of highest summed score over them.
  key <- paste(comm$ligand, comm$receptor, comm$name, sep = "\r")
  score <- ifelse(is.na(comm$score), 0, comm$score)
  best <- tapply(score, key, max)
  keys <- names(best)[order(-best, match(names(best), key))]
  n_keys <- length(keys)
  if (!is.null(top) && n_keys > top) keys <- keys[seq_len(top)]
  pair <- paste(comm$sender, comm$receiver, sep = "\r")
  in_top <- key %in% keys
  pair_sums <- tapply(score[in_top], pair[in_top], sum)
  pairs <- names(pair_sums)[order(-pair_sums, match(names(pair_sums), pair))]
  n_pairs <- length(unique(pair))
  if (!is.null(top_pairs) && length(pairs) > top_pairs) {
    pairs <- pairs[seq_len(top_pairs)]
  }
  keep <- in_top & pair %in% pairs
  shown <- c(
    if (length(keys) < n_keys) {
      paste(length(keys), "of", n_keys, "interactions")
    },
    if (length(pairs) < n_pairs) {
      paste(length(pairs), "of", n_pairs, "pairs of cell types")
    })
  shown <- if (length(shown)) {
    wrap_label(paste0("The ", paste(shown, collapse = " and "),
                      " of highest score."), width = 60L)
  }
  comm <- comm[keep, , drop = FALSE]
  key <- key[keep]
  score <- score[keep]
  keys <- keys[keys %in% key]

  # Interactions from the best score down, the best on top.
  first <- match(keys, key)
  label <- comm$name[first]
  twins <- label %in% label[duplicated(label)]
  label[twins] <- paste0(label[twins], " (", comm$ligand[first][twins], "-",
                         comm$receptor[first][twins], ")")
  comm$interaction <- factor(label[match(key, keys)], levels = rev(label))

  # Pairs by sender, then receiver, in the order asked; a long label on
  # two lines.
  pair_order <- order(match(comm$sender, senders),
                      match(comm$receiver, receivers))
  pair <- paste(comm$sender, "->", comm$receiver)
  long <- nchar(pair) > 30
  pair[long] <- paste0(comm$sender[long], " ->\n", comm$receiver[long])
  comm$pair <- factor(pair, levels = unique(pair[pair_order]))

  if ("perm_p" %in% names(comm)) {
    p <- comm$perm_p
    size_title <- "-log10 p\n(permutations)"
  } else {
    p <- pmin(comm$ligand_p, comm$receptor_p, na.rm = TRUE)
    size_title <- "-log10 p\n(over-expression)"
  }
  comm$significance <- -log10(pmax(p, 2^-53))

  ggplot2::ggplot(comm, aes_of(x = "pair", y = "interaction")) +
    ggplot2::geom_point(aes_of(colour = "score", size = "significance")) +
    ggplot2::scale_colour_viridis_c(name = "score", direction = -1, end = 0.95,
                                    na.value = "grey70",
                                    guide = short_colourbar(order = 1L)) +
    ggplot2::scale_size(name = size_title, range = c(1, 6),
                        limits = c(0, NA),
                        guide = ggplot2::guide_legend(order = 2L)) +
    ggplot2::labs(x = "sender -> receiver", y = NULL, caption = shown) +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 90, hjust = 1,
                                                       vjust = 0.5,
                                                       lineheight = 0.9))
}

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
#' [lr_plot_heatmap()].
#'
#' @inheritParams lr_plot_heatmap
#' @param top The number of arrows to draw (the strongest), or `NULL` for
#'   all of them.
#'
#' @inherit lr_plot_dots return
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

  # Labels outside the loops, aligned away from the circle; long names
  # wrapped. The margins are made wide enough for them in absolute units
  # (about 0.55 em per character), so that they fit at any size.
  label_r <- radius + 2 * loop_r + 0.08
  nodes$label <- vapply(types, wrap_label, character(1L), width = 16L,
                        USE.NAMES = FALSE)
  away <- function(v) ifelse(v > 0.2, 0, ifelse(v < -0.2, 1, 0.5))
  nodes$hjust <- away(cos(angle))
  nodes$vjust <- away(sin(angle))
  nodes$label_x <- label_r * cos(angle)
  nodes$label_y <- label_r * sin(angle)
  font_pt <- 10
  width_pt <- function(labels) {
    if (!length(labels)) return(0)
    chars <- max(nchar(unlist(strsplit(labels, "\n", fixed = TRUE))))
    0.55 * font_pt * chars
  }
  lines_pt <- function(labels) {
    if (!length(labels)) return(0)
    1.2 * font_pt * max(lengths(strsplit(labels, "\n", fixed = TRUE)))
  }
  pad <- 6
  margin_l <- pad + width_pt(nodes$label[nodes$hjust == 1])
  margin_r <- pad + width_pt(nodes$label[nodes$hjust == 0])
  margin_t <- pad + lines_pt(nodes$label[nodes$vjust == 0])
  margin_b <- pad + lines_pt(nodes$label[nodes$vjust == 1])
  # Half-width labels on top and at the bottom, centred on their node.
  margin_l <- max(margin_l, width_pt(nodes$label[nodes$hjust == 0.5]) / 2)
  margin_r <- max(margin_r, width_pt(nodes$label[nodes$hjust == 0.5]) / 2)
  circle <- seq(0, 2 * pi, length.out = 61)
  discs <- data.frame(type = rep(types, each = length(circle)),
                      x = rep(nodes$x, each = length(circle)) +
                        node_r * cos(circle),
                      y = rep(nodes$y, each = length(circle)) +
                        node_r * sin(circle))

  caption <- if (dropped) {
    paste0("The ", top, " strongest of ", top + dropped,
           " sender-receiver pairs.")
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
                              hjust = "hjust", vjust = "vjust"),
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
      plot.margin = ggplot2::margin(margin_t, margin_r, pad, margin_l,
                                    unit = "pt"),
      # The legend goes below, where it costs the circle least; the labels
      # at the bottom reach into the space above it.
      legend.position = "bottom",
      legend.box.spacing = ggplot2::unit(margin_b + pad, "pt"),
      plot.caption = ggplot2::element_text(hjust = 0, colour = "grey30"))
}

# ---- shared pieces --------------------------------------------------------

# A colour bar four lines tall, so that two legends fit beside a small plot.
short_colourbar <- function(order = 0L) {
  ggplot2::guide_colourbar(barheight = ggplot2::unit(4, "lines"),
                           order = order)
}

# An aesthetic mapping from aesthetics to column names given as text:
# aes_of(x = "sender") is aes(x = sender).
aes_of <- function(...) {
  do.call(ggplot2::aes, lapply(list(...), as.name))
}

# Axis text at 45 degrees, ending at its tick.
slanted_text <- function() {
  ggplot2::element_text(angle = 45, hjust = 1, vjust = 1)
}

# The theme of the plots with axes: light grid, legible text.
lr_plot_theme <- function() {
  ggplot2::theme_bw(base_size = 11) +
    ggplot2::theme(
      panel.grid.major = ggplot2::element_line(colour = "grey92"),
      panel.grid.minor = ggplot2::element_blank(),
      strip.background = ggplot2::element_rect(fill = "grey95",
                                               colour = "grey70"),
      plot.caption = ggplot2::element_text(hjust = 0, colour = "grey30"),
      legend.key.height = ggplot2::unit(1, "lines"),
      # From the top down: beside a short panel, the legends go on past it
      # rather than above the plot.
      legend.justification = "top")
}

# A plot with nothing but the sentence `what`, and the same as a message,
# for a result without anything to draw.
empty_lr_plot <- function(call, what) {
  fun <- if (is.name(call[[1L]])) paste0(as.character(call[[1L]]), "(): ")
  message(fun, "nothing to draw, ", what, ".")
  ggplot2::ggplot() +
    ggplot2::annotate("text", x = 0, y = 0,
                      label = paste0("Nothing to draw:\n", what, "."),
                      size = 4, colour = "grey30") +
    ggplot2::theme_void()
}

# The number of rows of `comm` (value "count") or their summed score
# ("score") for every sender and receiver among `types`, as a data frame
# with one row per pair (sender, receiver, value), 0 for pairs without rows.
sender_receiver_values <- function(comm, types, value) {
  sender <- factor(comm$sender, levels = types)
  receiver <- factor(comm$receiver, levels = types)
  weight <- if (value == "count") {
    rep(1, nrow(comm))
  } else {
    ifelse(is.na(comm$score), 0, comm$score)
  }
  sums <- tapply(weight, list(sender, receiver), sum)
  sums[is.na(sums)] <- 0
  n <- length(types)
  data.frame(sender = factor(rep(types, times = n), levels = types),
             receiver = factor(rep(types, each = n), levels = types),
             value = as.vector(sums),
             stringsAsFactors = FALSE)
}

# The highest score of the rows of `comm` in which each of `partners` is the
# ligand or the receptor; -Inf for a partner in none.
partner_best_scores <- function(comm, partners) {
  best <- rep(-Inf, length(partners))
  if (!is.data.frame(comm) || !nrow(comm)) return(best)
  score <- ifelse(is.na(comm$score), 0, comm$score)
  for (side in c("ligand", "receptor")) {
    side_best <- tapply(score, comm[[side]], max)
    at <- match(partners, names(side_best))
    best <- pmax(best, ifelse(is.na(at), -Inf, side_best[at]))
  }
  best
}

# Legend title of a sender-receiver value, with its unit.
value_title <- function(value) {
  if (value == "count") "interactions\n(number)" else "summed score"
}

# Two significant digits, no exponent for the values a score takes.
format_value <- function(v) {
  out <- formatC(signif(v, 2), digits = 2, format = "fg")
  whole <- !is.na(v) & v == round(v) & v < 1e5
  out[whole] <- format(v[whole], trim = TRUE, scientific = FALSE)
  out
}

# Legend breaks of a sender-receiver value: whole numbers for counts.
count_breaks <- function(value) {
  if (value != "count") return(ggplot2::waiver())
  function(limits) {
    b <- unique(round(pretty(limits)))
    b[b >= limits[[1L]] & b <= limits[[2L]]]
  }
}

# A cell type's name broken into lines of at most `width` characters, at
# spaces (a longer word stays whole).
wrap_label <- function(label, width) {
  paste(strwrap(label, width = width), collapse = "\n")
}
