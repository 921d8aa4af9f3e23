# A DelayedMatrix is a small description of data elsewhere: it is sent
# whole, and the worker reads its rows itself (so a file must be reachable
# from the workers, at the same path), with its blocks on the file's chunks
# as this process would place them. One whose data are in memory is sent
# whole to every worker.
worker_share.DelayedMatrix <- function(rows, x) {
  list(x = x, rows = rows, index = rows)
}

# The block engine's method for a DelayedMatrix (an HDF5Matrix, a
# TENxMatrix, or any other DelayedArray): blocks of genes read with
# DelayedArray's own block machinery, one at a time. (A file stored by
# cell is read once in blocks of cells instead: R/read-delayed-cells.R.)

# The method of read_blocks() (R/read-.R) for a DelayedMatrix. A
# grid of row blocks is laid over the kept rows and each block is read on
# its own (read_kept_rows()): only one block of the data is in memory at a
# time, whatever the data's size. Each block is made a dense double
# matrix. Without `block_rows`, a block holds as many rows as `block_bytes`
# (this session's disk_block_bytes(), see block_session())
# holds as doubles, and its edges fall on the edges of the file's chunks
# where they can (see block_bands()).
read_blocks.DelayedMatrix <- function(x, rows, call_fun, block_rows, index,
                                      block_bytes = disk_block_bytes(),
                                      ...) {
  chunk <- DelayedArray::chunkdim(x)
  spans <- block_spans(rows, ncol(x), block_rows, block_bytes, chunk[1L])
  file <- delayed_file(x)
  out <- vector("list", length(spans))
  for (b in seq_along(spans)) {
    at <- spans[[b]]
    block <- read_kept_rows(x, rows[at], chunk, block_bytes, file)
    check_block_values(block, rownames(x)[rows[at]], file = file)
    # An integer block becomes double; the block as read is dropped at once.
    if (!is.double(block)) block <- as_double_matrix(block)
    out[[b]] <- call_fun(block, index[at])
    rm(block)
  }
  out
}

# The rows `r` (ascending) of the DelayedMatrix `x`, every column, as a
# dense matrix. Each chunk of the file that holds one of them is
# decompressed once:
#   - rows that follow each other are one rectangle of the file, read at
#     once (every gene of a band of chunks, or a run of them);
#   - rows scattered over the file are read band of chunks by band of
#     chunks (chunk_rows high): the span of the band that holds them, a
#     tile of whole chunks at a time (as many columns as block_bytes holds
#     for the span), and their rows taken from each tile. Reading the
#     scattered rows through a delayed subset instead made HDF5 decompress
#     a chunk again for each run of rows in it: a 1,500-gene table cost
#     more than reading every gene (bench/README.md);
#   - data without chunks (in memory), or whose chunks are single rows
#     (nothing to decompress twice), are read through a delayed subset.
# `file`: the file the data are read from (delayed_file()), named with the
# rows in the error a failed read gives.
read_kept_rows <- function(x, r, chunk, block_bytes, file) {
  n_cells <- ncol(x)
  first <- r[[1L]]
  last <- r[[length(r)]]
  what <- paste0("rows ", first, " to ", last)
  if (last - first + 1L == length(r)) {
    return(read_rectangle(x, first, last, 1L, n_cells, file, what))
  }
  if (is.null(chunk) || chunk[[1L]] <= 1L) {
    return(read_rectangle(x[r, , drop = FALSE], 1L, length(r), 1L, n_cells,
                          file, what))
  }
  block <- matrix(if (DelayedArray::type(x) == "integer") 0L else 0,
                  length(r), n_cells)
  band <- (r - 1L) %/% chunk[[1L]]
  for (in_band in split(seq_along(r), band)) {
    rr <- r[in_band]
    lo <- rr[[1L]]
    hi <- rr[[length(rr)]]
    wanted <- rr - lo + 1L
    width <- block_height(n_cells, hi - lo + 1L, block_bytes = block_bytes)
    for (cols in split_columns(n_cells, width, chunk[[2L]])) {
      tile <- read_rectangle(x, lo, hi, cols[[1L]], cols[[2L]], file, what)
      block[in_band, cols[[1L]]:cols[[2L]]] <- tile[wanted, , drop = FALSE]
      rm(tile)
    }
  }
  block
}

# Column ranges (first, last) over n_cells columns, each at most `width`
# columns or one column of chunks (chunk_cols wide) if that is wider, and
# made of whole columns of chunks.
split_columns <- function(n_cells, width, chunk_cols) {
  widths <- block_bands(seq_len(n_cells), width, chunk_cols)
  ends <- cumsum(widths)
  lapply(seq_along(ends), function(k) c(ends[[k]] - widths[[k]] + 1L, ends[[k]]))
}

# The rectangle of rows first_row to last_row and columns first_col to
# last_col of `x`, as a dense matrix. A read that fails on a file gives an
# error naming the file and `what` was being read.
read_rectangle <- function(x, first_row, last_row, first_col, last_col, file,
                           what) {
  viewport <- viewport_of(dim(x), first_row, last_row, first_col, last_col)
  if (is.null(file)) return(DelayedArray::read_block(x, viewport))
  tryCatch(DelayedArray::read_block(x, viewport), error = function(e) {
    read_failure(file, what, e)
  })
}

# The viewport of rows first_row to last_row and columns first_col to
# last_col of an array of dimensions `dim`, made directly: a grid laid
# over the whole array would have to hold its other elements too, and
# DelayedArray refuses a grid with an element of more than 2^31 - 1 values
# (any file of more genes x cells than that, such as 36,601 genes x 59,000
# cells).
viewport_of <- function(dim, first_row, last_row, first_col, last_col) {
  DelayedArray::ArrayViewport(
    as.integer(dim),
    IRanges::IRanges(start = as.integer(c(first_row, first_col)),
                     end = as.integer(c(last_row, last_col))))
}

# The error of a read of `expr` from `file` that failed: names the file
# and what was being read (`what`), then the reader's own message. Of
# class "varnelo_read_failure": raised again for the user's call where
# the call is known (for_user_call()).
read_failure <- function(file, what, e) {
  varnelo_error(NULL, "could not read ", what, " of `expr` from the file \"",
                file, "\": ", conditionMessage(e),
                class = "varnelo_read_failure")
}

# The file the data of a DelayedMatrix are read from (its first, when
# several), or NULL for data in memory.
delayed_file <- function(x) {
  paths <- delayed_files(x)
  if (length(paths)) paths[[1L]] else NULL
}

# Every file the data of a DelayedMatrix are read from (none for data in
# memory).
delayed_files <- function(x) {
  paths <- tryCatch(unlist(DelayedArray::seedApply(x, function(s) {
    tryCatch(DelayedArray::path(s), error = function(e) NULL)
  }), use.names = FALSE), error = function(e) NULL)
  if (!is.character(paths)) return(character())
  unique(paths[!is.na(paths)])
}

# Loads the packages that reading it needs (those of its seeds' classes),
# and refuses one whose file is gone (moved or removed since the
# DelayedMatrix was made) or whose gene names cannot be read from it,
# naming the file, before anything else reads it.
as_readable.DelayedMatrix <- function(x, call) {
  need_package("DelayedArray", "to read a DelayedMatrix", call)
  for (p in setdiff(delayed_packages(x), "DelayedArray")) {
    need_package(p, paste0("to read the data of this ", class(x)[[1L]]),
                 call)
  }
  files <- delayed_files(x)
  gone <- files[!file.exists(files)]
  if (length(gone)) {
    arg_error(call, "`expr` reads its data from the file \"", gone[[1L]],
              "\", which does not exist (moved or removed since `expr` ",
              "was made): make `expr` again from the file where it is now.")
  }
  tryCatch(dimnames(x), error = function(e) {
    arg_error(call, "could not read the names of the rows and columns of ",
              "`expr`", if (length(files))
                paste0(" from the file \"", files[[1L]], "\""),
              ": ", conditionMessage(e))
  })
  x
}

# Its type, which may open the file but reads no data.
check_stored_type.DelayedMatrix <- function(x, call) {
  type <- tryCatch(DelayedArray::type(x), error = function(e) {
    arg_error(call, "could not read the type of `expr`",
              if (!is.null(file <- delayed_file(x)))
                paste0(" from the file \"", file, "\""),
              ": ", conditionMessage(e))
  })
  if (!type %in% c("double", "integer")) {
    arg_error(call, "`expr` is a ", class(x)[[1L]], " of type \"", type,
              "\"; it must hold numbers (double or integer).")
  }
  invisible(x)
}

in_place_form.DelayedMatrix <- function(x) "blocks"

# One read of the whole matrix, by DelayedArray's own blocks (its default
# grid, on the file's chunks): each chunk decompressed once, whether the
# file is stored by gene or by cell.
whole_values.DelayedMatrix <- function(x) {
  out <- DelayedArray::blockReduce(function(block, acc) {
    block <- as.matrix(block)
    c(acc[[1L]] + sum(block), min(acc[[2L]], block))
  }, x, c(0, Inf), grid = DelayedArray::defaultAutoGrid(x))
  list(sum = out[[1L]], min = out[[2L]])
}

block_session.DelayedMatrix <- function(x) {
  list(packages = delayed_packages(x),
       options = list(block_bytes = disk_block_bytes()))
}

# The packages whose classes make up a DelayedMatrix (the DelayedArray
# classes, seed classes such as HDF5ArraySeed): a process that reads the
# matrix must have them loaded, since methods of a class whose package is
# not loaded are not found.
delayed_packages <- function(expr) {
  pkgs <- DelayedArray::seedApply(expr, function(s) attr(class(s), "package"))
  pkgs <- unique(c("DelayedArray", attr(class(expr), "package"),
                   unlist(pkgs, use.names = FALSE)))
  setdiff(pkgs, c(".GlobalEnv", "base", "methods"))
}
