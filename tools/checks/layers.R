# Which family of R/ may call which: the "May call" column of R/README.md's
# table of families, checked on the parsed sources. Run by the lint step of
# tools/checks/run_checks.sh:
#
#   Rscript tools/checks/layers.R ROOT        (ROOT: the package's tree)
#
# Each R/*.R file belongs to the family of its prefix (R/read-sparse.R to
# read-*; wrappers*.R to wrappers, data.R and varnelo-package.R to package).
# Every name bound at the top level of a file (functions, S3 generics and
# methods, operators, tables of constants) is the package's own; every use
# of one of them from another family (a call `f(...)`, `varnelo:::f(...)`
# or `%op%`, or the name as a value, `lapply(x, f)`) must be allowed by the
# rules below. A file's own family is always allowed. Not uses: names after
# `$`, `@` or another package's `::`, names in quote(), and the names a
# top-level expression binds itself (its functions' arguments, local
# assignments and loop variables, anywhere in that expression). Findings
# read
#
#   R/file.R:LINE: family X calls Y (family Z, R/file.R), not allowed
#
# as do a name defined in two files and a rule that names what R/ does not
# have; any finding makes the script exit with status 1.

# The rules, as R/README.md states them (keep the two in agreement). Names:
# a family ("read-*"), a file ("run-sizes.R"), a function ("stats_call()")
# or another top-level object ("lr_result_schema"). A file on the left adds
# to its family's rules.
may_call <- list(
  "analysis-*"       = c("object-*", "check-*", "read-*", "run-*", "stats-*",
                         "table-*", "result-*", "enrich-*", "utils-*",
                         "wrappers"),
  "help-*"           = character(),
  "object-*"         = c("analysis-*", "check-*", "utils-*"),
  "object-h5.R"      = c("read-h5.R"),
  "check-*"          = c("utils-*"),
  "check-expr.R"     = c("read-.R"),
  "check-compare.R"  = c("read-.R"),
  "check-backend.R"  = c("backend_kind()", "run-batchtools.R"),
  "check-methods.R"  = c("stats-methods.R"),
  "read-*"           = c("run-sizes.R", "check-expr.R", "stats_call()",
                         "utils-*"),
  "run-*"            = c("read-*", "check-.R", "check-expr.R", "utils-*"),
  "stats-*"          = c("read-*", "run-sizes.R", "check-expr.R",
                         "schema_frame()", "lr_result_schema",
                         "lr_compare_schema", "wrappers", "utils-*"),
  "stats-pseudobulk.R" = c("run-fits.R"),
  "table-*"          = c("check-.R", "check-table.R", "utils-*"),
  "table-exchange.R" = c("result-*", "stats-methods.R", "stats-consensus.R"),
  "result-*"         = c("check-.R", "utils-*"),
  "enrich-*"         = c("result-*", "check-.R", "utils-*"),
  "plot-*"           = c("result-*", "check-.R", "utils-*"),
  "utils-*"          = character(),
  "wrappers"         = character(),
  "package"          = character()
)

# The family of each file: its prefix, or one of the files without one.
family_of <- function(file) {
  base <- basename(file)
  if (grepl("^wrappers", base)) return("wrappers")
  if (base %in% c("data.R", "varnelo-package.R")) return("package")
  prefix <- sub("-.*$", "", base)
  fam <- paste0(prefix, "-*")
  if (!grepl("-", base) || !fam %in% names(may_call)) {
    stop("R/", base, " belongs to no family: add it to tools/checks/layers.R and R/README.md") # own condition
  }
  fam
}

# The parse data of one file, and its top-level expressions.
parse_file <- function(file) {
  exprs <- parse(file, keep.source = TRUE)
  list(pd = utils::getParseData(exprs), exprs = exprs)
}

# The names a file binds at the top level (`name <- value`, also with `=`),
# each with whether its value is a function.
defined_names <- function(exprs) {
  out <- logical()
  for (e in exprs) {
    if (is.call(e) && length(e) == 3L &&
        as.character(e[[1L]])[[1L]] %in% c("<-", "=") &&
        (is.name(e[[2L]]) || is.character(e[[2L]]))) {
      value <- e[[3L]]
      out[[as.character(e[[2L]])]] <-
        is.call(value) && identical(value[[1L]], as.name("function"))
    }
  }
  out
}

# The uses in one file of the names in `own`: a call (`f(...)`,
# `varnelo:::f(...)`, `%op%`) or a name given as a value (`lapply(x, f)`,
# a table of constants), as a data frame of line and name. Left out: names
# after `$`, `@` or another package's `::`, in quote(), and the names the
# enclosing top-level expression binds itself (its functions' arguments,
# its local assignments and loop variables).
uses_in <- function(pd, own) {
  # Each token's top-level expression.
  parent <- stats::setNames(pd$parent, pd$id)
  top <- pd$id
  repeat {
    up <- parent[as.character(top)]
    step <- !is.na(up) & up > 0
    if (!any(step)) break
    top[step] <- up[step]
  }
  tk <- pd[pd$terminal & pd$token != "COMMENT", ]
  tk$top <- top[pd$terminal & pd$token != "COMMENT"]
  tk <- tk[order(tk$line1, tk$col1), ]
  n <- nrow(tk)
  prev <- c("", tk$token[-n])
  prev2_text <- c("", "", tk$text[-c(n - 1L, n)])
  nxt <- c(tk$token[-1L], "")
  assigned <- tk$token == "SYMBOL" &
    (nxt %in% c("LEFT_ASSIGN", "EQ_ASSIGN") | prev == "RIGHT_ASSIGN")
  use <- tk$token %in% c("SYMBOL_FUNCTION_CALL", "SPECIAL", "SYMBOL") &
    tk$text %in% own & !assigned &
    !prev %in% c("'$'", "'@'") &
    !(prev %in% c("NS_GET", "NS_GET_INT") & prev2_text != "varnelo") &
    !(prev == "'('" & prev2_text %in% c("quote", "bquote"))
  # Bound by the top-level expression itself, but for the name it defines.
  binds <- tk$token == "SYMBOL_FORMALS" | assigned |
    (tk$token == "SYMBOL" & prev == "'('" & c("", "", tk$token[-c(n - 1L, n)]) == "FOR")
  first <- !duplicated(tk$top)
  binds[first] <- FALSE
  bound <- split(tk$text[binds], tk$top[binds])
  local <- mapply(function(name, t) name %in% bound[[as.character(t)]],
                  tk$text[use], tk$top[use])
  hit <- which(use)[!as.logical(local)]
  data.frame(line = tk$line1[hit], name = tk$text[hit],
             stringsAsFactors = FALSE)
}

# Whether a file of family `fam` may call `name`, defined in `target`.
allowed <- function(file, fam, name, target) {
  tfam <- family_of(target)
  if (tfam == fam) return(TRUE)
  rules <- c(may_call[[fam]], may_call[[basename(file)]])
  tfam %in% rules || basename(target) %in% rules ||
    paste0(name, "()") %in% rules || name %in% rules
}

# The rules' own names: each a family, a file of R/ or a name defined there
# (a rule left behind by a move or a rename is a finding too).
stale_rules <- function(files, where) {
  known <- c(names(may_call), basename(files), names(where),
             paste0(names(where), "()"))
  keys <- names(may_call)
  bad <- c(keys[!grepl("-[*]$", keys) & !keys %in% c("wrappers", "package") &
                  !keys %in% basename(files)],
           setdiff(unlist(may_call), known))
  for (b in unique(bad)) {
    cat(sprintf("lint: tools/checks/layers.R names %s, which R/ does not have\n", b))
  }
  length(unique(bad))
}

main <- function(root) {
  files <- sort(list.files(file.path(root, "R"), pattern = "\\.R$", full.names = TRUE))
  parsed <- lapply(files, parse_file)
  defs <- lapply(parsed, function(p) defined_names(p$exprs))
  where <- stats::setNames(rep(files, lengths(defs)), unlist(lapply(defs, names)))
  is_fun <- unlist(unname(defs))
  bad <- 0L
  for (d in unique(names(where)[duplicated(names(where))])) {
    cat(sprintf("lint: %s is defined in more than one file of R/: %s\n", d,
                paste(basename(where[names(where) == d]), collapse = ", ")))
    bad <- bad + 1L
  }
  # A name defined twice is reported once, and its uses not checked.
  keep <- !names(where) %in% names(where)[duplicated(names(where))]
  where <- where[keep]
  is_fun <- is_fun[keep]
  bad <- bad + stale_rules(files, where)
  for (k in seq_along(files)) {
    fam <- family_of(files[k])
    uses <- uses_in(parsed[[k]]$pd, names(where))
    for (j in seq_len(nrow(uses))) {
      name <- uses$name[j]
      target <- where[[name]]
      if (!allowed(files[k], fam, name, target)) {
        cat(sprintf("R/%s:%d: family %s calls %s (family %s, R/%s), not allowed\n",
                    basename(files[k]), uses$line[j], fam,
                    if (is_fun[[name]]) paste0(name, "()") else name,
                    family_of(target), basename(target)))
        bad <- bad + 1L
      }
    }
  }
  if (bad) {
    cat(sprintf("lint: %d finding(s) of the rules of R/README.md's \"May call\" column (tools/checks/layers.R)\n", bad))
  }
  invisible(bad)
}

args <- commandArgs(trailingOnly = TRUE)
root <- if (length(args)) args[[1]] else "."
quit(status = if (main(root) > 0L) 1L else 0L)
