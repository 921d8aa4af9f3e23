# The order of the cell types (cell_type_codes(), R/stats-cell-types.R): a
# factor's levels that have cells, else the order of first appearance, in
# both verbs' results and summaries; the values do not depend on it.

# Labels of sim_expr's cells as "0", "1", ... in the order of first
# appearance, and the same labels as a factor of levels in numeric order
# (the identities of a Seurat object after clustering), with one level
# without cells.
numbered <- local({
  first <- unique(sim_cell_types)
  codes <- as.character(c(0L, 2L, 4L, 1L, 3L, 5L))
  text <- codes[match(sim_cell_types, first)]
  list(text = text,
       factor = factor(text, levels = as.character(0:6)),
       first = codes)
})

# A table's rows in a fixed order, whatever the order of the cell types.
sorted_rows <- function(tab, by) {
  tab <- tab[do.call(order, unname(as.list(tab[by]))), , drop = FALSE]
  rownames(tab) <- NULL
  tab
}

test_that("the cell types follow a factor's levels, else their first appearance", {
  # The shuffles of the cell labels give the same p-values in any order.
  base <- lr_analysis(sim_expr, numbered$text, lr_pairs, permutations = 49)
  cases <- list(
    list(labels = numbered$text, order = numbered$first),
    list(labels = numbered$factor, order = as.character(0:5)),
    list(labels = factor(numbered$text, levels = c("5", "0", "4", "1", "3", "2")),
         order = c("5", "0", "4", "1", "3", "2")),
    list(labels = as.integer(numbered$text), order = numbered$first),
    list(labels = stats::setNames(numbered$factor, colnames(sim_expr)),
         order = as.character(0:5)))
  for (case in cases) {
    res <- lr_analysis(sim_expr, case$labels, lr_pairs, permutations = 49)
    info <- paste(class(case$labels)[[1L]], paste(case$order, collapse = " "))
    expect_identical(names(res$cell_types), case$order, info = info)
    expect_identical(res$cell_types[numbered$first],
                     base$cell_types[numbered$first], info = info)
    # partner_stats: partners in table order, each with its types in order.
    ps <- res$partner_stats
    expect_identical(unique(ps$cell_type), case$order, info = info)
    expect_identical(sorted_rows(ps, c("partner", "cell_type")),
                     sorted_rows(base$partner_stats, c("partner", "cell_type")),
                     info = info)
    by <- c("ligand", "receptor", "name", "sender", "receiver")
    expect_identical(sorted_rows(res$communication, by),
                     sorted_rows(base$communication, by), info = info)
    expect_identical(dimnames(summary(res)),
                     list(sender = case$order, receiver = case$order),
                     info = info)
  }
})

test_that("lr_compare() orders its cell types by the same rule", {
  cells <- sim_conditions$cells
  first <- unique(cells$cell_type)
  levels <- rev(sort(first))
  run <- function(types) {
    lr_compare(sim_conditions$counts, types, cells$condition, lr_pairs,
               permutations = 99)
  }
  text <- run(cells$cell_type)
  fac <- run(factor(cells$cell_type, levels = c(levels, "unused")))
  expect_identical(rownames(text$cell_types), first)
  expect_identical(rownames(fac$cell_types), levels)
  expect_identical(fac$cell_types[first, ], text$cell_types)
  # The shuffles of the conditions, drawn within each type, are the same
  # whatever the order of the types: so are the p-values.
  by <- c("ligand", "receptor", "name", "sender", "receiver")
  expect_identical(sorted_rows(fac$table, by), sorted_rows(text$table, by))
  # summary(): pairs with as many calls come in the types' order.
  s <- summary(fac)
  expect_identical(order(-(s$UP + s$DOWN), -s$UP, match(s$sender, levels),
                         match(s$receiver, levels)), seq_len(nrow(s)))
  expect_identical(sorted_rows(s, c("sender", "receiver")),
                   sorted_rows(summary(text), c("sender", "receiver")))
})

test_that("a Seurat object's identities keep the order of their levels", {
  skip_if_not_installed("SeuratObject")
  counts <- methods::as(round(expm1(sim_expr)), "CsparseMatrix")
  obj <- suppressWarnings(SeuratObject::CreateSeuratObject(counts = counts))
  obj <- SeuratObject::SetAssayData(obj, slot = "data",
                                    new.data = methods::as(sim_expr, "CsparseMatrix"))
  SeuratObject::Idents(obj) <- numbered$factor
  res <- lr_analysis(obj, lr_table = lr_pairs)
  expect_identical(names(res$cell_types), as.character(0:5))
})
