# Over-representation of the changed rows of a comparison: which GO terms,
# KEGG pathways, interactions, cell types or pairs hold more of the UP (or
# DOWN) rows than the tested rows as a whole. One 2 x 2 table per term and
# direction, counted from per-interaction tallies (rowsum over the long
# annotation table), so that every GO term costs one pass over its
# annotations, not over the rows.

#' Over-representation of the changed interactions
#'
#' Tests, for each term (a GO term, a KEGG pathway, an interaction, a
#' ligand, a receptor, a sender, a receiver, a sender -> receiver pair or a
#' category of your own), whether the rows of a comparison called `UP`
#' (then those called `DOWN`) hold more rows of the term than the tested
#' rows as a whole would give: an over-representation analysis (ORA), as
#' scDiffCom's `run_ora()` does it.
#'
#' @section The test:
#' The universe is the tested rows of `x$table`: the sender -> receiver rows
#' with a call (`UP`, `DOWN`, `FLAT` or `NS`; rows without a call, see their
#' `note`, are left out). For a direction (`UP`, say) and a term, each row
#' is counted in a 2 x 2 table: whether it is of the term (a row of an
#' interaction that the term annotates, or of that sender, pair, ...) and
#' whether it is called `UP`:
#' \tabular{lll}{
#'    \tab called UP \tab not called UP \cr
#'   of the term \tab `changed` \tab `unchanged` \cr
#'   not of the term \tab `changed_outside` \tab `unchanged_outside`
#' }
#' This is scDiffCom's table (`COUNTS_VALUE_REGULATED`,
#' `COUNTS_VALUE_NOTREGULATED`, `COUNTS_NOTVALUE_REGULATED`,
#' `COUNTS_NOTVALUE_NOTREGULATED`): rows, not interactions, are counted, so
#' an interaction changed between three pairs of cell types counts three
#' times, and rows whose interaction has no annotation stay in the universe.
#' `p` is the one-sided p-value of Fisher's exact test (the hypergeometric
#' probability of `changed` or more UP rows among the term's rows),
#' `phyper(changed - 1, changed + unchanged, universe - changed - unchanged,
#' changed + changed_outside, lower.tail = FALSE)`; scDiffCom reports the
#' two-sided p-value, which for an over-represented term is at most twice
#' as large. `padj` is Benjamini-Hochberg's adjustment over the terms of
#' one direction with `changed > 0`, as scDiffCom adjusts (the others have
#' `p = 1` and `padj = NA`). `odds_ratio` is, by default, the sample odds
#' ratio `changed * unchanged_outside / (unchanged * changed_outside)`
#' (`Inf` when a term holds every changed row or none of the unchanged);
#' with `odds_ratio = "conditional"`, the conditional maximum-likelihood
#' estimate of [stats::fisher.test()], which scDiffCom reports (slower: one
#' root search per term with `changed > 0`; the others get 0).
#'
#' @section GO terms, levels and the reduction:
#' GO terms carry their `level` (their depth in the GO graph, 1 for the
#' roots) and `aspect`, from scDiffCom's table of terms (see
#' [lr_annotations()]). `go_levels` and `go_aspects` choose the terms
#' tested, before the adjustment. Many GO terms annotate the same
#' interactions of the universe (a term and its ancestors often do): their
#' tables, p-values and odds ratios are then identical. With `reduce =
#' TRUE` (the default) such terms are tested once: among terms whose sets
#' of interactions in the universe are identical, the deepest (the highest
#' level, then the first id) stands for them, and `redundant` counts the
#' others; the adjustment runs over the terms kept. It merges only terms
#' that the test cannot tell apart. `reduce = FALSE` keeps every term, as
#' scDiffCom's `run_ora()` does.
#'
#' `reduce = "nested"` goes on after the test, as scDiffCom's `ReduceGO()`
#' does, on the terms it reduces: those of one direction with `padj <= 0.05`
#' and an odds ratio of at least 1. Among them, a term whose changed
#' interactions (its interactions with a row of that direction) all belong
#' to one deeper such term (of a higher level) says nothing that term does
#' not: it is left out and counted in the `redundant` of the deepest of
#' those terms (then the smallest `p`, then the first id), which stays. The
#' p-values and their adjustment are those of the test over every term, as
#' `ReduceGO()` leaves them. `ReduceGO()` itself groups terms by semantic
#' similarity (\pkg{rrvgo} and \pkg{GOSemSim}, which need GO.db and an
#' organism database) and keeps the best score of each group; the nesting
#' of changed interactions needs neither, and leaves out only terms whose
#' changes another significant term holds whole.
#'
#' @param x The result of [lr_compare()].
#' @param by What the terms are: `"GO"`, `"KEGG"` (both need
#'   `annotations`, from [lr_annotations()]), `"interaction"`, `"ligand"`,
#'   `"receptor"`, `"sender"`, `"receiver"`, `"pair"` (sender -> receiver)
#'   or `"category"` (a column of `annotations`, see `column`).
#' @param annotations For `by = "GO"` or `"KEGG"`, the table of
#'   [lr_annotations()] (of the resource and species of the comparison). For
#'   `by = "category"`, a table with a column `interaction` (the names of
#'   the interactions, `x$table$name`) and the column `column`, for
#'   instance the ligand-receptor table given to [lr_compare()], read with
#'   [as_lr_table()]: several categories of one interaction separated by
#'   `;`.
#' @param column For `by = "category"`, the column of `annotations` that
#'   holds the categories: `"category"` (OmniPath's), `"classification"`
#'   (CellPhoneDB's) or any other.
#' @param direction The directions tested: `c("UP", "DOWN")` (the default),
#'   or one of them.
#' @param go_levels,go_aspects For `by = "GO"`: the levels (integers) and
#'   the aspects (`"biological_process"`, `"molecular_function"`,
#'   `"cellular_component"`) of the terms tested; `NULL` (the default) for
#'   all.
#' @param reduce For `by = "GO"`: whether terms with the same interactions
#'   in the universe are tested once (`TRUE`, the default), and with
#'   `"nested"` also significant terms whose changed interactions a deeper
#'   significant term holds left out (see GO terms, levels and the
#'   reduction); `FALSE` keeps every term.
#' @param odds_ratio `"sample"` (the default) or `"conditional"` (see The
#'   test).
#'
#' @return A data frame, one row per direction and term, ordered by
#'   direction (`UP` first), then `p`, then `id`: `direction`, `by`, `id`
#'   (the term: a GO or KEGG id, the interaction, the cell type, the pair as
#'   `sender -> receiver`, the category), `term` (its name; the id itself
#'   when it has no other), `level` and `aspect` (GO; NA otherwise),
#'   `changed`, `unchanged`, `changed_outside`, `unchanged_outside`,
#'   `universe` (see The test), `odds_ratio`, `p`, `padj` and `redundant`
#'   (the GO terms this one stands for; 0 otherwise). A direction with no
#'   row of its call gives no rows (with a message); a comparison without
#'   any `UP` or `DOWN` row gives a table without rows. When the table of
#'   `x` has a column `contrast` (a comparison of several contrasts), each
#'   contrast's rows are tested on their own (its rows the universe) and
#'   the table starts with the column `contrast`, the contrasts in the
#'   order of their first rows.
#' @seealso [lr_plot_enrich()] for the dot plot; [lr_summarise()];
#'   [lr_annotations()].
#' @references scDiffCom's over-representation analysis: Lagger et al.
#'   (2023), see [lr_database()].
#' @export
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' cells <- sim_conditions$cells
#' res <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
#'                   lr_pairs, permutations = 99)
#' head(lr_enrich(res, by = "pair"))
#' # Categories of your own, as a column of the ligand-receptor table.
#' lr <- lr_pairs
#' lr$category <- ifelse(grepl("^TGF", lr$ligand), "TGF-beta", "other")
#' lr_enrich(res, by = "category", annotations = lr)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_enrich <- function(x, by = c("GO", "KEGG", "interaction", "ligand",
                                "receptor", "sender", "receiver", "pair",
                                "category"),
                      annotations = NULL, column = "category",
                      direction = c("UP", "DOWN"), go_levels = NULL,
                      go_aspects = NULL, reduce = TRUE,
                      odds_ratio = c("sample", "conditional")) {
  call <- sys.call()
  check_lr_compare(call, x)
  by <- check_choice(call, by, "by", enrich_by)
  odds_ratio <- check_choice(call, odds_ratio, "odds_ratio",
                             c("sample", "conditional"))
  direction <- check_directions(call, direction)
  nested <- identical(reduce, "nested")
  if (nested) reduce <- TRUE
  if (!isTRUE(reduce) && !isFALSE(reduce)) {
    arg_error(call, "`reduce` must be TRUE, FALSE or \"nested\", not ",
              describe(reduce), ".")
  }
  one <- function(table, label = "") {
    ora_of_table(call, table, by, annotations, column, direction, go_levels,
                 go_aspects, reduce, nested, odds_ratio, label)
  }
  if (!"contrast" %in% names(x$table)) return(one(x$table))
  # A comparison of several contrasts: each one's rows are a universe.
  contrast <- as.character(x$table$contrast)
  parts <- lapply(unique(contrast), function(k) {
    out <- one(x$table[contrast == k, , drop = FALSE],
               paste0(" (contrast ", k, ")"))
    cbind(contrast = rep(k, nrow(out)), out, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

# The ORA table of the differential table `table` (the rows of one
# contrast); `label` names the contrast in messages.
ora_of_table <- function(call, table, by, annotations, column, direction,
                         go_levels, go_aspects, reduce, nested, odds_ratio,
                         label) {
  tested <- tested_rows(call, table, label)
  sets <- enrich_sets(call, tested, by, annotations, column, go_levels,
                      go_aspects, reduce)
  out <- lapply(direction, function(d) {
    changed <- !is.na(tested$call) & tested$call == d
    if (!any(changed)) {
      varnelo_message("No row of the comparison", label, " is called ", d,
                      ": no over-representation among ", d, " rows.",
                      class = "varnelo_enrich_message")
      return(NULL)
    }
    out <- ora_table(sets, changed, d, by, odds_ratio)
    if (nested && by == "GO") out <- reduce_nested_terms(out, sets, changed)
    out
  })
  out <- do.call(rbind, c(list(empty_ora_table()), out))
  rownames(out) <- NULL
  out
}

enrich_by <- c("GO", "KEGG", "interaction", "ligand", "receptor", "sender",
               "receiver", "pair", "category")

# `direction`: a non-empty subset of UP and DOWN, in that order.
check_directions <- function(call, direction) {
  if (!is.character(direction) || !length(direction) || anyNA(direction) ||
      !all(direction %in% c("UP", "DOWN"))) {
    arg_error(call, "`direction` must be \"UP\", \"DOWN\" or both, not ",
              describe(direction), ".")
  }
  intersect(c("UP", "DOWN"), direction)
}

# The rows of the differential table with a call: the universe. A table
# without calls is an error.
tested_rows <- function(call, table, label = "") {
  if (!"call" %in% names(table) || all(is.na(table$call))) {
    arg_error(call, "`x` has no called rows", label, " (its table has no ",
              "`call`, or every row's call is NA): there is nothing to ",
              "test. See the rows' `note` for why they have no call.")
  }
  table[!is.na(table$call), , drop = FALSE]
}

# The terms as a membership of the universe's rows, through units: each
# row is one unit (its interaction, or its own term for a column of the
# table) and each term holds some units. list(row_unit, n_unit, pair_term,
# pair_unit, id, name, level, aspect, redundant): `pair_term` and
# `pair_unit` pair each term with each of its units, so that a term's
# counts are sums over its units, never over rows x terms.
enrich_sets <- function(call, tested, by, annotations, column, go_levels,
                        go_aspects, reduce) {
  value <- switch(by,
    interaction = tested$name,
    ligand = tested$ligand,
    receptor = tested$receptor,
    sender = tested$sender,
    receiver = tested$receiver,
    pair = paste(tested$sender, "->", tested$receiver),
    NULL)
  if (!is.null(value)) {
    ids <- sort(unique(value))
    k <- length(ids)
    return(list(row_unit = match(value, ids), n_unit = k,
                pair_term = seq_len(k), pair_unit = seq_len(k), id = ids,
                name = ids, level = rep(NA_integer_, k),
                aspect = rep(NA_character_, k), redundant = integer(k)))
  }
  ann <- annotation_pairs(call, by, annotations, column, go_levels,
                          go_aspects)
  # The units are the interactions of the universe; terms of others drop.
  inter <- unique(tested$name)
  ann <- ann[ann$interaction %in% inter, , drop = FALSE]
  ann <- ann[!duplicated(ann[c("interaction", "id")]), , drop = FALSE]
  ids <- sort(unique(ann$id))
  first <- match(ids, ann$id)
  sets <- list(pair_term = match(ann$id, ids),
               pair_unit = match(ann$interaction, inter),
               id = ids, name = ann$term[first], level = ann$level[first],
               aspect = ann$aspect[first], redundant = integer(length(ids)))
  if (by == "GO" && reduce && length(ids)) sets <- reduce_go_terms(sets)
  sets$row_unit <- match(tested$name, inter)
  sets$n_unit <- length(inter)
  sets
}

# The pairs (interaction, term) of `annotations` for `by`, with the term's
# id, name, level and aspect; errors for annotations that cannot serve.
annotation_pairs <- function(call, by, annotations, column, go_levels,
                             go_aspects) {
  if (by %in% c("GO", "KEGG")) {
    need <- c("interaction", "set", "id", "term", "level", "aspect")
    if (is.null(annotations)) {
      arg_error(call, "`by = \"", by, "\"` needs the annotations of the ",
                "resource: `annotations = lr_annotations(species = ...)`. ",
                "Only the curated resource of scDiffCom (lr_database(), ",
                "human, mouse and rat) carries GO terms and KEGG pathways; ",
                "for another table, give its categories with ",
                "`by = \"category\"`.")
    }
    if (!is.data.frame(annotations) || !all(need %in% names(annotations))) {
      arg_error(call, "`annotations` must be the table of lr_annotations() ",
                "(columns ", quoted(need), "), not ", describe(annotations),
                ". Only the curated resource of scDiffCom (lr_database(), ",
                "human, mouse and rat) carries GO terms and KEGG pathways; ",
                "for the categories of another table, use ",
                "`by = \"category\"`.")
    }
    ann <- annotations[annotations$set == by, need, drop = FALSE]
    if (!nrow(ann)) {
      arg_error(call, "`annotations` holds no ", by, " annotation.")
    }
    if (by == "GO") ann <- select_go_terms(call, ann, go_levels, go_aspects)
    return(ann)
  }
  if (!is.character(column) || length(column) != 1L || is.na(column)) {
    arg_error(call, "`column` must be a single column name, not ",
              describe(column), ".")
  }
  if (!is.data.frame(annotations) || !"interaction" %in% names(annotations)) {
    arg_error(call, "`by = \"category\"` needs `annotations`: a table with ",
              "a column `interaction` and the column of categories (",
              "`column`), for instance the ligand-receptor table of the ",
              "comparison; not ", describe(annotations), ".")
  }
  if (!column %in% names(annotations)) {
    arg_error(call, "`annotations` has no column \"", column, "\"; its ",
              "columns are: ", quoted(names(annotations)), ".")
  }
  values <- as.character(annotations[[column]])
  parts <- strsplit(ifelse(is.na(values), "", values), ";", fixed = TRUE)
  parts <- lapply(parts, function(p) unique(trimws(p[nzchar(trimws(p))])))
  n <- lengths(parts)
  ids <- unlist(parts, use.names = FALSE)
  if (!length(ids)) {
    arg_error(call, "the column \"", column, "\" of `annotations` holds no ",
              "category (every value is NA or empty).")
  }
  data.frame(interaction = rep(as.character(annotations$interaction), n),
             id = ids, term = ids, level = NA_integer_,
             aspect = NA_character_, stringsAsFactors = FALSE)
}

# The GO annotations of the levels and aspects asked for.
select_go_terms <- function(call, ann, go_levels, go_aspects) {
  if (!is.null(go_levels)) {
    if (!is.numeric(go_levels) || !length(go_levels) || anyNA(go_levels)) {
      arg_error(call, "`go_levels` must be NULL or GO levels (whole ",
                "numbers), not ", describe(go_levels), ".")
    }
    ann <- ann[!is.na(ann$level) & ann$level %in% go_levels, , drop = FALSE]
  }
  if (!is.null(go_aspects)) {
    aspects <- c("biological_process", "molecular_function",
                 "cellular_component")
    if (!is.character(go_aspects) || !all(go_aspects %in% aspects)) {
      arg_error(call, "`go_aspects` must be NULL or among ",
                quoted(aspects), ", not ", describe(go_aspects), ".")
    }
    ann <- ann[!is.na(ann$aspect) & ann$aspect %in% go_aspects, ,
               drop = FALSE]
  }
  if (!nrow(ann)) {
    arg_error(call, "no GO term of the annotations has the levels and ",
              "aspects asked for (`go_levels`, `go_aspects`).")
  }
  ann
}

# Keeps one GO term of each group of terms with the same interactions of
# the universe: the deepest, then the first id; `redundant` counts the rest.
reduce_go_terms <- function(sets) {
  units <- split(sets$pair_unit, factor(sets$pair_term,
                                        levels = seq_along(sets$id)))
  key <- vapply(units, function(u) paste(sort.int(u), collapse = ","), "")
  level <- ifelse(is.na(sets$level), -1L, sets$level)
  ord <- order(key, -level, sets$id)
  lead <- sort(ord[!duplicated(key[ord])])
  size <- tabulate(match(key, key[lead]), length(lead))
  keep <- sets$pair_term %in% lead
  list(pair_term = match(sets$pair_term[keep], lead),
       pair_unit = sets$pair_unit[keep], id = sets$id[lead],
       name = sets$name[lead], level = sets$level[lead],
       aspect = sets$aspect[lead], redundant = size - 1L)
}

# The ORA table `out` of one direction without its significant GO terms
# (padj <= 0.05, odds ratio >= 1) whose changed interactions (those with a
# row of `changed`) all belong to a deeper significant term: each such
# term is left out and counted in the `redundant` of the deepest of those
# terms (then the smallest p, then the first id), which is itself kept.
reduce_nested_terms <- function(out, sets, changed) {
  sig <- which(!is.na(out$padj) & out$padj <= 0.05 &
                 out$odds_ratio >= 1 & !is.na(out$level))
  if (length(sig) < 2L) return(out)
  hit <- tabulate(sets$row_unit[changed], sets$n_unit) > 0
  term <- match(out$id[sig], sets$id)
  keep <- hit[sets$pair_unit] & sets$pair_term %in% term
  units <- split(sets$pair_unit[keep], factor(sets$pair_term[keep],
                                              levels = term))
  level <- out$level[sig]
  into <- rep(NA_integer_, length(sig))
  for (i in seq_along(sig)) {
    deeper <- which(level > level[i])
    inside <- deeper[vapply(deeper, function(j) {
      all(units[[i]] %in% units[[j]])
    }, TRUE)]
    if (!length(inside)) next
    best <- inside[order(-level[inside], out$p[sig[inside]],
                         out$id[sig[inside]])[1L]]
    into[i] <- best
  }
  gone <- !is.na(into)
  if (!any(gone)) return(out)
  # A term left out brings itself and the terms it stood for.
  extra <- tapply(out$redundant[sig[gone]] + 1L,
                  factor(into[gone], levels = seq_along(sig)), sum)
  extra[is.na(extra)] <- 0L
  out$redundant[sig] <- out$redundant[sig] + as.integer(extra)
  out[-sig[gone], , drop = FALSE]
}

# The ORA table of one direction: `changed` flags the universe's rows of
# that call.
ora_table <- function(sets, changed, direction, by, odds_ratio) {
  k <- length(sets$id)
  unit_changed <- tabulate(sets$row_unit[changed], sets$n_unit)
  unit_rows <- tabulate(sets$row_unit, sets$n_unit)
  term_sum <- function(per_unit) {
    as.vector(rowsum(per_unit[sets$pair_unit], sets$pair_term))
  }
  a <- as.integer(term_sum(unit_changed))
  in_term <- as.integer(term_sum(unit_rows))
  b <- in_term - a
  total_changed <- sum(changed)
  universe <- length(changed)
  c_out <- total_changed - a
  d_out <- universe - total_changed - b
  p <- stats::phyper(a - 1, in_term, universe - in_term, total_changed,
                     lower.tail = FALSE)
  p[a == 0] <- 1
  padj <- rep(NA_real_, k)
  padj[a > 0] <- stats::p.adjust(p[a > 0], method = "BH")
  or <- if (odds_ratio == "sample") {
    sample_odds_ratio(a, b, c_out, d_out)
  } else {
    conditional_odds_ratio(a, b, c_out, d_out)
  }
  out <- data.frame(direction = rep(direction, k), by = rep(by, k),
                    id = sets$id, term = sets$name,
                    level = as.integer(sets$level), aspect = sets$aspect,
                    changed = a, unchanged = b, changed_outside = c_out,
                    unchanged_outside = d_out,
                    universe = rep(universe, k), odds_ratio = or, p = p,
                    padj = padj, redundant = as.integer(sets$redundant),
                    stringsAsFactors = FALSE)
  out[order(out$p, out$id), , drop = FALSE]
}

sample_odds_ratio <- function(a, b, c, d) {
  num <- as.numeric(a) * d
  den <- as.numeric(b) * c
  ifelse(den == 0, ifelse(num == 0, NaN, Inf), num / den)
}

# fisher.test()'s conditional maximum-likelihood estimate, for the terms
# with a changed row (0 for the others, as fisher.test() gives them).
conditional_odds_ratio <- function(a, b, c, d) {
  out <- numeric(length(a))
  for (i in which(a > 0)) {
    out[i] <- stats::fisher.test(matrix(c(a[i], c[i], b[i], d[i]), 2L),
                                 alternative = "greater")$estimate
  }
  unname(out)
}

# The columns of an ORA table, without rows.
empty_ora_table <- function() {
  data.frame(direction = character(), by = character(), id = character(),
             term = character(), level = integer(), aspect = character(),
             changed = integer(), unchanged = integer(),
             changed_outside = integer(), unchanged_outside = integer(),
             universe = integer(), odds_ratio = numeric(), p = numeric(),
             padj = numeric(), redundant = integer(),
             stringsAsFactors = FALSE)
}
