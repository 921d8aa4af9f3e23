# The block engine: every step that reads the expression matrix gene by
# gene reads it through for_each_block(), whatever holds the data. A
# container is a method of one internal generic, read_blocks(): a base
# matrix (R/read-dense.R), a dgCMatrix (R/read-sparse.R) and a
# DelayedMatrix (R/read-delayed.R); S3 dispatch reaches the S4 classes of
# Matrix and DelayedArray. Workers (R/run-blocks.R) call the same engine
# on their own share of the rows.

# Calls fun(block, rows, <args>) once per block of the rows `rows`
# (ascending) of `x`, in row order, and returns fun's values in that order.
# `block` is a dense double matrix with ncol(x) columns whose first
# length(rows) rows are those rows of `x`, in order; it may carry further
# rows after them (padding, all zero) that fun ignores. A dgCMatrix is not
# made dense: its blocks are sparse_block()s, the matrix and the rows to
# read in it (R/read-sparse.R), which the compiled statistics read. fun must neither
# keep nor modify `block`: its memory is reused for the next block. Each
# method checks the values it reads for NA, NaN and infinite values before
# fun sees them (check_block_values(): only the kept rows are read, so only
# they count; a dgCMatrix's are checked by the compiled statistics).
# `rows` as fun sees it are the indices `index` that stand for the block's
# rows (by default the rows of `x` themselves; a worker that was sent only
# its share of the rows passes their indices in the whole matrix). Several
# consumers share one read of each block by being called from one `fun`.
# `block_rows`: at most that many rows a block (NULL: block_height()).
# Further arguments go to the container's method (the options of
# block_session(), resolved in the process that asked for the work).
for_each_block <- function(x, rows, fun, args = list(), block_rows = NULL,
                           ..., index = rows) {
  if (!length(rows)) return(list())
  read_blocks(x, rows, block_caller(fun, args), block_rows, index, ...)
}

# Methods: read_blocks(x, rows, call_fun, block_rows, index, ...), where
# call_fun(block, rows) calls the consumer; each returns the list of its
# values, one per block in row order.
read_blocks <- function(x, rows, call_fun, block_rows, index, ...) {
  UseMethod("read_blocks")
}

# The values of a matrix of integers as a new matrix of doubles, in one
# allocation: arithmetic makes its result without copying its operand,
# where `storage.mode<-` and as.vector() copy a shared matrix first.
as_double_matrix <- function(m) m + 0

# The number of rows a block holds when the user gives no `block_rows`:
# the one rule for the containers read in dense blocks, chosen by what is
# known of the data. In memory (a base matrix: no block_bytes), every kept
# row in one block: the data are there already, and one call of a step on
# all genes is its fastest use. On disk (a DelayedMatrix, with
# DelayedArray's block size block_bytes), as many rows as fit in
# block_bytes as doubles, at least one; its method then widens the blocks
# to whole bands of the file's chunks. (A dgCMatrix is not read in dense
# blocks: its method takes every kept row at once, R/read-sparse.R.) The
# measurements behind these figures are in bench/README.md.
block_height <- function(n_rows, n_cells, block_bytes = NULL) {
  if (!is.null(block_bytes)) {
    return(max(1, floor(block_bytes / (8 * max(1, n_cells)))))
  }
  max(1, n_rows)
}

# Heights of `n` rows cut into as few blocks of at most `most` rows as
# can hold them, made as even as they can be: the blocks differ by at
# most one row, the taller first.
even_heights <- function(n, most) {
  n_blocks <- as.integer(ceiling(n / min(most, n)))
  size <- n %/% n_blocks
  as.integer(size + (seq_len(n_blocks) <= n %% n_blocks))
}

# What a process needs, besides the data, to read `x` as this one would:
# the packages whose classes make up `x` (loaded before it is read) and
# the options of its method that hold this session's state.
block_session <- function(x) UseMethod("block_session")

# fun(block, rows, <args>) as a call of symbols, evaluated in an
# environment of its own: an error inside fun shows a short call, not the
# deparsed values of a block and its arguments. The block is dropped from
# that environment after the call, so that it is not shared when the
# engine writes into it again.
block_caller <- function(fun, args) {
  env <- new.env(parent = baseenv())
  # sprintf(), not paste0(): with no arguments paste0() would give ".arg".
  arg_symbols <- lapply(sprintf(".arg%d", seq_along(args)), as.name)
  for (k in seq_along(args)) assign(paste0(".arg", k), args[[k]], envir = env)
  names(arg_symbols) <- names(args)
  env$.fun <- fun
  call <- as.call(c(list(quote(.fun), quote(.block), quote(.rows)),
                    arg_symbols))
  function(block, rows) {
    env$.block <- block
    env$.rows <- rows
    on.exit(rm(list = c(".block", ".rows"), envir = env))
    rm(block)
    eval(call, env)
  }
}

# Evaluates `code`, a read of the data for the user's call `call`: the
# errors that a read raises about the data (NA, NaN or an infinite value
# among the kept genes' values, a file that cannot be read) are raised again for `call`,
# with the same message.
for_user_call <- function(call, code) {
  tryCatch(code, varnelo_na_values = function(e) raise_for_call(e, call),
           varnelo_read_failure = function(e) raise_for_call(e, call))
}

# What a worker is sent for its share `rows` of `x`: the data to read, the
# rows to read in them, and the indices of those rows in `x`. An in-memory
# matrix sends just the share's rows (made here, before the workers start:
# at most one more copy of the kept genes).
worker_share <- function(rows, x) UseMethod("worker_share", x)
