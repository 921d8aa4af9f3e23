# The CSV files of a CellPhoneDB database read into the table form:
# partners are UniProt ids or complex names, mapped to gene symbols
# through its gene and complex lists (as_lr_table(), R/table-formats.R).

# The files of a CellPhoneDB database's folder.
cellphonedb_files <- c(interactions = "interaction_input.csv",
                       genes = "gene_input.csv",
                       complexes = "complex_input.csv")

# Reads the folder of a CellPhoneDB database into the table form.
read_cellphonedb <- function(dir, call) {
  db <- read_cellphonedb_files(dir, call)
  to_symbol <- uniprot_symbols(db$genes, db$symbol_col)
  complex_genes <- complex_symbols(db$complexes, to_symbol)
  resolve <- function(ids) {
    out <- unname(complex_genes[ids])
    simple <- !ids %in% names(complex_genes)
    out[simple] <- unname(to_symbol[ids[simple]])
    out
  }
  ligand <- resolve(db$partner_a)
  receptor <- resolve(db$partner_b)
  unknown <- is.na(ligand) | is.na(receptor)
  if (any(unknown)) {
    warn_unknown_partners(call, db$partner_a, db$partner_b, ligand, receptor)
  }
  keep <- !unknown
  interactions <- db$interactions
  extra <- interactions[keep, setdiff(names(interactions),
                                      c("partner_a", "partner_b")), drop = FALSE]
  extra <- cbind(data.frame(ligand_id = db$partner_a[keep],
                            receptor_id = db$partner_b[keep],
                            stringsAsFactors = FALSE), extra)
  lr_table_form(ligand[keep], receptor[keep], NULL, extra)
}

# The three files of the folder, read and checked: list(interactions,
# genes, complexes (data frames, lower-cased column names), symbol_col (the
# genes' column of symbols), partner_a, partner_b (the partners' ids)).
read_cellphonedb_files <- function(dir, call) {
  files <- cellphonedb_files
  there <- file.exists(file.path(dir, files))
  if (!all(there)) {
    arg_error(call, "the folder ", dir, " is not a CellPhoneDB database: ",
              "it lacks ", paste(files[!there], collapse = ", "),
              " (it needs ", paste(files, collapse = ", "), ").")
  }
  read <- function(file) {
    x <- named_columns(read_table_file(file.path(dir, file), call))
    names(x) <- tolower(names(x))
    x
  }
  interactions <- read(files[["interactions"]])
  genes <- read(files[["genes"]])
  complexes <- read(files[["complexes"]])
  check_columns(call, interactions, c("partner_a", "partner_b"),
                files[["interactions"]])
  symbol_col <- if ("hgnc_symbol" %in% names(genes)) "hgnc_symbol" else "gene_name"
  check_columns(call, genes, c("uniprot", symbol_col), files[["genes"]])
  # A database of single genes has no complexes: the file's header alone.
  check_columns(call, complexes, c("complex_name", "uniprot_1"),
                files[["complexes"]], empty = TRUE)
  partner_a <- check_partner_column(call, interactions$partner_a,
                                    paste0(files[["interactions"]], " column partner_a"))
  partner_b <- check_partner_column(call, interactions$partner_b,
                                    paste0(files[["interactions"]], " column partner_b"))
  list(interactions = interactions, genes = genes, complexes = complexes,
       symbol_col = symbol_col, partner_a = partner_a, partner_b = partner_b)
}

# UniProt id -> symbol (a named vector): the first row of each id, its HGNC
# symbol where given, else its gene name.
uniprot_symbols <- function(genes, symbol_col) {
  symbol <- genes[[symbol_col]]
  if (symbol_col == "hgnc_symbol" && "gene_name" %in% names(genes)) {
    symbol[is.na(symbol)] <- genes$gene_name[is.na(symbol)]
  }
  usable <- !is.na(genes$uniprot) & !is.na(symbol)
  first <- usable & !duplicated(ifelse(usable, genes$uniprot, NA))
  stats::setNames(symbol[first], genes$uniprot[first])
}

# Complex name -> subunit symbols joined by "_" (a named vector), NA when a
# subunit's id is not in gene_input.csv.
complex_symbols <- function(complexes, to_symbol) {
  subunit_cols <- grep("^uniprot_[0-9]+$", names(complexes), value = TRUE)
  subunit_cols <- subunit_cols[order(as.integer(sub("^uniprot_", "", subunit_cols)))]
  units <- lapply(complexes[subunit_cols], function(ids) {
    ids <- as.character(ids)
    out <- unname(to_symbol[ids])
    out[is.na(ids)] <- ""            # no such subunit
    out
  })
  complete <- Reduce(`&`, lapply(units, function(u) !is.na(u)))
  joined <- join_subunits(lapply(units, function(u) ifelse(is.na(u), "", u)))
  # A complex lists each protein once, but its symbols may repeat (two
  # UniProt ids of one gene): written once.
  joined <- vapply(strsplit(joined, "_", fixed = TRUE),
                   function(p) paste(unique(p), collapse = "_"), "")
  joined[!complete | !nzchar(joined)] <- NA
  stats::setNames(joined, complexes$complex_name)
}

# The warning (an error when nothing is left) for the partners that are
# neither genes nor complexes of complete subunits (`ligand` or `receptor`
# NA): it counts their ids, names a few and says what is kept.
warn_unknown_partners <- function(call, partner_a, partner_b, ligand,
                                  receptor) {
  files <- cellphonedb_files
  unknown <- is.na(ligand) | is.na(receptor)
  ids <- unique(c(partner_a[is.na(ligand)], partner_b[is.na(receptor)]))
  kept <- sum(!unknown)
  message_text <- paste0(
    length(ids), " partner id", if (length(ids) > 1L) "s", " of ",
    files[["interactions"]], " ", if (length(ids) > 1L) "are" else "is",
    " neither in ", files[["genes"]], " nor a complex of ",
    files[["complexes"]], " whose subunits all are: ", few(ids),
    ". The ", sum(unknown), " interaction", if (sum(unknown) > 1L) "s",
    " with ", if (length(ids) > 1L) "them are" else "it is", " left out; ",
    "the other ", kept, " are kept.")
  if (kept == 0L) {
    arg_error(call, message_text, " No interaction is left.")
  }
  warning(simpleWarning(message_text, call))
}
