# lr_enrich(): the over-representation of UP and DOWN rows, checked against
# a plain-R recomputation (fisher.test(), p.adjust()) on sim_conditions, the
# GO reduction, the categories of a table, and bad input.

cells <- sim_conditions$cells
res <- suppressMessages(lr_compare(sim_conditions$counts, cells$cell_type,
                                   cells$condition, lr_pairs,
                                   permutations = 999))

# A small annotation table in the form of lr_annotations(): GO terms built
# so that two share their interactions (GO:3 deeper than GO:2), one (GO:9)
# annotates interactions absent from the data, and two KEGG pathways.
inter <- unique(res$table$name)
tgf <- grep("^TGF", inter, value = TRUE)
fake_annotations <- rbind(
  data.frame(interaction = inter, set = "GO", id = "GO:1", term = "root",
             level = 1L, aspect = "biological_process"),
  data.frame(interaction = tgf, set = "GO", id = "GO:2", term = "tgf",
             level = 3L, aspect = "biological_process"),
  data.frame(interaction = tgf, set = "GO", id = "GO:3", term = "tgf deep",
             level = 5L, aspect = "biological_process"),
  data.frame(interaction = inter[seq(1, length(inter), 3)], set = "GO",
             id = "GO:4", term = "every third", level = 4L,
             aspect = "molecular_function"),
  data.frame(interaction = "NOT:THERE", set = "GO", id = "GO:9",
             term = "absent", level = 2L, aspect = "biological_process"),
  data.frame(interaction = inter[1:5], set = "KEGG", id = "path:1",
             term = "first five", level = NA_integer_, aspect = NA_character_),
  data.frame(interaction = inter[-(1:5)], set = "KEGG", id = "path:2",
             term = "the rest", level = NA_integer_, aspect = NA_character_),
  stringsAsFactors = FALSE)

# The ORA of one direction redone row by row: for each term, its rows in
# the universe (the rows with a call), a 2 x 2 table, fisher.test().
oracle <- function(tab, direction, members) {
  tab <- tab[!is.na(tab$call), ]
  up <- tab$call == direction
  out <- lapply(names(members), function(id) {
    inside <- members[[id]](tab)
    m <- matrix(c(sum(inside & up), sum(!inside & up),
                  sum(inside & !up), sum(!inside & !up)), 2)
    data.frame(id = id, changed = m[1, 1], unchanged = m[1, 2],
               changed_outside = m[2, 1], unchanged_outside = m[2, 2],
               universe = nrow(tab),
               p = if (m[1, 1] > 0) {
                 fisher.test(m, alternative = "greater")$p.value
               } else 1,
               odds_ratio = (m[1, 1] * m[2, 2]) / (m[1, 2] * m[2, 1]),
               conditional = if (m[1, 1] > 0) {
                 unname(fisher.test(m)$estimate)
               } else 0)
  })
  out <- do.call(rbind, out)
  out$padj <- NA_real_
  out$padj[out$changed > 0] <- p.adjust(out$p[out$changed > 0], "BH")
  out[order(out$id), ]
}

test_that("counts, p-values, odds ratios and padj match a plain-R recomputation", {
  tab <- res$table
  expect_true(all(c("UP", "DOWN") %in% tab$call))
  of <- function(column) {
    values <- sort(unique(column(tab)))
    stats::setNames(lapply(values, function(v) function(t) column(t) == v),
                    values)
  }
  go_of <- function(id) {
    function(t) t$name %in% fake_annotations$interaction[
      fake_annotations$set == "GO" & fake_annotations$id == id]
  }
  cases <- list(
    sender = of(function(t) t$sender),
    pair = of(function(t) paste(t$sender, "->", t$receiver)),
    interaction = of(function(t) t$name),
    ligand = of(function(t) t$ligand),
    GO = list(`GO:1` = go_of("GO:1"), `GO:2` = go_of("GO:2"),
              `GO:3` = go_of("GO:3"), `GO:4` = go_of("GO:4")))
  for (by in names(cases)) {
    got <- lr_enrich(res, by = by, annotations = fake_annotations,
                     reduce = FALSE)
    got_c <- lr_enrich(res, by = by, annotations = fake_annotations,
                       reduce = FALSE, odds_ratio = "conditional")
    for (d in c("UP", "DOWN")) {
      want <- oracle(tab, d, cases[[by]])
      g <- got[got$direction == d, ]
      expect_identical(g$by, rep(by, nrow(g)))
      # Ordered by p, then id.
      expect_identical(order(g$p, g$id), seq_len(nrow(g)))
      g <- g[order(g$id), ]
      expect_identical(g$id, want$id, info = paste(by, d))
      for (col in c("changed", "unchanged", "changed_outside",
                    "unchanged_outside", "universe")) {
        expect_equal(g[[col]], want[[col]], info = paste(by, d, col))
      }
      expect_equal(g$p, want$p, tolerance = 1e-10, info = paste(by, d))
      expect_equal(g$padj, want$padj, tolerance = 1e-10, info = paste(by, d))
      expect_equal(g$odds_ratio, want$odds_ratio, info = paste(by, d))
      gc <- got_c[got_c$direction == d, ]
      expect_equal(gc$odds_ratio[order(gc$id)], want$conditional,
                   tolerance = 1e-6, info = paste(by, d))
    }
  }
})

test_that("GO terms of the same interactions are tested once, the deepest kept", {
  full <- lr_enrich(res, by = "GO", annotations = fake_annotations,
                    reduce = FALSE)
  red <- lr_enrich(res, by = "GO", annotations = fake_annotations)
  # GO:9 annotates nothing of the data: it is not a term of the universe.
  expect_false("GO:9" %in% full$id)
  expect_setequal(full$id, c("GO:1", "GO:2", "GO:3", "GO:4"))
  expect_setequal(red$id, c("GO:1", "GO:3", "GO:4"))
  expect_identical(red$redundant[red$id == "GO:3"], c(1L, 1L))
  expect_identical(red$level[red$id == "GO:3"], c(5L, 5L))
  same <- c("changed", "unchanged", "p", "odds_ratio")
  expect_identical(red[red$id == "GO:3", same], full[full$id == "GO:3", same],
                   ignore_attr = TRUE)
  # Levels and aspects choose the terms before the adjustment.
  lv <- lr_enrich(res, by = "GO", annotations = fake_annotations,
                  go_levels = 3:4, reduce = FALSE)
  expect_setequal(lv$id, c("GO:2", "GO:4"))
  asp <- lr_enrich(res, by = "GO", annotations = fake_annotations,
                   go_aspects = "molecular_function")
  expect_setequal(asp$id, "GO:4")
  expect_identical(asp$aspect, rep("molecular_function", nrow(asp)))
  # KEGG: the pathways, named.
  kegg <- lr_enrich(res, by = "KEGG", annotations = fake_annotations)
  expect_setequal(kegg$term, c("first five", "the rest"))
  expect_identical(kegg$redundant, integer(nrow(kegg)))
})

test_that("reduce = \"nested\" leaves out significant terms whose changes a deeper one holds", {
  tab <- res$table[!is.na(res$table$call), ]
  others <- setdiff(unique(tab$name), unique(tab$name[tab$call %in% c("UP", "DOWN")]))
  term <- function(id, level, members) {
    data.frame(interaction = members, set = "GO", id = id, term = id,
               level = level, aspect = "biological_process",
               stringsAsFactors = FALSE)
  }
  changed_of <- function(d) unique(tab$name[tab$call == d])
  up <- changed_of("UP")
  down <- changed_of("DOWN")
  # GO:1 (general) and GO:2 (deeper) hold the same changed interactions;
  # GO:3, deeper still, holds only some of them; GO:4 holds those of GO:3
  # and is shallower than it; GO:5 and GO:6 nest the DOWN ones the same
  # way, GO:7 is shallower than GO:6 with another unchanged interaction.
  ann <- rbind(term("GO:1", 2L, c(up, others[1:6])),
               term("GO:2", 4L, c(up, others[1:2])),
               term("GO:3", 6L, up[1:2]),
               term("GO:4", 3L, c(up[1:2], others[7])),
               term("GO:5", 2L, c(down, others[8:12])),
               term("GO:6", 5L, c(down, others[13])),
               term("GO:7", 3L, c(down, others[14])))
  full <- lr_enrich(res, by = "GO", annotations = ann)
  nested <- lr_enrich(res, by = "GO", annotations = ann, reduce = "nested")
  # The rule redone term by term on the full table.
  expected <- do.call(rbind, lapply(c("UP", "DOWN"), function(d) {
    out <- full[full$direction == d, ]
    sig <- out$id[!is.na(out$padj) & out$padj <= 0.05 & out$odds_ratio >= 1]
    hits <- lapply(setNames(sig, sig), function(id) {
      intersect(ann$interaction[ann$id == id], changed_of(d))
    })
    lev <- setNames(out$level, out$id)
    into <- vapply(sig, function(id) {
      cand <- sig[lev[sig] > lev[[id]] &
                    vapply(sig, function(o) all(hits[[id]] %in% hits[[o]]), NA)]
      if (!length(cand)) return(NA_character_)
      p <- setNames(out$p, out$id)
      cand[order(-lev[cand], p[cand], cand)][1]
    }, "")
    gone <- names(into)[!is.na(into)]
    for (id in gone) {
      at <- out$id == into[[id]]
      out$redundant[at] <- out$redundant[at] + out$redundant[out$id == id] + 1L
    }
    out[!out$id %in% gone, ]
  }))
  rownames(expected) <- NULL
  expect_identical(nested, expected)
  # The case is one: UP's GO:1 goes into GO:2, GO:4 into GO:3, and terms
  # were left out in both directions.
  expect_false(any(c("GO:1", "GO:4") %in% nested$id[nested$direction == "UP"]))
  expect_true(all(c("GO:2", "GO:3") %in% nested$id[nested$direction == "UP"]))
  expect_lt(sum(nested$direction == "DOWN"), sum(full$direction == "DOWN"))
  # The p-values and padj of the terms kept are those over every term.
  key <- function(t) paste(t$direction, t$id)
  expect_identical(nested[c("p", "padj")],
                   full[match(key(nested), key(full)), c("p", "padj")],
                   ignore_attr = TRUE)
  expect_error(lr_enrich(res, by = "GO", annotations = ann, reduce = "deep"),
               "`reduce` must be TRUE, FALSE or \"nested\"", fixed = TRUE,
               class = "varnelo_arg_error")
})

test_that("a table of several contrasts is tested contrast by contrast", {
  one <- res$table
  # A second contrast: the same rows, the UP rows called NS and some FLAT
  # rows of TGF-beta called UP.
  two <- one
  two$call[two$call %in% "UP"] <- "NS"
  flip <- which(two$call %in% "FLAT" & grepl("^TGF", two$name))[1:6]
  two$call[flip] <- "UP"
  both <- res
  both$table <- rbind(cbind(contrast = "B-A", one), cbind(contrast = "C-A", two))
  for (by in c("pair", "KEGG")) {
    got <- lr_enrich(both, by = by, annotations = fake_annotations)
    each <- lapply(list(`B-A` = one, `C-A` = two), function(t) {
      x <- res
      x$table <- t
      lr_enrich(x, by = by, annotations = fake_annotations)
    })
    expect_identical(names(got), c("contrast", names(each[[1]])), info = by)
    expect_identical(unique(got$contrast), c("B-A", "C-A"), info = by)
    for (k in names(each)) {
      part <- got[got$contrast == k, -1]
      rownames(part) <- NULL
      expect_identical(part, each[[k]], info = paste(by, k))
    }
  }
  # A contrast without DOWN rows says which.
  two$call[two$call %in% "DOWN"] <- "NS"
  both$table <- rbind(cbind(contrast = "B-A", one), cbind(contrast = "C-A", two))
  expect_message(lr_enrich(both, by = "pair"),
                 "No row of the comparison (contrast C-A) is called DOWN",
                 fixed = TRUE)
})

test_that("categories come from a column of the ligand-receptor table", {
  lr <- lr_pairs
  lr$classification <- ifelse(grepl("^TGF", lr$ligand), "TGF-beta;growth",
                              "other")
  got <- lr_enrich(res, by = "category", annotations = lr,
                   column = "classification", direction = "UP")
  expect_setequal(got$id, c("TGF-beta", "growth", "other"))
  expect_identical(unique(got$direction), "UP")
  # "growth" and "TGF-beta" hold the same rows.
  expect_identical(got$changed[got$id == "growth"],
                   got$changed[got$id == "TGF-beta"])
  tab <- res$table[!is.na(res$table$call), ]
  expect_identical(got$changed[got$id == "other"],
                   sum(tab$call == "UP" & !grepl("^TGF", tab$ligand)))
})

test_that("bad input: no calls, no UP or DOWN rows, missing columns or annotations", {
  no_calls <- res
  no_calls$table$call <- NA_character_
  expect_error(lr_enrich(no_calls, by = "sender"),
               "`x` has no called rows", fixed = TRUE)
  flat <- res
  flat$table$call[flat$table$call %in% c("UP", "DOWN")] <- "NS"
  msgs <- capture_messages(out <- lr_enrich(flat, by = "sender"))
  expect_identical(msgs, paste0("No row of the comparison is called ",
                                c("UP", "DOWN"), ": no over-representation ",
                                "among ", c("UP", "DOWN"), " rows.\n"))
  expect_identical(nrow(out), 0L)
  expect_identical(names(out), names(lr_enrich(res, by = "sender")))
  only_up <- res
  only_up$table$call[only_up$table$call == "DOWN"] <- "NS"
  expect_message(out <- lr_enrich(only_up, by = "sender"),
                 "No row of the comparison is called DOWN", fixed = TRUE)
  expect_identical(unique(out$direction), "UP")

  cases <- list(
    list(args = list(res$table, by = "sender"),
         error = "`x` must be a result of lr_compare()"),
    list(args = list(res, by = "GO"),
         error = "Only the curated resource of scDiffCom (lr_database(), human, mouse and rat) carries GO terms"),
    list(args = list(res, by = "KEGG", annotations = lr_pairs),
         error = "`annotations` must be the table of lr_annotations()"),
    # A table without annotations says which resources have them.
    list(args = list(res, by = "GO", annotations = lr_pairs),
         error = "Only the curated resource of scDiffCom (lr_database(), human, mouse and rat) carries GO terms and KEGG pathways; for the categories of another table, use `by = \"category\"`."),
    list(args = list(res, by = "category", annotations = lr_pairs),
         error = "`annotations` has no column \"category\"; its columns are: "),
    list(args = list(res, by = "category"),
         error = "`by = \"category\"` needs `annotations`"),
    list(args = list(res, by = "GO", annotations = fake_annotations,
                     go_levels = 99),
         error = "no GO term of the annotations has the levels"),
    list(args = list(res, by = "GO", annotations = fake_annotations,
                     go_aspects = "biology"),
         error = "`go_aspects` must be NULL or among"),
    list(args = list(res, by = "sender", direction = "SIDEWAYS"),
         error = "`direction` must be \"UP\", \"DOWN\" or both"),
    list(args = list(res, by = "tissue"), error = "`by`"))
  for (case in cases) {
    expect_error(do.call(lr_enrich, case$args), case$error, fixed = TRUE,
                 class = "varnelo_arg_error")
  }
})

test_that("the curated resource's annotations, when cached, feed lr_enrich()", {
  ann <- tryCatch(lr_annotations(species = "mouse", download = FALSE),
                  error = function(e) NULL)
  skip_if(is.null(ann), "the curated resource and its GO terms are not cached")
  expect_named(ann, c("interaction", "set", "id", "term", "level", "aspect"))
  expect_setequal(unique(ann$set), c("GO", "KEGG"))
  go <- ann[ann$set == "GO", ]
  expect_true(mean(!is.na(go$level)) > 0.99)
  expect_identical(go$term[go$id == "GO:0008150"][1], "biological_process")
  expect_identical(go$level[go$id == "GO:0008150"][1], 1L)
  lr <- lr_database(species = "mouse", download = FALSE)
  expect_true(mean(unique(ann$interaction) %in% lr$interaction) > 0.95)
})
