# print() of the two results (R/result-table.R, R/result-compare.R): every
# count written alike, the header wrapped at getOption("width"), and a hint
# when no gene passed.

printed <- function(x, ...) capture.output(print(x, ...))

# 1,200 genes, each higher in one of two types of 20 cells (a table of 600
# pairs between them): every gene passes at 0.05.
many_genes <- local({
  n_genes <- 1200L
  genes <- sprintf("G%04d", seq_len(n_genes))
  labels <- rep(c("a", "b"), each = 20)
  x <- matrix(0, n_genes, 40, dimnames = list(genes, NULL))
  up <- seq_len(n_genes) %% 2 == 1
  x[up, labels == "a"] <- rep(seq(1, 2, length.out = 20), each = sum(up))
  x[!up, labels == "b"] <- rep(seq(1, 2, length.out = 20), each = sum(!up))
  table <- data.frame(ligand = genes[up], receptor = genes[!up],
                      stringsAsFactors = FALSE)
  table$interaction <- paste(table$ligand, table$receptor, sep = ":")
  lr_analysis(x, labels, table, pval_threshold = 0.05, communication = FALSE)
})

test_that("print() writes every count with its digits grouped", {
  expect_identical(length(many_genes$overexpressed), 1200L)
  out <- printed(many_genes)
  expect_true(any(startsWith(out, "1,200 genes of the table kept, 1,200 over-expressed")))
  expect_true(any(startsWith(out, "600 interactions matched")))
  expect_false(any(grepl("[0-9]{4}", gsub("p < [0-9.e+-]+", "", out))))

  cells <- sim_conditions$cells
  cmp <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
                    lr_pairs, permutations = 1999)
  head <- printed(cmp)
  expect_true(any(grepl("375 and 375 cells in 4 cell types; 1,999 shuffles",
                        head, fixed = TRUE)))
  expect_true(any(startsWith(head, paste0(nrow(cmp$table), " sender -> receiver rows: "))))
})

test_that("print()'s header lines are wrapped at getOption(\"width\")", {
  res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
  cells <- sim_conditions$cells
  cmp <- lr_compare(sim_conditions$counts, cells$cell_type, cells$condition,
                    lr_pairs, permutations = 19)
  for (width in c(40L, 60L, 200L)) {
    old <- options(width = width)
    out <- list(table = printed(res), compare = printed(cmp))
    options(old)
    for (what in names(out)) {
      lines <- out[[what]]
      # The lines above the first table of rows.
      header <- lines[seq_len(which(lines == "")[1L] - 1L)]
      expect_true(all(nchar(header) <= width), info = paste(what, width))
      # Nothing is lost: the text reads the same unwrapped.
      joined <- paste(trimws(header), collapse = " ")
      expect_match(joined, "sender -> receiver rows", fixed = TRUE,
                   info = paste(what, width))
    }
  }
  old <- options(width = 200L)
  wide <- printed(res)
  options(old)
  expect_true(any(grepl("interactions of the table have a partner absent from the data (listed in `$unmeasured`)",
                        wide, fixed = TRUE)))
})

test_that("an analysis in which no gene passed says what to try", {
  few <- sim_cell_types %in% c("B cell", "Monocyte") &
    ave(seq_along(sim_cell_types), sim_cell_types, FUN = seq_along) <= 15
  res <- lr_analysis(sim_expr[, few], sim_cell_types[few], lr_pairs)
  expect_length(res$overexpressed, 0L)
  old <- options(width = 1000L)
  out <- printed(res)
  options(old)
  hint <- paste("No gene passed: p-values this small need many cells per type,",
                "and the smallest of the 2 types here has 15. On small data, try a",
                "larger `pval_threshold`, such as 1e-3 (no correction for multiple",
                "testing is made: weigh it against the",
                length(res$kept_genes), "genes x 2 types tested).")
  expect_identical(out[[3]], hint)
  # At a threshold of 1e-3 or more, no example is given (five cells per
  # type: no p-value below 0.004).
  five <- few & ave(seq_along(sim_cell_types), sim_cell_types, FUN = seq_along) <= 5
  loose <- lr_analysis(sim_expr[, five], sim_cell_types[five], lr_pairs,
                       pval_threshold = 1e-3)
  expect_length(loose$overexpressed, 0L)
  old <- options(width = 1000L)
  expect_match(printed(loose)[[3]], "try a larger `pval_threshold` (no", fixed = TRUE)
  options(old)
  # One cell type: nothing is tested.
  one <- lr_analysis(sim_expr, rep("all", ncol(sim_expr)), lr_pairs)
  expect_match(printed(one)[[3]], "No gene can pass: with a single cell type",
               fixed = TRUE)
  # A gene that passed: no hint.
  expect_false(any(grepl("No gene", printed(lr_analysis(sim_expr, sim_cell_types,
                                                         lr_pairs)))))
})
