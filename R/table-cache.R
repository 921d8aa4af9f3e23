# Where the curated resource comes from: the installed scDiffCom package,
# this package's cache folder (lr_cache_root(), R/check-table.R), or a
# download of scDiffCom's source archive from CRAN, checked and recorded
# before use.

# ---- getting one data object -----------------------------------------------

# The object `name` (one of scdiffcom_data) and where it came from:
# list(object, about = list(version, published, fetched, from)). The
# installed package comes first, then the cache, then a download.
scdiffcom_object <- function(name, download, refresh, repos, cache_dir, call) {
  if (!refresh) {
    installed <- installed_scdiffcom(name)
    if (!is.null(installed)) return(installed)
  }
  dir <- file.path(cache_dir, "scDiffCom")
  if (!refresh) {
    cached <- read_cached(dir, name)
    if (!is.null(cached$object)) return(cached)
    refuse_or_refetch(cached, name, dir, download, call)
  }
  fetch_scdiffcom(dir, repos, call)
  cached <- read_cached(dir, name)
  if (is.null(cached$object)) {
    varnelo_error(call, "the resource of scDiffCom was downloaded but ",
                  "cannot be read back from ", dir, ": ",
                  cached$problem, class = "varnelo_resource_error")
  }
  cached$about$from <- "download"
  cached
}

# The object `name` from the installed scDiffCom, as scdiffcom_object()
# returns it; NULL when scDiffCom is not installed or an installed version
# lacks this data set (which then falls through to the cache and the
# download).
installed_scdiffcom <- function(name) {
  if (!nzchar(system.file(package = "scDiffCom"))) return(NULL)
  env <- new.env(parent = emptyenv())
  suppressWarnings(utils::data(list = name, package = "scDiffCom",
                               envir = env))
  if (!exists(name, envir = env, inherits = FALSE)) return(NULL)
  desc <- utils::packageDescription("scDiffCom")
  list(object = get(name, envir = env), about = list(
    version = desc$Version,
    published = desc_date(desc),
    fetched = NA_character_,
    from = "installed package"))
}

# With nothing usable in the cache (`cached`, as read_cached() gives it):
# an error when the call may not download, else a message when the cache is
# damaged. Returns nothing: the caller then fetches.
refuse_or_refetch <- function(cached, name, dir, download, call) {
  if (!download) {
    arg_error(call, "the resource of scDiffCom (", name, ") is not at ",
              "hand: scDiffCom is not installed and ",
              if (is.null(cached$problem)) {
                paste0("nothing is cached in ", dir)
              } else {
                cached$problem
              },
              "; call again with `download = TRUE` (about 2 MB, once) or ",
              "install scDiffCom.")
  }
  if (!is.null(cached$problem)) {
    message("The cached resource of scDiffCom is damaged (",
            cached$problem, "); fetching it again.")
  }
  invisible(NULL)
}

# Date/Publication for CRAN packages, else the date the package was built.
desc_date <- function(desc) {
  date <- desc[["Date/Publication"]]
  if (is.null(date)) date <- desc[["Packaged"]]
  if (is.null(date)) return(NA_character_)
  sub("[ ;].*$", "", date)
}

# Reads `name` from the cache folder `dir`: list(object, about) when the
# cache holds it intact; list(problem = text) when it is there but damaged
# (missing record, checksum mismatch, does not load); list() when nothing
# is cached.
read_cached <- function(dir, name) {
  source_file <- file.path(dir, "SOURCE.dcf")
  if (!dir.exists(dir)) return(list())
  if (!file.exists(source_file) || !file.exists(file.path(dir, "MD5"))) {
    return(list(problem = "its record SOURCE.dcf or MD5 is missing"))
  }
  about <- tryCatch(read.dcf(source_file), error = function(e) NULL)
  sums <- read_md5(file.path(dir, "MD5"))
  file <- paste0(name, ".rda")
  path <- file.path(dir, file)
  if (is.null(about) || is.null(sums)) {
    return(list(problem = "its record SOURCE.dcf or MD5 cannot be read"))
  }
  if (!is_fetch_record(about)) {
    return(list(problem = paste0("its record SOURCE.dcf is not the one a ",
                                 "fetch writes")))
  }
  about <- about[1L, ]
  if (!file.exists(path) || is.na(sums[file])) {
    return(list(problem = paste0(file, " is missing")))
  }
  if (!identical(unname(tools::md5sum(path)), unname(sums[file]))) {
    return(list(problem = paste0(file, " does not match its checksum")))
  }
  object <- load_one(path, name)
  if (is.character(object)) return(list(problem = object))
  list(object = object, about = list(
    version = unname(about["Version"]),
    published = unname(about["Published"]),
    fetched = unname(about["Fetched"]),
    from = "cache"))
}

# Whether `record` (read.dcf() of SOURCE.dcf) is the record that
# fetch_scdiffcom() writes: one entry, for the package scDiffCom, with a
# version, the repository and the time of the fetch, and the publication
# date when there is one. Anything else (another file in its place, a
# record cut short or edited) is a damaged cache, not NA fields.
is_fetch_record <- function(record) {
  if (!is.matrix(record) || nrow(record) != 1L) return(FALSE)
  field <- function(f) {
    if (f %in% colnames(record)) unname(record[1L, f]) else NA_character_
  }
  published <- field("Published")
  identical(field("Package"), "scDiffCom") &&
    grepl("^[0-9]+([.-][0-9]+)+$", field("Version")) &&
    grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$",
          field("Fetched")) &&
    isTRUE(nzchar(field("Repository"))) &&
    (is.na(published) || grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}$", published))
}

# Checksums written as "md5 *file" lines: a named vector (names = files),
# or NULL when the text is not of that form.
read_md5 <- function(path) {
  lines <- tryCatch(readLines(path, warn = FALSE), error = function(e) NULL)
  if (is.null(lines)) return(NULL)
  lines <- lines[nzchar(lines)]
  form <- "^([0-9a-f]{32}) [ *](.+)$"
  if (!all(grepl(form, lines))) return(NULL)
  stats::setNames(sub(form, "\\1", lines), sub(form, "\\2", lines))
}

# The object `name` of the .rda file `path`, or the text of why it cannot
# be read.
load_one <- function(path, name) {
  env <- new.env(parent = emptyenv())
  loaded <- tryCatch(load(path, envir = env), error = function(e) e,
                     warning = function(w) w)
  if (inherits(loaded, "condition")) {
    return(paste0(basename(path), " does not load (",
                  conditionMessage(loaded), ")"))
  }
  if (!name %in% loaded) {
    return(paste0(basename(path), " does not hold the object ", name))
  }
  get(name, envir = env)
}

# ---- the download ----------------------------------------------------------

# Downloads the source archive of scDiffCom from `repos`, takes its data
# files out, checks them and puts them, with their record, in `dir` in
# place of what was there. Errors (for the user's `call`) when anything
# fails; the folder is then left as it was.
fetch_scdiffcom <- function(dir, repos, call) {
  parent <- dirname(dir)
  dir.create(parent, recursive = TRUE, showWarnings = FALSE)
  if (!dir.exists(parent)) {
    varnelo_error(call, "cannot create the cache folder ", parent,
                  "; give a writable `cache_dir`.",
                  class = "varnelo_resource_error")
  }
  staging <- tempfile(".scDiffCom-", tmpdir = parent)
  on.exit(unlink(staging, recursive = TRUE), add = TRUE)
  dir.create(file.path(staging, "archive"), recursive = TRUE)
  fail <- fetch_failure(call, repos, dir)

  got <- download_scdiffcom(file.path(staging, "archive"), repos, dir, fail)
  unpacked <- unpack_scdiffcom(got$archive, file.path(staging, "extract"),
                               fail)
  sums <- check_scdiffcom_data(unpacked$pkg, fail)
  record <- c(Package = "scDiffCom", Version = unname(unpacked$desc["Version"]),
              Published = desc_date(as.list(unpacked$desc)),
              Fetched = format(Sys.time(), "%Y-%m-%d %H:%M:%S", tz = "UTC"),
              Repository = got$repository)
  replace_cache_folder(staging, unpacked$pkg, sums, record, dir, fail)
  invisible(dir)
}

# The function that stops a fetch: its arguments pasted after the
# repositories, followed by what the user can do; the cache is untouched.
fetch_failure <- function(call, repos, dir) {
  function(...) {
    varnelo_error(call, "could not fetch the resource of scDiffCom from ",
                  paste(repos, collapse = ", "), ": ", ...,
                  " Nothing was changed in the cache (", dir,
                  "); try again later, or install scDiffCom.",
                  class = "varnelo_resource_error")
  }
}

# A log of what R's own tools say went wrong, in warnings (and
# download.file() in an error it prints), to give in one error:
# list(collect(expr): the value of expr, NULL on an error, with its errors
# and warnings logged; add(texts); said(): the log as " (...)." or ".").
problem_log <- function() {
  problems <- character(0)
  collect <- function(expr) {
    withCallingHandlers(
      tryCatch(expr, error = function(e) {
        problems <<- c(problems, conditionMessage(e))
        NULL
      }),
      warning = function(w) {
        problems <<- c(problems, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
  }
  add <- function(texts) problems <<- c(problems, texts)
  said <- function() {
    if (length(problems)) {
      paste0(" (", paste(unique(problems), collapse = "; "), ").")
    } else {
      "."
    }
  }
  list(collect = collect, add = add, said = said)
}

# Downloads scDiffCom's source archive from `repos` into `destdir`:
# list(archive = its path, repository = the repository it came from).
download_scdiffcom <- function(destdir, repos, dir, fail) {
  log <- problem_log()
  available <- log$collect(utils::available.packages(
    repos = repos, type = "source", filters = "duplicates"))
  if (is.null(available) || !"scDiffCom" %in% available[, "Package"]) {
    fail("the package is not in the repositories' index", log$said())
  }
  message("Downloading the data of scDiffCom ",
          available[available[, "Package"] == "scDiffCom", "Version"][[1L]],
          " (once; later calls read ", dir, ").")
  # download.file() failing inside download.packages() prints its error:
  # the text is kept for the error raised here instead.
  res <- NULL
  printed <- utils::capture.output(type = "message", res <- log$collect(
    utils::download.packages("scDiffCom", destdir = destdir,
                             available = available, repos = repos,
                             type = "source", quiet = TRUE)))
  printed <- trimws(printed)
  log$add(printed[nzchar(printed) & !startsWith(printed, "Error in")])
  if (is.null(res) || nrow(res) == 0L) {
    fail("the download failed", log$said())
  }
  list(archive = res[1L, 2L],
       repository = unname(available[available[, "Package"] == "scDiffCom",
                                     "Repository"][[1L]]))
}

# Unpacks the DESCRIPTION, MD5 and data files of the archive into `out`:
# list(pkg = the unpacked package folder, desc = its DESCRIPTION's fields).
unpack_scdiffcom <- function(archive, out, fail) {
  listing <- tryCatch(utils::untar(archive, list = TRUE, tar = "internal"),
                      error = function(e) NULL, warning = function(w) NULL)
  if (is.null(listing) || !"scDiffCom/DESCRIPTION" %in% listing) {
    fail("the downloaded file ", basename(archive), " is not a readable ",
         "package archive.")
  }
  wanted <- c("scDiffCom/DESCRIPTION", "scDiffCom/MD5",
              paste0("scDiffCom/data/", scdiffcom_data, ".rda"))
  missing <- setdiff(wanted[-2L], listing)
  if (length(missing)) {
    fail("the archive lacks ", paste(basename(missing), collapse = ", "), ".")
  }
  status <- tryCatch(utils::untar(archive, files = intersect(wanted, listing),
                                  exdir = out, tar = "internal"),
                     error = function(e) 1L, warning = function(w) 1L)
  if (!identical(as.integer(status), 0L)) {
    fail("the archive ", basename(archive), " cannot be unpacked.")
  }
  pkg <- file.path(out, "scDiffCom")
  desc <- tryCatch(read.dcf(file.path(pkg, "DESCRIPTION"))[1L, ],
                   error = function(e) NULL)
  if (is.null(desc) || !identical(unname(desc["Package"]), "scDiffCom")) {
    fail("the archive's DESCRIPTION is not that of scDiffCom.")
  }
  list(pkg = pkg, desc = desc)
}

# Checks the data files of the unpacked package `pkg` against the
# checksums the archive lists (a file damaged on the way does not match)
# and loads each once: their MD5 sums, in the order of scdiffcom_data.
check_scdiffcom_data <- function(pkg, fail) {
  files <- paste0(scdiffcom_data, ".rda")
  sums <- unname(tools::md5sum(file.path(pkg, "data", files)))
  listed <- if (file.exists(file.path(pkg, "MD5"))) {
    read_md5(file.path(pkg, "MD5"))
  }
  if (!is.null(listed)) {
    expected <- listed[paste0("data/", files)]
    bad <- !is.na(expected) & expected != sums
    if (any(bad)) {
      fail(paste(files[bad], collapse = ", "), " in the archive do not ",
           "match the checksums it lists.")
    }
  }
  for (i in seq_along(files)) {
    object <- load_one(file.path(pkg, "data", files[[i]]), scdiffcom_data[[i]])
    if (is.character(object)) fail(object, ".")
  }
  sums
}

# Writes the new cache folder whole in `staging` (the data files of `pkg`,
# SOURCE.dcf from `record`, MD5 from `sums`), then puts it in place of
# `dir`; the old folder comes back if that fails. Returns nothing.
replace_cache_folder <- function(staging, pkg, sums, record, dir, fail) {
  files <- paste0(scdiffcom_data, ".rda")
  new <- file.path(staging, "scDiffCom")
  dir.create(new)
  ok <- file.rename(file.path(pkg, "data", files), file.path(new, files))
  if (!all(ok)) fail("cannot write in ", dirname(dir), ".")
  write.dcf(t(record), file.path(new, "SOURCE.dcf"))
  writeLines(paste0(sums, " *", files), file.path(new, "MD5"))

  old <- file.path(staging, "old")
  if (dir.exists(dir) && !file.rename(dir, old)) {
    fail("cannot replace the old cache folder ", dir, ".")
  }
  if (!file.rename(new, dir)) {
    if (dir.exists(old)) file.rename(old, dir)
    fail("cannot write the cache folder ", dir, ".")
  }
  invisible(NULL)
}
