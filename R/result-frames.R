# The results as data frames, for users who take a table on to other tools:
# as.data.frame() of either result gives its main table, or another of its
# tables by name.

#' A result of varnelo as a data frame
#'
#' `as.data.frame()` gives a result's main table: the sender -> receiver
#' table `communication` of [lr_analysis()] (its matched `interactions`
#' when the call had `communication = FALSE`), and the differential
#' `table` of [lr_compare()]. `table` names another of the result's tables.
#'
#' To keep a result with its data, the methods for a SingleCellExperiment
#' and a Seurat object take `store`: `lr_analysis(sce, store = TRUE)`
#' returns the object with the result in `metadata(sce)$lr_analysis`, and
#' for a Seurat object in `Misc(obj, "lr_analysis")` (`lr_compare` for
#' [lr_compare()]; `store = "name"` chooses the name).
#'
#' @param x A result of [lr_analysis()] (class `"lr_result"`) or of
#'   [lr_compare()] (class `"lr_compare"`).
#' @param row.names,optional Not used: the rows are numbered.
#' @param ... Not used (taken, as other methods do, so that `data.frame(x)`
#'   and `merge()` work).
#' @param table The table to give: for an `lr_result`, `"communication"`
#'   (the default), `"interactions"`, `"partner_stats"` or `"unmeasured"`;
#'   for an `lr_compare`, `"table"` (the default), `"sample_scores"`,
#'   `"partner_tests"` or `"unmeasured"`.
#' @return A data frame (with no rows where the result holds no such table,
#'   as `sample_scores` without samples).
#' @seealso [lr_analysis()], [lr_compare()].
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
#' head(as.data.frame(res))
#' as.data.frame(res, table = "interactions")
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
#' @name as.data.frame.lr_result
#' @export
as.data.frame.lr_result <- function(x, row.names = NULL, optional = FALSE,
                                    ...,
                                    table = c("communication", "interactions",
                                              "partner_stats", "unmeasured")) {
  call <- sys.call()
  call[[1L]] <- as.name("as.data.frame")
  table <- check_choice(call, table, "table",
                        c("communication", "interactions", "partner_stats",
                          "unmeasured"))
  if (identical(table, "communication") && is.null(x$communication)) {
    table <- "interactions"
  }
  result_frame(x[[table]])
}

#' @rdname as.data.frame.lr_result
#' @export
as.data.frame.lr_compare <- function(x, row.names = NULL, optional = FALSE,
                                     ...,
                                     table = c("table", "sample_scores",
                                               "partner_tests",
                                               "unmeasured")) {
  call <- sys.call()
  call[[1L]] <- as.name("as.data.frame")
  table <- check_choice(call, table, "table",
                        c("table", "sample_scores", "partner_tests",
                          "unmeasured"))
  result_frame(x[[table]])
}

# A table of a result as a plain data frame, rows numbered; none (NULL)
# gives one without rows or columns.
result_frame <- function(t) {
  if (is.null(t)) return(data.frame())
  t <- as.data.frame(t, stringsAsFactors = FALSE)
  rownames(t) <- NULL
  t
}
