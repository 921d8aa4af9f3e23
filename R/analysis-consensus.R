# The consensus of the methods of a result of lr_analysis(methods = ),
# recomputed for the methods asked for (R/stats-consensus.R).

#' Consensus of the ligand-receptor methods of a result
#'
#' Recomputes the consensus columns `aggregate_rank` (the robust rank
#' aggregate of Kolde et al. 2012, as LIANA computes it) and `mean_rank` of
#' a result of [lr_analysis()] for the methods `methods`, from their
#' columns in `x$communication`; the section "Methods and their consensus"
#' of [lr_analysis()] gives the formulas, which score of each method is
#' ranked and how rows a method cannot score are ranked.
#'
#' @param x A result of [lr_analysis()] made with `methods`.
#' @param methods The names of two methods or more whose columns are in
#'   `x$communication` (as [lr_analysis()]'s `methods`, `"liana"` for the
#'   default five); `NULL` (the default) for every method whose columns are
#'   there, the geometric mean only when named (its columns, `score` and
#'   `perm_p`, are in every table with permutations).
#' @return `x`, its `communication` table holding the two consensus
#'   columns for `methods` (added, or replaced).
#' @seealso [as_liana_table()] for LIANA's own layout and its ranks of
#'   magnitude and specificity.
#' @export
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, permutations = 99,
#'                    methods = "liana")
#' head(lr_consensus(res, c("natmi", "connectome"))$communication)
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
lr_consensus <- function(x, methods = NULL) {
  call <- sys.call()
  check_lr_result(call, x, "communication")
  table <- x$communication
  methods <- check_consensus_methods(call, methods, names(table))
  ranks <- consensus_ranks(table, methods)
  table$aggregate_rank <- ranks$aggregate_rank
  table$mean_rank <- ranks$mean_rank
  x$communication <- table
  x
}
