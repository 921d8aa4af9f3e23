# The generator of the R wrapper source (R/wrappers.R is its output).

# Every line of a text whose lines all end with a line feed.
text_lines <- function(text) strsplit(text, "\n", fixed = TRUE)[[1]]

definition_lines <- function(text) grep(" <- function(", text_lines(text), fixed = TRUE, value = TRUE)

call_args <- list(
  tovi_subset_genes = "expr_genes, db_genes",
  tovi_wilcoxon_filter = "counts, labels, gene_names, pval_threshold",
  tovi_match_lr_pairs = "overexpressed, lr_ligands, lr_receptors, lr_names"
)

# What a definition line must be, written out from the routine's name and
# arguments for each form.
expected_definition <- function(name, args, ref, package = NULL) {
  tail <- if (is.null(package)) "" else sprintf(", PACKAGE = \"%s\"", package)
  sprintf("%s <- function(%s) .Call(%s, %s%s)", name, args, ref, args, tail)
}

test_that("the first block is the worked example, line for line", {
  block <- c(
    "#' Filter expression matrix genes to only those present in QuillanDB.",
    "#'",
    "#' # Complexity",
    "#' - Time:  O(n + m) where n = db_genes, m = expr_genes",
    "#' - Space: O(n) for HashSet",
    "#' - R equivalent (%%in%%): O(n x m)",
    "#'",
    "#' @param expr_genes Character vector of gene names from expression matrix.",
    "#' @param db_genes Character vector of gene names from QuillanDB.",
    "#' @return Character vector of genes present in both inputs.",
    "#' @examples",
    "#' tovi_subset_genes(",
    "#'   c(\"TGFB1\", \"VEGFA\", \"GAPDH\"),",
    "#'   c(\"TGFB1\", \"VEGFA\", \"MYC\")",
    "#' )",
    "#' @export",
    "tovi_subset_genes <- function(expr_genes, db_genes) .Call(wrap__tovi_subset_genes, expr_genes, db_genes)",
    ""
  )
  expect_identical(text_lines(wrappers())[1:18], block)
})

test_that("three blocks of 18, 26 and 22 lines, 66 in all, each line ended", {
  text <- wrappers()
  expect_true(startsWith(text, "#' Filter expression"))
  expect_true(endsWith(text, ")\n\n"))
  lines <- text_lines(text)
  expect_length(lines, 66)
  expect_identical(lengths(regmatches(text, gregexpr("\n", text, fixed = TRUE))), 66L)
  expect_identical(which(lines == ""), c(18L, 44L, 66L))
  # Documentation lines are roxygen lines; an empty doc line is "#'" alone.
  doc <- lines[-c(17, 18, 43, 44, 65, 66)]
  expect_true(all(startsWith(doc, "#'")))
  expect_identical(sum(doc == "#'"), 7L)
  expect_false(any(grepl("\\s$", lines)))
  expect_true("#' # Complexity" %in% lines)
})

test_that("the documentation lines are the doc texts behind \"#'\"", {
  lines <- text_lines(wrappers())
  blocks <- list(lines[1:16], lines[19:42], lines[45:64])
  for (i in 1:3) {
    expect_identical(paste(sub("^#'", "", blocks[[i]]), collapse = "\n"), expected_docs[[i]])
  }
})

test_that("definition lines in both forms; the package name only in PACKAGE", {
  names <- names(call_args)
  with_symbols <- mapply(expected_definition, names, call_args,
                         paste0("wrap__", names), USE.NAMES = FALSE)
  by_name <- function(package) {
    mapply(expected_definition, names, call_args, sprintf("\"wrap__%s\"", names),
           MoreArgs = list(package = package), USE.NAMES = FALSE)
  }
  expect_identical(definition_lines(wrappers(TRUE, "varnelo")), with_symbols)
  expect_identical(definition_lines(wrappers(FALSE, "varnelo")), by_name("varnelo"))
  expect_identical(definition_lines(wrappers(FALSE, "other")), by_name("other"))
  expect_identical(definition_lines(wrappers(FALSE, "")), by_name(""))
  # Only the definition lines differ between the forms.
  doc_only <- function(text) setdiff(text_lines(text), definition_lines(text))
  expect_identical(doc_only(wrappers(FALSE, "other")), doc_only(wrappers(TRUE)))
  text <- wrappers(FALSE, "zq.pkg")
  expect_identical(lengths(gregexpr("zq.pkg", text, fixed = TRUE)), 3L)
  expect_identical(lengths(gregexpr("PACKAGE = \"zq.pkg\")\n", text, fixed = TRUE)), 3L)
  expect_false(grepl("PACKAGE|\"wrap__", paste(definition_lines(wrappers(TRUE)), collapse = "")))
  # With symbols the package name plays no part.
  expect_identical(wrappers(TRUE, "other"), wrappers(TRUE, "varnelo"))
  expect_identical(wrappers(TRUE, quote(x)), wrappers(TRUE, ""))
})

test_that("a symbol stands for its print name", {
  expect_identical(wrappers(FALSE, quote(other)), wrappers(FALSE, "other"))
  expect_identical(wrappers(FALSE, as.name("my.pkg")), wrappers(FALSE, "my.pkg"))
})

test_that("quotes and backslashes in the package name are escaped", {
  cases <- c("a\"b", "a\\b", "\\", "\"", "x\"); system(\"echo hi\"); (\"",
             "varnelo", "my.pkg2", "")
  for (name in cases) {
    text <- wrappers(FALSE, name)
    exprs <- parse(text = text, keep.source = FALSE)
    expect_length(exprs, 3)
    for (e in exprs) {
      # tovi_x <- function(...) .Call("wrap__tovi_x", ..., PACKAGE = <name>)
      body <- e[[3]][[3]]
      expect_identical(body[[1]], as.name(".Call"), info = name)
      expect_identical(body$PACKAGE, name, info = name)
    }
  }
  # Every valid package name is written unchanged.
  expect_match(wrappers(FALSE, "my.pkg2"), "PACKAGE = \"my.pkg2\")\n", fixed = TRUE)
  expect_match(wrappers(FALSE, "a\"b\\c"), "PACKAGE = \"a\\\"b\\\\c\")\n", fixed = TRUE)
})

test_that("a non-ASCII package name is copied as UTF-8 bytes", {
  name <- "pk\u00e9"
  text <- wrappers(FALSE, name)
  expect_identical(Encoding(text), "UTF-8")
  expect_true(validUTF8(text))
  expect_identical(lengths(gregexpr(sprintf("PACKAGE = \"%s\")\n", name), text, fixed = TRUE)), 3L)
})

test_that("the em dash is copied and the result is UTF-8", {
  text <- wrappers()
  expect_identical(Encoding(text), "UTF-8")
  expect_true(grepl("#' - R equivalent: O(g x k x c log c) \u2014 serial, no parallelism\n",
                    text, fixed = TRUE))
})

test_that("hidden routines get no wrapper; equal calls give equal text", {
  for (use_symbols in c(TRUE, FALSE)) {
    text <- wrappers(use_symbols, "varnelo")
    expect_false(grepl("get_varnelo_metadata|make_varnelo_wrappers", text))
    expect_identical(text, wrappers(use_symbols, "varnelo"))
  }
})

test_that("bad arguments give their exact texts and R carries on", {
  cases <- list(
    # use_symbols: NA is tested before the type, the type before the length.
    list(NULL, "varnelo", "Expected Logicals got Null"),
    list(NA, "varnelo", "Must not be NA."),
    list(NA_integer_, "varnelo", "Must not be NA."),
    list(1, "varnelo", "Expected Logicals got Doubles"),
    list(1L, "varnelo", "Expected Logicals got Integers"),
    list("TRUE", "varnelo", "Expected Logicals got Strings"),
    list(logical(), "varnelo", "Expected non zero length"),
    list(c(TRUE, FALSE), "varnelo", "Expected Scalar, got Logicals"),
    list(list(TRUE), "varnelo", "Expected Logicals got List"),
    # package_name: the length is tested before the type.
    list(FALSE, NULL, "Expected non zero length"),
    list(FALSE, NA, "Must not be NA."),
    list(FALSE, NA_character_, "Must not be NA."),
    list(FALSE, 1, "Expected Strings got Doubles"),
    list(FALSE, TRUE, "Expected Strings got Logicals"),
    list(FALSE, character(), "Expected non zero length"),
    list(FALSE, c("a", "b"), "Expected Scalar, got Strings"),
    list(FALSE, list("a"), "Expected Strings got List"),
    # Both bad: the first argument's text.
    list(NULL, NULL, "Expected Logicals got Null")
  )
  # Checked even when use_symbols makes the name unused.
  cases <- c(cases, list(list(TRUE, 1, "Expected Strings got Doubles")))
  for (case in cases) {
    err <- tryCatch(wrappers(case[[1]], case[[2]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[3]], info = deparse(case[1:2]))
  }
  expect_identical(definition_lines(wrappers())[[1]],
                   expected_definition("tovi_subset_genes", call_args[[1]],
                                       "wrap__tovi_subset_genes"))
})

test_that("R/wrappers.R is what the installed generator writes", {
  # The source tree is there under `make test`, not in R CMD check's copy
  # of the tests.
  path <- test_path("..", "..", "R", "wrappers.R")
  skip_if_not(file.exists(path), "package sources not available")
  committed <- readBin(path, "raw", file.size(path))
  expect_identical(committed, charToRaw(wrappers(TRUE, "varnelo")))
})
