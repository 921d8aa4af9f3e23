# The atlas run in a fresh process: sparse_data.R's 5,000 x 1,000,000
# matrix, 1,854 of its genes (rows drawn at random, seed fixed) named after
# the 1,854 partner genes of the curated human resource
# (lr_database("scDiffCom", "human"), every interaction, complexes on), one
# lr_analysis() call with `permutations` shuffles: time and peak extra
# resident memory of the call alone (as sparse_once.R measures them).
#
#   VARNELO_NUM_THREADS=2 Rscript bench/atlas_once.R LIB DIR/sparse_5000x1000000.rds PERMUTATIONS [OUT]
#
# With OUT, the result is saved there (saveRDS()), so that two builds'
# results can be compared with identical().
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
args <- bench_args
use_lib(args[[1]])
perms <- as.numeric(args[[3]])
default_threads()
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})
d <- atlas_data(args[[2]])
x <- d$counts
labels <- d$labels
db <- d$db
rm(d)
sparse_mb <- sparse_size_mb(x)
m <- measure(function() lr_analysis(x, labels, db, permutations = perms))
r <- m$value
peak <- m$peak
cat(sprintf(paste0("atlas, permutations = %g: %.1f s elapsed, %.1f CPU, peak extra %.0f MB ",
                   "(%.2f of the sparse matrix, %.0f MB); %d genes kept, %d over-expressed, ",
                   "%d interactions matched, %d table rows\n"),
            perms, m$elapsed, m$cpu, peak, peak / sparse_mb,
            sparse_mb, length(r$kept_genes), length(r$overexpressed), nrow(r$interactions),
            nrow(r$communication)))
if (length(args) >= 4) saveRDS(r, args[[4]])
