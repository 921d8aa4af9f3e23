# The expression matrix and its cell labels: what lr_analysis() and
# lr_compare() accept, checked before any work. Nothing here reads the
# matrix's data: NA, NaN and infinite values are found as the blocks are
# read (check_block_values()).

# One value per cell: refuses `x` (called `where` in the errors) unless it
# is a plain vector of `n_cells` values without NA. `shape` says what it
# must be, `each` what one value is ("label", "condition", ...), `na_note`
# what follows the count of NA in the error: NULL for a bare "must not
# contain NA.", else text after " (<k> cells)". Returns `x`.
check_per_cell <- function(call, x, n_cells, where, shape, each,
                           na_note = NULL) {
  if (!is.atomic(x) || is.null(x) || !is.null(dim(x))) {
    arg_error(call, where, " must be ", shape, ", not ", describe(x), ".")
  }
  if (length(x) != n_cells) {
    arg_error(call, where, " has ", length(x), " elements but `expr` ",
              "has ", n_cells, " columns: give one ", each, " per cell.")
  }
  if (anyNA(x)) {
    if (is.null(na_note)) arg_error(call, where, " must not contain NA.")
    arg_error(call, where, " must not contain NA (", sum(is.na(x)),
              " cells)", na_note, ".")
  }
  x
}

# Checks the cell-type labels: one per column of `expr`, without NA. `where`
# names them in the errors: `cell_types` itself, or, for an object method,
# where in the object they were found. Returns them without names: a factor
# as a factor (its levels give the cell types' order, cell_type_codes()),
# any other vector as text.
check_cell_labels <- function(call, labels, n_cells, where = "`cell_types`") {
  check_per_cell(call, labels, n_cells, where,
                 shape = paste("a character vector or factor with one cell",
                               "type per column of `expr`"),
                 each = "label")
  if (is.factor(labels)) {
    names(labels) <- NULL
  } else {
    labels <- as.character(labels)
  }
  refuse_blank(call, labels, where, "labels", "a cell type")
  labels
}

# An empty (or blank) value names no cell type, condition or sample, no
# more than NA does: refuses one among `x` (text, one per cell; `what`:
# "labels", "conditions", ...; `give`: what every cell needs). Looked for
# among the distinct values: a million cells have a few dozen.
refuse_blank <- function(call, x, where, what, give) {
  values <- unique(x)
  if (all(nzchar(trimws(values)))) return(invisible(x))
  blank <- which(x %in% values[!nzchar(trimws(values))])
  arg_error(call, where, " must not contain empty ", what, ", but ",
            length(blank), " cell", if (length(blank) > 1L) "s have" else
              " has", " one (column", if (length(blank) > 1L) "s", " ",
            few(blank), " of `expr`): give every cell ", give, ".")
}

# In the order the analysis checks them: cheap checks first, the type of
# the matrix last (check_stored_type(), R/read-.R), so that a wrong
# `cell_types` or `lr_table` fails at once even on data on disk. Nothing
# here reads the matrix's data: NA, NaN and infinite values are found as
# the blocks are read (check_block_values()).

# The expression matrix as the block engine reads it: a numeric base
# matrix, a dgCMatrix (any CsparseMatrix that Matrix makes general as a
# dgCMatrix: a triangular or symmetric one is made general here, the one
# copy of the data such input costs) or a DelayedMatrix, with gene names
# as row names that can be compared as UTF-8 text. Loads the packages that
# reading it needs. What each container accepts is its method of
# as_readable() (R/read-*.R).
check_expr <- function(call, expr) {
  expr <- as_readable(expr, call)
  genes <- rownames(expr)
  if (is.null(genes) && nrow(expr) > 0L) {
    arg_error(call, "`expr` must have gene names as row names.")
  }
  if (anyNA(genes)) {
    arg_error(call, "`expr` has NA among its row names.")
  }
  if (!is.null(genes)) {
    check_utf8(call, genes, "the row names of `expr`", "rownames(expr)")
  }
  expr
}

# The gene names of a checked matrix (none for a matrix of no rows).
expr_genes <- function(expr) rownames(expr) %||% character()

# Refuses a gene that the analysis uses on several rows of `expr`: `genes`
# are its row names, `rows` the kept rows (ligands, receptors and subunits
# of the table). The test would read every such row, and the table and
# the statistics could keep only one, so neither rule is taken: the user
# chooses. Names repeated among rows that are not kept are not read and
# are no matter. Reads no data.
check_unique_kept <- function(call, genes, rows) {
  kept <- genes[rows]
  repeated <- kept[duplicated(kept)]
  if (!length(repeated)) return(invisible(rows))
  repeated <- kept[!duplicated(kept) & kept %in% repeated]  # in row order
  where <- vapply(utils::head(repeated, 5L), function(g) {
    paste0("\"", g, "\" (rows ", few(rows[kept == g], 3L), ")")
  }, "")
  arg_error(call, "`expr` has ", length(repeated), " gene name",
            if (length(repeated) > 1L) "s", " of `lr_table` on more than one ",
            "row: ", paste(where, collapse = ", "),
            if (length(repeated) > 5L) ", ...", ". Give each gene one row: ",
            "sum the rows of each gene (for a base matrix, ",
            "rowsum(expr, rownames(expr))), or make the names unique with ",
            "rownames(expr) <- make.unique(rownames(expr)) (then only the ",
            "first row of each keeps the gene's name).")
}

# Refuses values that are not finite (NA, NaN, Inf, -Inf) among `values`,
# the kept genes' values as read: a block of them (a matrix whose rows are
# the genes `genes`), or the non-zeros of the rows kept from a file stored
# by cell (a vector, value k of gene genes[row[k]]). The error names the
# first gene that holds one (lowest row; with NA or NaN as the error when
# that gene holds both kinds) and `file`, for data read from a file. It
# has the class "varnelo_na_values", which the analysis raises again for
# the user's call (for_user_call()), from whichever process read the
# block. A clean block costs one pass and no allocation (its sum, which
# only a value that is not finite makes NA, NaN or infinite: R adds in
# long double, where finite doubles cannot overflow).
check_block_values <- function(values, genes, row = NULL, file = NULL) {
  clean <- if (is.double(values)) is.finite(sum(values)) else !anyNA(values)
  if (clean) return(invisible(values))
  bad <- !is.finite(values)
  if (!any(bad)) return(invisible(values))
  first <- if (is.null(row)) {
    which(rowSums(bad) > 0)[[1L]]
  } else {
    min(row[bad])
  }
  in_gene <- if (is.null(row)) values[first, ] else values[row == first]
  refuse_values(anyNA(in_gene), genes[[first]], file)
}

# The error of a value that is not finite in the gene `gene` of `expr`
# (`missing`: NA or NaN, else an infinite value), read from `file` (NULL:
# in memory): check_block_values(), and the compiled statistics, which
# find the gene in a dgCMatrix's slots themselves. `what` names the matrix
# when it is not `expr` (lr_compare()'s counts).
refuse_values <- function(missing, gene, file = NULL, what = "`expr`") {
  where <- paste0(" (gene \"", gene, "\"",
                  if (!is.null(file)) paste0(", in the file \"", file, "\""),
                  ")")
  message <- if (missing) {
    paste0(na_values_message, where)
  } else if (what == "`expr`") {
    paste0(infinite_values_message, where, "; log() of data holding 0 ",
           "gives -Inf: add a pseudo-count first, as log1p() does")
  } else {
    paste0(infinite_values_message, where)
  }
  if (what != "`expr`") message <- sub("`expr`", what, message, fixed = TRUE)
  varnelo_error(NULL, message, class = "varnelo_na_values")
}

na_values_message <- "`expr` must not contain NA or NaN values"

infinite_values_message <- "`expr` must not contain infinite values (Inf or -Inf)"

values_message_start <- "`expr` must not contain "
