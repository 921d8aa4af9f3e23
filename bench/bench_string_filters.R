# Times tovi_subset_genes() and tovi_match_lr_pairs() against the R
# expressions they replace, on 1,000,000 gene-like names per argument, in one
# R process. Reports the median of several runs, as elapsed and as CPU time
# (user + system): CPU time is the steadier figure on a shared machine.
#
#   R_LIBS=.lib Rscript bench/bench_string_filters.R [n] [runs] [--consecutive]
#
# By default the expressions take turns, one run of each per round; with
# --consecutive all runs of one expression come one after the other, which
# leaves the caches and the kernel's free huge pages as the previous run of
# the same expression left them.
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
args <- bench_args
consecutive <- "--consecutive" %in% args
args <- args[!startsWith(args, "--")]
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

# By default the expressions are timed in turns (one run of each per
# round), so that a slow spell of the machine falls on all of them alike.
exprs <- list(
  "tovi_subset_genes" = quote(tovi_subset_genes(expr, db)),
  "expr[expr %in% db]" = quote(expr[expr %in% db]),
  "tovi_match_lr_pairs" = quote(tovi_match_lr_pairs(over, lig, rec, nm)),
  "nm[lig %in% over | rec %in% over]" = quote(nm[lig %in% over | rec %in% over])
)
# Optional peers, when installed: data.table's %chin% and fastmatch's
# fmatch(), both of which compare R's strings by address. fmatch() keeps
# the hash table it builds as an attribute of its table argument, so each
# run is given a fresh copy of the table (the copy, about 5 ms, is timed).
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
if (have("data.table")) {
  chin <- data.table::`%chin%`
  exprs[["expr[expr %chin% db] (data.table)"]] <- quote(expr[chin(expr, db)])
  exprs[["nm[lig %chin% over | rec %chin% over]"]] <- quote(nm[chin(lig, over) | chin(rec, over)])
} else {
  message("data.table not installed: %chin% skipped")
}
if (have("fastmatch")) {
  fin <- function(x, table) fastmatch::fmatch(x, table, 0L) > 0L
  exprs[["expr[fmatch(expr, db)] (fastmatch)"]] <- quote({
    d <- c(db, character(0)); expr[fin(expr, d)]
  })
  exprs[["nm[fmatch(lig, over) | fmatch(rec, over)]"]] <- quote({
    o <- c(over, character(0)); nm[fin(lig, o) | fin(rec, o)]
  })
} else {
  message("fastmatch not installed: fmatch() skipped")
}
stopifnot(identical(tovi_subset_genes(expr, db), expr[expr %in% db]),
          identical(tovi_match_lr_pairs(over, lig, rec, nm), nm[lig %in% over | rec %in% over]))
for (k in names(exprs)[-(1:4)]) {
  want <- if (startsWith(k, "expr")) expr[expr %in% db] else nm[lig %in% over | rec %in% over]
  stopifnot(identical(eval(exprs[[k]], globalenv()), want))
}

times <- array(NA_real_, c(length(exprs), 3, runs),
               list(names(exprs), c("elapsed", "user.self", "sys.self"), NULL))
time_one <- function(k, r) {
  times[k, , r] <<- system.time(eval(exprs[[k]], globalenv()))[c("elapsed", "user.self", "sys.self")]
}
if (consecutive) {
  for (k in names(exprs)) for (r in seq_len(runs)) time_one(k, r)
} else {
  for (r in seq_len(runs)) for (k in names(exprs)) time_one(k, r)
}
rows <- lapply(names(exprs), function(k) {
  c(elapsed = median(times[k, "elapsed", ]),
    cpu = median(times[k, "user.self", ] + times[k, "sys.self", ]))
})
names(rows) <- names(exprs)

tab <- do.call(rbind, rows)
cat(sprintf("%d names per argument, median of %d runs (seconds), %s\n", as.integer(n), runs,
            if (consecutive) "runs of one expression consecutive" else "expressions in turns"))
print(round(tab, 3))
cat(sprintf("speed-up, subset: %.2fx elapsed, %.2fx CPU\n",
            tab[2, "elapsed"] / tab[1, "elapsed"], tab[2, "cpu"] / tab[1, "cpu"]))
cat(sprintf("speed-up, match:  %.2fx elapsed, %.2fx CPU\n",
            tab[4, "elapsed"] / tab[3, "elapsed"], tab[4, "cpu"] / tab[3, "cpu"]))
