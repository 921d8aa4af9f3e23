# The in-memory atlas run, its per-type statistics step against the floor
# of that step, and the call at 1 and 2 threads, side by side in one
# process (interleaved rounds, medians of --reps, peak extra resident memory
# beside each time):
#   - "floor": one pass over the compressed columns that reads every
#     non-zero of the kept rows once and adds it to its (gene, type) sum, in
#     plain C on 2 threads (bench/stats_floor.c, built here with R CMD
#     SHLIB): what any statistics step that reads the kept rows' values
#     from a dgCMatrix must do at least;
#   - "statistics": the step itself (means, fractions above 0, rank-sum
#     p-values of every kept gene and type), as lr_analysis() calls it;
#   - lr_analysis(permutations = --perms) at 2 threads and at 1.
# The data: sparse_data.R's 5,000 x 1,000,000 matrix (FILE, cached by
# bench_sparse.R --cache); the table: the curated human resource
# (atlas_data(), every interaction) when it is cached, else the
# database-sized table on the matrix's genes (database_sized_table()).
#
#   Rscript bench/bench_stats_step.R LIB FILE [--reps 3] [--perms 1000]
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
args <- positional_args(c("--reps", "--perms"))
use_lib(args[[1]])
reps <- as.integer(opt_value("--reps", "3"))
perms <- as.numeric(opt_value("--perms", "1000"))
suppressPackageStartupMessages({
  library(Matrix)
  library(varnelo)
})

# The floor loop, built in a temporary folder.
floor_dir <- tempfile("stats_floor")
dir.create(floor_dir)
file.copy(file.path(here, "stats_floor.c"), floor_dir)
so <- file.path(floor_dir, paste0("stats_floor", .Platform$dynlib.ext))
shlib_env <- c(PKG_CFLAGS = "-fopenmp", PKG_LIBS = "-fopenmp")
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", so, file.path(floor_dir, "stats_floor.c")),
                  env = paste0(names(shlib_env), "=", shlib_env), stdout = FALSE)
if (status != 0) stop("could not build bench/stats_floor.c")
dyn.load(so)

cached_db <- tryCatch(lr_database("scDiffCom", "human", download = FALSE),
                      error = function(e) NULL)
if (!is.null(cached_db)) {
  d <- atlas_data(args[[2]])
  x <- d$counts
  db <- d$db
  table_name <- "the curated human resource"
} else {
  d <- readRDS(args[[2]])
  x <- d$counts
  db <- database_sized_table(rownames(x))
  table_name <- "the database-sized table"
}
labels <- d$labels
rm(d)
invisible(gc(FALSE))

# The kept rows (the table's genes in the data) and the cell types, as
# lr_analysis() gives them to the statistics step.
partner_genes <- unique(unlist(strsplit(c(db$ligand, db$receptor), "_", fixed = TRUE)))
rows <- which(rownames(x) %in% partner_genes)
types <- varnelo:::cell_type_codes(labels)
slot <- rep(-1L, nrow(x))
slot[rows] <- seq_along(rows) - 1L
kept_nnz <- sum(slot[x@i + 1L] >= 0L)

set_threads <- function(n) Sys.setenv(VARNELO_NUM_THREADS = as.character(n))
runs <- list(
  floor = function() .Call("stats_floor", x@p, x@i, x@x, slot, types$code, length(rows),
                           length(types$size), 2L),
  statistics = function() {
    set_threads(2)
    varnelo:::cell_type_stats_block(varnelo:::sparse_block(x, rows), rows, types)
  },
  call_2 = function() {
    set_threads(2)
    lr_analysis(x, labels, db, permutations = perms)
  },
  call_1 = function() {
    set_threads(1)
    lr_analysis(x, labels, db, permutations = perms)
  }
)
results <- list()
for (r in seq_len(reps)) {
  for (what in names(runs)) {
    m <- measure(runs[[what]])
    m$value <- NULL
    results[[what]] <- c(results[[what]], list(m))
    invisible(gc(FALSE))
  }
}
set_threads(2)

med <- function(what, field) stats::median(vapply(results[[what]], `[[`, 1, field))
rng <- function(what) sprintf("%.2f-%.2f", min(vapply(results[[what]], `[[`, 1, "elapsed")),
                              max(vapply(results[[what]], `[[`, 1, "elapsed")))
label <- c(floor = "floor: one pass over the kept rows' non-zeros (C, 2 threads)",
           statistics = "per-type statistics step (2 threads)",
           call_2 = sprintf("`lr_analysis(permutations = %g)`, 2 threads", perms),
           call_1 = sprintf("`lr_analysis(permutations = %g)`, 1 thread", perms))
cat(sprintf("\n%s x %s, %s, %d kept rows (%.1f M non-zeros of %.1f M), medians of %d\n\n",
            format(nrow(x), big.mark = ","), format(ncol(x), big.mark = ","), table_name,
            length(rows), kept_nnz / 1e6, length(x@x) / 1e6, reps))
cat("| what | seconds | range | CPU seconds | peak extra MB |\n|---|---:|---:|---:|---:|\n")
for (what in names(runs)) {
  cat(sprintf("| %s | %.2f | %s | %.2f | %.0f |\n", label[[what]], med(what, "elapsed"), rng(what),
              med(what, "cpu"), med(what, "peak")))
}
cat(sprintf("\nstatistics / floor: %.2f; 1 thread / 2 threads: %.2f\n",
            med("statistics", "elapsed") / med("floor", "elapsed"),
            med("call_1", "elapsed") / med("call_2", "elapsed")))
