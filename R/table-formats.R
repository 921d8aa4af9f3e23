# The ligand-receptor tables analysts bring, read into the package's one
# table form: columns `ligand`, `receptor` and `interaction`, then whatever
# other columns the input has (sources, evidence, ids). A complex is written
# as its subunit genes joined by "_", which lr_analysis() reads as a complex.
# Three inputs: the CSV files of a CellPhoneDB database (partners are UniProt
# ids or complex names, mapped to gene symbols through its gene and complex
# lists), OmniPath or LIANA tables (gene symbols, complexes already joined
# by "_"), and plain data frames.

#' Read a ligand-receptor table into the form lr_analysis() reads
#'
#' Reads a ligand-receptor database in one of the formats analysts use and
#' returns it in this package's table form, which [lr_analysis()] takes as
#' it is.
#'
#' @section Formats:
#' \describe{
#'   \item{`"cellphonedb"`}{The folder of a CellPhoneDB (version 5) database,
#'     holding `interaction_input.csv` (columns `partner_a` and `partner_b`),
#'     `gene_input.csv` (`uniprot` and `hgnc_symbol` or `gene_name`) and
#'     `complex_input.csv` (`complex_name`, `uniprot_1`, `uniprot_2`, ...;
#'     only this header for a database of single genes).
#'     A partner is a UniProt id, mapped to its gene symbol (the
#'     `hgnc_symbol`, else the `gene_name`, of its first row in
#'     `gene_input.csv`), or the name of a complex, written as the symbols
#'     of its subunits. Partner A is the ligand and partner B the receptor:
#'     CellPhoneDB orders the partners of directed interactions that way
#'     (the column `directionality` says which ones are). The partners'
#'     ids are kept in the columns `ligand_id` and `receptor_id`, and every
#'     other column of `interaction_input.csv` follows.}
#'   \item{`"omnipath"`}{A table of OmniPath or LIANA (for instance from
#'     `OmnipathR::import_intercell_network()` or `liana::select_resource()`,
#'     saved or as a data frame): ligands in `source_genesymbol` and
#'     receptors in `target_genesymbol`, or in `ligand` and `receptor`;
#'     complexes as subunit symbols joined by `_`.}
#'   \item{`"plain"`}{A data frame (or a CSV or tab-separated file) with
#'     columns `ligand` and `receptor`, complexes as `_`-joined names, or
#'     with subunit columns `ligand_1`, `ligand_2`, ... and `receptor_1`,
#'     `receptor_2`, ... (NA or empty where a partner has fewer subunits).
#'     A column `interaction` is kept as the interactions' names.}
#' }
#' Column names are matched whatever their case. With `format = "auto"`, a
#' folder is read as CellPhoneDB; a table with `partner_a` is the
#' `interaction_input.csv` of CellPhoneDB (its folder is read); one with
#' `source_genesymbol` is OmniPath; one with `ligand_1` has subunit
#' columns; one with `ligand` and `receptor` is plain.
#'
#' @section What is checked:
#' A table without rows, or without the columns its format needs, is an
#' error that names the columns missing and those found. A ligand or
#' receptor that is NA or empty is an error that gives the rows. A
#' CellPhoneDB partner that is neither in `gene_input.csv` nor a complex
#' whose subunits all are is dropped with a warning that counts the ids,
#' names a few and says how many interactions are kept. Interactions that
#' repeat the ligand and receptor of an earlier row are kept once, with one
#' message. A column without a name, such as the column of row names that
#' [utils::write.csv()] and pandas write first, is left out.
#'
#' @param x A data frame, or the path of a file (CSV, or tab-separated when
#'   it ends in `.tsv` or `.txt`) or of a CellPhoneDB folder.
#' @param format The format of `x` (see Formats); `"auto"` (the default)
#'   tells it from the columns.
#'
#' @return A data frame with one interaction per row: `ligand`, `receptor`
#'   (gene symbols, complexes as subunits joined by `_`), `interaction` (its
#'   name: the input's, or `ligand:receptor`), then the other columns of the
#'   input. Row names are reset; rows keep the input's order. A column of
#'   categories (CellPhoneDB's `classification`, OmniPath's `category`, or
#'   one of your own, several categories of a row separated by `;`) is kept
#'   like any other: [lr_enrich()] and [lr_summarise()] read it with
#'   `by = "category"`, `annotations = ` this table and `column = ` its
#'   name.
#'
#' @seealso [lr_database()] for a curated resource in this form;
#'   [lr_analysis()].
#' @export
#' @examples
#' # A plain table with a complex given as subunit columns.
#' plain <- data.frame(
#'   ligand_1 = c("CXCL12", "VCAM1", "TGFB1"),
#'   receptor_1 = c("CXCR4", "ITGA4", "TGFBR1"),
#'   receptor_2 = c(NA, "ITGB1", "TGFBR2"),
#'   evidence = c("PMID:1", "PMID:2", "PMID:3"))
#' as_lr_table(plain)
#'
#' # An OmniPath-style table.
#' omni <- data.frame(source_genesymbol = c("CXCL12", "VCAM1"),
#'                    target_genesymbol = c("CXCR4", "ITGA4_ITGB1"),
#'                    sources = c("SourceOne;SourceTwo", "SourceTwo"))
#' as_lr_table(omni)
as_lr_table <- function(x, format = c("auto", "cellphonedb", "omnipath",
                                      "plain")) {
  call <- sys.call()
  format <- check_choice(call, format, "format",
                         c("auto", "cellphonedb", "omnipath", "plain"))
  check_lr_input(call, x)

  what <- "`x`"
  path <- NULL
  if (!is.data.frame(x)) {
    path <- x
    if (dir.exists(path)) {
      if (!format %in% c("auto", "cellphonedb")) {
        arg_error(call, "`x` is a folder, which only the format ",
                  "\"cellphonedb\" reads; give the file of a \"", format,
                  "\" table.")
      }
      return(read_cellphonedb(path, call))
    }
    x <- read_table_file(path, call)
    what <- paste0("the file ", basename(path))
  }
  x <- named_columns(x)
  names(x) <- tolower(names(x))
  if (format == "auto") format <- detect_format(x, what, call)

  if (format == "cellphonedb") {
    if (is.null(path)) {
      arg_error(call, "a CellPhoneDB database is read from its folder ",
                "(interaction_input.csv with gene_input.csv and ",
                "complex_input.csv); give `x` as the folder's path.")
    }
    return(read_cellphonedb(dirname(path), call))
  }
  if (format == "omnipath") return(omnipath_lr_table(call, x, what))
  plain_lr_table(call, x, what)
}

# An OmniPath or LIANA table `x` (lower-cased columns) in the table form:
# partners in source_genesymbol/target_genesymbol, else ligand/receptor.
omnipath_lr_table <- function(call, x, what) {
  cols <- if (all(c("source_genesymbol", "target_genesymbol") %in% names(x))) {
    c("source_genesymbol", "target_genesymbol")
  } else if (all(c("ligand", "receptor") %in% names(x))) {
    c("ligand", "receptor")
  } else {
    c("source_genesymbol", "target_genesymbol")
  }
  check_columns(call, x, cols, what)
  ligand <- check_partner_column(call, x[[cols[[1L]]]],
                                 paste0(what, "$", cols[[1L]]))
  receptor <- check_partner_column(call, x[[cols[[2L]]]],
                                   paste0(what, "$", cols[[2L]]))
  lr_table_form(ligand, receptor, NULL, x[setdiff(names(x), cols)])
}

# A plain table `x` (lower-cased columns) in the table form: one column per
# partner, or subunit columns ligand_1, receptor_1, ...; a column
# `interaction` gives the names.
plain_lr_table <- function(call, x, what) {
  subunit_cols <- function(side) {
    cols <- grep(paste0("^", side, "_?[0-9]+$"), names(x), value = TRUE)
    cols[order(as.integer(sub("^[a-z]+_?", "", cols)))]
  }
  lig_cols <- subunit_cols("ligand")
  rec_cols <- subunit_cols("receptor")
  if (length(lig_cols) && length(rec_cols)) {
    check_columns(call, x, c(lig_cols[[1L]], rec_cols[[1L]]), what)
    ligand <- subunit_partner(call, x, lig_cols, what)
    receptor <- subunit_partner(call, x, rec_cols, what)
    used <- c(lig_cols, rec_cols)
  } else {
    check_columns(call, x, c("ligand", "receptor"), what)
    ligand <- check_partner_column(call, x$ligand, paste0(what, "$ligand"))
    receptor <- check_partner_column(call, x$receptor, paste0(what, "$receptor"))
    used <- c("ligand", "receptor")
  }
  name <- NULL
  if ("interaction" %in% names(x)) {
    name <- as.character(x$interaction)
    used <- c(used, "interaction")
  }
  lr_table_form(ligand, receptor, name, x[setdiff(names(x), used)])
}

# The format of a table from its (lower-cased) columns.
detect_format <- function(x, what, call) {
  cols <- names(x)
  if ("partner_a" %in% cols) return("cellphonedb")
  if ("source_genesymbol" %in% cols) return("omnipath")
  if (any(grepl("^ligand_?[0-9]+$", cols))) return("plain")
  if (all(c("ligand", "receptor") %in% cols)) return("plain")
  arg_error(call, what, " is in no format this package reads: it needs ",
            "the columns \"ligand\" and \"receptor\" (or \"ligand_1\", ",
            "\"receptor_1\", ... for subunits; \"source_genesymbol\" and ",
            "\"target_genesymbol\" for OmniPath; \"partner_a\" and ",
            "\"partner_b\" for CellPhoneDB's interaction_input.csv); its ",
            "columns are: ", if (length(cols)) quoted(cols) else "none", ".")
}

# A partner given as subunit columns: the first must be filled in, the
# others may be NA or empty.
subunit_partner <- function(call, x, cols, what) {
  first <- check_partner_column(call, x[[cols[[1L]]]],
                                paste0(what, "$", cols[[1L]]))
  rest <- lapply(cols[-1L], function(col) {
    v <- x[[col]]
    if (!is.character(v) && !is.factor(v) && !all(is.na(v))) {
      arg_error(call, what, "$", col, " must hold text (gene names), not ",
                describe(v), ".")
    }
    as.character(v)
  })
  join_subunits(c(list(first), rest))
}

# The columns of `x` that have a name. A column without one (NA or "") is
# taken for a column of row names, such as the first column that
# write.csv() and pandas' to_csv() write (LIANA's omni_resource.csv has
# one): nothing can say what it holds, so it is left out.
named_columns <- function(x) {
  unnamed <- which(is.na(names(x)) | !nzchar(names(x)))
  if (length(unnamed)) x[unnamed] <- NULL
  x
}

# Reads a CSV or tab-separated file as text, empty cells as NA.
read_table_file <- function(path, call) {
  tab <- grepl("\\.(tsv|txt)(\\.gz)?$", path, ignore.case = TRUE)
  x <- tryCatch(
    utils::read.table(path, header = TRUE, sep = if (tab) "\t" else ",",
                      quote = "\"", colClasses = "character",
                      na.strings = c("", "NA"), check.names = FALSE,
                      comment.char = "", fill = TRUE, strip.white = TRUE),
    error = function(e) e)
  if (inherits(x, "error")) {
    arg_error(call, "cannot read ", path, " as a ",
              if (tab) "tab-separated" else "CSV", " table: ",
              conditionMessage(x))
  }
  x
}

# Joins the subunit columns `cols` (a list of text vectors) row by row, the
# NA or empty ones left out: "A", "B", NA gives "A_B".
join_subunits <- function(cols, sep = "_") {
  out <- rep(NA_character_, length(cols[[1L]]))
  for (col in cols) {
    col <- as.character(col)
    add <- !is.na(col) & nzchar(col)
    out[add] <- ifelse(is.na(out[add]), col[add],
                       paste(out[add], col[add], sep = sep))
  }
  out
}

# The table form: ligand, receptor, interaction (given names where there
# are, else "ligand:receptor"), then `extra` (a data frame of the input's
# other columns, renamed where they would clash). Repeated ligand-receptor
# pairs are kept once, with one message.
lr_table_form <- function(ligand, receptor, name, extra) {
  built <- paste(ligand, receptor, sep = ":")
  if (is.null(name)) {
    name <- built
  } else {
    empty <- is.na(name) | !nzchar(name)
    name[empty] <- built[empty]
  }
  keep <- !repeated_pairs(ligand, receptor)
  out <- data.frame(ligand = ligand[keep], receptor = receptor[keep],
                    interaction = name[keep], stringsAsFactors = FALSE)
  if (!is.null(extra) && ncol(extra)) {
    extra <- extra[keep, , drop = FALSE]
    clash <- names(extra) %in% names(out)
    names(extra)[clash] <- paste0("input_", names(extra)[clash])
    out <- cbind(out, extra, stringsAsFactors = FALSE)
  }
  rownames(out) <- NULL
  out
}
