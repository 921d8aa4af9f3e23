# Bad input through every routine, as tables of cases: a value of every R
# type in every argument, NA in each position, strings whose bytes are not
# UTF-8, malformed factors, wrong argument counts. Each case gives its
# documented text, a result, or one of the package's own error texts: never
# a crash and never an error from somewhere else. After every case the
# routine's reference call still gives its reference result.

# Calls f with the list's elements as its arguments. Unlike do.call, it
# hands a symbol or a call over as a value instead of evaluating it.
invoke <- function(f, args) {
  switch(length(args) + 1L,
         f(),
         f(args[[1]]),
         f(args[[1]], args[[2]]),
         f(args[[1]], args[[2]], args[[3]]),
         f(args[[1]], args[[2]], args[[3]], args[[4]]))
}

good_genes <- paste0("GENE", 1:30)
good_counts <- rbind(c(rep(9, 10), rep(0, 10)), rep(1, 20), rep(2, 20))
routines <- list(
  tovi_subset_genes = list(
    fun = tovi_subset_genes,
    args = list(expr_genes = good_genes, db_genes = good_genes[5:25]),
    kinds = c("strings", "strings")),
  tovi_wilcoxon_filter = list(
    fun = tovi_wilcoxon_filter,
    args = list(counts = good_counts, labels = rep(c("A", "B"), each = 10),
                gene_names = c("G1", "G2", "G3"), pval_threshold = 0.05),
    kinds = c("matrix", "strings", "strings", "number")),
  tovi_match_lr_pairs = list(
    fun = tovi_match_lr_pairs,
    args = list(overexpressed = good_genes[1:5], lr_ligands = good_genes,
                lr_receptors = rev(good_genes), lr_names = paste0("LR", 1:30)),
    kinds = c("strings", "strings", "strings", "strings")),
  make_varnelo_wrappers = list(
    fun = wrappers,
    args = list(use_symbols = FALSE, package_name = "varnelo"),
    kinds = c("flag", "text"))
)
reference <- lapply(routines, function(r) invoke(r$fun, r$args))

type_names <- c(
  "NULL" = "Null", symbol = "Symbol", pairlist = "Pairlist", closure = "Function",
  environment = "Environment", promise = "Promise", language = "Language", special = "Special",
  builtin = "Builtin", char = "Rstr", logical = "Logicals", integer = "Integers",
  double = "Doubles", complex = "Complexes", character = "Strings", "..." = "Dot", any = "Any",
  list = "List", expression = "Expressions", bytecode = "Bytecode", externalptr = "ExternalPtr",
  weakref = "WeakRef", raw = "Raw", S4 = "S4"
)
type_name <- function(x) type_names[[typeof(x)]]

# The documented NA test of a single value: only for length 1, by type;
# for doubles R's NA only, not other NaNs.
scalar_is_na <- function(x) {
  if (length(x) != 1L) return(FALSE)
  switch(typeof(x),
         logical = , integer = , character = is.na(x),
         double = is.na(x) && !is.nan(x),
         complex = is.na(Re(x)) && !is.nan(Re(x)),
         FALSE)
}

# The text a conversion gives for x, in the documented order of its checks,
# or NA when x passes. Malformed factors are the factor table's business.
conversion_text <- function(kind, x) {
  n <- length(x)
  switch(kind,
    strings = {
      if (is.character(x)) {
        if (anyNA(x)) "Must not be NA." else NA_character_
      } else if (typeof(x) == "integer" && inherits(x, "factor")) {
        if (anyNA(levels(x)[unclass(x)])) "Must not be NA." else NA_character_
      } else {
        paste0("Expected Strings got ", type_name(x))
      }
    },
    matrix = {
      if (!is.matrix(x)) paste0("Expected Matrix, got ", type_name(x))
      else if (typeof(x) != "double") "Type mismatch"
      else NA_character_
    },
    number = {
      if (n == 0L) "Expected non zero length"
      else if (n >= 2L) paste0("Expected Scalar, got ", type_name(x))
      else if (scalar_is_na(x)) "Must not be NA."
      else if (typeof(x) %in% c("double", "integer")) NA_character_
      else paste0("Expected Numeric, got ", type_name(x))
    },
    flag = {
      if (scalar_is_na(x)) "Must not be NA."
      else if (typeof(x) != "logical") paste0("Expected Logicals got ", type_name(x))
      else if (n == 0L) "Expected non zero length"
      else if (n >= 2L) paste0("Expected Scalar, got ", type_name(x))
      else NA_character_
    },
    text = {
      if (scalar_is_na(x)) "Must not be NA."
      else if (n == 0L) "Expected non zero length"
      else if (n >= 2L) paste0("Expected Scalar, got ", type_name(x))
      else if (typeof(x) %in% c("character", "symbol")) NA_character_
      else paste0("Expected Strings got ", type_name(x))
    })
}

# Texts with which a routine may end once its arguments converted, and the
# texts of the malformed-factor failures.
routine_texts <- c(
  "^lr_ligands, lr_receptors and lr_names must have the same length$",
  "^length\\(labels\\) \\([0-9]+\\) must equal ncol\\(counts\\) \\([0-9]+\\)$",
  "^length\\(gene_names\\) \\([0-9]+\\) must equal nrow\\(counts\\) \\([0-9]+\\)$",
  "^counts must not contain NA or NaN values"
)
factor_texts <- c(
  "^the factor integer has an invalid value in it$",
  "^factor code [0-9]+ is not a valid index into its levels$",
  "^factor has no levels attribute$",
  "^factor levels must be a character vector$"
)

# Runs one case: `value` in argument `position` of the routine, the other
# arguments good. `expect` is an exact text, a regular expression (as
# list(pattern = )), or NULL for "converts": then the call returns a
# character vector or ends with one of the routine's own texts. Returns a
# description of what went wrong, or NULL.
run_case <- function(routine, position, value, expect = "documented") {
  r <- routines[[routine]]
  args <- r$args
  args[position] <- list(value)
  if (identical(expect, "documented")) {
    expect <- conversion_text(r$kinds[[position]], value)
    if (is.na(expect)) expect <- NULL
  }
  outcome <- tryCatch(list(value = invoke(r$fun, args)),
                      error = function(e) list(error = conditionMessage(e)))
  problem <- if (is.character(expect)) {
    if (!identical(outcome$error, expect)) "did not give its documented text"
  } else if (is.list(expect)) {
    if (is.null(outcome$error) || !grepl(expect$pattern, outcome$error)) "did not give its error"
  } else if (!is.null(outcome$error)) {
    if (!any(vapply(c(routine_texts, factor_texts), grepl, TRUE, outcome$error))) {
      "ended with a text that is not the package's"
    }
  } else if (!is.character(outcome$value)) {
    "returned something other than a character vector"
  }
  after <- tryCatch(invoke(r$fun, r$args), error = function(e) e)
  if (!identical(after, reference[[routine]])) problem <- c(problem, "broke the next call")
  if (length(problem) == 0L) return(NULL)
  got <- if (is.null(outcome$error)) "a value" else paste0("'", outcome$error, "'")
  paste0(routine, "(", names(r$args)[[position]], "): ", paste(problem, collapse = ", "),
         "; got ", got)
}

run_table <- function(cases, positions = NULL) quietly({
  problems <- character(0)
  tried <- 0L
  for (routine in names(routines)) {
    r <- routines[[routine]]
    for (position in seq_along(r$args)) {
      if (!is.null(positions) && !r$kinds[[position]] %in% positions) next
      for (name in names(cases)) {
        case <- cases[[name]]
        value <- if (is.null(case$make)) case$value else case$make(r$args[[position]])
        p <- run_case(routine, position, value,
                      if ("expect" %in% names(case)) case$expect else "documented")
        tried <- tried + 1L
        if (!is.null(p)) problems <- c(problems, paste0(name, ": ", p))
      }
    }
  }
  list(problems = problems, tried = tried)
})

value <- function(x) list(value = x)

test_that("a value of every R type in every argument gives its documented outcome", {
  dots <- (function(...) get("..."))("GENE1")
  types <- list(
    null = value(NULL), symbol = value(quote(GENE1)), pairlist = value(pairlist(a = "GENE1")),
    closure = value(function(x) x), environment = value(new.env()),
    environment_with_objects = value(list2env(list(a = 1))),
    language = value(quote(f(GENE1))), special = value(`if`), builtin = value(sum),
    dots = value(dots),
    logical = value(TRUE), logical_na = value(NA), logical_empty = value(logical(0)),
    logical_pair = value(c(TRUE, FALSE)),
    integer = value(7L), integer_na = value(NA_integer_), integer_empty = value(integer(0)),
    integer_altrep = value(1:40), integer_pair = value(1:2),
    double = value(0.05), double_na = value(NA_real_), double_nan = value(NaN),
    double_inf = value(-Inf), double_empty = value(numeric(0)), double_pair = value(c(0.01, 0.05)),
    double_altrep = value(as.numeric(1:40)),
    complex = value(1i), complex_na = value(NA_complex_), complex_pair = value(c(1i, 2i)),
    character = value("GENE1"), character_na = value(NA_character_),
    character_empty = value(character(0)), character_many = value(paste0("G", 1:40)),
    character_altrep = value(as.character(1:40)), character_named = value(c(a = "x", b = "y")),
    list = value(list("GENE1")), list_empty = value(list()),
    data_frame = value(data.frame(a = c("x", "y"), stringsAsFactors = FALSE)),
    expression = value(expression(GENE1)), bytecode = value(compiler::compile(quote(1))),
    externalptr = value(methods::new("externalptr")), raw = value(as.raw(1:40)),
    raw_empty = value(raw(0)), s4 = value(methods::getClass("numeric")),
    s4_numeric = value(methods::new("numeric", 0.5)),
    factor = value(factor(c("GENE2", "GENE1"))), factor_one = value(factor("GENE1")),
    date = value(as.Date("2024-01-01")), posixct = value(as.POSIXct(0, origin = "1970-01-01")),
    matrix_double = value(matrix(0.5, 3, 20)), matrix_empty = value(matrix(0, 0, 0)),
    matrix_no_rows = value(matrix(0, 0, 20)), matrix_integer = value(matrix(1L, 3, 20)),
    matrix_logical = value(matrix(TRUE, 3, 20)), matrix_character = value(matrix("a", 3, 20)),
    matrix_complex = value(matrix(1i, 3, 20)), matrix_list = value(matrix(list(1, 2), 1, 2)),
    matrix_raw = value(matrix(as.raw(1), 3, 20)), array_3d = value(array(0.5, c(3, 20, 1))),
    array_1d = value(array(0.5, 20)),
    table = value(table(c("a", "b", "a")))
  )
  result <- run_table(types)
  expect_identical(result$problems, character(0))
  expect_gt(result$tried, 500)
})

test_that("NA in each position of each argument is refused", {
  at <- function(where) function(good) {
    if (is.character(good)) {
      i <- switch(where, first = 1L, middle = (length(good) + 1L) %/% 2L, last = length(good))
      good[i] <- NA
      return(good)
    }
    good
  }
  string_cases <- list(
    first = list(make = at("first")), middle = list(make = at("middle")),
    last = list(make = at("last")),
    na_level = list(make = function(good) factor(c(good[-1], NA), exclude = NULL)),
    na_level_named_na = list(make = function(good) factor(c(good[-1], "NA")), expect = NULL)
  )
  result <- run_table(string_cases, positions = "strings")
  expect_identical(result$problems, character(0))

  # The matrix converts whatever its values; the filter refuses NA and NaN.
  na_values <- list(pattern = "NA or NaN")
  put <- function(v, i) { m <- good_counts; m[i] <- v; m }
  n <- length(good_counts)
  matrix_cases <- list(
    na_first = list(value = put(NA_real_, 1), expect = na_values),
    na_middle = list(value = put(NA_real_, n %/% 2), expect = na_values),
    na_last = list(value = put(NA_real_, n), expect = na_values),
    nan_first = list(value = put(NaN, 1), expect = na_values),
    nan_last = list(value = put(NaN, n), expect = na_values),
    infinite = list(value = put(Inf, 2), expect = NULL)
  )
  scalar_cases <- list(
    logical = value(NA), integer = value(NA_integer_), double = value(NA_real_),
    character = value(NA_character_), complex = value(NA_complex_),
    nan = value(NaN), factor_na = value(factor(NA))
  )
  result <- run_table(c(matrix_cases), positions = "matrix")
  expect_identical(result$problems, character(0))
  result <- run_table(scalar_cases, positions = c("number", "flag", "text"))
  expect_identical(result$problems, character(0))
  expect_identical(tovi_wilcoxon_filter(good_counts, rep(c("A", "B"), each = 10),
                                        c("G1", "G2", "G3"), NaN), character(0))
})

test_that("malformed factors end the call with a clear error, in every string argument", {
  f <- function(codes, levels, class = "factor") {
    x <- codes
    if (!missing(levels)) attr(x, "levels") <- levels
    class(x) <- class
    x
  }
  factor_error <- function(text) list(pattern = text)
  factors <- list(
    na_code = list(value = f(c(1L, NA), c("GENE1", "GENE2")),
                   expect = "the factor integer has an invalid value in it"),
    na_code_first = list(value = f(c(NA, 1L), "GENE1"),
                         expect = "the factor integer has an invalid value in it"),
    zero_code = list(value = f(c(1L, 0L), "GENE1"), expect = factor_error("not a valid index")),
    negative_code = list(value = f(c(-1L, 1L), "GENE1"), expect = factor_error("not a valid index")),
    past_levels = list(value = f(c(1L, 3L), c("GENE1", "GENE2")),
                       expect = factor_error("not a valid index")),
    largest_code = list(value = f(.Machine$integer.max, "GENE1"),
                        expect = factor_error("not a valid index")),
    no_levels = list(value = f(1:2), expect = factor_error("no levels")),
    integer_levels = list(value = f(1:2, 1:2), expect = factor_error("must be a character")),
    double_levels = list(value = f(1:2, c(0.5, 1.5)), expect = factor_error("must be a character")),
    logical_levels = list(value = f(1:2, c(TRUE, FALSE)),
                          expect = factor_error("must be a character")),
    list_levels = list(value = f(1:2, list("a", "b")), expect = factor_error("must be a character")),
    # These are well formed, or hold no element to read.
    empty_without_levels = list(value = f(integer(0)), expect = NULL),
    empty_bad_levels = list(value = f(integer(0), 1:2), expect = NULL),
    ordered = list(value = f(2:1, c("GENE1", "GENE2"), c("ordered", "factor")), expect = NULL),
    subclass = list(value = f(1:2, c("GENE1", "GENE2"), c("gene_factor", "factor")), expect = NULL),
    non_utf8_levels = list(value = f(1:2, c("GENE\xff", "GENE1")), expect = NULL)
  )
  result <- run_table(factors, positions = "strings")
  expect_identical(result$problems, character(0))
  # As a number, a factor gives its code; its levels are not looked at.
  expect_identical(tovi_wilcoxon_filter(good_counts, rep(c("A", "B"), each = 10),
                                        c("G1", "G2", "G3"), f(1L, 1:3)), "G1")
})

test_that("strings whose bytes are not UTF-8 are taken as stored or translated, never broken", {
  native <- "GENE\xff\xfe"  # no mark: read as stored in a UTF-8 session
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  bytes <- "\x80\xff"
  Encoding(bytes) <- "bytes"
  # Each string put first in every string argument: a result or a routine error.
  first <- function(s) function(good) {
    good[1] <- s
    good
  }
  cases <- list(native = list(make = first(native), expect = NULL),
                latin1 = list(make = first(latin1), expect = NULL),
                bytes = list(make = first(bytes), expect = NULL))
  result <- run_table(cases, positions = c("strings", "text"))
  expect_identical(result$problems, character(0))

  # A "bytes" string keeps its bytes; latin1 is read as its UTF-8 spelling.
  # A native string with bytes that are not UTF-8 keeps them, or becomes
  # R's own UTF-8 translation of them (each such byte written as <xx>);
  # either way it matches itself.
  bytes_of <- function(x) lapply(x, charToRaw)
  native_read <- list(bytes_of(native), bytes_of(iconv(native, "", "UTF-8", sub = "byte")))
  for (s in list(native, bytes)) {
    allowed <- if (identical(s, native)) native_read else list(bytes_of(s))
    outs <- list(
      subset = tovi_subset_genes(c(s, "a"), s),
      match = tovi_match_lr_pairs(s, c("x", s), c("y", "z"), c("n1", s)),
      wilcoxon = tovi_wilcoxon_filter(good_counts, rep(c(s, "B"), each = 10), c(s, "G2", "G3"),
                                      0.05)
    )
    for (name in names(outs)) {
      expect_true(list(bytes_of(outs[[name]])) %in% allowed, info = name)
    }
  }
  expect_identical(tovi_subset_genes(latin1, enc2utf8(latin1)), enc2utf8(latin1))
  expect_identical(tovi_match_lr_pairs(enc2utf8(latin1), latin1, "R", "n"), "n")
  generated <- wrappers(FALSE, native)
  expect_true(grepl("PACKAGE = \"GENE\xff\xfe\"", generated, fixed = TRUE, useBytes = TRUE) ||
                grepl("PACKAGE = \"GENE<ff><fe>\"", generated, fixed = TRUE))
})

test_that("a wrong number of arguments is refused by R before the library is entered", {
  counts <- c(wrap__tovi_subset_genes = 2L, wrap__tovi_wilcoxon_filter = 4L,
              wrap__tovi_match_lr_pairs = 4L, wrap__get_varnelo_metadata = 0L,
              wrap__make_varnelo_wrappers = 2L)
  for (symbol in names(counts)) {
    for (n in setdiff(0:5, counts[[symbol]])) {
      args <- c(list(symbol), rep(list("GENE1"), n), list(PACKAGE = "varnelo"))
      expect_error(do.call(.Call, args), "Incorrect number of arguments", fixed = TRUE,
                   info = paste(symbol, n))
    }
  }
  expect_identical(metadata(), metadata())
})

test_that("string vectors longer than 2^31 - 1 give a clean error or a correct result (slow)", {
  skip_if_not(identical(Sys.getenv("VARNELO_SLOW_TESTS"), "true"),
              "set VARNELO_SLOW_TESTS=true to run (needs about 9 GB of memory)")
  skip_on_os("windows")
  # In a child R process whose address space is capped, so that running
  # out of memory is an allocation failure and not the system's OOM killer.
  # A long factor costs R 8 GiB; the library's copy of its strings cannot
  # fit beside it under the cap, so the call must end in a clean R error.
  out <- run_r_script(c(
    "library(varnelo)",
    "x <- structure(rep_len(1L, 2^31), levels = 'GENE1', class = 'factor')",
    "out <- tryCatch(tovi_subset_genes(x, 'GENE1'), error = function(e) conditionMessage(e))",
    "cat('subset:', if (is.character(out) && length(out) == 1L) out else length(out), '\\n')",
    "out <- tryCatch(tovi_match_lr_pairs(x, 'a', 'b', 'c'), error = function(e) conditionMessage(e))",
    "cat('match:', if (is.character(out) && length(out) == 1L) out else length(out), '\\n')",
    "rm(x); invisible(gc())",
    "cat('next:', tovi_subset_genes(c('a', 'b'), 'b'), '\\n')"
  ), limit_kib = 14L * 1024L * 1024L)
  status <- attr(out, "status")
  expect_true(is.null(status) || status == 0L, info = paste(out, collapse = "\n"))
  subset_line <- grep("^subset:", out, value = TRUE)
  expect_match(subset_line, "^subset: (2147483648|.*(memory|allocate).*) $")
  expect_match(grep("^match:", out, value = TRUE), "^match: (0|.*(memory|allocate).*) $")
  expect_identical(grep("^next:", out, value = TRUE), "next: b ")
})

# ---- the second library's routines ------------------------------------------

test_that("a damaged dgCMatrix is refused before any work, naming `expr` and its fault", {
  skip_if_not_installed("Matrix")
  x <- methods::as(sim_expr[1:200, 1:300], "CsparseMatrix")
  labels <- sim_cell_types[1:300]
  k <- x@p[[2]] + 1L  # the first entry of column 2
  damage <- list(
    p_decreasing = list(function(y) { y@p[5] <- y@p[[7]]; y }, "its slot p decreases at column 5"),
    p_start = list(function(y) { y@p[1] <- 1L; y }, "its slot p does not start at 0"),
    p_short = list(function(y) { y@p <- y@p[-1]; y }, "its slot p has length 300 for 300 columns"),
    i_past = list(function(y) { y@i[3] <- 5000L; y },
                  "its slot i holds row 5000 (0-based) in column 1, outside its 200 rows"),
    i_negative = list(function(y) { y@i[3] <- -1L; y }, "its slot i holds row -1 (0-based)"),
    i_unsorted = list(function(y) { y@i[c(k, k + 1L)] <- y@i[c(k + 1L, k)]; y },
                      "its slot i is not strictly ascending within column 2"),
    i_repeated = list(function(y) { y@i[k + 1L] <- y@i[[k]]; y },
                      "its slot i is not strictly ascending within column 2"),
    x_short = list(function(y) { y@x <- y@x[-1]; y }, "and its slot x"),
    i_short = list(function(y) { y@i <- y@i[-1]; y }, "its slot i holds")
  )
  backends <- list(none = NULL)
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    backends$serial <- BiocParallel::SerialParam()
  }
  for (name in names(damage)) {
    y <- damage[[name]][[1]](x)
    before <- y
    for (backend in names(backends)) {
      for (communication in c(TRUE, FALSE)) {
        err <- tryCatch(lr_analysis(y, labels, lr_pairs, BPPARAM = backends[[backend]],
                                    communication = communication),
                        error = identity)
        info <- paste(name, backend, communication)
        expect_true(inherits(err, "error"), info = info)
        expect_true(startsWith(conditionMessage(err), "`expr` is a damaged dgCMatrix: "),
                    info = paste(info, conditionMessage(err)))
        expect_match(conditionMessage(err), damage[[name]][[2]], fixed = TRUE, info = info)
        expect_identical(conditionCall(err)[[1]], quote(lr_analysis), info = info)
      }
    }
    expect_identical(y, before, info = name)
  }
  # The compiled statistics check the slots they read themselves.
  y <- damage$i_unsorted[[1]](x)
  expect_error(.Call(varnelo:::stats__cell_type_stats_sparse, y, 1:3, rep(1L, 300), 1L),
               "`expr` is a damaged dgCMatrix: its slot i is not strictly ascending within column 2",
               fixed = TRUE)
})

test_that("damaged counts are refused before any work, naming where they came from", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("edgeR")
  cells <- sim_conditions$cells
  counts <- sim_conditions$counts
  k <- counts@p[[2]] + 1L  # the first entry of column 2
  unsorted <- counts
  unsorted@i[c(k, k + 1L)] <- unsorted@i[c(k + 1L, k)]
  outside <- counts
  outside@i[[3]] <- 5000L
  cases <- list(
    unsorted = list(unsorted, "its slot i is not strictly ascending within column 2"),
    outside = list(outside, "its slot i holds row 5000 (0-based) in column 1")
  )
  for (name in names(cases)) {
    before <- cases[[name]][[1]]
    # Nothing is read: no failure report of the compiled pass on the console.
    out <- with_reports(lr_compare(counts, cells$cell_type, cells$condition, lr_pairs,
                                   samples = cells$sample, counts = cases[[name]][[1]]))
    expect_identical(nrow(out$reports), 0L, info = name)
    expect_true(startsWith(out$error, "`counts` is a damaged dgCMatrix: "), info = out$error)
    expect_match(out$error, cases[[name]][[2]], fixed = TRUE, info = name)
    err <- tryCatch(lr_compare(counts, cells$cell_type, cells$condition, lr_pairs,
                               samples = cells$sample, counts = cases[[name]][[1]]),
                    error = identity)
    expect_s3_class(err, "varnelo_arg_error")
    expect_identical(conditionCall(err)[[1]], quote(lr_compare), info = name)
    expect_identical(cases[[name]][[1]], before, info = name)
  }
})

test_that("the compiled statistics refuse wrong arguments with an error, never a crash", {
  skip_if_not_installed("Matrix")
  stats_dense <- varnelo:::stats__cell_type_stats_dense
  stats_sparse <- varnelo:::stats__cell_type_stats_sparse
  m <- matrix(c(0, 1, 2, 3, 0, 5), 2, 3)
  s <- methods::as(m, "CsparseMatrix")
  codes <- c(1L, 2L, 1L)
  cases <- list(
    block_text = list(stats_dense, list("a", 2L, codes, 2L), "Expected Matrix, got Strings"),
    block_integer = list(stats_dense, list(matrix(1L, 2, 3), 2L, codes, 2L), "Type mismatch"),
    rows_past = list(stats_dense, list(m, 3L, codes, 2L), "`n_rows` must be from 0 to the block's 2 rows"),
    rows_na = list(stats_dense, list(m, NA_integer_, codes, 2L), "Must not be NA."),
    rows_double = list(stats_dense, list(m, 2, codes, 2L), "Expected Integers got Doubles"),
    codes_double = list(stats_dense, list(m, 2L, c(1, 2, 1), 2L), "Expected Integers got Doubles"),
    codes_short = list(stats_dense, list(m, 2L, 1:2, 2L),
                       "`labels` must hold one label per column of `expr`: 2 labels for 3 columns"),
    codes_na = list(stats_dense, list(m, 2L, c(1L, NA, 1L), 2L),
                    "`labels` holds a type code out of 1 to 2 at cell 2"),
    codes_past = list(stats_dense, list(m, 2L, c(1L, 3L, 1L), 2L), "type code out of 1 to 2"),
    types_negative = list(stats_dense, list(m, 2L, codes, -1L), "`n_types` must be >= 0"),
    types_double = list(stats_dense, list(m, 2L, codes, 1.5), "Expected Integers got Doubles"),
    types_two = list(stats_dense, list(m, 2L, codes, 1:2), "Expected Scalar, got Integers"),
    not_sparse = list(stats_sparse, list(m, 1:2, codes, 2L), "Expected a dgCMatrix, got Doubles"),
    sparse_rows_down = list(stats_sparse, list(s, 2:1, codes, 2L), "`rows` must be strictly ascending"),
    sparse_rows_past = list(stats_sparse, list(s, c(1L, 3L), codes, 2L), "`rows` must be strictly ascending"),
    sparse_rows_na = list(stats_sparse, list(s, c(1L, NA), codes, 2L), "`rows` must be strictly ascending"),
    sparse_codes = list(stats_sparse, list(s, 1:2, 1L, 2L), "1 labels for 3 columns"),
    sparse_types = list(stats_sparse, list(s, 1:2, codes, 2), "Expected Integers got Doubles")
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    err <- tryCatch(quietly(do.call(.Call, c(list(cs[[1]]), cs[[2]]))), error = identity)
    expect_true(inherits(err, "error"), info = name)
    expect_match(conditionMessage(err), cs[[3]], fixed = TRUE, info = name)
  }
  # Afterwards the routines give their values.
  good <- .Call(stats_dense, m, 2L, codes, 2L)
  expect_identical(good[c("mean", "fraction", "p")],
                   .Call(stats_sparse, s, 1:2, codes, 2L)[c("mean", "fraction", "p")])
  expect_identical(good$mean, matrix(c(0, 3, 2, 3), 2))
  expect_identical(good$fraction, matrix(c(0, 1, 1, 1), 2))
})

test_that("the comparison's compiled routines refuse wrong arguments with an error, never a crash", {
  skip_if_not_installed("Matrix")
  pb_dense <- varnelo:::stats__pseudobulk_dense
  pb_sparse <- varnelo:::stats__pseudobulk_sparse
  make_task <- varnelo:::stats__shuffle_task
  observed <- varnelo:::stats__shuffle_compare_observed
  counts <- varnelo:::stats__shuffle_compare_counts
  m <- matrix(c(0, 1, 2, 3, 0, 5), 2, 3)
  s <- methods::as(m, "CsparseMatrix")
  unsorted <- s
  unsorted@i <- rev(unsorted@i)
  outside <- s
  outside@i[[1]] <- 9L
  short_p <- s
  short_p@p <- short_p@p[-1]
  g <- c(1L, 2L, 1L)
  # Two genes gene-major over 4 cells; groups type x condition, strata types.
  rows <- matrix(c(1L, 2L, 1L, 3L, 2L, 4L), 1L)
  values <- list(start = c(0, 2, 3), cell = c(0L, 2L, 1L), value = c(1, 2, 3),
                 groups = c(1L, 3L, 2L, 4L), strata = c(1L, 1L, 2L, 2L),
                 partner_start = c(0L, 1L, 2L), partner_genes = 1:2, rows = rows)
  # The task of `values` changed by `...` (NULL drops an element).
  task_args <- function(...) list(utils::modifyList(values, list(...)))
  task <- .Call(make_task, values)
  batch <- c(1L, 0L, 5L)
  cases <- list(
    pb_not_sparse = list(pb_sparse, list(m, g, 2L), "Expected a dgCMatrix, got Doubles"),
    pb_unsorted = list(pb_sparse, list(unsorted, g, 2L),
                       "`counts` is a damaged dgCMatrix: its slot i is not strictly ascending"),
    pb_outside = list(pb_sparse, list(outside, g, 2L), "outside its 2 rows"),
    pb_short_p = list(pb_sparse, list(short_p, g, 2L), "its slot p has length 3 for 3 columns"),
    pb_groups_short = list(pb_sparse, list(s, 1:2, 2L), "`groups` must hold one group per column"),
    pb_groups_past = list(pb_sparse, list(s, c(1L, 3L, 1L), 2L),
                          "`groups` holds a code out of 1 to 2 at cell 2"),
    pb_groups_na = list(pb_dense, list(m, 2L, c(NA, 1L, 1L), 2L), "at cell 1"),
    pb_n_groups = list(pb_dense, list(m, 2L, g, 0L), "`n_groups` must be >= 1"),
    pb_n_groups_na = list(pb_dense, list(m, 2L, g, NA_integer_), "Must not be NA."),
    pb_n_groups_double = list(pb_sparse, list(s, g, 2), "Expected Integers got Doubles"),
    pb_rows_past = list(pb_dense, list(m, 3L, g, 2L), "`n_rows` must be from 0 to the block's rows"),
    task_not_list = list(make_task, list(1:3), "Expected a list, got Integers"),
    task_no_cell = list(make_task, task_args(cell = NULL), "`task$cell`: Expected Integers got Null"),
    task_start_integer = list(make_task, task_args(start = 0:3), "`task$start`: Type mismatch"),
    task_rows_vector = list(make_task, task_args(rows = 1:6), "`task$rows` must be an integer matrix"),
    task_rows_cols = list(make_task, task_args(rows = matrix(1L, 1, 7)), "`rows` must have 4, 5 or 6 columns"),
    task_rows_score = list(make_task, task_args(rows = matrix(c(1L, 1L, 1L, 1L, 3L), 1L)),
                           "row 1 of `rows` is out of range"),
    task_rows_past = list(make_task, task_args(rows = matrix(c(1L, 2L, 1L, 2L, 3L, 5L), 1L)),
                          "row 1 of `rows` is out of range"),
    task_start = list(make_task, task_args(start = c(0, 3, 2)), "`start` must rise from 0"),
    task_lengths = list(make_task, task_args(value = 1), "`cell` and `value` must have the same length"),
    task_strata = list(make_task, task_args(strata = 1:2), "`strata` must be empty or hold one code per cell"),
    obs_cells = list(observed, list(.Call(make_task, task_args(cell = c(0L, 7L, 1L))[[1]])),
                     "out of range or not ascending"),
    obs_table_task = list(observed, list(.Call(make_task, task_args(rows = rows[, 1:4, drop = FALSE])[[1]])),
                          "`task` must be a task of the comparison's shuffles"),
    obs_not_task = list(observed, list(values), "Expected a shuffle task, got List"),
    obs_other_pointer = list(observed, list(new("externalptr")), "Expected a shuffle task, got ExternalPtr"),
    obs_task_reloaded = list(observed, list(unserialize(serialize(task, NULL))),
                             "Expected a shuffle task, got ExternalPtr"),
    cnt_observed = list(counts, list(task, c(0, 0), batch), "`observed` must hold one difference per row"),
    cnt_seed_na = list(counts, list(task, 0, c(NA, 0L, 5L)), "`seed` must not be NA"),
    cnt_batch_double = list(counts, list(task, 0, c(1, 0, 5)), "Expected Integers got Doubles"),
    cnt_batch_short = list(counts, list(task, 0, 1:2), "`batch` must hold three integers: seed, first, count"),
    cnt_count = list(counts, list(task, 0, c(1L, 0L, -1L)), "`first` and `count` must be whole numbers >= 0"),
    cnt_first = list(counts, list(task, 0, c(1L, -3L, 1L)), "`first` and `count` must be whole numbers >= 0")
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    err <- tryCatch(quietly(do.call(.Call, c(list(cs[[1]]), cs[[2]]))), error = identity)
    expect_true(inherits(err, "error"), info = name)
    expect_match(conditionMessage(err), cs[[3]], fixed = TRUE, info = name)
  }
  # Afterwards the routines give their values: sums in cell order.
  good <- .Call(pb_sparse, s, g, 2L)
  expect_identical(good, .Call(pb_dense, m, 2L, g, 2L))
  expect_identical(good$sums, cbind(m[, 1] + m[, 3], m[, 2]))
  expect_identical(c(good$not_whole, good$missing), c(0, 0))
  # The reference: gene 1 in group 1 (cell 1: 1), gene 2 in group 3 (cell 2:
  # 3); the test: gene 1 in group 2 (cell 3: 2), gene 2 in group 4 (cell 4: 0).
  d <- .Call(observed, task)$difference
  expect_identical(d[, 1], 0 - sqrt(1 * 3))
  first <- .Call(counts, task, d[, 1], batch)$count
  # The task reads the values where they lie, and R copies them before any
  # change: changing them afterwards changes nothing of the task.
  values$cell[] <- 0L
  values$value[] <- 100
  expect_identical(.Call(observed, task)$difference, d)
  expect_identical(.Call(counts, task, d[, 1], batch)$count, first)
  # A task outlives the values it was made from, and is freed with its last
  # reference.
  rm(values)
  gc()
  expect_identical(.Call(observed, task)$difference, d)
})

test_that("Inf and -Inf are refused like NA, in the kept rows, for every container and object", {
  fx <- blocks_fixture()
  first <- fx$kept_rows[[3]]
  x <- fx$expr
  x[first, 7] <- -Inf
  x[fx$kept_rows[[50]], 1] <- Inf
  gene <- rownames(x)[first]
  before <- x
  want <- paste0("`expr` must not contain infinite values (Inf or -Inf) (gene \"", gene, "\"")
  for (kind in names(usable_containers())) {
    err <- tryCatch(lr_analysis(usable_containers()[[kind]](x), fx$labels, fx$table),
                    error = identity)
    expect_true(startsWith(conditionMessage(err), want), info = paste(kind, conditionMessage(err)))
  }
  expect_identical(x, before)
  if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
    sce <- SingleCellExperiment::SingleCellExperiment(
      assays = list(logcounts = methods::as(x, "CsparseMatrix")),
      colData = data.frame(cell_type = fx$labels))
    err <- tryCatch(lr_analysis(sce, "cell_type", fx$table), error = identity)
    expect_true(startsWith(conditionMessage(err), want), info = conditionMessage(err))
  }
  # log() of counts without a pseudo-count: the error says what to do.
  counts <- round(exp(fx$expr)) - 1
  err <- tryCatch(lr_analysis(log(counts), fx$labels, fx$table), error = identity)
  expect_match(conditionMessage(err), "must not contain infinite values", fixed = TRUE)
  expect_match(conditionMessage(err), "log1p()", fixed = TRUE)
  # Infinite values in genes that are not kept are never read.
  y <- fx$expr
  y[setdiff(seq_len(nrow(y)), fx$kept_rows)[1:3], 2] <- c(Inf, -Inf, NaN)
  expect_identical(lr_analysis(y, fx$labels, fx$table, pval_threshold = fx$pval_threshold),
                   fx$dense)
})
