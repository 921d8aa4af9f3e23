# What the library registers at load, and how R reaches it.

registered <- list(
  wrap__tovi_subset_genes = 2L,
  wrap__tovi_wilcoxon_filter = 4L,
  wrap__tovi_match_lr_pairs = 4L,
  wrap__get_varnelo_metadata = 0L,
  wrap__make_varnelo_wrappers = 2L
)

varnelo_dll <- function() getLoadedDLLs()[["varnelo"]]

test_that("exactly the five .Call routines, in table order, with their counts", {
  routines <- getDLLRegisteredRoutines(varnelo_dll())
  calls <- routines$.Call
  expect_identical(names(calls), names(registered))
  expect_identical(lapply(calls, `[[`, "numParameters"), registered)
  for (kind in c(".C", ".Fortran", ".External")) expect_length(routines[[kind]], 0)
})

test_that("the registration is the one the metadata list describes", {
  fns <- .Call(wrap__get_varnelo_metadata)$functions
  counts <- lapply(fns, function(f) length(f$args))
  names(counts) <- vapply(fns, `[[`, "", "c_name")
  expect_identical(counts, registered)
})

test_that("dynamic lookup is off: only registered names are reachable", {
  dll <- varnelo_dll()
  expect_false(unclass(dll)$dynamicLookup)
  for (name in names(registered)) expect_true(is.loaded(name, PACKAGE = "varnelo"))
  # R_init_varnelo is a real exported symbol of the library, and the native
  # routines exist under their own names, but none of them is registered.
  for (name in c("R_init_varnelo", "tovi_subset_genes", "get_varnelo_metadata",
                 "make_wrappers")) {
    expect_false(is.loaded(name, PACKAGE = "varnelo"), info = name)
    expect_error(getNativeSymbolInfo(name, "varnelo"), info = name)
  }
  expect_error(.Call("tovi_subset_genes", "a", "b", PACKAGE = "varnelo"))
})

test_that("R_init_varnelo is the library's only strong exported symbol", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm not available")
  path <- unclass(varnelo_dll())$path
  out <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(path)),
                                  stdout = TRUE, stderr = FALSE))
  skip_if(length(out) == 0, "nm gave no symbol table")
  fields <- strsplit(trimws(out), "[[:space:]]+")
  kinds <- vapply(fields, function(f) f[length(f) - 1], "")
  names <- vapply(fields, function(f) f[length(f)], "")
  # Weak symbols are the C++ library's template instances; everything of
  # the package's own is hidden.
  expect_identical(names[kinds %in% c("T", "D", "B", "R")], "R_init_varnelo")
})

test_that("R refuses a call with the wrong number of arguments", {
  for (name in names(registered)) {
    n <- registered[[name]]
    for (k in setdiff(c(0L, n - 1L, n + 1L), c(-1L, n))) {
      args <- c(list(get(name)), as.list(rep("a", k)))
      expect_error(do.call(.Call, args), "Incorrect number of arguments", fixed = TRUE,
                   info = paste(name, k))
    }
  }
  # The library is intact afterwards.
  expect_identical(tovi_subset_genes(c("a", "b"), "b"), "b")
})

test_that("by symbol object and by name with PACKAGE, the same routine", {
  for (name in names(registered)) {
    by_symbol <- get(name)
    expect_s3_class(by_symbol, "NativeSymbolInfo")
    # A lookup by name with PACKAGE finds the registered routine (the
    # symbol objects' addresses are fresh per lookup, so compare the rest).
    by_name <- getNativeSymbolInfo(name, "varnelo", withRegistrationInfo = TRUE)
    expect_s3_class(by_name$address, "RegisteredNativeSymbol")
    expect_identical(by_name[c("name", "numParameters")], by_symbol[c("name", "numParameters")],
                     info = name)
    expect_identical(unclass(by_name$dll)$path, unclass(by_symbol$dll)$path, info = name)
  }
  x <- c("TGFB1", "VEGFA", "GAPDH")
  y <- c("VEGFA", "TGFB1")
  expect_identical(.Call(wrap__tovi_subset_genes, x, y),
                   .Call("wrap__tovi_subset_genes", x, y, PACKAGE = "varnelo"))
  expect_identical(.Call(wrap__get_varnelo_metadata),
                   .Call("wrap__get_varnelo_metadata", PACKAGE = "varnelo"))
})

test_that("the generated wrappers reach their routines in both forms", {
  define <- function(use_symbols) {
    env <- new.env(parent = asNamespace("varnelo"))
    text <- .Call(wrap__make_varnelo_wrappers, use_symbols, "varnelo")
    eval(parse(text = text, keep.source = FALSE), env)
    env
  }
  genes <- c("TGFB1", "VEGFA", "GAPDH")
  lr <- list(c("TGFB1", "MYC", "VEGFA"), c("TGFBR1", "MYCBP", "FLT1"),
             c("TGFB1_TGFBR1", "MYC_MYCBP", "VEGFA_FLT1"))
  for (use_symbols in c(TRUE, FALSE)) {
    env <- define(use_symbols)
    expect_identical(sort(ls(env)),
                     c("tovi_match_lr_pairs", "tovi_subset_genes", "tovi_wilcoxon_filter"))
    expect_identical(env$tovi_subset_genes(genes, c("GAPDH", "TGFB1")), c("TGFB1", "GAPDH"))
    expect_identical(do.call(env$tovi_match_lr_pairs, c(list(c("VEGFA")), lr)),
                     "VEGFA_FLT1")
    # Errors come through either form alike.
    expect_error(env$tovi_subset_genes(1:3, "a"), "Expected Strings got Integers", fixed = TRUE)
  }
})

test_that("the exported functions are the generated wrappers", {
  ns <- asNamespace("varnelo")
  expect_setequal(intersect(getNamespaceExports("varnelo"),
                            c("tovi_subset_genes", "tovi_wilcoxon_filter",
                              "tovi_match_lr_pairs")),
                  c("tovi_subset_genes", "tovi_wilcoxon_filter", "tovi_match_lr_pairs"))
  expect_false(any(c("get_varnelo_metadata", "make_varnelo_wrappers") %in% ls(ns)))
})

# The second library, varnelo_stats: the analysis's own routines, loaded
# beside the first, with the same rules.
stats_dll <- function() getLoadedDLLs()[["varnelo_stats"]]
stats_registered <- list(
  stats__cell_type_stats_dense = 4L,
  stats__cell_type_stats_sparse = 4L,
  stats__check_dgcmatrix = 1L,
  stats__pseudobulk_dense = 4L,
  stats__pseudobulk_sparse = 3L,
  stats__shuffle_gather_sparse = 2L,
  stats__shuffle_gather_dense = 2L,
  stats__shuffle_task = 1L,
  stats__shuffle_observed = 1L,
  stats__shuffle_counts = 3L,
  stats__shuffle_group_sums = 5L,
  stats__shuffle_compare_observed = 1L,
  stats__shuffle_compare_counts = 3L,
  stats__spatial_graph = 4L,
  stats__spatial_global = 12L,
  stats__spatial_local = 12L,
  stats__spatial_types = 12L,
  stats__h5_available = 1L,
  stats__h5_node = 2L,
  stats__h5_read = 2L,
  stats__h5_partner_rows = 5L,
  stats__h5_whole_values = 4L,
  stats__h5_rows_stats = 4L,
  stats__h5_rows_pseudobulk = 4L,
  stats__h5_rows_gene_major = 3L,
  stats__type_moments = 5L
)

test_that("the second library registers its routines with their counts", {
  calls <- getDLLRegisteredRoutines(stats_dll())$.Call
  counts <- lapply(calls, `[[`, "numParameters")
  expect_identical(counts[names(stats_registered)], stats_registered)
  # Every routine is listed above, and no other.
  expect_setequal(names(counts), names(stats_registered))
  for (name in names(stats_registered)) {
    n <- stats_registered[[name]]
    args <- c(list(get(name, asNamespace("varnelo"))), as.list(rep("a", n + 1L)))
    expect_error(do.call(.Call, args), "Incorrect number of arguments", fixed = TRUE,
                 info = name)
  }
})

test_that("the second library is loaded from the package, with lookup off and .Call only", {
  dll <- stats_dll()
  expect_s3_class(dll, "DLLInfo")
  expect_identical(normalizePath(dirname(unclass(dll)$path)),
                   normalizePath(dirname(unclass(varnelo_dll())$path)))
  expect_false(unclass(dll)$dynamicLookup)
  routines <- getDLLRegisteredRoutines(dll)
  for (kind in c(".C", ".Fortran", ".External")) expect_length(routines[[kind]], 0)
  expect_false(is.loaded("R_init_varnelo_stats", PACKAGE = "varnelo_stats"))
  # None of the first library's routines is in the second, nor the reverse.
  for (name in names(registered)) {
    expect_false(is.loaded(name, PACKAGE = "varnelo_stats"), info = name)
  }
  for (name in names(routines$.Call)) {
    expect_false(is.loaded(name, PACKAGE = "varnelo"), info = name)
    expect_s3_class(get(name), "NativeSymbolInfo")
  }
})

test_that("R_init_varnelo_stats is the second library's only strong exported symbol", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm not available")
  out <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(unclass(stats_dll())$path)),
                                  stdout = TRUE, stderr = FALSE))
  skip_if(length(out) == 0, "nm gave no symbol table")
  fields <- strsplit(trimws(out), "[[:space:]]+")
  kinds <- vapply(fields, function(f) f[length(f) - 1], "")
  names <- vapply(fields, function(f) f[length(f)], "")
  expect_identical(names[kinds %in% c("T", "D", "B", "R")], "R_init_varnelo_stats")
})
