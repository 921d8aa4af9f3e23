# What every benchmark script shares: its options, its help, the library
# it loads the package from, the database-sized table, and the time and
# peak memory of one run. A script finds this file beside itself:
#
#   here <- local({
#     file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
#     if (length(file)) dirname(file) else "bench"
#   })
#   source(file.path(here, "common.R"))
#
# Sourcing it answers --help (or -h): the script's opening comment is
# printed and the script ends, before any package is loaded.

bench_args <- commandArgs(trailingOnly = TRUE)

local({
  if (!any(bench_args %in% c("--help", "-h"))) return()
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  lines <- if (length(file)) readLines(file[[1L]]) else character(0)
  end <- match(FALSE, startsWith(lines, "#"), nomatch = length(lines) + 1L)
  writeLines(sub("^# ?", "", lines[seq_len(end - 1L)]))
  quit(save = "no", status = 0L)
})

# The value given after the option `name` (such as "--reps"), or `default`.
opt_value <- function(name, default, args = bench_args) {
  at <- match(name, args)
  if (is.na(at) || at == length(args)) default else args[[at + 1L]]
}

# Whether the switch `name` (such as "--quick") is given.
has_flag <- function(name, args = bench_args) name %in% args

# The arguments that are neither options nor the values of the options
# `valued`: the library, where a script takes it anywhere on the line.
positional_args <- function(valued, args = bench_args) {
  values <- args[which(args %in% valued) + 1L]
  setdiff(args[!startsWith(args, "-")], values)
}

# Puts the library `lib` (none: the default libraries) first in the search
# path, as an absolute path (the workers of some backends start elsewhere).
use_lib <- function(lib) {
  if (length(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
  invisible(.libPaths())
}

# Two threads unless VARNELO_NUM_THREADS says otherwise.
default_threads <- function() {
  if (Sys.getenv("VARNELO_NUM_THREADS") == "") Sys.setenv(VARNELO_NUM_THREADS = "2")
}

# A field of /proc/self/status, in kB (VmRSS: resident now; VmHWM: the
# high-water mark since the last reset).
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# Resets the kernel's high-water mark of resident memory to the resident
# size now: TRUE when the system allows it.
reset_peak <- function() {
  tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
           error = function(e) FALSE, warning = function(w) FALSE)
}

# Runs f() once: list(value, elapsed and cpu (user + system) seconds, peak:
# the resident memory the run added at its peak, in MB, NA where the mark
# cannot be reset).
measure <- function(f) {
  gc(FALSE)
  can_reset <- reset_peak()
  before <- status_kb("VmRSS")
  t <- system.time(value <- f())
  peak <- if (can_reset) (status_kb("VmHWM") - before) / 1024 else NA_real_
  list(value = value, elapsed = t[["elapsed"]],
       cpu = t[["user.self"]] + t[["sys.self"]], peak = peak)
}

# The size of a dgCMatrix's slots x, i and p, in MB.
sparse_size_mb <- function(x) (12 * length(x@x) + 4 * length(x@p)) / 2^20

# The database-sized table of the sparse benchmarks: 2,000 interactions
# drawn among `n_partners` of the genes `genes` (by default 7.5 % of
# them), always the same for the same genes.
database_table <- function(genes, n_partners = round(0.075 * length(genes))) {
  set.seed(7)
  db_genes <- sample(genes, n_partners)
  data.frame(ligand = sample(db_genes, 2000, replace = TRUE),
             receptor = sample(db_genes, 2000, replace = TRUE),
             interaction = paste0("D", seq_len(2000)),
             stringsAsFactors = FALSE)
}

# A table that names every gene once as a ligand (receptor: the next gene).
every_gene_table <- function(genes) {
  data.frame(ligand = genes, receptor = genes[c(2:length(genes), 1L)],
             interaction = paste0("E", seq_along(genes)),
             stringsAsFactors = FALSE)
}

# The atlas runs' data: the matrix saved at `path` (a list of `counts` and
# `labels`), with rows drawn under set.seed(2027) renamed to the partner
# genes of the curated human resource, and that resource (`db`). The
# random stream goes on from there for the caller.
atlas_data <- function(path) {
  db <- lr_database("scDiffCom", "human")
  partner_genes <- unique(unlist(strsplit(c(db$ligand, db$receptor), "_",
                                          fixed = TRUE)))
  d <- readRDS(path)
  set.seed(2027)
  rows <- sample.int(nrow(d$counts), length(partner_genes))
  genes <- rownames(d$counts)
  genes[rows] <- partner_genes
  rownames(d$counts) <- genes
  list(counts = d$counts, labels = d$labels, db = db)
}

# The database-sized table of the benchmarks on `genes`: 7.5 % of the
# genes as partners from 20,000 genes on, else 1,500 (or every gene).
database_sized_table <- function(genes) {
  n <- length(genes)
  database_table(genes, if (n >= 20000) round(0.075 * n) else min(1500, n))
}
