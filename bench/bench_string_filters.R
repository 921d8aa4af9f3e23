# Times tovi_subset_genes() and tovi_match_lr_pairs() against the R
# expressions they replace, on 1,000,000 gene-like names per argument, in one
# R process. Reports the median of several runs, as elapsed and as CPU time
# (user + system): CPU time is the steadier figure on a shared machine.
#
#   R_LIBS=.lib Rscript bench/bench_string_filters.R [n] [runs]
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e6
runs <- if (length(args) >= 2) as.integer(args[[2]]) else 9L
suppressPackageStartupMessages(library(varnelo))

set.seed(20261215)
gene_like <- function(k) {
  paste0(sample(c("TGF", "VEG", "IL", "CXC", "CCL", "MY", "GAP", "CD", "NOTCH"), k, TRUE),
         sample(1e5, k, TRUE), sample(c("", "A", "B", "R1", "L2"), k, TRUE))
}
expr <- gene_like(n)
db <- gene_like(n)
over <- gene_like(n)
lig <- gene_like(n)
rec <- gene_like(n)
nm <- paste(lig, rec, sep = "_")

time_it <- function(code) {
  e <- substitute(code)
  t <- replicate(runs, system.time(eval(e, globalenv()))[c("elapsed", "user.self", "sys.self")])
  c(elapsed = median(t["elapsed", ]), cpu = median(t["user.self", ] + t["sys.self", ]))
}

stopifnot(identical(tovi_subset_genes(expr, db), expr[expr %in% db]),
          identical(tovi_match_lr_pairs(over, lig, rec, nm), nm[lig %in% over | rec %in% over]))

rows <- list(
  "tovi_subset_genes" = time_it(tovi_subset_genes(expr, db)),
  "expr[expr %in% db]" = time_it(expr[expr %in% db]),
  "tovi_match_lr_pairs" = time_it(tovi_match_lr_pairs(over, lig, rec, nm)),
  "nm[lig %in% over | rec %in% over]" = time_it(nm[lig %in% over | rec %in% over])
)
tab <- do.call(rbind, rows)
cat(sprintf("%d names per argument, median of %d runs (seconds)\n", as.integer(n), runs))
print(round(tab, 3))
cat(sprintf("speed-up, subset: %.2fx elapsed, %.2fx CPU\n",
            tab[2, "elapsed"] / tab[1, "elapsed"], tab[2, "cpu"] / tab[1, "cpu"]))
cat(sprintf("speed-up, match:  %.2fx elapsed, %.2fx CPU\n",
            tab[4, "elapsed"] / tab[3, "elapsed"], tab[4, "cpu"] / tab[3, "cpu"]))
