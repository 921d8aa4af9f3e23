# Ligands and receptors made of several proteins. A table names such a
# partner by its subunits joined by a separator ("ITGA4_ITGB1"); the data
# know only genes. This file decides, once per partner, whether a name is a
# gene of the data, a complex whose subunits all are, or absent. Pure R, no
# native step; used by lr_analysis() and by the per-partner statistics.

# For each unique name of `partners` (ligands and receptors of a table), the
# genes of `genes` (the row names of the data) that stand for it:
#   - the name itself when it is one of `genes`: a name that is a row is
#     always a gene, even when it holds the separator;
#   - else, when `sep` is a non-empty string and the name splits on it into
#     two or more non-empty parts that are all among `genes`, those parts in
#     the order written (a complex);
#   - else character(0): the partner is not in the data.
# `sep = NULL` or "" turns complexes off. Returns a list named by the unique
# partners, in order of first appearance.
partner_subunits <- function(partners, genes, sep = "_") {
  partners <- unique(as.character(partners))
  out <- rep(list(character(0)), length(partners))
  names(out) <- partners
  is_gene <- partners %in% genes
  out[is_gene] <- as.list(partners[is_gene])

  if (is.null(sep) || !nzchar(sep)) return(out)
  # strsplit() drops one trailing empty part ("A_" gives "A"), so names that
  # start or end with the separator are refused before splitting.
  maybe <- which(!is_gene & grepl(sep, partners, fixed = TRUE) &
                   !startsWith(partners, sep) & !endsWith(partners, sep))
  if (length(maybe) == 0L) return(out)
  parts <- strsplit(partners[maybe], sep, fixed = TRUE)
  n_parts <- lengths(parts)
  flat <- unlist(parts, use.names = FALSE)
  found <- nzchar(flat) & flat %in% genes
  # A complex needs every one of its parts: count the parts missing per name.
  owner <- rep.int(seq_along(maybe), n_parts)
  missing <- tabulate(owner[!found], nbins = length(maybe))
  complete <- missing == 0L & n_parts >= 2L
  out[maybe[complete]] <- parts[complete]
  out
}

# Each partner's genes (a partner_subunits() list) as their positions
# among `genes` (names, each once): a list named as `subunits`, integer(0)
# for a partner absent from the data, NA for a gene not among `genes`.
subunit_positions <- function(subunits, genes) {
  at <- match(unlist(subunits, use.names = FALSE), genes)
  owner <- factor(rep.int(seq_along(subunits), lengths(subunits)),
                  levels = seq_along(subunits))
  out <- split(at, owner)
  names(out) <- names(subunits)
  out
}

# Which partners (names of a partner_subunits() list) have every gene among
# `overexpressed` (the genes over-expressed in some cell type): a gene when
# it is among them, a complex when each subunit is, a partner absent from
# the data never. For a gene this is being over-expressed; a complex
# needs more (complex_overexpressed()).
partner_overexpressed <- function(subunits, overexpressed) {
  n <- lengths(subunits)
  flat <- unlist(subunits, use.names = FALSE)
  hit <- flat %in% overexpressed
  owner <- rep.int(seq_along(subunits), n)
  n_hit <- tabulate(owner[hit], nbins = length(subunits))
  n > 0L & n_hit == n
}

# Which complexes are over-expressed: those whose subunits are all
# over-expressed in one same cell type, as partner_stats() decides too (a
# complex's p-value in a type is the largest of its subunits'). `at` holds
# each complex's subunits as rows of `p` (subunit_positions()), `p` the
# per-type p-values (kept genes in rows, cell types in columns); a subunit
# without a row (NA), or whose p-value is NA, is over-expressed in no type.
complex_overexpressed <- function(at, p, pval_threshold) {
  n <- lengths(at)
  out <- logical(length(at))
  some <- which(n > 0L)
  if (!length(some) || !ncol(p)) return(out)
  over <- p[unlist(at[some], use.names = FALSE), , drop = FALSE] <
    pval_threshold
  over[is.na(over)] <- FALSE
  # For each complex and type, how many of its subunits are over-expressed.
  count <- rowsum(over + 0L, rep.int(seq_along(some), n[some]),
                  reorder = FALSE)
  out[some] <- rowSums(count == n[some]) > 0L
  out
}
