# The dot plot of the partners by cell type, a result of lr_analysis().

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
#' @section Many cell types:
#' The labels are fitted to the picture when it is drawn, at the size of
#' the device (`ggplot2::ggsave()`'s `width` and `height`, a notebook's
#' figure size): in a small picture (about 7 x 5 in) with many cell types or
#' long names, labels are wrapped or shortened in the middle
#' ("CD14+ class...(inflamed)", each label still unique) and text is sized
#' to the rows and columns, so that nothing overlaps; a larger picture gets
#' longer labels, up to the whole names, and text up to the theme's size.
#' Captions are wrapped, and a long list in a caption is cut with a count
#' of what it leaves out. The plot object itself (its `data`, and
#' `ggplot2::ggplot_build()` without an open device) holds the 7 x 5 in
#' fit. In a window resized after drawing, draw the plot again to refit it.
#' For whole names in a small picture, give the cell types shorter names
#' before the analysis, or draw fewer of them (`cell_types`, `senders`,
#' `receivers`).
#'
#' @param x A result of [lr_analysis()].
#' @param cell_types `NULL` (the default) for all cell types of `x`, in the
#'   order of `x$cell_types`, or a character vector of some of them, drawn in
#'   the order given.
#' @param top The number of ligands and receptors to draw, or `NULL` for all
#'   of them: when there are more, those of the interactions of highest
#'   score (in `x$communication`) are kept. The default, 20, keeps their
#'   labels legible at 7 x 5 in; for many more, save a taller picture.
#' @param by The column of `x$communication` whose best rows choose the
#'   `top` partners: `"score"` (the default), or a column of a method or of
#'   the consensus that the table holds (see [lr_analysis()]'s `methods`),
#'   a p-value or a rank from its smallest.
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
lr_plot_dots <- function(x, cell_types = NULL, top = 20, by = "score") {
  call <- sys.call()
  need_package("ggplot2", "to draw plots", call)
  check_lr_result(call, x, "partner_stats")
  types <- check_cell_type_choice(call, cell_types, names(x$cell_types),
                                  "cell_types")
  check_count(call, top, "top", or_null = TRUE)
  by <- check_choice(call, by, "by", score_columns(x$communication))
  stats <- x$partner_stats
  stats <- stats[stats$cell_type %in% types, , drop = FALSE]
  if (!nrow(stats)) {
    return(empty_lr_plot(call, "the result has no matched interaction"))
  }

  measured <- tapply(!is.na(stats$mean), stats$partner, any)
  unmeasured <- names(measured)[!measured]
  stats <- stats[stats$partner %in% names(measured)[measured], , drop = FALSE]
  if (!nrow(stats)) {
    return(empty_lr_plot(call, paste("no ligand or receptor of the matched",
                                     "interactions is in the data")))
  }
  kept <- dots_top_partners(stats, x$communication, top, by)
  stats <- kept$stats
  partners <- unique(stats$partner)
  role <- partner_roles(partners, x$interactions)
  ord <- partner_order(stats, partners, types, role)

  # ggplot draws the first level at the bottom: reversed, the first partner
  # comes on top.
  stats$role <- droplevels(role[match(stats$partner, partners)])
  stats$partner <- factor(stats$partner, levels = rev(partners[ord]))
  stats$cell_type <- factor(stats$cell_type, levels = types)
  stats$overexpressed <- factor(stats$overexpressed %in% TRUE,
                                levels = c(FALSE, TRUE),
                                labels = c("no", "yes"))
  fitted_plot(draw_dots, stats = stats, types = types, role = role,
              top_note = kept$note, unmeasured = sort(unmeasured),
              ring = ring_title(x$pval_threshold))
}

# The dot plot of `stats` (the partners as a factor, the first level at the
# bottom) in a picture of `room`: the caption says which partners were
# kept (`top_note`) and lists those not in the data (`unmeasured`).
draw_dots <- function(stats, types, role, top_note, unmeasured, ring, room) {
  width <- caption_chars(room)
  caption <- c(if (!is.null(top_note)) wrap_text(top_note, width),
               if (length(unmeasured)) {
                 list_caption("Not in the data", unmeasured, width = width,
                              max_lines = 2L)
               })
  caption <- if (length(caption)) paste(caption, collapse = "\n")
  partners <- rev(levels(stats$partner))
  size <- dots_sizes(partners, types, role, caption, room)
  ggplot2::ggplot(stats, aes_of(x = "cell_type", y = "partner")) +
    ggplot2::geom_point(aes_of(size = "fraction", fill = "mean",
                               colour = "overexpressed"),
                        shape = 21,
                        stroke = if (size$biggest < 4) 0.6 else 0.9) +
    ggplot2::facet_grid(role ~ ., scales = "free_y", space = "free_y") +
    dots_scales(size$biggest, ring) +
    ggplot2::scale_x_discrete(labels = type_labeller(types, size$axis$labels)) +
    ggplot2::scale_y_discrete(
      labels = function(partner) size$partner_labels[match(partner, partners)]) +
    ggplot2::labs(x = "cell type", y = NULL, caption = caption) +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = size$axis$text_x,
                   axis.text.y = ggplot2::element_text(size = size$row_font),
                   strip.text.y = ggplot2::element_text(angle = 0, hjust = 0),
                   plot.margin = ggplot2::margin(5.5, 5.5, 5.5, size$left,
                                                 unit = "pt"))
}

# The statistics `stats` of at most `top` partners: when there are more,
# those of the interactions of highest score in `comm`, with the note of a
# caption that says so (NULL when all are kept).
dots_top_partners <- function(stats, comm, top, by = "score") {
  partners <- unique(stats$partner)
  if (is.null(top) || length(partners) <= top) {
    return(list(stats = stats, note = NULL))
  }
  best <- partner_best_scores(comm, partners, by)
  kept <- partners[order(-best)[seq_len(top)]]
  list(stats = stats[stats$partner %in% kept, , drop = FALSE],
       note = paste0("The ", top, " of ", length(partners),
                     " ligands and receptors in the strongest ",
                     "interactions",
                     if (by != "score") paste0(" by ", by), "."))
}

# The role of each of `partners` in the interactions `inter`: a factor of
# "ligands", "receptors" or "ligand and receptor".
partner_roles <- function(partners, inter) {
  roles <- c("ligands", "receptors", "ligand and receptor")
  role <- ifelse(partners %in% inter$ligand,
                 ifelse(partners %in% inter$receptor, roles[[3L]],
                        roles[[1L]]),
                 roles[[2L]])
  factor(role, levels = roles)
}

# The order of `partners`, top to bottom: by role, then by the cell type
# (among `types`) of their highest mean in `stats`, then by that mean,
# highest first.
partner_order <- function(stats, partners, types, role) {
  mean_by <- tapply(stats$mean, list(factor(stats$partner, partners),
                                     factor(stats$cell_type, types)),
                    function(v) v[[1L]])
  mean_by[is.na(mean_by)] <- -Inf
  peak <- max.col(mean_by, ties.method = "first")
  peak_mean <- mean_by[cbind(seq_along(partners), peak)]
  order(role, peak, -peak_mean)
}

# Labels and dots sized to the columns (cell types) and rows (partners, in
# the panels of their roles) of a picture of `room`: the partners' labels
# and the legends take the width, the cell types' labels and the caption
# the height. Returns the partners' labels, the cell types' axis
# (type_axis()), the rows' font, the largest dot (mm) and the left margin
# (pt).
dots_sizes <- function(partners, types, role, caption, room) {
  partner_labels <- fit_labels(partners, room_chars(30L, room))
  n_lines <- if (is.null(caption)) 0L else
    length(strsplit(caption, "\n", fixed = TRUE)[[1L]])
  n_rows <- length(partners) + 1.5 * (nlevels(droplevels(role)) - 1L)
  axis <- type_axis(types, function(axis) {
    c(x = (room[["width"]] - text_width_pt(partner_labels, 7) - 225) /
        length(types))
  }, room, width = c(20L, 16L))
  row_step <- (room[["height"]] - axis$extent - 40 - 11 * n_lines) / n_rows
  row_font <- axis_font(row_step, smallest = 4)
  list(partner_labels = partner_labels, axis = axis, row_font = row_font,
       biggest = max(1.5, min(6, 0.95 * min(row_step, axis$step) /
                                ggplot2::.pt)),
       left = max(5.5, axis$overhang - text_width_pt(partner_labels,
                                                     row_font)))
}

# The title of the legend of the rings, with the threshold of the
# over-expression test when the result has one.
ring_title <- function(threshold) {
  if (is.numeric(threshold) && length(threshold) == 1L) {
    paste0("over-expressed\n(p < ", format(threshold, digits = 3), ")")
  } else {
    "over-expressed"
  }
}

# The scales and legends of the dot plot: the dots' area (the largest
# `biggest` mm), their fill (the mean) and their ring (over-expressed,
# under `ring_title`).
dots_scales <- function(biggest, ring_title) {
  list(
    ggplot2::scale_size_area(name = "cells expressing", max_size = biggest,
                             limits = c(0, 1), breaks = c(0.25, 0.5, 0.75, 1),
                             labels = function(v) paste0(100 * v, "%")),
    ggplot2::scale_fill_viridis_c(name = "mean expression\n(log-normalised)",
                                  direction = -1, na.value = "grey85",
                                  guide = short_colourbar(order = 1L)),
    ggplot2::scale_colour_manual(name = ring_title,
                                 values = c(no = "grey60", yes = "black"),
                                 drop = FALSE),
    ggplot2::guides(
      size = ggplot2::guide_legend(order = 2L,
                                   override.aes = list(fill = "grey40")),
      colour = ggplot2::guide_legend(order = 3L, direction = "horizontal",
                                     title.position = "top",
                                     override.aes = list(size = 4,
                                                         stroke = 1.2))))
}
