# Where the time and the memory of a file route go: the read of the
# partner genes of the curated human resource alone, from a 10x or .h5ad
# file (compressed by cell, so every entry is inflated), into the reader's
# compact form: elapsed and CPU seconds, the bytes on disk, the bytes
# inflated (indices and values), the partner non-zeros and the bytes their
# compact form takes, the peak extra resident memory of the read; then the
# shuffles' gene-major copy made from it (12 bytes a non-zero).
#
#   VARNELO_NUM_THREADS=2 Rscript bench/h5_profile.R LIB FILE [--kind 10x|h5ad]
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
pos <- positional_args(c("--kind"))
use_lib(pos[[1L]])
default_threads()
path <- pos[[2L]]
kind <- opt_value("--kind", if (grepl("\\.h5ad$", path)) "h5ad" else "10x")
suppressPackageStartupMessages(library(varnelo))
x <- if (kind == "h5ad") h5ad_matrix(path) else tenx_matrix(path)
db <- lr_database("scDiffCom", "human")
partners <- unique(unlist(strsplit(c(db$ligand, db$receptor), "_", fixed = TRUE)))
rows <- which(rownames(x) %in% partners)
entries <- varnelo:::h5_node(path, x$names[[1L]])$dims[[1L]]
bytes_of <- function(at) {
  n <- varnelo:::h5_node(path, at)
  size <- if (identical(n$type, "float")) 8 else 4
  n$dims[[1L]] * size
}
inflated <- bytes_of(x$names[[1L]]) + bytes_of(x$names[[2L]])
invisible(gc(FALSE))
m <- measure(function() varnelo:::read_h5_rows(x, rows))
s <- m$value$x
cat(sprintf("read: %d genes of %.0f x %.0f, %.2f s elapsed, %.2f s CPU, peak extra %.0f MB\n",
            length(rows), x$dims[[1L]], x$dims[[2L]], m$elapsed, m$cpu, m$peak))
cat(sprintf("  on disk %.0f MB; %.0f M entries, %.0f MB inflated (indices and values, as stored: about %.0f MB/s of CPU)\n",
            file.size(path) / 2^20, entries / 1e6, inflated / 2^20,
            inflated / 2^20 / m$cpu))
cat(sprintf("  partner non-zeros %.0f M, compact form %.0f MB (%.2f bytes a non-zero; a dgCMatrix: 12)\n",
            s$n / 1e6, s$bytes / 2^20, s$bytes / s$n))
g <- measure(function() {
  varnelo:::stats_call(varnelo:::stats__h5_rows_gene_major, s, seq_along(rows), TRUE)
})
cat(sprintf("gene-major copy for the shuffles: %.2f s, peak extra %.0f MB (%.0f MB of vectors)\n",
            g$elapsed, g$peak,
            (length(g$value$cell) * 12 + length(g$value$start) * 8) / 2^20))
