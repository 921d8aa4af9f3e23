# What every call guarantees: exact error texts, nothing written to stderr
# for conversion errors, nothing kept alive after the call, and a working
# next call after any failure.

test_that("conversion errors write no failure report", {
  # Calls that each end in a conversion error, run in one child process.
  # Each writes its name to the error console first, so that a report, or
  # a call that did not fail, shows under the name of its call.
  calls <- list(
    integers_as_genes = quote(varnelo::tovi_subset_genes(1:3, "a")),
    null_as_genes = quote(varnelo::tovi_subset_genes(NULL, "a")),
    na_as_flag = quote(.Call("wrap__make_varnelo_wrappers", NA, "varnelo",
                             PACKAGE = "varnelo")),
    number_as_name = quote(.Call("wrap__make_varnelo_wrappers", TRUE, 1,
                                 PACKAGE = "varnelo"))
  )
  steps <- lapply(names(calls), function(name) bquote({
    message(.(name))
    if (!inherits(try(.(calls[[name]]), silent = TRUE), "try-error")) {
      message("no error")
    }
  }))
  out <- callr_stderr(as.call(c(as.name("{"), steps)))
  expect_identical(out, paste(names(calls), collapse = "\n"))
})

test_that("the failure report names thread and position; a stack trace on request", {
  code <- quote({
    try(varnelo::tovi_match_lr_pairs("a", "b", c("c", "d"), "e"), silent = TRUE)
    try(varnelo::tovi_match_lr_pairs("a", "b", c("c", "d"), "e"), silent = TRUE)
  })
  out <- callr_stderr(code)
  expect_match(out, "failure on thread 'main' at [^ ]+\\.cpp:[0-9]+")
  # The hint comes once per process.
  expect_length(gregexpr("VARNELO_BACKTRACE", out, fixed = TRUE)[[1]], 1)
  expect_match(callr_stderr(code, "VARNELO_BACKTRACE=1"), "stack trace:", fixed = TRUE)
})

test_that("error texts reach R exactly, without prefix", {
  message_of <- function(expr) conditionMessage(tryCatch(expr, error = identity))
  expect_identical(message_of(tovi_subset_genes(as.name("100% %s %d %n"), "a")),
                   "Expected Strings got Symbol")
  # A routine error and a captured failure: the same text in the report.
  expect_failure_report(tovi_match_lr_pairs("a", "b", c("c", "d"), "e"),
                        "lr_ligands, lr_receptors and lr_names must have the same length")
  expect_failure_report(tovi_subset_genes(factor(c("a", NA)), "a"),
                        "the factor integer has an invalid value in it")
})

test_that("arguments are collectable after the call on every path", {
  collected <- 0L
  make <- function() {
    e <- new.env()
    reg.finalizer(e, function(e) collected <<- collected + 1L)
    e
  }
  try(tovi_subset_genes(make(), "a"), silent = TRUE)         # conversion error
  quietly(try(tovi_match_lr_pairs("a", "b", c("c", "d"), "e"), silent = TRUE))  # routine error
  x <- c(letters, "a")
  tovi_subset_genes(x, x)                                      # success, same object twice
  invisible(gc()); invisible(gc())
  expect_identical(collected, 1L)
})

test_that("every failure leaves the next call working; only failures are reported", {
  # call, its error, whether it writes a failure report
  bad <- list(
    conversion = list(quote(tovi_subset_genes(NULL, "a")), "Expected Strings got Null", FALSE),
    captured = list(quote(tovi_subset_genes(factor(c("a", NA)), "a")),
                    "the factor integer has an invalid value in it", TRUE),
    routine = list(quote(tovi_match_lr_pairs("a", "b", character(0), "c")),
                   "lr_ligands, lr_receptors and lr_names must have the same length", TRUE)
  )
  for (name in names(bad)) {
    out <- with_reports(eval(bad[[name]][[1]]))
    expect_identical(out$error, bad[[name]][[2]], info = name)
    expect_identical(out$reports$text, if (bad[[name]][[3]]) bad[[name]][[2]] else character(0),
                     info = name)
    expect_identical(tovi_subset_genes(c("x", "y"), "y"), "y")
  }
})

test_that("an R error inside the library reaches the caller as R's own error", {
  # A compact ALTREP sequence whose values would need 128 GiB: R itself
  # fails to allocate them while the library reads the matrix.
  x <- 1:2^34
  dim(x) <- c(2^17, 2^17)
  out <- with_reports(tovi_wilcoxon_filter(x, "a", "b", 0.05))
  expect_match(out$error, "cannot allocate", fixed = TRUE)
  expect_identical(out$reports$text, "R has thrown an error.")
  # Locks and protections were released: the next calls work.
  expect_identical(tovi_subset_genes(c("a", "b"), "b"), "b")
  expect_identical(tovi_wilcoxon_filter(matrix(c(3, 1, 2, 2), 1), c("A", "B", "A", "B"), "g", 0.5),
                   "g")
})

test_that("a call leaves its arguments unshared: no copy at their next change", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  wrap <- function(name) get(paste0("wrap__", name), asNamespace("varnelo"))
  # Each case calls one routine on fresh objects, then changes every argument
  # in place; tracemem() prints a line for each copy R makes. The error cases
  # call the registered routines directly: an R closure that ends in an error
  # keeps its arguments referenced from its abandoned frame (R's own
  # behaviour, the same for any R function), which would hide what the
  # native side does.
  cases <- alist(
    subset_ok = tovi_subset_genes(a, b),
    subset_err = .Call(wrap("tovi_subset_genes"), a, m),
    wilcoxon_ok = tovi_wilcoxon_filter(m, b, a, 0.05),
    wilcoxon_err = .Call(wrap("tovi_wilcoxon_filter"), m, b, b, 0.05),
    match_ok = tovi_match_lr_pairs(a, b, b, b),
    match_err = .Call(wrap("tovi_match_lr_pairs"), a, b, a, b),
    metadata = .Call(wrap("get_varnelo_metadata")),
    wrappers_ok = .Call(wrap("make_varnelo_wrappers"), TRUE, a),
    wrappers_err = .Call(wrap("make_varnelo_wrappers"), m, a)
  )
  for (name in names(cases)) {
    a <- paste0("g", 1)  # fresh objects: a literal is shared with the code
    b <- rep(c("A", "B"), 5)
    m <- matrix(as.double(1:10), 1)
    traced <- capture.output({
      tracemem(a); tracemem(b); tracemem(m)
      quietly(try(eval(cases[[name]]), silent = TRUE))
      a[1] <- "x"; b[1] <- "x"; m[1] <- 0
      untracemem(a); untracemem(b); untracemem(m)
    })
    expect_identical(grep("^tracemem", traced, value = TRUE), character(0), label = name)
  }
})
