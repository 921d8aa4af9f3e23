# scDiffCom's liver sample (young against old mice, one sample each) run
# through lr_compare() and lr_analysis() with settings as close to
# scDiffCom's defaults as the package allows, to set our counts beside the
# figures scDiffCom's vignette publishes for the same data. Needs the liver
# sample and the mouse resource at hand (lr_sample_data(), lr_database()
# download them once) and SeuratObject. Two threads. Run from the package
# root, with the package installed:
#   Rscript bench/peers_scdiffcom.R
#
# scDiffCom's defaults: detection in >= 10 % and >= 5 cells of a type (every
# subunit), score sqrt(ligand mean * receptor mean) on the normalised values
# with the log undone (expm1 of the log-normalised data), a complex its
# smallest subunit mean, 1,000 shuffles of the condition labels within each
# type, BH over the rows expressed in either condition, UP/DOWN at a 1.5-fold
# change and BH p <= 0.05, FLAT below 1.5 fold, NSC otherwise. A row is then
# kept ("detected") only when, in a condition where it is expressed, its
# score reaches the 0.2 quantile of the expressed rows' scores (both
# conditions pooled) and its specificity p-value (cell types shuffled within
# that condition), BH-adjusted, is <= 0.05.
Sys.setenv(VARNELO_NUM_THREADS = "2")
suppressPackageStartupMessages(library(varnelo))
mouse <- lr_database(species = "mouse", download = FALSE)
liver <- suppressMessages(lr_sample_data(download = FALSE))
logx <- SeuratObject::GetAssayData(liver, slot = "data")
md <- liver[[]]
age <- factor(md$age_group, levels = c("YOUNG", "OLD"))
types <- md$cell_type
linx <- logx
linx@x <- expm1(linx@x)   # scDiffCom's scale: the log undone

# ---- the resource on the data -------------------------------------------------
genes <- rownames(logx)
all_in <- function(p) vapply(strsplit(p, "_", fixed = TRUE),
                             function(g) all(g %in% genes), TRUE)
matched <- all_in(mouse$ligand) & all_in(mouse$receptor)
n_types <- length(unique(types))

# ---- the shuffle route ----------------------------------------------------------
run <- function(expr) {
  lr_compare(expr, types, age, mouse, permutations = 1000, seed = 42)
}
t_log <- system.time(cmp_log <- run(logx))[["elapsed"]]
t_lin <- system.time(cmp_lin <- run(linx))[["elapsed"]]

# scDiffCom's "detected" filter on the comparison of the values with the
# log undone: score quantile and specificity in a condition where the row
# is expressed. Specificity from lr_analysis() on that condition's cells
# (pval_threshold = 1: every row that passes detection, not only those with
# an over-expressed partner; its perm_p shuffles the cell types among the
# condition's cells, as scDiffCom does), BH over the comparison's rows.
specific <- function(tab, level, suffix) {
  at <- age == level
  res <- lr_analysis(linx[, at], types[at], mouse, pval_threshold = 1,
                     permutations = 1000, seed = 42)$communication
  key <- function(d) paste(d$name, d$sender, d$receiver, sep = "\r")
  p <- res$perm_p[match(key(tab), key(res))]
  p[is.na(p)] <- 1
  expressed <- tab[[paste0("detected_", suffix)]]
  list(p = stats::p.adjust(p, "BH"),
       p_theirs = stats::p.adjust(theirs_p(p), "BH"), expressed = expressed,
       score = tab[[paste0("score_", suffix)]])
}
# scDiffCom's p-value is (the number of shuffles at least as extreme) / n,
# ours (1 + that number) / (n + 1): the count is recovered from ours.
n_perm <- 1000
theirs_p <- function(p) pmax(0, round(p * (n_perm + 1) - 1)) / n_perm
# scDiffCom's call: BH p <= 0.05 and |logFC| >= log(1.5) (UP, DOWN), FLAT
# below, NSC otherwise; its logFC is the natural log of the same ratio.
theirs_call <- function(change, padj) {
  big <- abs(change) >= log2(1.5)
  ifelse(big & padj <= 0.05, ifelse(change > 0, "UP", "DOWN"),
         ifelse(!big, "FLAT", "NS"))
}
tab <- cmp_lin$table
ref <- specific(tab, "YOUNG", "ref")
tst <- specific(tab, "OLD", "test")
q <- stats::quantile(c(ref$score[ref$expressed], tst$score[tst$expressed]),
                     0.2, names = FALSE)
kept <- (ref$expressed & ref$score >= q & ref$p <= 0.05) |
  (tst$expressed & tst$score >= q & tst$p <= 0.05)
kept_theirs <- (ref$expressed & ref$score >= q & ref$p_theirs <= 0.05) |
  (tst$expressed & tst$score >= q & tst$p_theirs <= 0.05)
call_theirs <- theirs_call(tab$change, stats::p.adjust(theirs_p(tab$p), "BH"))

calls <- function(call) {
  call <- factor(call, levels = c("UP", "DOWN", "FLAT", "NS"))
  as.vector(table(call))
}
lvl <- c("UP", "DOWN", "FLAT", "NS")
rows <- data.frame(
  figure = c("interactions of the resource", "interactions matched to the data",
             "possible sender -> receiver rows",
             "rows expressed in either condition (tested)",
             "rows kept (scDiffCom: detected)",
             paste("  of which", lvl)),
  scDiffCom_vignette = c(4741, 1219, 30475, 9366, 1986, 35, 120, 973, 858),
  ours_expm1 = c(nrow(mouse), sum(matched), n_types^2 * sum(matched),
                 nrow(tab), sum(kept), calls(tab$call[kept])),
  ours_expm1_their_p = c(NA, NA, NA, nrow(tab), sum(kept_theirs),
                         calls(call_theirs[kept_theirs])),
  ours_expm1_all = c(NA, NA, NA, NA, nrow(tab), calls(tab$call)),
  ours_log = c(NA, NA, NA, nrow(cmp_log$table), NA, calls(cmp_log$table$call)),
  stringsAsFactors = FALSE)
cat("\nliver sample, YOUNG (reference) against OLD; 1,000 shuffles\n")
op <- options(width = 150)
print(rows, row.names = FALSE)
options(op)
cat(sprintf("\nlr_compare() elapsed: %.2f s (log values), %.2f s (expm1)\n",
            t_log, t_lin))

# Calls of the two scales on the same rows.
both <- merge(cmp_log$table[c("name", "sender", "receiver", "call")],
              tab[c("name", "sender", "receiver", "call")],
              by = c("name", "sender", "receiver"), suffixes = c("_log", "_expm1"))
cat("\ncalls on log values (rows) against values with the log undone (columns):\n")
print(table(log = both$call_log, expm1 = both$call_expm1, useNA = "ifany"))

# Rows with an infinite change (score 0 in one condition).
cat("\nrows with an infinite change: ", sum(is.infinite(tab$change)),
    " (kept: ", sum(is.infinite(tab$change) & kept), ")\n", sep = "")

cat("\ntop kept rows (expm1 values):\n")
top <- tab[kept & tab$call %in% c("UP", "DOWN"), ]
top <- top[order(top$padj, -abs(top$change)), ]
print(utils::head(top[c("name", "sender", "receiver", "score_ref", "score_test",
                        "change", "padj", "call")], 12), row.names = FALSE)

# ---- lr_analysis(): the table of one condition and of both -----------------------
one <- function(at, pval) {
  nrow(lr_analysis(logx[, at], types[at], mouse, pval_threshold = pval)$communication)
}
an <- data.frame(
  cells = c("YOUNG", "OLD", "both"),
  rows_default = c(one(age == "YOUNG", 1e-6), one(age == "OLD", 1e-6),
                   one(rep(TRUE, length(age)), 1e-6)),
  rows_pval_1 = c(one(age == "YOUNG", 1), one(age == "OLD", 1),
                  one(rep(TRUE, length(age)), 1)))
cat("\nlr_analysis() rows (log values; pval_threshold 1e-6, the default, and 1):\n")
print(an, row.names = FALSE)

# ---- the rows scDiffCom's vignette prints (its first and last five) ---------------
pub <- data.frame(
  sender = c(rep("B cell", 5), rep("myeloid leukocyte", 5)),
  ligand = c("Adam10", "Btla", "Cd48", "Cd72", "Copa",
             "Vasp", "Vcam1", "Vcam1", "Vcam1", "Vcam1"),
  receptor = c("Fcer2a", "Cd79a", "Cd2", "Sema4d", "Cd74",
               "Itga4", "Itgb1_Itga4", "Itgb1_Itga9", "Itgb7_Itga4", "Msn"),
  theirs = c("FLAT", "NSC", "NSC", "NSC", "FLAT",
             "FLAT", "FLAT", "FLAT", "FLAT", "FLAT"),
  stringsAsFactors = FALSE)
pub$receiver <- pub$sender
gene_set <- function(p) vapply(strsplit(p, "_", fixed = TRUE),
                               function(g) paste(sort(g), collapse = "_"), "")
at <- match(paste(pub$sender, pub$receiver, pub$ligand, gene_set(pub$receptor)),
            paste(tab$sender, tab$receiver, tab$ligand, gene_set(tab$receptor)))
pub$ours <- call_theirs[at]
pub$ours_kept <- kept_theirs[at]
pub$change <- round(tab$change[at], 2)
cat("\nthe rows scDiffCom's vignette prints, with our call (their p formula):\n")
print(pub[c("sender", "ligand", "receptor", "theirs", "ours", "ours_kept",
            "change")], row.names = FALSE)
