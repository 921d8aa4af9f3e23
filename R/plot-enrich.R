# Two pictures of what the changes add up to: the dot plot of an
# over-representation table (lr_enrich()), and a chord diagram of the
# senders -> receivers of a result, for all its rows or those of one
# pathway. Both drawn with ggplot2 and returned unprinted.

#' Dot plot of an over-representation analysis
#'
#' Draws the terms of [lr_enrich()] with the smallest adjusted p-values,
#' one panel per direction (UP, DOWN): each term a dot at its
#' `-log10(padj)`, sized by its odds ratio and coloured by the number of
#' changed rows it holds.
#'
#' An infinite odds ratio (a term holding every changed row, or none of the
#' unchanged) is drawn at the largest finite one drawn, and the caption
#' says so. Terms are named by `term`, shortened in the middle when longer
#' than `width` characters. Labels and fonts are fitted to the size the
#' picture is drawn at (as for the package's other plots).
#'
#' @param ora The table of [lr_enrich()].
#' @param top The number of terms drawn in each direction (the smallest
#'   `padj` first).
#' @param padj_threshold Only terms with `padj` below it are drawn.
#' @param width The longest line of a term label, in characters, in a
#'   picture of 7 x 5 in (as many more as a picture is larger): two lines a
#'   label while the picture's height leaves them room, one beyond.
#' @return A ggplot object.
#' @seealso [lr_enrich()], [lr_plot_chord()]
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' cells <- sim_conditions$cells
#' res <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
#'                   lr_pairs, permutations = 999)
#' lr_plot_enrich(lr_enrich(res, by = "pair"), padj_threshold = 1)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_enrich <- function(ora, top = 15, padj_threshold = 0.05, width = 45) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  need <- c("direction", "by", "id", "term", "changed", "odds_ratio", "padj")
  if (!is.data.frame(ora) || !all(need %in% names(ora))) {
    arg_error(call, "`ora` must be a table of lr_enrich(), not ",
              describe(ora), ".")
  }
  check_count(call, top, "top")
  check_count(call, width, "width")
  if (!is.numeric(padj_threshold) || length(padj_threshold) != 1L ||
      is.na(padj_threshold) || padj_threshold <= 0) {
    arg_error(call, "`padj_threshold` must be a number above 0, not ",
              describe(padj_threshold), ".")
  }
  kept <- ora[!is.na(ora$padj) & ora$padj < padj_threshold, , drop = FALSE]
  if (!nrow(kept)) {
    return(empty_lr_plot(call, paste0("no term has padj < ",
                                      format(padj_threshold))))
  }
  kept <- kept[order(kept$direction != "UP", kept$padj, -kept$odds_ratio,
                     kept$id), , drop = FALSE]
  kept <- do.call(rbind, lapply(split(kept, kept$direction), utils::head,
                                top))
  kept$direction <- factor(kept$direction,
                           levels = intersect(c("UP", "DOWN"),
                                              kept$direction))
  kept$minus_log10 <- -log10(pmax(kept$padj, .Machine$double.xmin))
  finite <- kept$odds_ratio[is.finite(kept$odds_ratio)]
  cap <- if (length(finite)) max(finite) else 1
  infinite <- !is.finite(kept$odds_ratio)
  kept$size <- ifelse(infinite, cap, kept$odds_ratio)
  caption <- if (any(infinite)) {
    paste0("Odds ratios that are infinite (", sum(infinite),
           if (sum(infinite) == 1L) " term" else " terms",
           ") are drawn at the largest finite one, ", format(cap, digits = 3),
           ".")
  }
  fitted_plot(draw_enrich, kept = kept, width = width, caption = caption)
}

# The dot plot of the terms `kept` (one row each, with minus_log10 and
# size) in a picture of `room`: labels of `width` characters at 7 x 5 in
# (as many more as the room is larger), on two lines while the panel's
# height gives each term two lines of 7 pt, else one; the font fills the
# step between terms, from 8.8 down to 5 pt.
draw_enrich <- function(kept, width, caption, room) {
  width <- room_chars(width, room)
  n_dir <- length(unique(kept$direction))
  panel <- room[["height"]] - 75 - 12 * n_dir -
    if (is.null(caption)) 0 else 24
  step <- max(1, panel) / nrow(kept)
  lines <- if (step >= 2 * 1.25 * 7) 2L else 1L
  terms <- unique(kept$term)
  labels <- if (identical(unique(kept$by), "pair")) {
    # Each side of "sender -> receiver" shortened on its own, so that the
    # arrow and both ends stay.
    sides <- strsplit(terms, " -> ", fixed = TRUE)
    half <- max(8L, (width - 4L) %/% 2L)
    ends <- fit_labels(unique(unlist(sides)), half)
    names(ends) <- unique(unlist(sides))
    vapply(sides, function(p) paste(ends[p], collapse = " -> "), "")
  } else {
    fit_labels(terms, width, lines)
  }
  kept$label <- labels[match(kept$term, terms)]
  font <- axis_font(step, max(1L, lengths(strsplit(labels, "\n",
                                                   fixed = TRUE))))
  # One key per panel and term, ordered so the strongest is on top.
  kept$key <- paste(kept$direction, kept$id, sep = "\r")
  ord <- order(kept$direction, -kept$minus_log10, kept$id, decreasing = FALSE)
  kept$key <- factor(kept$key, levels = rev(kept$key[ord]))
  key_labels <- stats::setNames(kept$label, as.character(kept$key))
  if (!is.null(caption)) caption <- wrap_text(caption, caption_chars(room))
  ggplot2::ggplot(kept, aes_of(x = "minus_log10", y = "key", size = "size",
                               colour = "changed")) +
    ggplot2::geom_point() +
    ggplot2::facet_grid(direction ~ ., scales = "free_y", space = "free_y") +
    ggplot2::scale_y_discrete(labels = function(k) key_labels[k]) +
    # The largest dot (mm) within about two steps between terms.
    ggplot2::scale_size_area(name = "Odds ratio",
                             max_size = max(2, min(6, 1.8 * step /
                                                     ggplot2::.pt))) +
    ggplot2::scale_colour_viridis_c(name = "Changed rows", direction = -1,
                                    end = 0.9, guide = short_colourbar(1L)) +
    ggplot2::labs(x = expression(-log[10](padj)), y = NULL,
                  title = paste0("Over-representation by ",
                                 unique(kept$by)[1L]),
                  caption = caption) +
    lr_plot_theme() +
    ggplot2::theme(axis.text.y = ggplot2::element_text(size = font,
                                                       lineheight = 0.85))
}

#' Chord diagram of the senders and receivers
#'
#' Draws the cell types as sectors of a circle and, for each sender ->
#' receiver pair, a ribbon from the sender's sector to the receiver's, as
#' wide as the pair's number of interactions (or their summed score). Each
#' sector holds first its outgoing ribbons, then its incoming ones; a
#' ribbon leaves its sender at the rim and stops short of its receiver's
#' rim, so the direction reads at a glance. Ribbons take the sender's
#' colour.
#'
#' For a result of [lr_compare()], the rows detected in `condition` are
#' drawn (their score in that condition), or with `calls` only the rows of
#' those calls. `interactions` keeps the rows of some interactions, for
#' instance those of one pathway: `interactions = ann$interaction[ann$term
#' == "Cholesterol metabolism"]` with `ann` from [lr_annotations()].
#'
#' @param x The result of [lr_analysis()] or [lr_compare()].
#' @param value `"count"` (the number of interactions) or `"score"` (their
#'   summed score).
#' @param interactions `NULL` (all rows) or the names of the interactions
#'   whose rows are drawn (`x$communication$name`, `x$table$name`).
#' @param condition For a comparison: `"test"` (the default) or `"ref"`.
#' @param calls For a comparison: `NULL` (every row detected in
#'   `condition`) or the calls of the rows drawn (`"UP"`, `"DOWN"`).
#' @param top The number of sender -> receiver pairs drawn (the strongest;
#'   the caption says how many were left out), or `NULL` for all.
#' @param title The title; `NULL` for none.
#' @return A ggplot object.
#' @seealso [lr_plot_network()] for the same pairs as arrows;
#'   [lr_summarise()] for the numbers.
#' @export
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' lr_plot_chord(res)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_plot_chord <- function(x, value = c("count", "score"), interactions = NULL,
                          condition = c("test", "ref"), calls = NULL,
                          top = 100, title = NULL) {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  value <- check_choice(call, value, "value", c("count", "score"))
  condition <- check_choice(call, condition, "condition", c("test", "ref"))
  check_count(call, top, "top", or_null = TRUE)
  if (!is.null(interactions) && !is.character(interactions)) {
    arg_error(call, "`interactions` must be NULL or names of interactions, ",
              "not ", describe(interactions), ".")
  }
  if (inherits(x, "lr_compare")) {
    check_lr_compare(call, x)
    tab <- x$table
    keep <- tab[[paste0("detected_", condition)]]
    if (!is.null(calls)) {
      if (!is.character(calls) || !all(calls %in% c("UP", "DOWN", "FLAT",
                                                    "NS"))) {
        arg_error(call, "`calls` must be NULL or among \"UP\", \"DOWN\", ",
                  "\"FLAT\", \"NS\", not ", describe(calls), ".")
      }
      keep <- !is.na(tab$call) & tab$call %in% calls
    }
    comm <- data.frame(sender = tab$sender, receiver = tab$receiver,
                       name = tab$name,
                       score = tab[[paste0("score_", condition)]],
                       stringsAsFactors = FALSE)[keep, , drop = FALSE]
    types <- rownames(x$cell_types)
    if (is.null(types)) types <- sort(unique(c(tab$sender, tab$receiver)))
  } else {
    if (!is.null(calls)) {
      arg_error(call, "`calls` is for a result of lr_compare().")
    }
    check_lr_result(call, x, "communication")
    comm <- x$communication
    types <- names(x$cell_types)
  }
  if (!is.null(interactions)) {
    comm <- comm[comm$name %in% interactions, , drop = FALSE]
  }
  if (!nrow(comm)) {
    return(empty_lr_plot(call, "no sender -> receiver row to draw"))
  }
  links <- sender_receiver_values(comm, types, value)
  links <- links[links$value > 0, , drop = FALSE]
  dropped <- 0L
  if (!is.null(top) && nrow(links) > top) {
    dropped <- nrow(links) - top
    # The strongest, ties in the order of the types.
    links <- links[order(-links$value, seq_len(nrow(links)))[seq_len(top)], ,
                   drop = FALSE]
  }
  fitted_plot(chord_picture, links = links, types = types, value = value,
              title = title, dropped = dropped)
}

# The ggplot of a chord diagram of `links` (sender, receiver, value) among
# `types`, in a picture of `room` (pt).
chord_picture <- function(links, types, value, title, dropped, room) {
  shown <- types[types %in% c(as.character(links$sender),
                              as.character(links$receiver))]
  out_sum <- tapply(links$value, factor(links$sender, levels = shown), sum)
  in_sum <- tapply(links$value, factor(links$receiver, levels = shown), sum)
  out_sum[is.na(out_sum)] <- 0
  in_sum[is.na(in_sum)] <- 0
  total <- out_sum + in_sum
  n <- length(shown)
  gap <- 2 * pi * 0.15 / n  # 15 % of the circle between sectors
  span <- (2 * pi - gap * n) * total / sum(total)
  start <- pi / 2 - c(0, cumsum(span + gap))[seq_len(n)]  # clockwise from top
  names(start) <- shown
  # Each link's stretch of its sender's sector (outgoing first), then of
  # its receiver's (after the sector's outgoing stretch).
  links <- links[order(match(links$sender, shown),
                       match(links$receiver, shown)), , drop = FALSE]
  scale <- span / total
  names(scale) <- shown
  s <- as.character(links$sender)
  r <- as.character(links$receiver)
  out_at <- stats::ave(links$value, s, FUN = function(v) cumsum(v) - v)
  links_in <- order(match(r, shown), match(s, shown))
  in_at <- numeric(nrow(links))
  in_at[links_in] <- stats::ave(links$value[links_in], r[links_in],
                         FUN = function(v) cumsum(v) - v)
  a1 <- start[s] - scale[s] * out_at
  a2 <- a1 - scale[s] * links$value
  b1 <- start[r] - scale[r] * (out_sum[r] + in_at)
  b2 <- b1 - scale[r] * links$value
  ribbons <- do.call(rbind, lapply(seq_len(nrow(links)), function(k) {
    pts <- ribbon_points(a1[k], a2[k], b1[k], b2[k])
    data.frame(x = pts$x, y = pts$y, link = k, sender = s[k],
               stringsAsFactors = FALSE)
  }))
  sectors <- do.call(rbind, lapply(seq_len(n), function(i) {
    th <- seq(start[i], start[i] - span[i], length.out = 40)
    data.frame(x = c(1.03 * cos(th), 1.09 * cos(rev(th))),
               y = c(1.03 * sin(th), 1.09 * sin(rev(th))),
               type = shown[i], stringsAsFactors = FALSE)
  }))
  mid <- start - span / 2
  left <- cos(mid) < 0
  fit <- chord_labels(shown, room, !is.null(title))
  label <- data.frame(x = 1.13 * cos(mid), y = 1.13 * sin(mid),
                      label = fit$labels,
                      angle = ifelse(left, mid * 180 / pi + 180,
                                     mid * 180 / pi),
                      hjust = ifelse(left, 1, 0), stringsAsFactors = FALSE)
  if (n <= 12) label$angle <- 0
  colours <- grDevices::hcl.colors(max(n, 2L), "Dark 3")[seq_len(n)]
  names(colours) <- shown
  font <- fit$font / ggplot2::.pt
  # The labels' room beyond the circle, in data units (the circle's radius
  # is 1): across for every label, and up and down for labels that point
  # outward (beyond 12 types), else a line of text.
  across <- 1.12 + fit$margin / fit$radius
  down <- if (n > 12) across else 1.12 + (1.5 * fit$font + 4) / fit$radius
  ggplot2::ggplot() +
    ggplot2::geom_polygon(data = ribbons,
                          aes_of(x = "x", y = "y", group = "link",
                                 fill = "sender"),
                          alpha = 0.55, colour = NA) +
    ggplot2::geom_polygon(data = sectors,
                          aes_of(x = "x", y = "y", group = "type",
                                 fill = "type"), colour = "grey30",
                          linewidth = 0.2) +
    ggplot2::geom_text(data = label,
                       aes_of(x = "x", y = "y", label = "label",
                              angle = "angle", hjust = "hjust"),
                       size = font, vjust = 0.5, lineheight = 0.9) +
    ggplot2::scale_fill_manual(values = colours, guide = "none") +
    ggplot2::coord_equal(xlim = c(-1, 1) * across, ylim = c(-1, 1) * down,
                         clip = "off", expand = FALSE) +
    ggplot2::labs(title = title,
                  caption = wrap_text(paste0(
                    "Ribbons from sender to receiver (they stop short of ",
                    "the receiver), as wide as the ",
                    if (value == "count") "number of interactions" else
                      "summed score", "; sectors as wide as each type's ",
                    "outgoing and incoming total",
                    if (dropped) paste0(" (the ", nrow(links), " strongest ",
                                        "of ", nrow(links) + dropped,
                                        " pairs)"), "."),
                    caption_chars(room))) +
    ggplot2::theme_void() +
    ggplot2::theme(
      plot.background = white_background(),
      plot.caption = ggplot2::element_text(hjust = 0, colour = "grey30",
                                           size = 8.8),
      plot.caption.position = "plot",
      plot.margin = ggplot2::margin(6, 6, 6, 6, unit = "pt"))
}

# The labels of the sectors `shown` of a chord diagram in a picture of
# `room` (pt), and the room they take beyond the circle (`margin`, pt):
# the font fills the distance between neighbouring sectors' labels, from
# 9 down to 5 pt; labels are shortened in the middle to at most 26
# characters at 7 x 5 in (20 beyond 15 types; as many more as the room is
# larger), and further while they would take more than a quarter of the
# picture's smaller side on each side of the circle (level labels: or what
# its width leaves beside a circle of 0.6 of its height).
chord_labels <- function(shown, room, titled) {
  n <- length(shown)
  side <- min(room[["width"]], room[["height"]] - 40 - 14 * titled)
  chars <- room_chars(if (n > 15) 20L else 26L, room)
  # Level labels (up to 12 types) sit beside the circle, in what the
  # picture's width leaves beyond a circle of 0.6 of its height.
  limit <- side / 4
  if (n <= 12) limit <- max(limit, (room[["width"]] - 0.6 * side) / 2)
  repeat {
    labels <- fit_labels(shown, chars, 1L)
    # Labels take `margin` on each side, the circle (radius r) the rest;
    # neighbouring labels stand 2 pi r / n apart at the rim.
    font <- 9
    for (round in 1:3) {
      margin <- text_width_pt(labels, font) + 8
      r <- chord_radius(n, side, room, margin, font)
      font <- if (n <= 12) 9 else max(5, min(9, 2 * pi * 1.13 * r / n / 1.2))
    }
    margin <- text_width_pt(labels, font) + 8
    if (margin <= limit || chars <= 8L) break
    chars <- chars - 2L
  }
  list(labels = labels, font = font, margin = margin,
       radius = chord_radius(n, side, room, margin, font))
}

# The radius (pt) of a chord diagram's circle of `n` sectors whose labels
# take `margin` beyond it (font `font`), in a picture of `room` whose
# smaller side, less the title's and caption's lines, is `side`: level
# labels (up to 12 types) take room across only, and a line above and
# below; outward labels take it all around.
chord_radius <- function(n, side, room, margin, font) {
  if (n > 12) return(max(20, (side - 2 * margin) / 2))
  max(20, min((room[["height"]] - 40) / 2 - 1.5 * font - 4,
              (room[["width"]] - 2 * margin) / 2))
}

# The outline of one ribbon: the arc a1 -> a2 at the rim, a curve through
# the centre to b1, the arc b1 -> b2 a little inside the rim (the
# receiver's end), and back to a1.
ribbon_points <- function(a1, a2, b1, b2) {
  arc <- function(t1, t2, r) {
    th <- seq(t1, t2, length.out = max(2L, ceiling(abs(t2 - t1) * 30)))
    list(x = r * cos(th), y = r * sin(th))
  }
  bezier <- function(p0, p2) {
    t <- seq(0, 1, length.out = 30)
    list(x = (1 - t)^2 * p0[1] + t^2 * p2[1],
         y = (1 - t)^2 * p0[2] + t^2 * p2[2])
  }
  r_in <- 0.96
  one <- arc(a1, a2, 1)
  two <- bezier(c(cos(a2), sin(a2)), r_in * c(cos(b1), sin(b1)))
  three <- arc(b1, b2, r_in)
  four <- bezier(r_in * c(cos(b2), sin(b2)), c(cos(a1), sin(a1)))
  list(x = c(one$x, two$x, three$x, four$x),
       y = c(one$y, two$y, three$y, four$y))
}
