# as_lr_table(): CellPhoneDB folders, OmniPath/LIANA tables and plain data
# frames, read from small fixtures written here, into the one table form
# (ligand, receptor, interaction, then the input's other columns).

# Writes a CellPhoneDB-like folder: a few rows of each of its three files,
# in the files' own layout. Returns the folder.
write_cellphonedb <- function(dir = tempfile("cpdb"), genes = NULL) {
  dir.create(dir)
  if (is.null(genes)) {
    genes <- data.frame(
      gene_name = c("CXCL12", "CXCR4", "ITGA4", "ITGB1", "VCAM1", "VCAM1",
                    "PTGR1", "LTB4R", "CALCA", "CALCA"),
      uniprot = c("P48061", "P61073", "P13612", "P05556", "P19320", "P19320",
                  "Q14914", "Q15722", "P01258", "P06881"),
      hgnc_symbol = c("CXCL12", "CXCR4", "ITGA4", "ITGB1", "VCAM1", "VCAM1",
                      "PTGR1", "LTB4R", "CALCA", "CALCA"),
      # one protein, two Ensembl genes: rows repeat the protein
      ensembl = c("ENSG00000107562", "ENSG00000121966", "ENSG00000115232",
                  "ENSG00000150093", "ENSG00000162692", "ENSG00000162693",
                  "ENSG00000106853", "ENSG00000213903", "ENSG00000110680",
                  "ENSG00000110680"))
  }
  complexes <- data.frame(
    complex_name = c("a4b1 complex", "12oxoLeukotrieneB4_byPTGR1",
                     "broken complex"),
    uniprot_1 = c("P13612", "Q14914", "P13612"),
    uniprot_2 = c("P05556", NA, "Q00000"),     # Q00000: not in gene_input
    uniprot_3 = NA, uniprot_4 = NA, uniprot_5 = NA,
    transmembrane = c("True", "False", "True"))
  interactions <- data.frame(
    id_cp_interaction = NA,
    partner_a = c("P48061", "P19320", "12oxoLeukotrieneB4_byPTGR1", "P99999",
                  "P48061", "broken complex", "P01258", "P06881"),
    partner_b = c("P61073", "a4b1 complex", "Q15722", "P61073", "P61073",
                  "P19320", "P61073", "P61073"),
    directionality = c("Ligand-Receptor", "Adhesion-Adhesion",
                       "Ligand-Receptor", "Ligand-Receptor", "Ligand-Receptor",
                       "Adhesion-Adhesion", "Ligand-Receptor",
                       "Ligand-Receptor"),
    classification = c("Signaling by Chemokines", "Adhesion by VCAM1",
                       "Signaling by Leukotriene", "x", "again", "y",
                       "Signaling by CALCA", "Signaling by CALCA"))
  write_csv <- function(x, file) {
    utils::write.csv(x, file.path(dir, file), row.names = FALSE, na = "")
  }
  write_csv(genes, "gene_input.csv")
  write_csv(complexes, "complex_input.csv")
  write_csv(interactions, "interaction_input.csv")
  dir
}

# What the folder above reads as: the unknown protein P99999 and the complex
# with an unknown subunit are left out; the repeated CXCL12-CXCR4 rows
# (the second one literal, the third through a second protein of CALCA...)
# are kept once.
cellphonedb_expected <- data.frame(
  ligand = c("CXCL12", "VCAM1", "PTGR1", "CALCA"),
  receptor = c("CXCR4", "ITGA4_ITGB1", "LTB4R", "CXCR4"),
  interaction = c("CXCL12:CXCR4", "VCAM1:ITGA4_ITGB1", "PTGR1:LTB4R",
                  "CALCA:CXCR4"),
  ligand_id = c("P48061", "P19320", "12oxoLeukotrieneB4_byPTGR1", "P01258"),
  receptor_id = c("P61073", "a4b1 complex", "Q15722", "P61073"),
  id_cp_interaction = NA_character_,
  directionality = c("Ligand-Receptor", "Adhesion-Adhesion", "Ligand-Receptor",
                     "Ligand-Receptor"),
  classification = c("Signaling by Chemokines", "Adhesion by VCAM1",
                     "Signaling by Leukotriene", "Signaling by CALCA"),
  stringsAsFactors = FALSE)

test_that("a CellPhoneDB folder reads into gene symbols, complexes as subunits", {
  dir <- write_cellphonedb()
  read <- function(x, ...) {
    msgs <- character(0)
    withCallingHandlers(
      expect_warning(got <- as_lr_table(x, ...), paste0(
        "2 partner ids of interaction_input.csv are neither in gene_input.csv ",
        "nor a complex of complex_input.csv whose subunits all are: P99999, ",
        "broken complex. The 2 interactions with them are left out; the other ",
        "6 are kept."), fixed = TRUE),
      message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_identical(msgs, paste0(
      "2 interactions repeat the ligand and receptor of an earlier row and ",
      "are kept once: CXCL12:CXCR4, CALCA:CXCR4.\n"))
    got
  }
  expect_identical(read(dir), cellphonedb_expected)
  expect_identical(read(dir, format = "cellphonedb"), cellphonedb_expected)
  # The path of its interaction file reads the whole folder.
  expect_identical(read(file.path(dir, "interaction_input.csv")),
                   cellphonedb_expected)
})

test_that("gene names stand in for missing HGNC symbols", {
  genes <- data.frame(gene_name = c("CXCL12", "CXCR4"),
                      uniprot = c("P48061", "P61073"),
                      hgnc_symbol = c(NA, "CXCR4"))
  dir <- tempfile("cpdb")
  dir.create(dir)
  utils::write.csv(genes, file.path(dir, "gene_input.csv"), row.names = FALSE,
                   na = "")
  utils::write.csv(data.frame(complex_name = "c", uniprot_1 = "P61073"),
                   file.path(dir, "complex_input.csv"), row.names = FALSE)
  utils::write.csv(data.frame(partner_a = "P48061", partner_b = "P61073"),
                   file.path(dir, "interaction_input.csv"), row.names = FALSE)
  got <- as_lr_table(dir)
  expect_identical(got[c("ligand", "receptor", "ligand_id")],
                   data.frame(ligand = "CXCL12", receptor = "CXCR4",
                              ligand_id = "P48061"))
})

test_that("a CellPhoneDB folder without complexes reads as a database of single genes", {
  # A complex_input.csv with only its header used to be refused: "complex_input.csv has no
  # rows: there are no interactions to read".
  dir <- tempfile("cpdb")
  dir.create(dir)
  utils::write.csv(data.frame(uniprot = c("P48061", "P61073", "P19320"),
                              hgnc_symbol = c("CXCL12", "CXCR4", "VCAM1")),
                   file.path(dir, "gene_input.csv"), row.names = FALSE)
  writeLines("complex_name,uniprot_1,uniprot_2,uniprot_3,transmembrane",
             file.path(dir, "complex_input.csv"))
  utils::write.csv(data.frame(partner_a = c("P48061", "P19320"),
                              partner_b = c("P61073", "P61073"),
                              directionality = "Ligand-Receptor"),
                   file.path(dir, "interaction_input.csv"), row.names = FALSE)
  files <- list.files(dir, full.names = TRUE)
  sums <- tools::md5sum(files)
  expect_no_condition(got <- as_lr_table(dir))
  expect_identical(got, data.frame(
    ligand = c("CXCL12", "VCAM1"), receptor = c("CXCR4", "CXCR4"),
    interaction = c("CXCL12:CXCR4", "VCAM1:CXCR4"),
    ligand_id = c("P48061", "P19320"), receptor_id = c("P61073", "P61073"),
    directionality = "Ligand-Receptor", stringsAsFactors = FALSE))
  expect_identical(tools::md5sum(files), sums)

  # A folder whose interactions name complexes, with no complex listed:
  # those interactions are left out as with any unknown partner.
  full <- write_cellphonedb()
  writeLines(readLines(file.path(full, "complex_input.csv"), 1L),
             file.path(full, "complex_input.csv"))
  expect_warning(got <- suppressMessages(as_lr_table(full)),
                 "neither in gene_input.csv nor a complex of complex_input.csv")
  expect_identical(got$ligand, c("CXCL12", "CALCA"))
  # A header without the columns of complexes is still an error.
  writeLines("name,subunits", file.path(full, "complex_input.csv"))
  expect_error(as_lr_table(full), paste0(
    "complex_input.csv lacks the columns \"complex_name\", \"uniprot_1\"; ",
    "its columns are: \"name\", \"subunits\"."), fixed = TRUE)
})

test_that("a column without a name is left out, as a column of row names", {
  # Files that write.csv() (with its row names) or pandas (LIANA's
  # omni_resource.csv) wrote, and data frames with an unnamed column, used
  # to stop with the internal error of `[.data.frame`: "undefined columns
  # selected".
  omni <- data.frame(source_genesymbol = c("CXCL12", "VCAM1"),
                     target_genesymbol = c("CXCR4", "ITGA4_ITGB1"),
                     sources = c("SourceOne;SourceTwo", "SourceTwo"))
  expected <- as_lr_table(omni)
  with_row_names <- tempfile(fileext = ".csv")
  utils::write.csv(omni, with_row_names)
  expect_identical(readLines(with_row_names, 1L),
                   "\"\",\"source_genesymbol\",\"target_genesymbol\",\"sources\"")
  pandas <- tempfile(fileext = ".csv")
  writeLines(c(",source_genesymbol,target_genesymbol,sources",
               "0,CXCL12,CXCR4,SourceOne;SourceTwo",
               "1,VCAM1,ITGA4_ITGB1,SourceTwo"), pandas)
  unnamed <- cbind(x = 1:2, omni)
  names(unnamed)[1] <- ""
  na_named <- cbind(omni, extra = 1:2)
  names(na_named)[4] <- NA
  before <- list(unnamed, na_named)
  for (x in list(with_row_names, pandas, unnamed, na_named)) {
    expect_identical(as_lr_table(x), expected)
  }
  expect_identical(list(unnamed, na_named), before)
  plain <- tempfile(fileext = ".csv")
  utils::write.csv(lr_pairs, plain)
  expect_identical(as_lr_table(plain), as_lr_table(lr_pairs))

  # A CellPhoneDB folder whose files were written with row names.
  dir <- write_cellphonedb()
  for (file in list.files(dir, full.names = TRUE)) {
    lines <- readLines(file)
    writeLines(c(paste0("\"\",", lines[[1]]),
                 paste0("\"", seq_along(lines[-1]), "\",", lines[-1])), file)
  }
  expect_identical(suppressMessages(suppressWarnings(as_lr_table(dir))),
                   cellphonedb_expected)
})

test_that("OmniPath and LIANA tables read, from data frames and files", {
  omni <- data.frame(
    source = c("P48061", "P19320", "P48061"),
    target = c("P61073", "COMPLEX:P13612_P05556", "P61073"),
    source_genesymbol = c("CXCL12", "VCAM1", "CXCL12"),
    target_genesymbol = c("CXCR4", "ITGA4_ITGB1", "CXCR4"),
    is_directed = c(TRUE, TRUE, TRUE),
    sources = c("SourceOne;SourceTwo", "SourceTwo", "SourceThree"))
  expected <- data.frame(
    ligand = c("CXCL12", "VCAM1"), receptor = c("CXCR4", "ITGA4_ITGB1"),
    interaction = c("CXCL12:CXCR4", "VCAM1:ITGA4_ITGB1"),
    source = c("P48061", "P19320"),
    target = c("P61073", "COMPLEX:P13612_P05556"),
    is_directed = c(TRUE, TRUE),
    sources = c("SourceOne;SourceTwo", "SourceTwo"))
  said <- "1 interaction repeats the ligand and receptor of an earlier row and is kept once: CXCL12:CXCR4."
  expect_message(got <- as_lr_table(omni), said, fixed = TRUE)
  expect_identical(got, expected)
  expect_message(got <- as_lr_table(omni, "omnipath"), said, fixed = TRUE)
  expect_identical(got, expected)

  # From a tab-separated file every column is text.
  file <- tempfile(fileext = ".tsv")
  utils::write.table(omni, file, sep = "\t", row.names = FALSE, quote = FALSE)
  expect_message(got <- as_lr_table(file), said, fixed = TRUE)
  expected$is_directed <- c("TRUE", "TRUE")
  expect_identical(got, expected)

  # LIANA's own columns: ligand and receptor.
  liana <- data.frame(ligand = c("CXCL12", "VCAM1"),
                      receptor = c("CXCR4", "ITGA4_ITGB1"))
  expect_identical(as_lr_table(liana, "omnipath"), expected[1:3])
})

test_that("plain tables read with joined complexes or subunit columns", {
  joined <- data.frame(ligand = c("CXCL12", "VCAM1", "TGFB1"),
                       receptor = c("CXCR4", "ITGA4_ITGB1", "TGFBR1_TGFBR2"),
                       evidence = c("PMID:1", "PMID:2", "PMID:3"))
  expected <- data.frame(
    ligand = joined$ligand, receptor = joined$receptor,
    interaction = c("CXCL12:CXCR4", "VCAM1:ITGA4_ITGB1", "TGFB1:TGFBR1_TGFBR2"),
    evidence = joined$evidence)
  expect_identical(as_lr_table(joined), expected)
  expect_identical(as_lr_table(joined, "plain"), expected)
  # Factors read as text.
  expect_identical(as_lr_table(data.frame(lapply(joined, factor)))[1:3],
                   expected[1:3])

  # Subunit columns in scDiffCom's layout: capitals, NA or empty where a
  # partner has fewer subunits, numbered out of order.
  subunits <- data.frame(LIGAND_1 = c("CXCL12", "VCAM1", "TGFB1"),
                         RECEPTOR_2 = c(NA, "ITGB1", "TGFBR2"),
                         RECEPTOR_1 = c("CXCR4", "ITGA4", "TGFBR1"),
                         LIGAND_2 = c("", NA, NA),
                         evidence = joined$evidence)
  expect_identical(as_lr_table(subunits), expected)

  # A column of names is kept; names missing in it are made.
  named <- cbind(joined, interaction = c("CXCL12_CXCR4", NA, "TGFB"))
  expect_identical(as_lr_table(named)$interaction,
                   c("CXCL12_CXCR4", "VCAM1:ITGA4_ITGB1", "TGFB"))

  # The table form reads back as it is, and lr_analysis() takes it.
  expect_identical(as_lr_table(expected), expected)
  res <- lr_analysis(sim_expr, sim_cell_types, as_lr_table(lr_pairs))
  expect_identical(res, lr_analysis(sim_expr, sim_cell_types, lr_pairs))
})

test_that("bad tables give errors that say what is wrong", {
  dir <- write_cellphonedb()
  no_symbols <- write_cellphonedb(genes = data.frame(uniprot = "P48061",
                                                    ensembl = "ENSG1"))
  partial <- write_cellphonedb()
  unlink(file.path(partial, "complex_input.csv"))
  cases <- list(
    list(list(data.frame(ligand = character(0), receptor = character(0))),
         "`x` has no rows: there are no interactions to read."),
    list(list(data.frame(ligand = "A", receptor = "B")[0, ]),
         "`x` has no rows: there are no interactions to read."),
    list(list(data.frame(ligand = c("A", NA, "C"), receptor = c("B", "B", ""))),
         paste0("`x`$ligand has NA or empty names in 1 row (2): every ",
                "interaction needs a ligand and a receptor; remove those ",
                "rows or fill them in.")),
    list(list(data.frame(ligand = c("A", "B"), receptor = c("B", " "))),
         "`x`$receptor has NA or empty names in 1 row (2)"),
    list(list(data.frame(LIGAND_1 = c(NA, "A"), receptor_1 = "B")),
         "`x`$ligand_1 has NA or empty names in 1 row (1)"),
    list(list(data.frame(ligand = 1:2, receptor = c("A", "B"))),
         "`x`$ligand must hold text (gene names), not an integer."),
    list(list(data.frame(source_genesymbol = "A")),
         paste0("`x` lacks the column \"target_genesymbol\"; its columns ",
                "are: \"source_genesymbol\".")),
    list(list(data.frame(ligand = "A", receptor = "B"), "omnipath"), NULL),
    list(list(data.frame(from = "A", to = "B")),
         paste0("`x` is in no format this package reads: it needs the ",
                "columns \"ligand\" and \"receptor\"")),
    list(list(data.frame(gene = "A"), "plain"),
         paste0("`x` lacks the columns \"ligand\", \"receptor\"; its ",
                "columns are: \"gene\".")),
    list(list(data.frame(partner_a = "A", partner_b = "B")),
         "a CellPhoneDB database is read from its folder"),
    list(list(no_symbols),
         paste0("gene_input.csv lacks the column \"gene_name\"; its columns ",
                "are: \"uniprot\", \"ensembl\".")),
    list(list(partial), paste0("the folder ", partial, " is not a CellPhoneDB ",
                               "database: it lacks complex_input.csv")),
    list(list(dir, "omnipath"),
         "`x` is a folder, which only the format \"cellphonedb\" reads"),
    list(list(file.path(dir, "nothing.csv")),
         paste0("`x` is not a data frame and there is no file or folder \"",
                file.path(dir, "nothing.csv"), "\".")),
    list(list(list(ligand = "A", receptor = "B")),
         "`x` must be a data frame or the path of a file or folder, not a list."),
    list(list(lr_pairs, "csv"),
         paste0("`format` must be one of \"auto\", \"cellphonedb\", ",
                "\"omnipath\", \"plain\", not \"csv\"."))
  )
  for (case in cases) {
    if (is.null(case[[2]])) {
      expect_no_error(do.call("as_lr_table", case[[1]]))
      next
    }
    err <- tryCatch(do.call("as_lr_table", case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(substr(conditionMessage(err), 1, nchar(case[[2]])),
                     case[[2]])
    expect_identical(deparse(conditionCall(err)[[1]]), "as_lr_table")
  }

  # Every partner unknown: nothing is left.
  genes <- data.frame(gene_name = "IL6", uniprot = "P05231",
                      hgnc_symbol = "IL6")
  expect_error(as_lr_table(write_cellphonedb(genes = genes)),
               "left out; the other 0 are kept. No interaction is left.",
               fixed = TRUE)
})
