# Interaction bubbles between chosen cell types, a result of lr_analysis().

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
#' Among the rows between the chosen senders and receivers, the strongest
#' are drawn first: rows are taken from the highest score down, each one
#' whose interaction is among the first `top` interactions taken and whose
#' pair of cell types is among the first `top_pairs` pairs taken (a row
#' that would need one more is skipped), and every row of the interactions
#' and pairs so taken is drawn. So the best row of the result is always
#' drawn, every row stronger than any left out is drawn, and every
#' interaction (a row of the plot, the best on top) and every pair (a
#' column, sorted by sender, in the order of `senders`, then by receiver,
#' in the order of `receivers`) has a bubble. The caption says what was
#' left out: how many interactions, pairs and rows, and the strongest row
#' not drawn. Pick senders and receivers to see the others.
#'
#' @inheritParams lr_plot_dots
#' @param senders,receivers `NULL` (the default) for all cell types of `x`,
#'   or a character vector of some of them: the sending and the receiving
#'   cell types to draw.
#' @param top The number of interactions to draw (those of the strongest
#'   rows), or `NULL` for all of them.
#' @param top_pairs The number of pairs of cell types to draw (those of the
#'   strongest rows of these interactions), or `NULL` for all of them.
#'
#' @inherit lr_plot_dots return
#' @inheritSection lr_plot_dots Many cell types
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

  taken <- strongest_rows(comm, top, top_pairs)
  drawn <- taken$comm[taken$keep, , drop = FALSE]
  p <- bubbles_p(drawn)
  drawn$significance <- -log10(pmax(p$p, 2^-53))
  fitted_plot(draw_bubbles, comm = drawn, key = taken$key[taken$keep],
              types = types, senders = senders, receivers = receivers,
              p_title = p$title, left_out = bubbles_caption(
                taken$comm, taken$keep, taken$n_keys[["taken"]],
                taken$n_keys[["all"]], taken$n_pairs[["taken"]],
                taken$n_pairs[["all"]]))
}

# The bubble plot of the rows `comm` (keys `key`, the strongest first) in a
# picture of `room`; `left_out`, the sentence of the caption (NULL for
# none).
draw_bubbles <- function(comm, key, types, senders, receivers, p_title,
                         left_out, room) {
  comm <- bubbles_grid(comm, key, types, senders, receivers, room)
  size <- bubbles_sizes(comm, room)
  ggplot2::ggplot(comm, aes_of(x = "pair", y = "interaction")) +
    ggplot2::geom_point(aes_of(colour = "score", size = "significance")) +
    ggplot2::scale_colour_viridis_c(name = "score", direction = -1, end = 0.95,
                                    na.value = "grey70",
                                    guide = short_colourbar(order = 1L)) +
    ggplot2::scale_size(name = p_title, range = c(min(1, size$biggest / 2),
                                                  size$biggest),
                        limits = c(0, NA),
                        guide = ggplot2::guide_legend(order = 2L)) +
    ggplot2::labs(x = "sender -> receiver", y = NULL,
                  caption = if (!is.null(left_out)) {
                    wrap_text(left_out, caption_chars(room))
                  }) +
    lr_plot_theme() +
    ggplot2::theme(axis.text.x = upright_text(size = size$x_font,
                                              lineheight = 0.9),
                   axis.text.y = ggplot2::element_text(size = size$y_font))
}

# The rows of `comm` to draw: from the strongest down (a missing score
# counts as 0), each taken while its interaction is one of at most `top`
# and its pair of cell types one of at most `top_pairs` (an interaction is
# keyed by all three of its fields: a name may repeat with other partners).
# Every row of these interactions between these pairs is drawn: the
# strongest rows down to the first that is left out, and more below it;
# every interaction and pair drawn has a row. Returns the rows sorted
# (comm), their keys (key), those drawn (keep), and the numbers of
# interactions and pairs taken and in all (n_keys, n_pairs).
strongest_rows <- function(comm, top, top_pairs) {
  score <- ifelse(is.na(comm$score), 0, comm$score)
  comm <- comm[order(-score, seq_along(score)), , drop = FALSE]
  key <- paste(comm$ligand, comm$receptor, comm$name, sep = "\r")
  pair <- paste(comm$sender, comm$receiver, sep = "\r")
  key_id <- match(key, key)
  pair_id <- match(pair, pair)
  n_keys <- length(unique(key_id))
  n_pairs <- length(unique(pair_id))
  max_keys <- if (is.null(top)) n_keys else min(top, n_keys)
  max_pairs <- if (is.null(top_pairs)) n_pairs else min(top_pairs, n_pairs)
  key_in <- logical(length(key))
  pair_in <- logical(length(pair))
  taken_keys <- taken_pairs <- 0L
  for (i in seq_along(key)) {
    if (taken_keys == max_keys && taken_pairs == max_pairs) break
    new_key <- !key_in[[key_id[[i]]]]
    new_pair <- !pair_in[[pair_id[[i]]]]
    if ((new_key && taken_keys == max_keys) ||
        (new_pair && taken_pairs == max_pairs)) next
    key_in[[key_id[[i]]]] <- TRUE
    pair_in[[pair_id[[i]]]] <- TRUE
    taken_keys <- taken_keys + new_key
    taken_pairs <- taken_pairs + new_pair
  }
  list(comm = comm, key = key, keep = key_in[key_id] & pair_in[pair_id],
       n_keys = c(taken = taken_keys, all = n_keys),
       n_pairs = c(taken = taken_pairs, all = n_pairs))
}

# The rows drawn `comm` (keys `key`, the strongest first) with their row of
# the plot (interaction: from the best score down, the best on top, a name
# that repeats with other partners followed by them) and their column
# (pair: by sender, then receiver, in the order of `senders` and
# `receivers`; long names shortened to fit a picture of `room`, and a long
# label on two lines).
bubbles_grid <- function(comm, key, types, senders, receivers, room) {
  keys <- unique(key)
  first <- match(keys, key)
  label <- comm$name[first]
  twins <- label %in% label[duplicated(label)]
  label[twins] <- paste0(label[twins], " (", comm$ligand[first][twins], "-",
                         comm$receptor[first][twins], ")")
  label <- fit_labels(label, room_chars(40L, room))
  comm$interaction <- factor(label[match(key, keys)], levels = rev(label))

  pair_order <- order(match(comm$sender, senders),
                      match(comm$receiver, receivers))
  short <- fit_labels(types, room_chars(24L, room))
  from <- short[match(comm$sender, types)]
  to <- short[match(comm$receiver, types)]
  long <- nchar(from) + nchar(to) > room_chars(26L, room)
  pair <- ifelse(long, paste0(from, " ->\n", to), paste(from, "->", to))
  comm$pair <- factor(pair, levels = unique(pair[pair_order]))
  comm
}

# The fonts of the axes (x_font, y_font) and the largest bubble (biggest,
# mm) of the bubble plot of `comm`, sized to its rows and columns in a
# picture of `room`.
bubbles_sizes <- function(comm, room) {
  rows_across <- text_width_pt(levels(comm$interaction), 8.8)
  cols_down <- text_width_pt(levels(comm$pair), 8.8)
  row_step <- (room[["height"]] - min(cols_down, 0.42 * room[["height"]]) -
                 60) / nlevels(comm$interaction)
  col_step <- (room[["width"]] - rows_across - 130) / nlevels(comm$pair)
  two_lines <- any(grepl(" ->\n", levels(comm$pair), fixed = TRUE))
  list(y_font = axis_font(row_step),
       x_font = axis_font(col_step, lines = if (two_lines) 2L else 1L),
       biggest = max(1.5, min(6, 0.9 * min(row_step, col_step) /
                                ggplot2::.pt)))
}

# The p-value that sizes the bubbles of `comm` (p) and its legend (title):
# the permutation p-value when the result has one, else the smaller of
# those of the partners' over-expression.
bubbles_p <- function(comm) {
  if ("perm_p" %in% names(comm)) {
    list(p = comm$perm_p, title = "-log10 p\n(permutations)")
  } else {
    list(p = pmin(comm$ligand_p, comm$receptor_p, na.rm = TRUE),
         title = "-log10 p\n(over-expression)")
  }
}

# The caption of the bubble plot: what it draws, and what it leaves out of
# the rows `comm` (sorted from the strongest down; `keep` marks those
# drawn): how many rows, and the strongest of them, above which every row
# is drawn. NULL when nothing is left out.
bubbles_caption <- function(comm, keep, n_drawn, n_keys, n_shown_pairs,
                            n_pairs) {
  if (all(keep)) return(NULL)
  what <- paste(c(
    if (n_drawn < n_keys) {
      paste(n_drawn, "of", big_number(n_keys), "interactions")
    },
    if (n_shown_pairs < n_pairs) {
      paste(n_shown_pairs, "of", big_number(n_pairs), "pairs of cell types")
    }), collapse = " and ")
  out <- which(!keep)[[1L]]
  score <- comm$score[[out]]
  best_out <- paste0(comm$name[[out]], ", ", comm$sender[[out]], " -> ",
                     comm$receiver[[out]], " (score ",
                     if (is.na(score)) "NA" else signif(score, 3), ")")
  paste0("The ", what, " of the strongest rows. Not drawn: ",
         big_number(sum(!keep)), " of ", big_number(length(keep)),
         " rows, the strongest ", best_out,
         "; every row of higher score is drawn.")
}
