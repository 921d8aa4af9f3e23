# A warning when the data and the ligand-receptor table hardly share a gene:
# most often mouse data against a human table (or the reverse), or row names
# that are not gene symbols at all. The analysis would run and find nothing,
# which looks like a biological answer; the warning says it is not one.

# Warns (for the user's `call`) when the data (row names `genes`) and the
# table (`partners`, and with `sep` their parts) hardly share a gene:
#   - at least 20 of the table's genes are rows once case is ignored, and
#     fewer than a fifth of those are rows as written (another species:
#     Cd74 against CD74); or
#   - fewer than 1% of the table's genes are rows and they make fewer than
#     5% of the rows (data of fewer than 50 rows or tables of fewer than 20
#     genes are too small to judge).
# The warning names the share found and the likely cause. Returns TRUE when
# it warned.
warn_species_mismatch <- function(call, genes, partners, sep = "_") {
  table_genes <- unique(partners)
  if (!is.null(sep) && nzchar(sep)) {
    table_genes <- unique(c(table_genes,
                            unlist(strsplit(table_genes, sep, fixed = TRUE))))
    table_genes <- table_genes[nzchar(table_genes)]
  }
  genes <- unique(genes)
  n_data <- length(genes)
  n_table <- length(table_genes)
  found_table <- sum(table_genes %in% genes)
  found_rows <- sum(genes %in% table_genes)
  found_case <- sum(toupper(table_genes) %in% toupper(genes))
  other_species <- found_case >= 20L && found_case >= 5L * found_table
  too_few <- n_data >= 50L && n_table >= 20L &&
    found_table < 0.01 * n_table && found_rows < 0.05 * n_data
  if (!other_species && !too_few) return(invisible(FALSE))
  percent <- function(k, n) format(100 * k / n, digits = 2, nsmall = 1)
  cause <- if (other_species) {
    paste0("but ", found_case, " are when case is ignored: the data and the table ",
           "are most likely of different species (mouse and rat genes are ",
           "written like Cd74, human genes like CD74). Use the table of the ",
           "data's species, e.g. lr_database(species = \"mouse\").")
  } else if (mean(grepl("^ENS[A-Z]*G[0-9]{6,}", genes)) > 0.5) {
    paste0("the row names of `expr` look like Ensembl gene ids (",
           few(utils::head(genes, 3L), 3L), "): set them to gene symbols, ",
           "as the table uses.")
  } else {
    paste0("check that the row names of `expr` are gene symbols of the ",
           "table's species (rows such as ", few(utils::head(genes, 3L), 3L),
           "; table genes such as ", few(utils::head(table_genes, 3L), 3L),
           ").")
  }
  warning(simpleWarning(paste0(
    "only ", found_table, " of the ", n_table, " genes of `lr_table` (",
    percent(found_table, n_table), "%) are rows of `expr` (",
    percent(found_rows, n_data), "% of its ", n_data, " rows); ", cause),
    call))
  invisible(TRUE)
}
