# Memory stability over a long session: many calls with fresh inputs, half
# of them ending in each kind of R error, leave R's heap and the process's
# resident size where they were; and whatever a call was given can be
# collected once the call is over, whichever way it ended.

# Cells in use on R's heap after a full collection: nodes (every R object
# has one) and vector cells (8 bytes each).
heap_in_use <- function() {
  g <- gc(full = TRUE)
  c(nodes = g["Ncells", "used"], vector_cells = g["Vcells", "used"])
}

resident_kib <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:[[:space:]]*([0-9]+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE)))
}

# Entry k of a table makes, from the number i, fresh inputs for one call
# of a routine: `run` makes the call, `expected` is its value or the text of
# the R error it must end with. Every input holds at least 20 strings or
# doubles (most 200 or more), so that a native copy of one kept by mistake
# in every call grows the process by tens of megabytes in 10,000 calls.
call_case <- function(run, expected) list(run = run, expected = expected)

# The vectors are new at every call; their strings come round every 500
# calls, so that R's global string cache (whose table grows with the number
# of distinct strings alive and never shrinks) settles during the warm-up.
genes <- function(i, n = 200) paste0("GENE", i %% 500L, "_", seq_len(n), "_xxxxxxxxxxxx")
na_factor <- function(i) structure(c(seq_len(200), NA), levels = genes(i), class = "factor")

subset_calls <- list(
  ok = function(i) {
    g <- genes(i)
    call_case(function() tovi_subset_genes(g, g[c(TRUE, FALSE)]), g[c(TRUE, FALSE)])
  },
  conversion_error = function(i) {
    g <- genes(i)
    call_case(function() tovi_subset_genes(g, i + seq_len(200) / 2), "Expected Strings got Doubles")
  },
  captured_failure = function(i) {
    f <- na_factor(i)
    call_case(function() tovi_subset_genes(f, genes(i)),
              "the factor integer has an invalid value in it")
  }
)

match_calls <- list(
  ok = function(i) {
    lig <- genes(i)
    rec <- rev(genes(i + 1L))
    nm <- paste(lig, rec, sep = "|")
    call_case(function() tovi_match_lr_pairs(lig[1:20], lig, rec, nm), nm[1:20])
  },
  conversion_error = function(i) {
    lig <- genes(i)
    nm <- c(paste0(lig[-1], "|"), NA)
    call_case(function() tovi_match_lr_pairs(lig, lig, lig, nm), "Must not be NA.")
  },
  routine_error = function(i) {
    lig <- genes(i)
    call_case(function() tovi_match_lr_pairs(lig, lig, lig, lig[-1]),
              "lr_ligands, lr_receptors and lr_names must have the same length")
  },
  captured_failure = function(i) {
    f <- na_factor(i)
    lig <- genes(i)
    call_case(function() tovi_match_lr_pairs(f, lig, lig, lig),
              "the factor integer has an invalid value in it")
  }
)

# 20 genes x 200 cells; gene 1 is high in type "A", every other gene flat.
wilcoxon_input <- function(i) {
  counts <- matrix(i %% 7, 20, 200)
  labels <- rep(c("A", "B"), each = 100)
  counts[1, labels == "A"] <- i %% 7 + 5
  list(counts = counts, labels = labels, genes = genes(i, 20))
}
wilcoxon_calls <- list(
  ok = function(i) {
    w <- wilcoxon_input(i)
    call_case(function() tovi_wilcoxon_filter(w$counts, w$labels, w$genes, 0.05), w$genes[1])
  },
  conversion_error = function(i) {
    w <- wilcoxon_input(i)
    storage.mode(w$counts) <- "integer"
    call_case(function() tovi_wilcoxon_filter(w$counts, w$labels, w$genes, 0.05),
              "Type mismatch")
  },
  routine_error = function(i) {
    w <- wilcoxon_input(i)
    call_case(function() tovi_wilcoxon_filter(w$counts, w$labels, w$genes[-1], 0.05),
              "length(gene_names) (19) must equal nrow(counts) (20)")
  },
  captured_failure = function(i) {
    w <- wilcoxon_input(i)
    labels <- structure(c(rep(1L, 199), NA), levels = "A", class = "factor")
    call_case(function() tovi_wilcoxon_filter(w$counts, labels, w$genes, 0.05),
              "the factor integer has an invalid value in it")
  }
)

# The description routines take no input that can vary but the package
# name; the metadata routine has no failure path at all.
reference_metadata <- metadata()
metadata_calls <- list(
  ok = function(i) call_case(metadata, reference_metadata)
)
wrapper_calls <- list(
  ok = function(i) {
    name <- paste0("pkg", i %% 500L, strrep("x", 30))
    call_case(function() grepl(paste0("PACKAGE = \"", name, "\""), wrappers(FALSE, name),
                               fixed = TRUE), TRUE)
  },
  conversion_error = function(i) {
    name <- paste0("pkg", i %% 500L)
    call_case(function() wrappers(NA, name), "Must not be NA.")
  },
  conversion_error_name = function(i) {
    name <- c(paste0("pkg", i %% 500L), genes(i))
    call_case(function() wrappers(TRUE, name), "Expected Scalar, got Strings")
  }
)

# Runs calls from:to of a table: successes and failures alternate, and the
# failures go round the table's kinds of error. Returns how many calls did
# not give their expected outcome.
run_calls <- function(calls, from, to) {
  failures <- calls[names(calls) != "ok"]
  wrong <- 0L
  for (i in from:to) {
    make <- if (i %% 2L == 0L || length(failures) == 0L) calls$ok else
      failures[[(i %/% 2L) %% length(failures) + 1L]]
    case <- make(i)
    outcome <- tryCatch(case$run(), error = function(e) conditionMessage(e))
    if (!identical(outcome, case$expected)) wrong <- wrong + 1L
    # How far R's heap grows between collections depends on their timing,
    # and freed heap is not given back to the system at once: regular
    # collections keep that out of the resident size.
    if (i %% 1000L == 0L) invisible(gc())
  }
  wrong
}

test_that("10,000 calls of each routine leave the heap and the resident size flat", {
  skip_if_not(file.exists("/proc/self/status"))
  # Not under the checks' tools (run_checks.sh): their allocators keep freed
  # memory aside, which makes the sizes meaningless, and slow the loop down
  # many times over. The plain test run covers it.
  skip_if(nzchar(Sys.getenv("VARNELO_CHECK_TOOL")), "not under a memory checker")

  tables <- list(tovi_subset_genes = subset_calls, tovi_match_lr_pairs = match_calls,
                 tovi_wilcoxon_filter = wilcoxon_calls, get_varnelo_metadata = metadata_calls,
                 make_varnelo_wrappers = wrapper_calls)
  for (routine in names(tables)) {
    calls <- tables[[routine]]
    quietly({
      # Warm-up: first-use state (registry cells, the error slot, the
      # pool) and R's own caches settle before the first measurement, and
      # so does the heap R gives back at its first full collection and
      # then takes again. Both sizes are read right after one of the
      # loop's collections.
      expect_identical(run_calls(calls, 1L, 1000L), 0L)
      invisible(heap_in_use())
      expect_identical(run_calls(calls, 1001L, 2000L), 0L)
      rss_before <- resident_kib()
      heap_before <- heap_in_use()
      wrong <- run_calls(calls, 2001L, 12000L)
      rss_after <- resident_kib()
      heap_after <- heap_in_use()
    })
    expect_identical(wrong, 0L, info = routine)
    # A leak of one R object per call adds 10,000 nodes, and of one input
    # or result vector per call millions of vector cells.
    expect_lt(heap_after[["nodes"]] - heap_before[["nodes"]], 2000, label = routine)
    expect_lt(heap_after[["vector_cells"]] - heap_before[["vector_cells"]], 20000,
              label = routine)
    # A native copy of one argument kept per call (200 strings of about 30
    # bytes, or 4,000 doubles) adds 60 MB or more in 10,000 calls.
    expect_lt(rss_after - rss_before, 4096, label = routine)
  }
})

test_that("what a call was given is collectable after it, whichever way it ended", {
  collected <- 0L
  made <- 0L
  # A value carrying an environment with a finalizer, so that its
  # collection can be seen.
  held <- function(x) {
    e <- new.env()
    reg.finalizer(e, function(e) collected <<- collected + 1L)
    made <<- made + 1L
    attr(x, "holder") <- e
    x
  }
  lig <- genes(1)
  rec <- genes(2)
  nm <- paste(lig, rec)
  counts <- matrix(c(rep(5, 40), rep(0, 60)), 2, 50)
  labels <- rep(c("A", "B"), each = 25)
  fct <- factor(rep(c("A", "B"), each = 25))
  bad_fct <- structure(c(1:39, NA), levels = lig, class = "factor")
  paths <- list(
    # Conversion errors: the object itself, and a later argument that was
    # protected but never converted.
    quote(tovi_subset_genes(held(new.env()), "a")),
    quote(tovi_subset_genes(held(1:40), held(lig))),
    quote(tovi_wilcoxon_filter(held(counts), held(labels), held(1:2), held(0.05))),
    quote(wrappers(held(NA), held("varnelo"))),
    # Routine errors, with every argument converted.
    quote(tovi_match_lr_pairs(held(lig), held(lig), held(rec), held(nm[-1]))),
    quote(tovi_wilcoxon_filter(held(counts), held(labels[-1]), held(c("g1", "g2")), held(0.05))),
    # Captured failures: a factor with an NA code, first and last.
    quote(tovi_subset_genes(held(bad_fct), held(lig))),
    quote(tovi_match_lr_pairs(held(lig), held(lig), held(rec), held(bad_fct))),
    # Successes.
    quote(tovi_subset_genes(held(lig), held(lig))),
    quote(tovi_match_lr_pairs(held(lig[1:5]), held(lig), held(rec), held(nm))),
    quote(tovi_wilcoxon_filter(held(counts), held(fct), held(c("g1", "g2")), held(0.05))),
    quote(wrappers(held(TRUE), held("varnelo")))
  )
  quietly(for (call in paths) try(eval(call), silent = TRUE))
  invisible(gc())
  invisible(gc())
  expect_gt(made, 30)
  expect_identical(collected, made)
})
