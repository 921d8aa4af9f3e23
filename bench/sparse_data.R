# A reproducible single-cell-like sparse matrix for the sparse-path
# benchmark, built directly as a dgCMatrix (never dense: at 20,000 x 100,000
# the dense form would take 16 GB).
#
# - 10 cell types, from 24 % down to 2 % of the cells;
# - a gene is detected in a cell with the probability that a negative
#   binomial count (size 2) is not zero, its mean spread log-normally
#   across genes and scaled per cell by a size factor; about 92 % of the
#   values are exact zeros;
# - a detected count is 1 plus a negative binomial draw, divided by the
#   cell's size factor and log1p-transformed. Size factors take a few dozen
#   values (rounded to 0.1) and counts are small, so the non-zeros are
#   heavily tied, as in data normalised by size factors;
# - 5 % of the genes are planted markers, 4 times as high in one type.
#
# The cells are drawn in column chunks, each chunk's non-zeros found in
# column-major order (so the row indices of every column come out sorted),
# and the slots i, p and x filled from them: the temporaries stay the size
# of one chunk plus the slots themselves.
#
# make_sparse_data(n_genes, n_cells, seed) returns a list with counts (a
# dgCMatrix), labels (one per cell), gene_names and markers (the planted
# genes' names).
make_sparse_data <- function(n_genes, n_cells, seed = 1) {
  set.seed(seed)
  type_names <- c("T", "B", "NK", "Mono", "DC", "Plasma", "Platelet", "Stem",
                  "Endo", "Fibro")
  share <- c(0.24, 0.18, 0.13, 0.11, 0.09, 0.07, 0.06, 0.05, 0.05, 0.02)
  type <- sample.int(10, n_cells, replace = TRUE, prob = share)
  labels <- type_names[type]
  size_factor <- pmax(0.3, round(stats::rlnorm(n_cells, 0, 0.35), 1))
  gene_mean <- stats::rlnorm(n_genes, log(0.06), 0.8)
  markers <- sort(sample.int(n_genes, round(0.05 * n_genes)))
  marker_type <- sample.int(10, length(markers), replace = TRUE)

  # Detection probability and mean count per gene, for each distinct size
  # factor and for marker genes in their own type.
  sf_levels <- sort(unique(size_factor))
  sf_code <- match(size_factor, sf_levels)
  mu <- outer(gene_mean, sf_levels)
  detect <- 1 - (2 / (2 + mu))^2
  mu_marker <- mu[markers, , drop = FALSE] * 4
  detect_marker <- 1 - (2 / (2 + mu_marker))^2

  # Chunks of 2^24 values; above 2^31 values (5,000 x 1,000,000) chunks of
  # 2^20, whose temporaries (8 MB) the C allocator hands out again instead
  # of mapping fresh memory for each chunk: at 2^24 that took over half an
  # hour there. (The chunk size decides the order of the random draws, so
  # the sizes measured before keep their data.)
  chunk_values <- if (as.double(n_genes) * n_cells > 2^31) 2^20 else 2^24
  chunk <- max(1L, as.integer(chunk_values %/% n_genes))
  starts <- seq(1L, n_cells, by = chunk)
  i_parts <- x_parts <- vector("list", length(starts))
  col_counts <- integer(n_cells)
  for (k in seq_along(starts)) {
    cols <- starts[[k]]:min(n_cells, starts[[k]] + chunk - 1L)
    prob <- detect[, sf_code[cols], drop = FALSE]
    m <- mu[, sf_code[cols], drop = FALSE]
    for (t in seq_len(10)) {
      in_type <- which(type[cols] == t)
      rows <- marker_type == t
      if (length(in_type) && any(rows)) {
        prob[markers[rows], in_type] <- detect_marker[rows, sf_code[cols][in_type]]
        m[markers[rows], in_type] <- mu_marker[rows, sf_code[cols][in_type]]
      }
    }
    hit <- which(stats::runif(length(prob)) < prob)
    rm(prob)
    count <- 1 + stats::rnbinom(length(hit), mu = m[hit], size = 2)
    rm(m)
    col <- (hit - 1L) %/% n_genes + 1L
    i_parts[[k]] <- as.integer((hit - 1L) %% n_genes)
    x_parts[[k]] <- log1p(count / size_factor[cols][col])
    col_counts[cols] <- tabulate(col, length(cols))
    rm(hit, count, col)
  }
  gene_names <- sprintf("GENE%05d", seq_len(n_genes))
  i <- unlist(i_parts, use.names = FALSE)
  rm(i_parts)
  x <- unlist(x_parts, use.names = FALSE)
  rm(x_parts)
  counts <- methods::new("dgCMatrix", i = i, p = c(0L, cumsum(col_counts)),
                         x = x, Dim = c(as.integer(n_genes), as.integer(n_cells)),
                         Dimnames = list(gene_names, NULL))
  list(counts = counts, labels = labels, gene_names = gene_names,
       markers = gene_names[markers])
}

# make_sparse_data(n_genes, n_cells), kept in `cache` (a folder; "" or NA
# keeps nothing) as an uncompressed .rds, so that the benchmarks share one
# build of each size: read from there when it was kept before.
cached_sparse_data <- function(n_genes, n_cells, cache = "") {
  file <- if (!is.na(cache) && nzchar(cache)) {
    file.path(cache, sprintf("sparse_%.0fx%.0f.rds", n_genes, n_cells))
  } else ""
  if (nzchar(file) && file.exists(file)) return(readRDS(file))
  d <- make_sparse_data(n_genes, n_cells)
  if (nzchar(file)) {
    dir.create(cache, showWarnings = FALSE, recursive = TRUE)
    saveRDS(d, file, compress = FALSE)
  }
  d
}
