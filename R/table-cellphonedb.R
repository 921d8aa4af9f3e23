# The CSV files of a CellPhoneDB database read into the table form:
# partners are UniProt ids or complex names, mapped to gene symbols
# through its gene and complex lists (as_lr_table(), R/table-formats.R).

# Reads the folder of a CellPhoneDB database into the table form.
read_cellphonedb <- function(dir, call) {
  files <- c(interactions = "interaction_input.csv", genes = "gene_input.csv",
             complexes = "complex_input.csv")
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
  subunit_cols <- grep("^uniprot_[0-9]+$", names(complexes), value = TRUE)
  subunit_cols <- subunit_cols[order(as.integer(sub("^uniprot_", "", subunit_cols)))]
  # A database of single genes has no complexes: the file's header alone.
  check_columns(call, complexes, c("complex_name", "uniprot_1"),
                files[["complexes"]], empty = TRUE)
  partner_a <- check_partner_column(call, interactions$partner_a,
                                    paste0(files[["interactions"]], " column partner_a"))
  partner_b <- check_partner_column(call, interactions$partner_b,
                                    paste0(files[["interactions"]], " column partner_b"))

  # UniProt id -> symbol: the first row of each id, its HGNC symbol where
  # given, else its gene name.
  symbol <- genes[[symbol_col]]
  if (symbol_col == "hgnc_symbol" && "gene_name" %in% names(genes)) {
    symbol[is.na(symbol)] <- genes$gene_name[is.na(symbol)]
  }
  usable <- !is.na(genes$uniprot) & !is.na(symbol)
  first <- usable & !duplicated(ifelse(usable, genes$uniprot, NA))
  to_symbol <- stats::setNames(symbol[first], genes$uniprot[first])

  # Complex name -> subunit symbols joined by "_", NA when a subunit's id
  # is not in gene_input.csv.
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
  complex_genes <- stats::setNames(joined, complexes$complex_name)

  resolve <- function(ids) {
    out <- unname(complex_genes[ids])
    simple <- !ids %in% names(complex_genes)
    out[simple] <- unname(to_symbol[ids[simple]])
    out
  }
  ligand <- resolve(partner_a)
  receptor <- resolve(partner_b)
  unknown <- is.na(ligand) | is.na(receptor)
  if (any(unknown)) {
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
  keep <- !unknown
  extra <- interactions[keep, setdiff(names(interactions),
                                      c("partner_a", "partner_b")), drop = FALSE]
  extra <- cbind(data.frame(ligand_id = partner_a[keep],
                            receptor_id = partner_b[keep],
                            stringsAsFactors = FALSE), extra)
  lr_table_form(ligand[keep], receptor[keep], NULL, extra)
}
