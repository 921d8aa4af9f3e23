# The block engine: every step that reads the expression matrix gene by
# gene reads it through for_each_block(), whatever holds the data. A
# container is a set of methods of the internal generics below: a base
# matrix (R/read-dense.R, the default methods), a dgCMatrix (R/read-sparse.R,
# methods for CsparseMatrix, which checking makes a dgCMatrix), a
# DelayedMatrix (R/read-delayed.R, and R/read-delayed-cells.R for one stored
# by cell); S3 dispatch reaches the S4 classes of Matrix and DelayedArray.
# Workers (R/run-blocks.R) call the same engine on their own share of the
# rows. No other file asks what class a container is: it asks one of these.
#
#   as_readable(x, call)        the container as the engine reads it, or an
#                               error for `call` (check_expr());
#   check_stored_type(x, call)  refuses stored values that are not numbers,
#                               reading no data (a file may be opened):
#                               the verbs' last check; NA and NaN are found
#                               in the blocks read anyway
#                               (check_block_values());
#   in_place_form(x)            how compiled code reads it where it lies:
#                               "sparse" (a dgCMatrix's slots), "dense" (a
#                               base matrix of doubles) or "blocks" (only
#                               through the block engine);
#   whole_values(x)             the sum and the smallest of all its values,
#                               in one read (the methods' scores);
#   reads_by_cell(x)            whether it is read once, in blocks of cells
#                               (read_by_cell());
#   read_blocks(...)            its blocks of rows, for for_each_block();
#   block_session(x)            what another process needs to read it;
#   worker_share(rows, x)       what a worker is sent for its share.
as_readable <- function(x, call) UseMethod("as_readable")

check_stored_type <- function(x, call) UseMethod("check_stored_type")

in_place_form <- function(x) UseMethod("in_place_form")

reads_by_cell <- function(x) UseMethod("reads_by_cell")

# The sum and the smallest of every value of `x` (every row and column,
# zeros included), in one read: list(sum, min). For the methods' scores
# (R/stats-methods.R, whole_matrix_mean()).
whole_values <- function(x) UseMethod("whole_values")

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
  # Progress by the genes read (R/utils-progress.R).
  tick <- progress_steps(length(rows), "reading blocks of genes")
  read_blocks(x, rows, block_caller(fun, args, tick), block_rows, index, ...)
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

# What a process needs, besides the data, to read `x` as this one would:
# the packages whose classes make up `x` (loaded before it is read) and
# the options of its method that hold this session's state.
block_session <- function(x) UseMethod("block_session")

# fun(block, rows, <args>) as a call of symbols, evaluated in an
# environment of its own: an error inside fun shows a short call, not the
# deparsed values of a block and its arguments. The block is dropped from
# that environment after the call, so that it is not shared when the
# engine writes into it again. `tick(n)` is told of each block's n rows
# once the call is done (progress_steps()).
block_caller <- function(fun, args, tick = function(n) invisible()) {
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
    n <- length(rows)
    on.exit({
      rm(list = c(".block", ".rows"), envir = env)
      tick(n)
    })
    rm(block)
    eval(call, env)
  }
}

# What a worker is sent for its share `rows` of `x`: the data to read, the
# rows to read in them, and the indices of those rows in `x`. An in-memory
# matrix sends just the share's rows (made here, before the workers start:
# at most one more copy of the kept genes).
worker_share <- function(rows, x) UseMethod("worker_share", x)
