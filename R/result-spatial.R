# The result of lr_spatial() and the graph of lr_spatial_graph(): their
# constructors, print() and summary().

# The elements of a result of lr_spatial(), in order.
lr_spatial_elements <- c("global", "by_sample", "local", "types", "graph",
                         "unmeasured", "permutations")

new_lr_spatial <- function(global, by_sample, local, types, graph, lr,
                           measured, permutations) {
  structure(list(global = global, by_sample = by_sample, local = local,
                 types = types, graph = graph,
                 unmeasured = lr[!measured, , drop = FALSE],
                 permutations = permutations)[lr_spatial_elements],
            class = "lr_spatial")
}

#' @export
print.lr_spatial <- function(x, n = 10, ...) {
  g <- x$graph
  cat("Spatial ligand-receptor analysis: ", format_count(g$n_cells),
      " cells on ", length(g$slides), " slide",
      if (length(g$slides) > 1L) "s", "\n", sep = "")
  cat(format(g, brief = TRUE), "\n", sep = "")
  p_col <- "padj"
  found <- sum(x$global$padj < 0.05, na.rm = TRUE)
  cat(format_count(nrow(x$global)), " interactions measured; ",
      format_count(found), " with ", p_col, " < 0.05 (",
      if (x$permutations > 0)
        paste0(format_count(x$permutations), " permutations of the receptor")
      else "analytical null", ")\n", sep = "")
  if (nrow(x$unmeasured)) {
    cat(format_count(nrow(x$unmeasured)), " interactions of the table have ",
        "a partner absent from the data (listed in `$unmeasured`)\n", sep = "")
  }
  if (nrow(x$global) && n > 0) {
    top <- x$global[order(-x$global$r, x$global$name), , drop = FALSE]
    top <- utils::head(top[!is.na(top$r), intersect(c("name", "r", "z", "padj",
                                                      "perm_p"), names(top))], n)
    cat("\nTop ", nrow(top), " by Moran's R:\n", sep = "")
    print(top, row.names = FALSE, digits = 3)
  }
  if (!is.null(x$types) && nrow(x$types) && n > 0) {
    cols <- intersect(c("name", "sender", "receiver", "score", "perm_padj"),
                      names(x$types))
    top <- x$types[order(-x$types$score), cols, drop = FALSE]
    cat("\nSender -> receiver over the graph, top ", min(n, nrow(top)),
        " by score:\n", sep = "")
    print(utils::head(top, n), row.names = FALSE, digits = 3)
  }
  invisible(x)
}

#' @export
summary.lr_spatial <- function(object, ...) {
  object$global
}

#' @export
print.lr_spatial_graph <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

#' @export
format.lr_spatial_graph <- function(x, brief = FALSE, ...) {
  s <- x$settings
  how <- if (is.null(s$radius)) paste0(s$k, " nearest neighbours") else
    paste0("neighbours within ", format(s$radius, digits = 4))
  paste0(if (!brief) paste0("Neighbour graph of ", format_count(x$n_cells),
                            " cells: ") else "Graph: ",
         how, ", ", s$kernel, " kernel (bandwidth ",
         format(s$bandwidth, digits = 4), ")",
         if (isTRUE(s$symmetric)) ", symmetric" else ", directed",
         "; ", format_count(length(x$neighbour)), " edges")
}

#' @export
as.data.frame.lr_spatial <- function(x, row.names = NULL, optional = FALSE,
                                     ...) {
  x$global
}
