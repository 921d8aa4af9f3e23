# Ligand-receptor tables and where resources come from: the table's
# columns and partners (each pair once, repeated_pairs(), also for
# as_lr_table()), the complex separator, the repositories and the cache
# folder of lr_database(), with their defaults.

# Repositories to download from: NULL (the default CRAN mirror) or URLs.
check_repos <- function(call, repos) {
  if (is.null(repos)) return(default_repos())
  if (!is.character(repos) || length(repos) == 0L || anyNA(repos) ||
      !all(nzchar(repos))) {
    arg_error(call, "`repos` must be NULL or the URLs of package ",
              "repositories (such as \"https://cloud.r-project.org\").")
  }
  repos
}

# The default repositories: the CRAN entry of getOption("repos"), unless it
# is unset or the "@CRAN@" placeholder.
default_repos <- function() {
  cran <- getOption("repos")[["CRAN"]]
  if (is.null(cran) || is.na(cran) || cran == "@CRAN@") {
    cran <- "https://cloud.r-project.org"
  }
  c(CRAN = cran)
}

# A folder for the cache: NULL (the user's cache folder) or a path.
check_cache_dir <- function(call, cache_dir) {
  if (is.null(cache_dir)) return(lr_cache_root())
  if (!is.character(cache_dir) || length(cache_dir) != 1L ||
      is.na(cache_dir) || !nzchar(cache_dir)) {
    arg_error(call, "`cache_dir` must be NULL or the path of a folder.")
  }
  path.expand(cache_dir)
}

# The cache folder of the resource.
lr_cache_root <- function() tools::R_user_dir("varnelo", "cache")

# What as_lr_table() reads: a data frame, or the path of a file or folder.
check_lr_input <- function(call, x) {
  if (is.data.frame(x)) return(invisible(x))
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    arg_error(call, "`x` must be a data frame or the path of a file or ",
              "folder, not ", describe(x), ".")
  }
  if (!file.exists(x)) {
    arg_error(call, "`x` is not a data frame and there is no file or ",
              "folder \"", x, "\".")
  }
  invisible(x)
}

# Refuses a table (`what` names it in the errors) without the columns
# `need`, naming those missing and those found, or, unless `empty` allows
# it, without rows.
check_columns <- function(call, table, need, what, empty = FALSE) {
  missing <- setdiff(need, names(table))
  if (length(missing)) {
    arg_error(call, what, " lacks the column", if (length(missing) > 1L) "s",
              " ", quoted(missing), "; its columns are: ",
              if (ncol(table)) quoted(names(table)) else "none", ".")
  }
  if (!empty && nrow(table) == 0L) {
    arg_error(call, what, " has no rows: there are no interactions to read.")
  }
  invisible(table)
}

# A column of partners (ligand or receptor names): text without NA or empty
# names. `what` names the column in the errors.
check_partner_column <- function(call, v, what) {
  if (!is.character(v) && !is.factor(v)) {
    arg_error(call, what, " must hold text (gene names), not ", describe(v),
              ".")
  }
  v <- as.character(v)
  bad <- which(is.na(v) | !nzchar(trimws(v)))
  if (length(bad)) {
    arg_error(call, what, " has NA or empty names in ", length(bad),
              " row", if (length(bad) > 1L) "s", " (", few(bad), "): every ",
              "interaction needs a ligand and a receptor; remove those rows ",
              "or fill them in.")
  }
  v
}

# Refuses text that cannot be compared as UTF-8: strings marked "bytes", or
# unmarked strings (in a UTF-8 session) whose bytes are not UTF-8, as a
# latin1 file read without its `encoding` gives. `what` names the text in
# the error, `fix` is what to apply iconv() to.
check_utf8 <- function(call, x, what, fix) {
  enc <- Encoding(x)
  bad <- enc == "bytes"
  if (isTRUE(l10n_info()[["UTF-8"]])) bad <- bad | (enc == "unknown" & !validUTF8(x))
  if (!any(bad)) return(invisible(x))
  arg_error(call, what, " must be text in a known encoding, but element ",
            which(bad)[[1L]], " is ",
            if (enc[bad][[1L]] == "bytes") "marked as \"bytes\"" else "not valid UTF-8",
            ": convert them, e.g. ", fix, " <- iconv(", fix,
            ", \"latin1\", \"UTF-8\"), or read the file with its encoding ",
            "(e.g. encoding = \"latin1\").")
}

# The columns of the ligand-receptor table named by `cols` (ligand,
# receptor, name: the column names given), as text.
check_lr_table <- function(call, lr_table, cols) {
  if (!is.data.frame(lr_table)) {
    arg_error(call, "`lr_table` must be a data frame, not ",
              describe(lr_table), ".")
  }
  held <- if (length(names(lr_table))) {
    paste0("its columns are: ", quoted(names(lr_table)))
  } else {
    "it has no columns"
  }
  lr <- list()
  for (field in names(cols)) {
    arg <- paste0(field, "_col")
    col <- cols[[field]]
    if (!is.character(col) || length(col) != 1L || is.na(col)) {
      arg_error(call, "`", arg, "` must be a single column name.")
    }
    if (!col %in% names(lr_table)) {
      arg_error(call, "`lr_table` has no column \"", col, "\" (`", arg,
                "`); ", held, ".")
    }
    v <- lr_table[[col]]
    if (!is.character(v) && !is.factor(v)) {
      arg_error(call, "`lr_table$", col, "` must be a character vector or ",
                "factor, not ", describe(v), ".")
    }
    if (anyNA(v)) {
      arg_error(call, "`lr_table$", col, "` must not contain NA.")
    }
    lr[[field]] <- as.character(v)
    if (field != "name") {
      check_utf8(call, lr[[field]], paste0("`lr_table$", col, "`"),
                 paste0("lr_table$", col))
    }
  }
  # A pair given twice would give every row of the table twice: kept once,
  # with the message as_lr_table() gives.
  keep <- !repeated_pairs(lr$ligand, lr$receptor)
  if (!all(keep)) lr <- lapply(lr, `[`, keep)
  lr
}

# Which rows repeat the ligand and receptor of an earlier row (TRUE), with
# one message that counts them and names a few. Every table is read with
# each pair once: as_lr_table() and lr_analysis() keep the first row of
# each.
repeated_pairs <- function(ligand, receptor) {
  dup <- duplicated(data.frame(ligand, receptor))
  if (any(dup)) {
    message(sum(dup), " interaction", if (sum(dup) > 1L) "s repeat" else
              " repeats", " the ligand and receptor of an earlier row and ",
            if (sum(dup) > 1L) "are" else "is", " kept once: ",
            few(unique(paste(ligand[dup], receptor[dup], sep = ":"))), ".")
  }
  dup
}

# The separator of complexes' subunits: NULL or "" (no complexes), or one
# string.
check_complex_sep <- function(call, complex_sep) {
  if (is.null(complex_sep)) return(invisible(NULL))
  if (!is.character(complex_sep) || length(complex_sep) != 1L ||
      is.na(complex_sep)) {
    arg_error(call, "`complex_sep` must be NULL or a single string (the ",
              "text that joins a complex's subunits, such as \"_\"), not ",
              describe(complex_sep), ".")
  }
  invisible(complex_sep)
}
