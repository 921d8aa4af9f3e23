# The levels analysts read a result at: per sender -> receiver, per pathway
# (or category) and pair, per ligand and receiver: how many interactions and
# their summed score, for a result of lr_analysis() and, per condition, of
# lr_compare(). Sums over the long table of rows, grouped once with rowsum().

#' Interactions and scores per pathway, pair and ligand
#'
#' Sums a result's sender -> receiver rows at the levels analysts read:
#' per sender -> receiver pair, per pathway (a KEGG pathway, a GO term or a
#' category of your own) and pair, or per ligand and receiver.
#'
#' For a result of [lr_analysis()], each row of `communication` is an
#' interaction detected from a sender to a receiver; `interactions` counts
#' them and `score` sums their scores. For a result of [lr_compare()], the
#' counts and sums are made in each condition, from the rows detected in it
#' (`detected_ref`, `detected_test`): `interactions_ref`, `score_ref`,
#' `interactions_test`, `score_test` (the suffixes of the table, `_ref` for
#' the reference), then `UP` and `DOWN`, the rows of each call.
#'
#' With `by = "KEGG"`, `"GO"` or `"category"`, a row counts once for each
#' term of its interaction (an interaction in two pathways counts in both),
#' and rows of interactions without a term are left out.
#'
#' @param x The result of [lr_analysis()] or of [lr_compare()].
#' @param contrast For a result of [lr_compare()]: the contrast whose rows
#'   are summed, one of `x$contrasts$contrast`; `NULL`, the default, takes
#'   the first.
#' @param by `"pair"` (sender -> receiver), `"KEGG"`, `"GO"` (both need
#'   `annotations` from [lr_annotations()]), `"category"` (a column of
#'   `annotations`, as for [lr_enrich()]) or `"ligand"` (per ligand and
#'   receiver).
#' @inheritParams lr_enrich
#' @return A data frame: the grouping columns (`sender`, `receiver`; with a
#'   pathway first `id` and `term`; per ligand `ligand` and `receiver`),
#'   then the counts and sums described above, by the summed score (of the
#'   test condition for a comparison) from the largest. For
#'   `by = "ligand"`, `receptors` lists the ligand's receptors in those
#'   rows, `senders` the senders.
#' @seealso [lr_enrich()], [lr_plot_chord()]
#' @export
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' head(lr_summarise(res))
#' head(lr_summarise(res, by = "ligand"))
#' lr <- lr_pairs
#' lr$category <- ifelse(grepl("^TGF", lr$ligand), "TGF-beta", "other")
#' head(lr_summarise(res, by = "category", annotations = lr))
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_summarise <- function(x, by = c("pair", "KEGG", "GO", "category",
                                   "ligand"),
                         annotations = NULL, column = "category",
                         contrast = NULL) {
  call <- sys.call()
  by <- check_choice(call, by, "by", c("pair", "KEGG", "GO", "category",
                                       "ligand"))
  if (inherits(x, "lr_compare") && is.data.frame(x$table)) {
    x <- contrast_part(x, check_contrast_choice(call, x, contrast)$contrast)
  }
  rows <- summary_rows(call, x)
  keys <- c("sender", "receiver")
  if (by == "ligand") keys <- c("ligand", "receiver")
  if (by %in% c("KEGG", "GO", "category")) {
    ann <- annotation_pairs(call, by, annotations, column, NULL, NULL)
    ann <- unique(ann[c("interaction", "id", "term")])
    hit <- match(ann$interaction, unique(rows$name))
    ann <- ann[!is.na(hit), , drop = FALSE]
    per_inter <- split(seq_len(nrow(ann)),
                       factor(ann$interaction, levels = unique(rows$name)))
    which_ann <- per_inter[match(rows$name, names(per_inter))]
    n <- lengths(which_ann)
    idx <- unlist(which_ann, use.names = FALSE)
    rows <- rows[rep(seq_len(nrow(rows)), n), , drop = FALSE]
    rows$id <- ann$id[idx]
    rows$term <- ann$term[idx]
    keys <- c("id", "term", keys)
  }
  summed_by(rows, keys, by == "ligand")
}

# The rows to sum, in one form for both results: the keys, the name, and
# per condition (or once) whether the row counts and its score.
summary_rows <- function(call, x) {
  if (inherits(x, "lr_compare") && is.data.frame(x$table)) {
    t <- x$table
    return(data.frame(
      sender = t$sender, receiver = t$receiver, ligand = t$ligand,
      receptor = t$receptor, name = t$name,
      in_ref = t$detected_ref, score_ref = ifelse(t$detected_ref, t$score_ref, 0),
      in_test = t$detected_test,
      score_test = ifelse(t$detected_test, t$score_test, 0),
      UP = !is.na(t$call) & t$call == "UP",
      DOWN = !is.na(t$call) & t$call == "DOWN",
      stringsAsFactors = FALSE))
  }
  check_lr_result(call, x, "communication")
  t <- x$communication
  data.frame(sender = t$sender, receiver = t$receiver, ligand = t$ligand,
             receptor = t$receptor, name = t$name,
             n = rep(TRUE, nrow(t)), score = t$score,
             stringsAsFactors = FALSE)
}

# Sums the counting columns of `rows` per combination of `keys`.
summed_by <- function(rows, keys, ligand_view) {
  sums <- intersect(c("n", "score", "in_ref", "score_ref", "in_test",
                      "score_test", "UP", "DOWN"), names(rows))
  group <- do.call(paste, c(unname(rows[keys]), sep = "\r"))
  first <- !duplicated(group)
  out <- rows[first, keys, drop = FALSE]
  tot <- rowsum(as.matrix(data.frame(lapply(rows[sums], as.numeric))), group,
                reorder = FALSE)
  tot <- tot[group[first], , drop = FALSE]
  renamed <- c(n = "interactions", in_ref = "interactions_ref",
               in_test = "interactions_test")
  colnames(tot) <- ifelse(colnames(tot) %in% names(renamed),
                          renamed[colnames(tot)], colnames(tot))
  counts <- grep("^interactions|^UP$|^DOWN$", colnames(tot))
  out <- cbind(out, as.data.frame(tot))
  for (k in counts) out[[colnames(tot)[k]]] <- as.integer(out[[colnames(tot)[k]]])
  if (ligand_view) {
    out$receptors <- as.character(tapply(rows$receptor, group, function(r)
      paste(sort(unique(r)), collapse = ", "))[group[first]])
    out$senders <- as.character(tapply(rows$sender, group, function(r)
      paste(sort(unique(r)), collapse = ", "))[group[first]])
  }
  score <- if ("score" %in% names(out)) out$score else out$score_test
  out <- out[do.call(order, c(list(-score), unname(out[keys]))), , drop = FALSE]
  rownames(out) <- NULL
  out
}
