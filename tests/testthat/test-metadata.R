# The metadata list: the description of every routine that R tooling reads.

# The routine table, in registration order: argument names and label roles.
routine_table <- list(
  list(r_name = "tovi_subset_genes", hidden = FALSE,
       args = c(expr_genes = "chr", db_genes = "chr"), returns = "chr"),
  list(r_name = "tovi_wilcoxon_filter", hidden = FALSE,
       args = c(counts = "matrix", labels = "chr", gene_names = "chr",
                pval_threshold = "dbl"), returns = "chr_or_error"),
  list(r_name = "tovi_match_lr_pairs", hidden = FALSE,
       args = c(overexpressed = "chr", lr_ligands = "chr", lr_receptors = "chr",
                lr_names = "chr"), returns = "chr_or_error"),
  list(r_name = "get_varnelo_metadata", hidden = TRUE,
       args = character(), returns = "module"),
  list(r_name = "make_varnelo_wrappers", hidden = TRUE,
       args = c(use_symbols = "lgl", package_name = "text"), returns = "string")
)

routine_fields <- c("doc", "tovi_name", "mod_name", "r_name", "c_name", "args",
                    "return_type", "hidden", "invisible")

test_that("the module list holds the name, five routines and no method groups", {
  m <- metadata()
  expect_type(m, "list")
  expect_named(m, c("name", "functions", "impls"))
  expect_identical(m$name, "varnelo")
  expect_type(m$functions, "list")
  expect_null(attributes(m$functions))
  expect_identical(m$impls, list())
  expect_identical(vapply(m$functions, `[[`, "", "r_name"),
                   vapply(routine_table, `[[`, "", "r_name"))
})

test_that("each routine list follows the routine table", {
  fns <- metadata()$functions
  for (i in seq_along(routine_table)) {
    want <- routine_table[[i]]
    f <- fns[[i]]
    info <- want$r_name
    expect_named(f, routine_fields)
    for (field in c("doc", "tovi_name", "mod_name", "r_name", "c_name", "return_type")) {
      expect_true(is.character(f[[field]]) && length(f[[field]]) == 1, info = info)
      expect_null(attributes(f[[field]]), info = info)
    }
    expect_identical(f$tovi_name, want$r_name, info = info)
    expect_identical(f$mod_name, want$r_name, info = info)
    expect_identical(f$c_name, paste0("wrap__", want$r_name), info = info)
    expect_identical(f$hidden, want$hidden, info = info)
    # Unset is NA of logical type, not FALSE.
    expect_identical(f$invisible, NA, info = info)

    expect_type(f$args, "list")
    expect_null(attributes(f$args))
    expect_length(f$args, length(want$args))
    for (a in f$args) {
      expect_named(a, c("name", "arg_type"))
      expect_true(is.character(a$arg_type) && length(a$arg_type) == 1, info = info)
    }
    expect_identical(vapply(f$args, `[[`, "", "name"), as.character(names(want$args)),
                     info = info)
  }
})

test_that("type labels: one text per role, eight different texts", {
  fns <- metadata()$functions
  role <- character()
  label <- character()
  for (i in seq_along(routine_table)) {
    role <- c(role, routine_table[[i]]$args, routine_table[[i]]$returns)
    label <- c(label, vapply(fns[[i]]$args, `[[`, "", "arg_type"), fns[[i]]$return_type)
  }
  by_role <- tapply(label, role, function(x) unique(x))
  expect_true(all(lengths(by_role) == 1))
  expect_length(by_role, 8)
  expect_length(unique(unlist(by_role)), 8)
})

test_that("the doc texts are exact, the em dash stored as UTF-8", {
  docs <- vapply(metadata()$functions, `[[`, "", "doc")
  expect_identical(docs, expected_docs)
  # Only the Wilcoxon doc is non-ASCII; ASCII texts carry no mark.
  expect_identical(Encoding(docs), c("unknown", "UTF-8", "unknown", "unknown", "unknown"))
  dash <- as.raw(c(0xe2, 0x80, 0x94))
  bytes <- charToRaw(docs[[2]])
  at <- which(bytes == dash[[1]])
  expect_length(at, 1)
  expect_identical(bytes[at + 0:2], dash)
  expect_length(strsplit(docs[[1]], "\n", fixed = TRUE)[[1]], 16)
  expect_false(grepl("\n$", docs[[1]]))
})

test_that("two calls give identical lists", {
  expect_identical(metadata(), metadata())
})
