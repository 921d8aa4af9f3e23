# The pieces every picture shares (R/plot-*.R: a dot plot of the partners
# by cell type, a sender x receiver heatmap, interaction bubbles, a network
# of cell types, and the pictures of lr_compare()). Each picture reads the
# per-cell-type tables of a result (`partner_stats`, `communication`,
# `cell_types`), builds a ggplot object and returns it without printing;
# ggplot2 is optional and loaded by each picture. Labels, text and captions
# are fitted to the picture's size when it is drawn (fitted_plot(), below),
# for 6 cell types as for 40: shortened and small in a small picture, whole
# and at the theme's size in a large one. Colours are viridis scales
# (readable with any colour vision, and in grey), light for small values
# and dark for large ones, so that weak signals fade into the white
# background.

# ---- fitted when drawn ----------------------------------------------------
# A picture's labels, fonts and sizes depend on the room it is drawn in, in
# pt (1/72 in): width and height. Each picture is made by a function of
# that room (`draw`); fitted_plot() returns what it draws in 7 x 5 in
# (ggsave()'s size in a small window, a notebook's figure), and
# ggplot_build(), which every print, ggsave() and ggplotGrob() calls, draws
# it again for the device it is drawn on, with whatever the user added to
# it since (layers, scales, themes, labels) put back on top.
default_room <- c(width = 504, height = 360)

# The plot that `fun(..., room = room)` makes, refitted when drawn. The
# arguments are kept as given (what `fun` draws from, not the result), so
# that the plot holds no more than its data.
fitted_plot <- function(fun, ...) {
  args <- list(...)
  draw <- function(room) do.call(fun, c(args, list(room = room)))
  p <- draw(default_room)
  # Adding to a plot clones its scales: ours are known by this mark, which
  # a clone inherits.
  for (scale in p$scales$scales) scale$varnelo_fitted <- TRUE
  p$varnelo_fit <- list(draw = draw, room = default_room, made = p)
  class(p) <- c("varnelo_plot", class(p))
  p
}

# The room (pt) of the current device, or NULL when none is open (no
# device is opened for the question: the plot keeps its 7 x 5 in fit).
drawing_room <- function() {
  if (grDevices::dev.cur() == 1L) return(NULL)
  c(width = grid::convertWidth(grid::unit(1, "npc"), "bigpts",
                               valueOnly = TRUE),
    height = grid::convertHeight(grid::unit(1, "npc"), "bigpts",
                                 valueOnly = TRUE))
}

# Builds a plot of varnelo for the device it is drawn on: drawn again for
# that room when it is not the room it was made for, then built as any
# ggplot.
#' @exportS3Method ggplot2::ggplot_build
ggplot_build.varnelo_plot <- function(plot) {
  fit <- plot$varnelo_fit
  plot$varnelo_fit <- NULL
  class(plot) <- setdiff(class(plot), "varnelo_plot")
  room <- drawing_room()
  if (!is.null(fit) && !is.null(room) && all(room > 0) &&
      any(abs(room - fit$room) > 1)) {
    plot <- refit_plot(plot, fit$made, fit$draw(room))
  }
  ggplot2::ggplot_build(plot)
}

# The plot `new` (drawn for another room) with what the user changed in
# `user` since it was `made`: data, mapping, coordinates and facets
# replaced, layers added, scales, labels, guides and theme elements set.
refit_plot <- function(user, made, new) {
  for (what in c("data", "mapping", "coordinates", "facet", "plot_env")) {
    if (!identical(user[[what]], made[[what]])) new[[what]] <- user[[what]]
  }
  n <- length(made$layers)
  same <- length(user$layers) >= n &&
    all(vapply(seq_len(n), function(i) {
      identical(user$layers[[i]], made$layers[[i]])
    }, TRUE))
  new$layers <- if (same) c(new$layers, user$layers[-seq_len(n)]) else
    user$layers
  for (scale in user$scales$scales) {
    if (!isTRUE(scale$varnelo_fitted)) new$scales$add(scale)
  }
  new$labels <- changed_entries(user$labels, made$labels, new$labels)
  new$guides <- changed_entries(user$guides, made$guides, new$guides)
  theme <- changed_entries(user$theme, made$theme, new$theme)
  for (a in c("complete", "validate")) {
    if (!identical(attr(user$theme, a), attr(made$theme, a))) {
      attr(theme, a) <- attr(user$theme, a)
    }
  }
  new$theme <- theme
  new
}

# `new` with the entries of the list `user` that differ from `made` (those
# the user set, or removed).
changed_entries <- function(user, made, new) {
  for (name in union(names(user), names(made))) {
    if (identical(user[[name]], made[[name]])) next
    if (is.null(user[[name]])) new[[name]] <- NULL else
      new[[name]] <- user[[name]]
  }
  new
}

# How much larger than 7 x 5 in the room is (at least 1): the factor of
# the labels' widths in characters.
room_scale <- function(room) {
  max(1, min(room[["width"]] / default_room[["width"]],
             room[["height"]] / default_room[["height"]]))
}

# `chars` characters, as many more as the room is larger than 7 x 5 in.
room_chars <- function(chars, room) {
  as.integer(round(chars * room_scale(room)))
}

# A count with a comma every three digits.
big_number <- function(n) format(n, big.mark = ",", scientific = FALSE)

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

# The theme of the plots with axes: light grid, legible text.
lr_plot_theme <- function() {
  ggplot2::theme_bw(base_size = 11) +
    ggplot2::theme(
      panel.grid.major = ggplot2::element_line(colour = "grey92"),
      panel.grid.minor = ggplot2::element_blank(),
      strip.background = ggplot2::element_rect(fill = "grey95",
                                               colour = "grey70"),
      plot.caption = ggplot2::element_text(hjust = 0, colour = "grey30"),
      plot.caption.position = "plot",
      legend.key.height = ggplot2::unit(1, "lines"),
      # From the top down: beside a short panel, the legends go on past it
      # rather than above the plot.
      legend.justification = "top")
}

# Axis text at 45 degrees, ending at its tick; `size` and `lineheight`
# NULL for the theme's.
slanted_text <- function(size = NULL, lineheight = NULL) {
  ggplot2::element_text(angle = 45, hjust = 1, vjust = 1, size = size,
                        lineheight = lineheight)
}

# Axis text upright (at 90 degrees), ending at its tick.
upright_text <- function(size = NULL, lineheight = NULL) {
  ggplot2::element_text(angle = 90, hjust = 1, vjust = 0.5, size = size,
                        lineheight = lineheight)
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
    ggplot2::theme_void() +
    ggplot2::theme(plot.background = white_background())
}

# The background of a picture: white, without a frame (a PNG of a plot of
# theme_void() would be transparent).
white_background <- function() {
  ggplot2::element_rect(fill = "white", colour = NA)
}

# The number of rows of `comm` (value "count") or their summed score
# ("score") for every sender among `senders` and receiver among
# `receivers` (by default the same cell types), as a data frame with one
# row per pair (sender, receiver, value), 0 for pairs without rows.
sender_receiver_values <- function(comm, senders, value, receivers = senders) {
  sender <- factor(comm$sender, levels = senders)
  receiver <- factor(comm$receiver, levels = receivers)
  weight <- if (value == "count") {
    rep(1, nrow(comm))
  } else {
    w <- oriented_score(comm, value, log = TRUE)
    ifelse(is.na(w), 0, w)
  }
  sums <- tapply(weight, list(sender, receiver), sum)
  sums[is.na(sums)] <- 0
  data.frame(sender = factor(rep(senders, times = length(receivers)),
                             levels = senders),
             receiver = factor(rep(receivers, each = length(senders)),
                               levels = receivers),
             value = as.vector(sums),
             stringsAsFactors = FALSE)
}

# The senders and receivers of a sender-receiver matrix of `values`
# (sender_receiver_values()) in the order `order`: "types", as given;
# "total", the largest row (or column) sum first, ties as given; "cluster",
# the order of the leaves of a hierarchical clustering of the rows (or
# columns; stats::hclust(), complete linkage of their Euclidean distances),
# as given for fewer than three.
ordered_pairs <- function(values, senders, receivers, order) {
  m <- matrix(values$value, length(senders), length(receivers))
  by <- function(m, names) {
    if (order == "total") return(names[order(-rowSums(m), seq_along(names))])
    if (order == "cluster" && length(names) >= 3L) {
      return(names[stats::hclust(stats::dist(m))$order])
    }
    names
  }
  list(senders = by(m, senders), receivers = by(t(m), receivers))
}

# The cell types that the user picked as `senders` and `receivers` of the
# result's `types` (check_cell_type_choice()), and the order of a
# sender-receiver picture: one of "types", "total", "cluster".
check_pairs_choice <- function(call, senders, receivers, types, order) {
  list(senders = check_cell_type_choice(call, senders, types, "senders"),
       receivers = check_cell_type_choice(call, receivers, types,
                                          "receivers"),
       order = check_choice(call, order, "order",
                            c("types", "total", "cluster")))
}

# The highest score of the rows of `comm` in which each of `partners` is the
# ligand or the receptor; -Inf for a partner in none.
partner_best_scores <- function(comm, partners, by = "score") {
  best <- rep(-Inf, length(partners))
  if (!is.data.frame(comm) || !nrow(comm)) return(best)
  score <- oriented_score(comm, by)
  score <- ifelse(is.na(score), if (by == "score") 0 else -Inf, score)
  for (side in c("ligand", "receptor")) {
    side_best <- tapply(score, comm[[side]], max)
    at <- match(partners, names(side_best))
    best <- pmax(best, ifelse(is.na(at), -Inf, side_best[at]))
  }
  best
}

# ---- heatmaps of sender x receiver tiles -----------------------------------

# The ink of the numbers written on tiles of `value` (NA for a blank
# tile): white on the darkest, black on the others.
tile_ink <- function(value) {
  shade <- value / max(c(0, value), na.rm = TRUE)
  ifelse(!is.na(shade) & shade > 0.55, "white", "black")
}

# The layers and scales of a heatmap whose data have the columns value,
# label and ink: white-edged tiles (`linewidth`) filled light to dark
# (grey for NA) under a legend `fill_name` with `breaks`, and the numbers
# at `text_size` (mm).
tile_layers <- function(linewidth, text_size, fill_name, breaks) {
  list(ggplot2::geom_tile(aes_of(fill = "value"), colour = "white",
                          linewidth = linewidth),
       ggplot2::geom_text(aes_of(label = "label", colour = "ink"),
                          size = text_size),
       ggplot2::scale_colour_identity(),
       ggplot2::scale_fill_viridis_c(name = fill_name, direction = -1,
                                     na.value = "grey93", breaks = breaks))
}

# Square tiles, receivers across and senders down, edge to edge, labelled
# by `labels` (a function of the cell types); `drop = FALSE` keeps the
# cell types without any tile.
tile_axes <- function(labels, drop = TRUE) {
  list(ggplot2::coord_equal(),
       ggplot2::scale_x_discrete(expand = c(0, 0), drop = drop,
                                 labels = labels),
       ggplot2::scale_y_discrete(expand = c(0, 0), drop = drop,
                                 labels = labels))
}

# A labeller of the cell types `types`: their `labels`, by name.
type_labeller <- function(types, labels) {
  function(type) labels[match(as.character(type), types)]
}

# Legend title of a sender-receiver value, with its unit.
value_title <- function(value) {
  if (value == "count") return("interactions\n(number)")
  if (value == "score") return("summed score")
  if (score_ascending(value)) paste0("summed\n-log10 ", value) else
    paste0("summed\n", value)
}

# ---- the methods' columns (lr_analysis(methods = )) ------------------------

# The columns of the table `comm` that a picture can be asked to show:
# "score" and the methods' and consensus columns it holds (and perm_p).
score_columns <- function(comm) {
  c("score", intersect(c("perm_p", lr_result_schema$methods,
                         lr_result_schema$consensus), names(comm)))
}

# Whether the smallest of a column is its best (p-values and ranks).
score_ascending <- function(column) {
  column %in% c("perm_p", "perm_padj", "cellphonedb_p", "aggregate_rank",
                "mean_rank")
}

# The column `column` of `comm` oriented so that larger is better: itself,
# or for a p-value or a rank its negation (`log`: -log10 of it instead, for
# sums of p-values and aggregate ranks).
oriented_score <- function(comm, column, log = FALSE) {
  v <- comm[[column]]
  if (!score_ascending(column)) return(v)
  if (log) -log10(v) else -v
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

# ---- labels and captions at atlas size -----------------------------------
# Labels are shortened and text sized so that neighbouring rows and columns
# of the picture's room do not overlap, however many cell types there are;
# a larger picture has more room and gets longer labels, up to the whole
# names. Widths of text are estimated at 0.58 em a character, the average
# of a sans-serif font's letters.
char_em <- 0.58

# Characters in a line of a caption (8.8 pt) across a picture of `room`, for
# names in capitals (0.65 em a character).
caption_chars <- function(room = default_room) {
  floor((room[["width"]] - 16) / (0.65 * 8.8))
}

# Labels of the cell types `types` on an axis (or two), sized to the room
# the plot leaves them in a picture of `room`. `steps(axis)` gives the
# distance in pt between the ticks of the axes (a vector: the smallest
# counts) when the labels take `axis$width` pt across (on the y axis) and
# `axis$extent` pt down (on the x axis). A long name is wrapped on two
# lines of `width[2]` characters when the steps allow two lines of 7 pt,
# else shortened to one of `width[1]` (both as many more as the room is
# larger than 7 x 5 in, so that a large picture shows whole names); text
# is at most 8.8 pt (the theme's axis text) and at least 5 pt. The x
# labels are slanted when they are up to 12 of one line each, upright
# otherwise (slanted, more or longer labels run into each other). Returns
# the labels, their font, the step and the two axis.text elements.
type_axis <- function(types, steps, room, width = c(24L, 24L)) {
  n <- length(types)
  width <- room_chars(width, room)
  font <- 8.8
  lines <- 2L
  for (round in 1:3) {
    labels <- fit_labels(types, width[[lines]], lines)
    slanted <- n <= 12L && !any(grepl("\n", labels, fixed = TRUE))
    across <- text_width_pt(labels, font)
    down <- if (slanted) 0.71 * across + 1.25 * font * lines else across
    step <- min(steps(list(width = across, extent = down)))
    lines <- if (step >= 2 * 1.25 * 7) 2L else 1L
    labels <- fit_labels(types, width[[lines]], lines)
    font <- axis_font(step, max(1L, lengths(strsplit(labels, "\n",
                                                     fixed = TRUE))))
  }
  slanted <- n <= 12L && !any(grepl("\n", labels, fixed = TRUE))
  text_x <- if (slanted) {
    slanted_text(size = font, lineheight = 0.9)
  } else {
    upright_text(size = font, lineheight = 0.9)
  }
  # A slanted first label reaches left of the axis by its width across.
  overhang <- if (slanted && n) 0.71 * text_width_pt(labels[[1L]], font) else 0
  list(labels = labels, font = font, step = step, width = across,
       extent = down,
       overhang = overhang, text_x = text_x,
       text_y = ggplot2::element_text(size = font, lineheight = 0.9))
}

# The size (pt) of the numbers `labels` written in square tiles `step` pt
# wide: at most 10 pt, filling at most 0.55 of a tile's height and 0.85 of
# its width.
tile_number_pt <- function(labels, step) {
  digits <- max(1L, nchar(labels))
  min(10, 0.55 * step, 0.85 * step / (0.6 * digits))
}

# The font size (pt) of labels of `lines` lines each on an axis whose ticks
# are `step` pt apart: the lines of one label fill at most its step, within
# [smallest, largest].
axis_font <- function(step, lines = 1L, largest = 8.8, smallest = 5) {
  max(smallest, min(largest, step / (1.25 * lines)))
}

# The width in pt of the longest line of `labels` at `font` pt.
text_width_pt <- function(labels, font) {
  if (!length(labels)) return(0)
  lines <- unlist(strsplit(labels, "\n"))
  char_em * font * max(0L, nchar(lines))
}

# `label` cut to at most `width` characters by leaving out its middle:
# "CD14+ classical monocyte (inflamed)" becomes "CD14+ class...(inflamed)".
# The end is kept as whole words when the last words take at most 3/5 of
# the room (the state or subtype an atlas puts last), else as its last
# 2/5; the start fills the rest.
shorten_middle <- function(label, width) {
  n <- nchar(label)
  if (n <= width) return(label)
  keep <- max(2L, width - 3L)
  words <- strsplit(label, " ", fixed = TRUE)[[1L]]
  tail <- ""
  for (k in rev(seq_along(words)[-1L])) {
    try_tail <- paste(words[k:length(words)], collapse = " ")
    if (nchar(try_tail) > (keep * 3L) %/% 5L) break
    tail <- try_tail
  }
  if (!nzchar(tail)) tail <- substr(label, n - (keep * 2L) %/% 5L + 1L, n)
  head <- sub(" +$", "", substr(label, 1L, keep - nchar(tail)))
  paste0(head, "...", tail)
}

# One label on at most `lines` lines of at most `width` characters: wrapped
# at spaces and hyphens (wrap_words()), and shortened in the middle
# (shorten_middle()) as little as needed when it does not fit.
fit_label <- function(label, width, lines) {
  room <- width * lines
  repeat {
    short <- shorten_middle(label, room)
    wrapped <- wrap_words(short, width)
    if (!nzchar(short)) return("")
    if (length(wrapped) <= lines && all(nchar(wrapped) <= width)) {
      return(paste(wrapped, collapse = "\n"))
    }
    if (room <= width) return(shorten_middle(label, width))
    room <- room - 1L
  }
}

# `label` broken into lines of at most `width` characters where it can be:
# after a space or a hyphen ("cancer-" / "associated"); a longer word stays
# whole.
wrap_words <- function(label, width) {
  pieces <- regmatches(label, gregexpr("[^ -]*[ -]*", label))[[1L]]
  pieces <- pieces[nzchar(pieces)]
  lines <- character(0)
  line <- ""
  for (piece in pieces) {
    longer <- sub(" +$", "", paste0(line, piece))
    if (nzchar(line) && nchar(longer) > width) {
      lines <- c(lines, sub(" +$", "", line))
      line <- piece
    } else {
      line <- paste0(line, piece)
    }
  }
  c(lines, sub(" +$", "", line))
}

# Labels for the unique names `labels` on at most `lines` lines of at most
# `width` characters (fit_label()). Shortened labels are kept unique: two
# that come out the same are given more room, a character at a time, until
# they differ (at worst they are left whole).
fit_labels <- function(labels, width, lines = 1L) {
  labels <- as.character(labels)
  widths <- rep(as.integer(width), length(labels))
  longest <- max(0L, nchar(labels))
  repeat {
    out <- mapply(fit_label, labels, widths, lines, USE.NAMES = FALSE)
    flat <- gsub("\n", " ", out)
    twins <- flat %in% flat[duplicated(flat)] & out != labels
    if (!any(twins)) return(out)
    grow <- twins & widths < longest
    if (!any(grow)) {
      out[twins] <- labels[twins]
      return(out)
    }
    widths[grow] <- widths[grow] + 1L
  }
}

# A caption that lists `items` after `lead`, in lines of at most `width`
# characters and at most `max_lines` of them: "Not in the data: A, B, C."
# When they do not all fit, the first ones that do are listed and the rest
# counted, with the total after `lead`: "Not in the data (137): A, B and
# 135 more."
list_caption <- function(lead, items, width = caption_chars(),
                         max_lines = 3L) {
  n <- length(items)
  fits <- function(text) length(strwrap(text, width = width + 1L)) <= max_lines
  text <- paste0(lead, ": ", paste(items, collapse = ", "), ".")
  if (fits(text)) return(paste(strwrap(text, width = width + 1L),
                               collapse = "\n"))
  text <- paste0(lead, " (", n, "): ", n, " not listed.")
  for (k in seq_len(n - 1L)) {
    try_text <- paste0(lead, " (", n, "): ",
                       paste(items[seq_len(k)], collapse = ", "), " and ",
                       n - k, " more.")
    if (!fits(try_text)) break
    text <- try_text
  }
  paste(strwrap(text, width = width + 1L), collapse = "\n")
}

# A sentence broken into lines of at most `width` characters.
wrap_text <- function(text, width = caption_chars()) {
  paste(strwrap(text, width = width + 1L), collapse = "\n")
}
