# Character-vector arguments: accepted forms, NA rules, factors, encodings.
# Exercised through tovi_subset_genes, whose result shows what was read.

test_that("arguments that are not character vectors or factors name their type", {
  cases <- list(
    list(NULL, "Null"), list(NA, "Logicals"), list(1:3, "Integers"),
    list(c(1.5, 2), "Doubles"), list(list("a"), "List"), list(1i, "Complexes"),
    list(data.frame(a = "x"), "List"), list(as.raw(1), "Raw"),
    list(quote(a), "Symbol"), list(sum, "Builtin"), list(function() 1, "Function"),
    list(globalenv(), "Environment"), list(quote(f(x)), "Language"),
    list(expression(1), "Expressions"), list(methods::getClass("numeric"), "S4"),
    list(new.env(), "Environment"), list(pairlist(a = 1), "Pairlist")
  )
  for (case in cases) {
    expect_error(tovi_subset_genes(case[[1]], "a"),
                 paste0("Expected Strings got ", case[[2]]), fixed = TRUE)
    expect_error(tovi_subset_genes("a", case[[1]]),
                 paste0("Expected Strings got ", case[[2]]), fixed = TRUE)
  }
})

test_that("the first bad argument decides the message", {
  expect_error(tovi_subset_genes(1L, NULL), "Expected Strings got Integers", fixed = TRUE)
  expect_error(tovi_subset_genes(c("a", NA), 1L), "Must not be NA.", fixed = TRUE)
  expect_error(tovi_match_lr_pairs("a", 1, NA, NULL), "Expected Strings got Doubles",
               fixed = TRUE)
})

test_that("NA is refused by identity; the string \"NA\" is ordinary", {
  expect_error(tovi_subset_genes(c("TGFB1", NA), "TGFB1"), "Must not be NA.", fixed = TRUE)
  expect_error(tovi_subset_genes("TGFB1", c(NA_character_)), "Must not be NA.", fixed = TRUE)
  expect_identical(tovi_subset_genes(c("TGFB1", "NA"), c("NA", "TGFB1")), c("TGFB1", "NA"))
})

test_that("factors are read as their labels, and malformed factors are refused", {
  expect_identical(tovi_subset_genes(factor(c("b", "a", "b")), c("a", "b")), c("b", "a", "b"))
  expect_identical(tovi_subset_genes(factor(c("B", "A")), "A"), "A")
  expect_identical(tovi_subset_genes(factor(c("x", "y"), levels = c("y", "x"), ordered = TRUE),
                                     "x"), "x")
  # A level whose text is "NA" is an ordinary string; an NA level is NA.
  expect_identical(tovi_subset_genes(factor("NA"), "NA"), "NA")
  expect_error(tovi_subset_genes(factor(NA, exclude = NULL), "a"), "Must not be NA.",
               fixed = TRUE)
  expect_identical(tovi_subset_genes(factor(character(0)), "a"), character(0))

  malformed <- list(
    na_code = list(factor(c("a", NA)), "the factor integer has an invalid value in it"),
    zero = list(structure(c(1L, 0L), levels = "a", class = "factor"), "not a valid index"),
    negative = list(structure(-1L, levels = "a", class = "factor"), "not a valid index"),
    past_levels = list(structure(c(1L, 5L), levels = "a", class = "factor"), "not a valid index"),
    no_levels = list(structure(1L, class = "factor"), "no levels"),
    int_levels = list(structure(1L, levels = 1:3, class = "factor"), "must be a character"),
    list_levels = list(structure(1L, levels = list("a"), class = "factor"), "must be a character")
  )
  # Each is a captured failure: an error and a report with its text.
  for (name in names(malformed)) {
    case <- malformed[[name]]
    for (out in list(with_reports(tovi_subset_genes(case[[1]], "a")),
                     with_reports(tovi_subset_genes("a", case[[1]])))) {
      expect_match(out$error, case[[2]], fixed = TRUE, info = name)
      expect_identical(out$reports$text, out$error, info = name)
    }
  }
  # The factor NA code is a captured failure: it is reported on stderr.
  out <- callr_stderr(quote(try(varnelo::tovi_subset_genes(factor(c("a", NA)), "a"),
                                silent = TRUE)))
  expect_match(out, "the factor integer has an invalid value in it", fixed = TRUE)
  expect_match(out, "VARNELO_BACKTRACE", fixed = TRUE)
})

test_that("strings keep their bytes and leave marked UTF-8", {
  utf8 <- "M\u00fcller\u2014gene"
  out <- tovi_subset_genes(c(utf8, "a", ""), c("", utf8))
  expect_identical(out, c(utf8, ""))
  expect_identical(Encoding(out), c("UTF-8", "unknown"))
  expect_identical(tovi_subset_genes(character(0), "a"), character(0))
  named <- tovi_subset_genes(c(x = "a", y = "b", z = "a"), "a")
  expect_identical(named, c("a", "a"))
  expect_null(attributes(named))
})

test_that("unmarked non-ASCII strings come back marked UTF-8", {
  native <- rawToChar(as.raw(c(0x63, 0x61, 0x66, 0xc3, 0xa9)))  # "café", no mark
  skip_if_not(Encoding(native) == "unknown" && l10n_info()[["UTF-8"]])
  out <- tovi_subset_genes(c(native, "x"), c("x", native))
  expect_identical(charToRaw(out[1]), charToRaw(native))
  expect_identical(Encoding(out), c("UTF-8", "unknown"))
  # Bytes that are not valid UTF-8 are taken as stored, not escaped.
  invalid <- rawToChar(as.raw(c(0x47, 0xff, 0xfe)))
  expect_identical(charToRaw(tovi_subset_genes(invalid, invalid)), charToRaw(invalid))
})

test_that("latin1-marked strings are read as UTF-8 and match their UTF-8 spelling", {
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  utf8 <- enc2utf8(latin1)
  out <- tovi_subset_genes(latin1, utf8)
  expect_identical(out, utf8)
  expect_true(validUTF8(out))
  expect_identical(Encoding(out), "UTF-8")
  expect_identical(tovi_match_lr_pairs(utf8, latin1, "R", "caf\u00e9_R"), "caf\u00e9_R")
})

test_that("bytes-marked strings are taken as stored and compared by bytes", {
  raw_bytes <- "ab\xff"
  Encoding(raw_bytes) <- "bytes"
  out <- tovi_subset_genes(raw_bytes, raw_bytes)
  expect_identical(charToRaw(out), charToRaw(raw_bytes))
})

test_that("ALTREP character vectors are read like ordinary ones", {
  x <- as.character(1:2000)  # deferred string conversion
  expect_identical(tovi_subset_genes(x, c("7", "1999", "x")), c("7", "1999"))
})
