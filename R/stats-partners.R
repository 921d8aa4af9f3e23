# Who talks to whom: from the per cell type statistics of the kept genes
# (cell_type_stats_block(), joined over the blocks) and the matched
# interactions, the statistics of each partner (gene or complex) in each
# cell type, and the sender -> receiver table.

# The statistics of every partner of `interactions` in every cell type.
# `stats` holds the matrices `mean`, `fraction` and `p` (kept genes x
# types), `at` each partner's genes as positions among those rows
# (subunit_positions(), resolved once per call). A complex takes the
# smallest mean and fraction of its subunits and the largest p-value; a
# partner absent from the data has NA throughout. A list of the partners
# (in order of first appearance, ligand then receptor of each row), their
# genes' positions `at`, and their matrices `mean`, `fraction`, `p` and
# `overexpressed` (partners x types).
partner_stats <- function(interactions, stats, at, pval_threshold) {
  partners <- unique(as.vector(rbind(interactions$ligand,
                                     interactions$receptor)))
  at <- at[partners]
  n_types <- ncol(stats$p)
  one <- function(x, pick) {
    out <- matrix(NA_real_, length(partners), n_types)
    for (j in seq_along(partners)) {
      rows <- at[[j]]
      if (length(rows) == 0L || anyNA(rows)) next
      out[j, ] <- if (length(rows) == 1L) {
        x[rows, ]
      } else {
        apply(x[rows, , drop = FALSE], 2L, pick)
      }
    }
    out
  }
  p <- one(stats$p, max)
  list(partners = partners, at = at,
       mean = one(stats$mean, min), fraction = one(stats$fraction, min),
       p = p, overexpressed = !is.na(p) & p < pval_threshold)
}

# The partner statistics as the data frame of the result: one row per
# partner and cell type, partners in order, types in order.
partner_stats_frame <- function(ps, type_names) {
  n_types <- length(type_names)
  schema_frame(list(
    partner = rep(ps$partners, each = n_types),
    cell_type = rep(type_names, length(ps$partners)),
    mean = as.vector(t(ps$mean)),
    fraction = as.vector(t(ps$fraction)),
    p = as.vector(t(ps$p)),
    overexpressed = as.vector(t(ps$overexpressed))
  ), lr_result_schema$partner_stats)
}

# The score of a ligand mean in the sender and a receptor mean in the
# receiver: their geometric mean, a negative mean counting as 0.
lr_score <- function(ligand_mean, receptor_mean) {
  sqrt(pmax(ligand_mean, 0) * pmax(receptor_mean, 0))
}

# The sender -> receiver table: one row per matched interaction, sender type
# and receiver type where the ligand is over-expressed in the sender or the
# receptor in the receiver and, with `detected` (partners x types, from
# detected_partners()), the ligand is detected in the sender and the
# receptor in the receiver; ordered by score (highest first, NA last), then
# by the interaction's row, the sender and the receiver. A list: the data
# frame `table`, and for each of its rows the partners' positions in `ps`
# (`ligand`, `receptor`) and the types' (`sender`, `receiver`), for the
# permutations.
communication_rows <- function(interactions, ps, type_names,
                               detected = NULL) {
  lig <- match(interactions$ligand, ps$partners)
  rec <- match(interactions$receptor, ps$partners)
  # A detected sender whose ligand is over-expressed sends to every
  # detected receiver; another, only to those whose receptor is.
  if (is.null(detected)) detected <- array(TRUE, dim(ps$overexpressed))
  over <- ps$overexpressed
  kept <- kept_rows(lig, rec, detected * (2L - over),
                    list(detected, detected & over))
  at_l <- cbind(lig[kept$i], kept$s)
  at_r <- cbind(rec[kept$i], kept$r)
  ligand_mean <- ps$mean[at_l]
  receptor_mean <- ps$mean[at_r]
  score <- lr_score(ligand_mean, receptor_mean)
  o <- order(-score, kept$i, kept$s, kept$r, na.last = TRUE, method = "radix")
  i <- kept$i[o]
  s <- kept$s[o]
  r <- kept$r[o]
  at_l <- at_l[o, , drop = FALSE]
  at_r <- at_r[o, , drop = FALSE]
  out <- schema_frame(list(
    ligand = interactions$ligand[i],
    receptor = interactions$receptor[i],
    name = interactions$name[i],
    sender = type_names[s],
    receiver = type_names[r],
    ligand_mean = ligand_mean[o],
    receptor_mean = receptor_mean[o],
    ligand_fraction = ps$fraction[at_l],
    receptor_fraction = ps$fraction[at_r],
    ligand_p = ps$p[at_l],
    receptor_p = ps$p[at_r],
    score = score[o]
  ), lr_result_schema$communication)
  list(table = out, ligand = at_l[, 1L], receptor = at_r[, 1L], sender = s,
       receiver = r)
}
