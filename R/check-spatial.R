# The arguments of lr_spatial() and lr_spatial_graph(): the cells'
# positions, the slides, the graph's settings or a graph given back, each
# checked before any work.

# The positions: a numeric matrix of one row per cell and 2 or 3 columns,
# finite; its row names, where both it and `cell_names` have them, must be
# the cells' names in the same order (a data frame of numbers is taken as
# its matrix). Returns a double matrix without names.
check_coords <- function(call, coords, n_cells, cell_names = NULL) {
  if (is.data.frame(coords) && all(vapply(coords, is.numeric, TRUE))) {
    coords <- as.matrix(coords)
  }
  if (!is.matrix(coords) || !is.numeric(coords)) {
    arg_error(call, "`coords` must be a numeric matrix of one row per cell ",
              "and 2 or 3 columns (x, y and optionally z), not ",
              describe(coords), ".")
  }
  if (nrow(coords) != n_cells) {
    arg_error(call, "`coords` has ", nrow(coords), " rows but `expr` has ",
              n_cells, " columns: give one position per cell.")
  }
  if (!ncol(coords) %in% 2:3) {
    arg_error(call, "`coords` must have 2 or 3 columns (x, y and ",
              "optionally z); it has ", ncol(coords), ".")
  }
  bad <- !is.finite(coords)
  if (any(bad)) {
    rows <- which(rowSums(bad) > 0)
    arg_error(call, "`coords` must hold finite numbers, but ", length(rows),
              " cell", if (length(rows) > 1L) "s have" else " has",
              " NA or infinite positions (row", if (length(rows) > 1L) "s",
              " ", few(rows), ").")
  }
  if (!is.null(rownames(coords)) && !is.null(cell_names) &&
      !identical(rownames(coords), cell_names)) {
    if (setequal(rownames(coords), cell_names) &&
        !anyDuplicated(rownames(coords))) {
      arg_error(call, "the row names of `coords` are the cells of `expr` ",
                "in another order: reorder them, e.g. coords[colnames(expr), ].")
    }
    differ <- which(rownames(coords) != cell_names)
    arg_error(call, "the row names of `coords` are not the column names of ",
              "`expr` (first difference at row ",
              if (length(differ)) differ[[1L]] else 1L, ").")
  }
  storage.mode(coords) <- "double"
  dimnames(coords) <- NULL
  coords
}

# The slides: NULL (one slide) or one name per cell without NA or empty
# names. A list: `code` (1-based, in order of first appearance) and
# `names`.
check_slides <- function(call, samples, n_cells) {
  if (is.null(samples)) return(list(code = rep(1L, n_cells), names = "1"))
  check_per_cell(call, samples, n_cells, "`samples`",
                 shape = "NULL or a vector with one slide (sample) per cell",
                 each = "sample")
  samples <- as.character(samples)
  if (any(!nzchar(trimws(samples)))) {
    arg_error(call, "`samples` must not contain empty names.")
  }
  names <- unique(samples)
  list(code = match(samples, names), names = names)
}

# The graph's settings: `k` nearest neighbours (a whole number >= 1) or a
# `radius` (> 0), a kernel and a bandwidth (NULL or > 0).
check_graph_settings <- function(call, k, radius, kernel, bandwidth,
                                 symmetric) {
  if (is.null(radius)) {
    check_count(call, k, "k")
  } else if (!is.numeric(radius) || length(radius) != 1L || is.na(radius) ||
             !is.finite(radius) || radius <= 0) {
    arg_error(call, "`radius` must be NULL or a single number above 0, in ",
              "the units of `coords`.")
  }
  kernel <- check_choice(call, kernel, "kernel",
                         c("gaussian", "exponential", "flat"))
  if (!is.null(bandwidth) &&
      (!is.numeric(bandwidth) || length(bandwidth) != 1L ||
       is.na(bandwidth) || !is.finite(bandwidth) || bandwidth <= 0)) {
    arg_error(call, "`bandwidth` must be NULL or a single number above 0, ",
              "in the units of `coords`.")
  }
  check_flag(call, symmetric, "symmetric")
  kernel
}

# `k` against the slides' sizes: every slide needs more than k cells (and a
# slide of one cell has no neighbour at all).
check_slide_sizes <- function(call, slides, k, radius) {
  size <- tabulate(slides$code, length(slides$names))
  one <- slides$names[size < 2L]
  if (length(one)) {
    arg_error(call, "slide ", quoted(few(one)), " of `samples` has a single ",
              "cell: a cell needs neighbours on its own slide.")
  }
  if (is.null(radius) && any(size <= k)) {
    small <- which(size <= k)[1L]
    arg_error(call, "`k` = ", k, " but slide \"", slides$names[small],
              "\" has only ", size[small], " cells: `k` must be below the ",
              "number of cells of every slide.")
  }
}

# Refuses positions that are all the same point on some slide (no
# distance to weigh neighbours by).
check_spread <- function(call, coords, slides) {
  for (s in seq_along(slides$names)) {
    at <- coords[slides$code == s, , drop = FALSE]
    if (all(apply(at, 2L, function(v) max(v) == min(v)))) {
      arg_error(call, "all cells of slide \"", slides$names[s], "\" lie at ",
                "one point of `coords`: their neighbours cannot be told ",
                "apart.")
    }
  }
}

# A graph given back: one made by lr_spatial_graph() for these cells.
check_graph <- function(call, graph, n_cells) {
  if (!inherits(graph, "lr_spatial_graph")) {
    arg_error(call, "`graph` must be NULL or a graph made by ",
              "lr_spatial_graph(), not ", describe(graph), ".")
  }
  if (graph$n_cells != n_cells) {
    arg_error(call, "`graph` is of ", graph$n_cells, " cells but `expr` has ",
              n_cells, ".")
  }
  graph
}

# A whole number >= 0 (at most .Machine$integer.max): `stop_after` (0: every
# permutation for every pair) or `local_permutations` (0: none).
check_count_or_zero <- function(call, x, arg, zero) {
  if (!is_whole_number(x) || x < 0 || x > .Machine$integer.max) {
    arg_error(call, "`", arg, "` must be a single whole number >= 0 (0: ",
              zero, ").")
  }
  invisible(x)
}
