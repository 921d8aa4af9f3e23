# Over-representation of the changed rows (lr_enrich()) over every GO term
# of the mouse resource, for a comparison of 40 cell types, and the liver
# sample's ORA itself. Two threads. Needs the liver sample, the mouse
# resource and its annotations at hand (lr_sample_data(),
# lr_annotations(species = "mouse") download them once) and SeuratObject.
# Run from the package root, with the package installed:
#   Rscript bench/enrich.R [--rounds 5]
#
# The 40 types: the liver sample's cells taken 8 times, each copy of a type
# a type of its own ("hepatocyte (copy 3)"): 3,744 cells, 40 types, every
# sender -> receiver pair of the 5 types 64 times over (splitting the 468
# cells into 40 types instead leaves some 29 cells a type and age, and no
# row is called). lr_compare() with 1,000 shuffles on the log-normalised
# values, then lr_enrich() timed alone (the comparison and the annotations
# are made once, before the clock; the median of --rounds calls).
Sys.setenv(VARNELO_NUM_THREADS = "2")
suppressPackageStartupMessages(library(varnelo))
args <- commandArgs(trailingOnly = TRUE)
rounds <- if ("--rounds" %in% args) as.integer(args[match("--rounds", args) + 1L]) else 5L

mouse <- lr_database(species = "mouse", download = FALSE)
ann <- lr_annotations(species = "mouse", download = FALSE)
liver <- suppressMessages(lr_sample_data(download = FALSE))
logx <- SeuratObject::GetAssayData(liver, slot = "data")
md <- liver[[]]
age <- factor(md$age_group, levels = c("YOUNG", "OLD"))

copies <- 8L
x40 <- do.call(cbind, rep(list(logx), copies))
colnames(x40) <- paste0(colnames(logx), "_", rep(seq_len(copies),
                                                 each = ncol(logx)))
types40 <- paste0(rep(md$cell_type, copies), " (copy ",
                  rep(seq_len(copies), each = ncol(logx)), ")")
age40 <- rep(age, copies)

timed <- function(f) {
  times <- vapply(seq_len(rounds), function(i) {
    gc()
    system.time(f())[["elapsed"]]
  }, 0)
  median(times)
}

for (case in list(list(name = "liver, 5 types", x = logx,
                       types = md$cell_type, age = age),
                  list(name = "liver x 8, 40 types", x = x40,
                       types = types40, age = age40))) {
  cmp <- lr_compare(case$x, case$types, case$age, mouse, permutations = 1000,
                    seed = 42)
  calls <- table(factor(cmp$table$call, levels = c("UP", "DOWN", "FLAT", "NS")))
  cat(sprintf("\n%s: %s tested rows (%s)\n", case$name,
              format(sum(!is.na(cmp$table$call)), big.mark = ","),
              paste(calls, names(calls), collapse = ", ")))
  for (w in list(list("GO, every term", function()
                   lr_enrich(cmp, by = "GO", annotations = ann, reduce = FALSE)),
                 list("GO, reduced", function()
                   lr_enrich(cmp, by = "GO", annotations = ann)),
                 list("GO, every term, conditional odds ratio", function()
                   lr_enrich(cmp, by = "GO", annotations = ann, reduce = FALSE,
                             odds_ratio = "conditional")),
                 list("KEGG", function()
                   lr_enrich(cmp, by = "KEGG", annotations = ann)),
                 list("pair", function() lr_enrich(cmp, by = "pair")))) {
    out <- suppressMessages(w[[2]]())
    cat(sprintf("  %-42s %6.3f s  %5d terms, %4d with padj < 0.05\n", w[[1]],
                timed(function() suppressMessages(w[[2]]())), nrow(out),
                sum(out$padj < 0.05, na.rm = TRUE)))
  }
  if (case$name == "liver, 5 types") {
    go <- lr_enrich(cmp, by = "GO", annotations = ann,
                    go_aspects = "biological_process")
    for (d in c("UP", "DOWN")) {
      top <- utils::head(go[go$direction == d, ], 8)
      cat("  top GO biological processes,", d, "\n")
      print(data.frame(term = substr(top$term, 1, 50), level = top$level,
                       changed = top$changed, unchanged = top$unchanged,
                       odds_ratio = signif(top$odds_ratio, 3),
                       padj = signif(top$padj, 2)), row.names = FALSE)
    }
    kegg <- lr_enrich(cmp, by = "KEGG", annotations = ann)
    cat("  top KEGG pathways\n")
    print(utils::head(data.frame(direction = kegg$direction,
                                 term = substr(kegg$term, 1, 40),
                                 changed = kegg$changed,
                                 odds_ratio = signif(kegg$odds_ratio, 3),
                                 padj = signif(kegg$padj, 2))[
                                   order(kegg$padj), ], 8), row.names = FALSE)
  }
}
