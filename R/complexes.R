# Ligands and receptors made of several genes (complexes), named in a table
# by their subunits joined by a separator ("ITGA4_ITGB1").

# For each unique name of `partners`, the genes of `genes` that stand for
# it: the name itself when it is one of `genes`; else, when `sep` is a
# non-empty string and every `sep`-separated part is one of `genes`, those
# parts (a complex); else character(0) (not in the data). A list named by
# the unique partners, in order of first appearance.
partner_subunits <- function(partners, genes, sep = "_") {
  partners <- unique(as.character(partners))
  out <- lapply(partners, function(p) {
    if (p %in% genes) return(p)
    if (is.null(sep) || !nzchar(sep)) return(character(0))
    parts <- strsplit(p, sep, fixed = TRUE)[[1L]]
    if (length(parts) >= 2L && all(nzchar(parts)) && all(parts %in% genes)) {
      parts
    } else {
      character(0)
    }
  })
  names(out) <- partners
  out
}
