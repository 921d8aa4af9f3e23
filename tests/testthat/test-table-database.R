# lr_database() and lr_sample_data(): the resource of scDiffCom fetched from
# a CRAN-like repository made here (file://), so that no network is needed;
# the cache kept whole, read offline, damaged files fetched again, failed
# downloads leaving the cache as it was. One test fetches from CRAN itself
# and skips without a network.

# A tiny stand-in for scDiffCom's LRI_<species> objects: a few interactions,
# complexes in subunit columns, the retrieval dates of its sources (names
# made up for the test).
fake_lri <- function(species) {
  up <- if (species == "human") identity else function(x) {
    ifelse(is.na(x), NA, paste0(substr(x, 1, 1), tolower(substring(x, 2))))
  }
  curated <- data.frame(
    LRI = c("CXCL12:CXCR4", "VCAM1:ITGA4_ITGB1", "INHBA_INHBB:ACVR1B_ACVR2A"),
    LIGAND_1 = c("CXCL12", "VCAM1", "INHBA"),
    LIGAND_2 = c(NA, NA, "INHBB"),
    RECEPTOR_1 = c("CXCR4", "ITGA4", "ACVR1B"),
    RECEPTOR_2 = c(NA, "ITGB1", "ACVR2A"),
    RECEPTOR_3 = NA_character_,
    DATABASE = c("SourceOne;SourceTwo", "SourceTwo", "SourceOne"),
    SOURCE = c("PMID:1", "PMID:2;FANTOM5", "PMID:3"),
    stringsAsFactors = FALSE)
  for (col in 1:6) curated[[col]] <- up(curated[[col]])
  curated$LRI <- gsub("Itga4_itgb1", "Itga4_Itgb1", curated$LRI)
  curated$LRI <- gsub("Inhba_inhbb:acvr1b_acvr2a", "Inhba_Inhbb:Acvr1b_Acvr2a",
                      curated$LRI)
  class(curated) <- c("data.table", "data.frame")
  list(LRI_curated = curated,
       LRI_retrieved_dates = list(SourceOne = as.Date("2021-03-22"),
                                  SourceTwo = as.Date("2021-03-22")))
}

fake_expected <- function(species = "human") {
  lri <- fake_lri(species)$LRI_curated
  data.frame(ligand = varnelo:::join_subunits(list(lri$LIGAND_1, lri$LIGAND_2)),
             receptor = varnelo:::join_subunits(list(lri$RECEPTOR_1,
                                                     lri$RECEPTOR_2)),
             interaction = lri$LRI, databases = lri$DATABASE,
             sources = lri$SOURCE, stringsAsFactors = FALSE)
}

# Writes the source package of a fake scDiffCom `version` into `dir`.
# `damage` spoils it: "md5" makes a data file differ from the archive's
# checksum list, "no-rat" leaves out a data file, "no-annotations" leaves
# out the GO and KEGG tables of the resource.
write_fake_package <- function(dir, version, damage = "") {
  pkg <- file.path(dir, "scDiffCom")
  dir.create(file.path(pkg, "data"), recursive = TRUE)
  writeLines(c("Package: scDiffCom", paste("Version:", version),
               "Title: Fake", "Description: A stand-in for tests.",
               "License: MIT", "LazyData: true",
               "Authors@R: person('A', 'B', email = 'a@b.c', role = c('aut', 'cre'))",
               "Date/Publication: 2025-10-14 15:10:02 UTC"),
             file.path(pkg, "DESCRIPTION"))
  writeLines("", file.path(pkg, "NAMESPACE"))
  for (species in c("human", "mouse", "rat")) {
    if (damage == "no-rat" && species == "rat") next
    name <- paste0("LRI_", species)
    lri <- fake_lri(species)
    if (damage != "no-annotations") {
      inter <- lri$LRI_curated$LRI
      lri$LRI_curated_GO <- data.frame(
        LRI = inter[c(1, 1, 2, 3)], GO_ID = c("GO:1", "GO:2", "GO:1", "GO:7"),
        stringsAsFactors = FALSE)
      lri$LRI_curated_KEGG <- data.frame(
        LRI = inter[2:3], KEGG_ID = c("path:1", "path:2"),
        KEGG_NAME = c("Pathway one", "Pathway two"), stringsAsFactors = FALSE)
    }
    assign(name, lri)
    save(list = name, file = file.path(pkg, "data", paste0(name, ".rda")))
  }
  seurat_sample_tms_liver <- data.frame(cell = c("c1", "c2"))
  save(seurat_sample_tms_liver,
       file = file.path(pkg, "data", "seurat_sample_tms_liver.rda"))
  gene_ontology_level <- data.frame(
    ID = c("GO:1", "GO:2"), NAME = c("root", "leaf"), LEVEL = c(1, 2),
    ASPECT = "biological_process", stringsAsFactors = FALSE)
  save(gene_ontology_level,
       file = file.path(pkg, "data", "gene_ontology_level.rda"))
  files <- list.files(pkg, recursive = TRUE)
  sums <- tools::md5sum(file.path(pkg, files))
  if (damage == "md5") sums[files == "data/LRI_human.rda"] <- strrep("0", 32)
  writeLines(paste0(sums, " *", files), file.path(pkg, "MD5"))
  pkg
}

# A CRAN-like repository holding the fake scDiffCom `version`; its URL.
make_repo <- function(version = "9.9.1", damage = "") {
  repo <- tempfile("repo")
  contrib <- file.path(repo, "src", "contrib")
  dir.create(contrib, recursive = TRUE)
  build <- tempfile("build")
  dir.create(build)
  write_fake_package(build, version, damage)
  tarball <- file.path(contrib, paste0("scDiffCom_", version, ".tar.gz"))
  old <- setwd(build)
  on.exit(setwd(old))
  utils::tar(tarball, "scDiffCom", compression = "gzip", tar = "internal")
  setwd(old)
  tools::write_PACKAGES(contrib, type = "source")
  if (damage == "truncated") {
    # Damaged after indexing, as a download cut short would be.
    bytes <- readBin(tarball, "raw", file.size(tarball))
    writeBin(bytes[seq_len(length(bytes) %/% 2)], tarball)
  }
  paste0("file://", normalizePath(repo))
}

# Everything under a cache folder, hidden files too.
cache_files <- function(cache) {
  sort(list.files(cache, recursive = TRUE, all.files = TRUE,
                  include.dirs = TRUE))
}

skip_if_scdiffcom_installed <- function() {
  # An installed scDiffCom is read before any cache or download.
  skip_if(nzchar(system.file(package = "scDiffCom")),
          "scDiffCom is installed")
}

test_that("the resource is fetched once, kept whole, then read offline", {
  skip_if_scdiffcom_installed()
  repo <- make_repo("9.9.1")
  cache <- tempfile("cache")
  expect_message(human <- lr_database(species = "human", repos = repo,
                                      cache_dir = cache),
                 "Downloading the data of scDiffCom 9.9.1 (once; later calls read ",
                 fixed = TRUE)
  expect_identical(human[names(human)], fake_expected("human"))
  about <- attr(human, "resource")
  expect_identical(about[c("source", "species", "version", "published", "from")],
                   list(source = "scDiffCom", species = "human",
                        version = "9.9.1", published = "2025-10-14",
                        from = "download"))
  expect_match(about$fetched, "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}$")
  expect_identical(about$retrieved,
                   c(SourceOne = "2021-03-22", SourceTwo = "2021-03-22"))
  # Only the data files and their record are kept; nothing else is left.
  expect_identical(cache_files(cache), c(
    "scDiffCom", "scDiffCom/LRI_human.rda", "scDiffCom/LRI_mouse.rda",
    "scDiffCom/LRI_rat.rda", "scDiffCom/MD5", "scDiffCom/SOURCE.dcf",
    "scDiffCom/gene_ontology_level.rda",
    "scDiffCom/seurat_sample_tms_liver.rda"))

  # Offline: the repository is gone, the cache answers.
  unlink(sub("^file://", "", repo), recursive = TRUE)
  expect_silent(mouse <- lr_database(species = "mouse", download = FALSE,
                                     cache_dir = cache))
  expect_identical(mouse[names(mouse)], fake_expected("mouse"))
  expect_identical(attr(mouse, "resource")[c("version", "fetched", "from")],
                   list(version = "9.9.1", fetched = about$fetched,
                        from = "cache"))
  expect_identical(lr_sample_data(cache_dir = cache, download = FALSE),
                   data.frame(cell = c("c1", "c2")))
  # The table form reads back through as_lr_table() as it is.
  expect_identical(as_lr_table(human)[names(human)], human[names(human)])

  # refresh = TRUE replaces the cache with the repository's new version.
  repo2 <- make_repo("9.9.2")
  expect_message(again <- lr_database(species = "rat", refresh = TRUE,
                                      repos = repo2, cache_dir = cache))
  expect_identical(attr(again, "resource")$version, "9.9.2")
  expect_identical(attr(lr_database(species = "human", download = FALSE,
                                    cache_dir = cache), "resource")$version,
                   "9.9.2")
})

test_that("a damaged cache is detected and fetched again", {
  skip_if_scdiffcom_installed()
  repo <- make_repo("9.9.1")
  cache <- tempfile("cache")
  suppressMessages(lr_database(repos = repo, cache_dir = cache))
  file <- file.path(cache, "scDiffCom", "LRI_human.rda")
  record <- file.path(cache, "scDiffCom", "SOURCE.dcf")
  damages <- list(
    truncated = function() {
      writeBin(readBin(file, "raw", 100), file)
    },
    changed = function() {
      LRI_human <- fake_lri("mouse")
      save(LRI_human, file = file)
    },
    removed = function() unlink(file),
    no_record = function() unlink(file.path(cache, "scDiffCom", "MD5")),
    # A SOURCE.dcf that is not the fetch's record used to be read as one:
    # the table came back from the cache with its version, publication date
    # and time of fetch NA.
    other_record = function() {
      writeLines(c("Package: somethingelse", "Version: 1.0"), record)
    },
    cut_record = function() writeLines("Package: scDiffCom", record),
    two_records = function() {
      lines <- readLines(record)
      writeLines(c(lines, "", lines), record)
    },
    edited_record = function() {
      lines <- readLines(record)
      writeLines(sub("^Fetched: .*$", "Fetched: yesterday", lines), record)
    },
    empty_record = function() writeLines(character(0), record)
  )
  said <- c(
    truncated = "LRI_human.rda does not match its checksum",
    changed = "LRI_human.rda does not match its checksum",
    removed = "LRI_human.rda is missing",
    no_record = "its record SOURCE.dcf or MD5 is missing",
    other_record = "its record SOURCE.dcf is not the one a fetch writes",
    cut_record = "its record SOURCE.dcf is not the one a fetch writes",
    two_records = "its record SOURCE.dcf is not the one a fetch writes",
    edited_record = "its record SOURCE.dcf is not the one a fetch writes",
    empty_record = "its record SOURCE.dcf is not the one a fetch writes")
  for (damage in names(damages)) {
    damages[[damage]]()
    # Offline, the damage is an error that says what is wrong ...
    expect_error(lr_database(download = FALSE, cache_dir = cache),
                 said[[damage]], fixed = TRUE)
    # ... online, the resource is fetched again.
    msgs <- character(0)
    withCallingHandlers(
      human <- lr_database(repos = repo, cache_dir = cache),
      message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_identical(msgs[[1]], paste0(
      "The cached resource of scDiffCom is damaged (", said[[damage]],
      "); fetching it again.\n"))
    expect_identical(human[names(human)], fake_expected("human"))
    about <- attr(human, "resource")
    expect_identical(about$from, "download")
    expect_identical(about[c("version", "published")],
                     list(version = "9.9.1", published = "2025-10-14"))
    # The record is whole again: read offline with every field.
    offline <- attr(lr_database(download = FALSE, cache_dir = cache),
                    "resource")
    expect_identical(offline[c("version", "published", "fetched", "from")],
                     list(version = "9.9.1", published = "2025-10-14",
                          fetched = about$fetched, from = "cache"),
                     info = damage)
  }
})

test_that("a failed download is a clear error and leaves the cache as it was", {
  skip_if_scdiffcom_installed()
  cache <- tempfile("cache")
  suppressMessages(lr_database(repos = make_repo("9.9.1"), cache_dir = cache))
  before <- cache_files(cache)
  sums <- tools::md5sum(file.path(cache, before[-1]))
  empty <- tempfile("empty")
  dir.create(file.path(empty, "src", "contrib"), recursive = TRUE)
  tools::write_PACKAGES(file.path(empty, "src", "contrib"), type = "source")
  repos <- list(
    nowhere = paste0("file://", tempfile("nowhere")),
    empty = paste0("file://", empty),
    truncated = make_repo("9.9.2", damage = "truncated"),
    md5 = make_repo("9.9.2", damage = "md5"),
    missing_file = make_repo("9.9.2", damage = "no-rat"),
    gone = make_repo("9.9.2"))
  # Indexed, but the archive is gone: the download itself fails.
  unlink(Sys.glob(file.path(sub("^file://", "", repos$gone), "src", "contrib",
                            "*.tar.gz")))
  said <- c(
    nowhere = "the package is not in the repositories' index",
    empty = "the package is not in the repositories' index",
    truncated = "is not a readable package archive",
    md5 = "LRI_human.rda in the archive do not match the checksums it lists",
    missing_file = "the archive lacks LRI_rat.rda",
    gone = "does not exist on the local repository).")
  for (what in names(repos)) {
    err <- tryCatch(suppressMessages(
      lr_database(refresh = TRUE, repos = repos[[what]], cache_dir = cache)),
      error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), paste0(
      "^could not fetch the resource of scDiffCom from ", repos[[what]], ": "))
    expect_match(conditionMessage(err), said[[what]], fixed = TRUE)
    expect_match(conditionMessage(err), "Nothing was changed in the cache",
                 fixed = TRUE)
    expect_identical(deparse(conditionCall(err)[[1]]), "lr_database")
    # The cache is untouched, and no partial folder is left beside it.
    expect_identical(cache_files(cache), before)
    expect_identical(tools::md5sum(file.path(cache, before[-1])), sums)
  }

  # With no cache at all, nothing is created but the (empty) parent folder.
  fresh <- tempfile("cache")
  expect_error(suppressMessages(lr_database(repos = repos$nowhere,
                                            cache_dir = fresh)),
               "could not fetch the resource of scDiffCom")
  expect_identical(cache_files(fresh), character(0))
  expect_error(lr_database(download = FALSE, cache_dir = tempfile()),
               "is not at hand: scDiffCom is not installed and nothing is cached in ",
               fixed = TRUE)
})

test_that("an installed scDiffCom is read in place", {
  skip_if_scdiffcom_installed()
  lib <- tempfile("lib")
  dir.create(lib)
  build <- tempfile("build")
  dir.create(build)
  pkg <- write_fake_package(build, "9.9.3")
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib),
                   shQuote(pkg)), stdout = TRUE, stderr = TRUE)
  skip_if(!dir.exists(file.path(lib, "scDiffCom")),
          paste(out, collapse = "\n"))
  old <- .libPaths()
  on.exit(.libPaths(old))
  .libPaths(c(lib, old))
  cache <- tempfile("cache")
  expect_silent(rat <- lr_database(species = "rat", cache_dir = cache))
  expect_identical(rat[names(rat)], fake_expected("rat"))
  expect_identical(attr(rat, "resource")[c("version", "published", "fetched",
                                           "from")],
                   list(version = "9.9.3", published = "2025-10-14",
                        fetched = NA_character_, from = "installed package"))
  expect_false(dir.exists(cache))
  expect_false("scDiffCom" %in% loadedNamespaces())
})

test_that("bad arguments name the argument and the known values", {
  cases <- list(
    list(list(species = "dog"),
         "`species` must be one of \"human\", \"mouse\", \"rat\", not \"dog\"."),
    list(list(species = c("human", "mouse")),
         "`species` must be one of \"human\", \"mouse\", \"rat\", not a character."),
    list(list(source = "OtherSource"),
         "`source` must be one of \"scDiffCom\", not \"OtherSource\"."),
    list(list(download = "yes"), "`download` must be TRUE or FALSE."),
    list(list(refresh = NA), "`refresh` must be TRUE or FALSE."),
    list(list(refresh = TRUE, download = FALSE),
         "`refresh = TRUE` downloads the resource again: it cannot be used with `download = FALSE`."),
    list(list(repos = NA_character_),
         "`repos` must be NULL or the URLs of package repositories"),
    list(list(cache_dir = 1), "`cache_dir` must be NULL or the path of a folder.")
  )
  for (case in cases) {
    err <- tryCatch(do.call("lr_database", case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_identical(substr(conditionMessage(err), 1, nchar(case[[2]])),
                     case[[2]])
    expect_identical(deparse(conditionCall(err)[[1]]), "lr_database")
  }
  expect_error(lr_sample_data("pbmc_small"),
               "`name` must be one of \"seurat_sample_tms_liver\", not \"pbmc_small\".",
               fixed = TRUE)
})

test_that("the real resource is fetched from CRAN (skipped without network)", {
  skip_if(identical(Sys.getenv("VARNELO_OFFLINE"), "true"), "VARNELO_OFFLINE")
  skip_if_scdiffcom_installed()
  reachable <- tryCatch({
    con <- url("https://cloud.r-project.org/", "rb")
    close(con)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  skip_if_not(reachable, "no network")
  cache <- tempfile("cache")
  human <- suppressMessages(lr_database(species = "human", cache_dir = cache))
  expect_gt(nrow(human), 4000)
  expect_identical(names(human)[1:3], c("ligand", "receptor", "interaction"))
  expect_false(anyNA(human$ligand) || anyNA(human$receptor))
  expect_true(any(grepl("_", human$receptor)))
  expect_identical(human$interaction, paste(human$ligand, human$receptor,
                                            sep = ":"))
  expect_identical(attr(human, "resource")$from, "download")
  mouse <- lr_database(species = "mouse", download = FALSE, cache_dir = cache)
  expect_true("Cxcl12" %in% mouse$ligand)
})

test_that("the annotations are read with the resource, from the same cache", {
  skip_if_scdiffcom_installed()
  repo <- make_repo("9.9.1")
  cache <- tempfile("cache")
  ann <- suppressMessages(lr_annotations(species = "mouse", repos = repo,
                                         cache_dir = cache))
  inter <- fake_lri("mouse")$LRI_curated$LRI
  expect_identical(ann, structure(data.frame(
    interaction = inter[c(1, 1, 2, 3, 2, 3)],
    set = rep(c("GO", "KEGG"), c(4, 2)),
    id = c("GO:1", "GO:2", "GO:1", "GO:7", "path:1", "path:2"),
    # GO:7 is not in the table of GO terms: named by its id, no level.
    term = c("root", "leaf", "root", "GO:7", "Pathway one", "Pathway two"),
    level = c(1L, 2L, 1L, NA, NA, NA),
    aspect = c(rep("biological_process", 3), NA, NA, NA),
    stringsAsFactors = FALSE), resource = attr(ann, "resource")))
  expect_identical(attr(ann, "resource")[c("source", "species", "version")],
                   list(source = "scDiffCom", species = "mouse",
                        version = "9.9.1"))
  # Offline, from the cache.
  unlink(sub("^file://", "", repo), recursive = TRUE)
  again <- lr_annotations(species = "mouse", download = FALSE,
                          cache_dir = cache)
  expect_identical(attr(again, "resource")$from, "cache")
  expect_identical(again, ann, ignore_attr = TRUE)
  # A cache made before the table of GO terms was kept is fetched again;
  # offline, it is an error that says what is missing.
  file.remove(file.path(cache, "scDiffCom", "gene_ontology_level.rda"))
  expect_error(lr_annotations(species = "mouse", download = FALSE,
                              cache_dir = cache),
               "gene_ontology_level.rda is missing", fixed = TRUE,
               class = "varnelo_arg_error")
  # A cache filled before the table of GO terms was kept does not list it
  # in its record: nothing is damaged; the error and the message say which
  # file is missing, what it is and how to get it.
  sums <- file.path(cache, "scDiffCom", "MD5")
  writeLines(grep("gene_ontology_level", readLines(sums), value = TRUE,
                  invert = TRUE), sums)
  err <- expect_error(lr_annotations(species = "mouse", download = FALSE,
                                     cache_dir = cache),
                      class = "varnelo_arg_error")
  expect_match(conditionMessage(err), paste0(
    "lacks gene_ontology_level.rda (scDiffCom's table of GO terms, their ",
    "names, levels and aspects), which the version of varnelo that filled ",
    "it did not keep; call again with `download = TRUE`"), fixed = TRUE)
  repo <- make_repo("9.9.1")
  expect_message(again <- lr_annotations(species = "mouse", repos = repo,
                                         cache_dir = cache),
                 paste0("^The cache in .* lacks gene_ontology_level.rda .*; ",
                        "fetching scDiffCom's data again"))
  expect_identical(again, ann, ignore_attr = TRUE)
  # A resource without annotations says so.
  bare <- make_repo("9.9.3", damage = "no-annotations")
  expect_error(suppressMessages(lr_annotations(species = "human", repos = bare,
                                               cache_dir = tempfile("cache"))),
               "does not hold the annotations this package reads",
               fixed = TRUE, class = "varnelo_resource_error")
})
