# The block engine's method for a base matrix (read_blocks(), R/read-.R).

# A base matrix is in memory already: a block is a copy of its rows, made
# double. A block of all its rows is the matrix itself: not copied when it
# holds doubles, converted once when it holds integers.
read_blocks.default <- function(x, rows, call_fun, block_rows, index, ...) {
  spans <- block_spans(rows, ncol(x), block_rows)
  out <- vector("list", length(spans))
  for (b in seq_along(spans)) {
    at <- spans[[b]]
    block <- if (length(at) == nrow(x)) x else x[rows[at], , drop = FALSE]
    check_block_values(block, rownames(x)[rows[at]])
    if (!is.double(block)) block <- as_double_matrix(block)
    out[[b]] <- call_fun(block, index[at])
    rm(block)
  }
  out
}

block_session.default <- function(x) list(packages = character(), options = list())

worker_share.default <- function(rows, x) {
  list(x = x[rows, , drop = FALSE], rows = seq_along(rows), index = rows)
}

# A base matrix must hold numbers (double or integer); anything that is not
# one of the package's containers is refused here too.
as_readable.default <- function(x, call) {
  if (!is.matrix(x) || !(is.double(x) || is.integer(x))) {
    arg_error(call, "`expr` must be a numeric matrix or a dgCMatrix ",
              "(genes in rows, cells in columns), not ", describe(x), ".")
  }
  x
}

check_stored_type.default <- function(x, call) invisible(x)

# Doubles are read where they lie; integers through the blocks, made double.
in_place_form.default <- function(x) if (is.double(x)) "dense" else "blocks"

reads_by_cell.default <- function(x) FALSE

whole_values.default <- function(x) list(sum = sum(x), min = min(x, Inf))
