# A result of lr_analysis() with its per-cell-type tables, made in plain R
# from an expression matrix, for the examples of the plots while
# lr_analysis() itself does not yet return them. Slow (one rank per gene,
# no blocks) and for small data only. Partners are single genes; a partner
# that is not a row of `expr` gets NA statistics. The score is the product
# of the ligand's mean in the sender and the receptor's mean in the
# receiver (0 when either is not measured).
plot_example_result <- function(expr = varnelo::sim_expr,
                                labels = varnelo::sim_cell_types,
                                lr_table = varnelo::lr_pairs,
                                pval_threshold = 1e-6) {
  labels <- as.character(labels)
  types <- unique(labels)
  genes <- rownames(expr)
  db <- unique(c(lr_table$ligand, lr_table$receptor))
  kept <- genes[genes %in% db]

  # One-sided rank-sum test of each type against the others: normal
  # approximation with tie correction, no continuity correction.
  n <- length(labels)
  stats_of <- function(g) {
    x <- as.numeric(expr[g, ])
    r <- rank(x)
    ties <- table(x)
    tie <- sum(ties^3 - ties) / (n * (n - 1))
    do.call(rbind, lapply(types, function(k) {
      in_k <- labels == k
      n1 <- sum(in_k)
      n2 <- n - n1
      u <- sum(r[in_k]) - n1 * (n1 + 1) / 2
      sigma <- sqrt(n1 * n2 / 12 * ((n + 1) - tie))
      p <- if (n2 == 0 || sigma == 0) 1 else
        stats::pnorm((u - n1 * n2 / 2) / sigma, lower.tail = FALSE)
      data.frame(partner = g, cell_type = k, mean = mean(x[in_k]),
                 fraction = mean(x[in_k] > 0), p = p,
                 stringsAsFactors = FALSE)
    }))
  }
  stats <- do.call(rbind, lapply(kept, stats_of))
  stats$overexpressed <- stats$p < pval_threshold
  over <- unique(stats$partner[stats$overexpressed])
  over <- kept[kept %in% over]

  hit <- lr_table$ligand %in% over | lr_table$receptor %in% over
  interactions <- data.frame(ligand = lr_table$ligand[hit],
                             receptor = lr_table$receptor[hit],
                             name = lr_table$interaction[hit],
                             stringsAsFactors = FALSE)

  partners <- unique(as.vector(rbind(interactions$ligand,
                                     interactions$receptor)))
  grid <- expand.grid(cell_type = types, partner = partners,
                      stringsAsFactors = FALSE)[, c("partner", "cell_type")]
  key <- function(d) paste(d$partner, d$cell_type, sep = "\r")
  at <- match(key(grid), key(stats))
  partner_stats <- data.frame(
    grid, mean = stats$mean[at], fraction = stats$fraction[at],
    p = stats$p[at],
    overexpressed = !is.na(at) & stats$overexpressed[at] %in% TRUE,
    stringsAsFactors = FALSE)

  look <- function(partner, type, col) {
    partner_stats[[col]][match(paste(partner, type, sep = "\r"),
                               key(partner_stats))]
  }
  rows <- expand.grid(receiver = seq_along(types), sender = seq_along(types),
                      k = seq_len(nrow(interactions)))
  comm <- data.frame(
    ligand = interactions$ligand[rows$k],
    receptor = interactions$receptor[rows$k],
    name = interactions$name[rows$k],
    sender = types[rows$sender],
    receiver = types[rows$receiver],
    stringsAsFactors = FALSE)
  for (col in c("mean", "fraction", "p")) {
    comm[[paste0("ligand_", col)]] <- look(comm$ligand, comm$sender, col)
    comm[[paste0("receptor_", col)]] <- look(comm$receptor, comm$receiver, col)
  }
  lig_over <- look(comm$ligand, comm$sender, "overexpressed")
  rec_over <- look(comm$receptor, comm$receiver, "overexpressed")
  keep <- lig_over %in% TRUE | rec_over %in% TRUE
  comm <- comm[keep, , drop = FALSE]
  rows <- rows[keep, , drop = FALSE]
  score <- comm$ligand_mean * comm$receptor_mean
  comm$score <- ifelse(is.na(score), 0, score)
  ord <- order(-comm$score, rows$k, rows$sender, rows$receiver)
  comm <- comm[ord, , drop = FALSE]
  rownames(comm) <- NULL

  counts <- table(factor(labels, levels = types))
  structure(list(
    kept_genes = kept,
    overexpressed = over,
    interactions = interactions,
    communication = comm,
    partner_stats = partner_stats,
    cell_types = stats::setNames(as.integer(counts), types),
    pval_threshold = pval_threshold
  ), class = c("lr_result", "list"))
}
