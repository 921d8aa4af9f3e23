# The sender -> receiver table of a result of lr_analysis(methods = ) in
# the layouts of two peers: LIANA's result (as_liana_table()) and
# CellPhoneDB's `means` and `pvalues` tables (as_cellphonedb_tables()),
# which ktplots and CellPhoneDB's own plots read.

# LIANA's names of the methods' columns (liana-py's), by ours.
liana_columns <- c(
  cellphonedb_mean = "lr_means", cellphonedb_p = "cellphone_pvals",
  natmi_product = "expr_prod", connectome_product = "expr_prod",
  connectome_weight = "scaled_weight", log2fc = "lr_logfc",
  natmi_specificity = "spec_weight", singlecellsignalr_score = "lrscore",
  score = "lr_gmeans", perm_p = "gmean_pvals")

# The methods whose columns `table` holds (the geometric mean only when
# its p-values are there and `with_geometric`).
table_methods <- function(table, with_geometric = FALSE) {
  names(lr_methods)[vapply(names(lr_methods), function(m) {
    (m != "geometric_mean" || with_geometric) &&
      all(lr_methods[[m]]$columns %in% names(table))
  }, TRUE)]
}

#' The table of a result in LIANA's and in CellPhoneDB's layouts
#'
#' `as_liana_table()` gives the sender -> receiver table of a result of
#' [lr_analysis()] made with `methods` in the layout of LIANA's
#' `rank_aggregate()` (liana-py): one row per row of the table, the columns
#' `source`, `target` (sender and receiver types), `ligand_complex`,
#' `receptor_complex` (the partners as the table names them, complexes
#' joined by their separator), the methods' columns under LIANA's names
#' (`lr_means`, `cellphone_pvals`, `expr_prod` (NATMI's and Connectome's
#' product, the same number, once), `scaled_weight`, `lr_logfc`,
#' `spec_weight`, `lrscore`, and with `geometric_mean = TRUE` `lr_gmeans`
#' and `gmean_pvals`), then `magnitude_rank` and `specificity_rank`: the
#' robust rank aggregates of the methods' magnitude scores (`lr_means`,
#' `expr_prod`, `lrscore`, `lr_gmeans`, from the largest) and of their
#' specificity scores (`cellphone_pvals` and `gmean_pvals` from the
#' smallest; `scaled_weight`, `lr_logfc`, `spec_weight` from the largest),
#' computed as the consensus of [lr_analysis()] (section "Methods and their
#' consensus"); a score shared by two methods is ranked once, as liana-py
#' does. Rows are ordered by `magnitude_rank`, as liana-py orders them, then
#' as in the table.
#'
#' `as_cellphonedb_tables()` gives CellPhoneDB's `means` and `pvalues`
#' tables (the files `means.txt` and `pvalues.txt` of its statistical
#' analysis, which `ktplots::plot_cpdb()` reads): one row per interaction of
#' the table, its first eleven columns those of CellPhoneDB
#' (`id_cp_interaction` the interaction's name, `interacting_pair`
#' ligand and receptor joined by `"_"`, `partner_a`, `partner_b` the
#' ligand and the receptor, `gene_a`, `gene_b` the same for a gene and
#' `""` for a complex, `secreted`, `receptor_a`, `receptor_b` (FALSE, TRUE:
#' the ligand is partner a), `annotation_strategy` (`"varnelo"`),
#' `is_integrin` (NA: not known here)), then one column per sender and
#' receiver, named `"sender|receiver"`, senders in the order of
#' `x$cell_types`, each receiver within them likewise. `means` holds
#' `cellphonedb_mean` and `pvalues` `cellphonedb_p`; a pair of types
#' without a row for an interaction has mean 0 and p-value 1, as
#' CellPhoneDB writes an interaction that is not expressed.
#'
#' @param x A result of [lr_analysis()] made with `methods` (for
#'   `as_cellphonedb_tables()`, including `"cellphonedb"`).
#' @param geometric_mean `TRUE` to include the geometric mean and its
#'   p-value (in the table of every analysis with permutations) among the
#'   methods; `FALSE` (the default) for those named in `methods` alone.
#' @return `as_liana_table()`: a data frame. `as_cellphonedb_tables()`: a
#'   list of two data frames, `means` and `pvalues`.
#' @seealso [lr_consensus()]; [lr_analysis()], section "Methods and their
#'   consensus".
#' @export
#' @examples
#' \dontshow{.threads <- Sys.getenv("VARNELO_NUM_THREADS", NA)
#' Sys.setenv(VARNELO_NUM_THREADS = 2)  # examples use at most 2 threads}
#' res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs, permutations = 99,
#'                    methods = "liana")
#' head(as_liana_table(res))
#' cpdb <- as_cellphonedb_tables(res)
#' cpdb$means[1:3, c("interacting_pair", "Fibroblast|Endothelial")]
#' \dontshow{if (is.na(.threads)) Sys.unsetenv("VARNELO_NUM_THREADS") else
#'   Sys.setenv(VARNELO_NUM_THREADS = .threads)}
as_liana_table <- function(x, geometric_mean = FALSE) {
  call <- sys.call()
  check_lr_result(call, x, "communication")
  check_flag(call, geometric_mean, "geometric_mean")
  table <- x$communication
  methods <- table_methods(table, geometric_mean)
  if (!length(methods)) {
    arg_error(call, "the table of `x` has no method's columns: run ",
              "lr_analysis() with `methods` (such as \"liana\").")
  }
  cols <- unlist(lapply(lr_methods[methods], `[[`, "columns"),
                 use.names = FALSE)
  cols <- cols[!duplicated(liana_columns[cols])]
  out <- data.frame(source = table$sender, target = table$receiver,
                    ligand_complex = table$ligand,
                    receptor_complex = table$receptor,
                    stringsAsFactors = FALSE)
  for (col in cols) out[[liana_columns[[col]]]] <- table[[col]]
  ranks <- liana_ranks(table, methods)
  out$magnitude_rank <- ranks$magnitude_rank
  out$specificity_rank <- ranks$specificity_rank
  o <- order(out$magnitude_rank, seq_len(nrow(out)), na.last = TRUE)
  out <- out[o, , drop = FALSE]
  rownames(out) <- NULL
  out
}

#' @rdname as_liana_table
#' @export
as_cellphonedb_tables <- function(x) {
  call <- sys.call()
  check_lr_result(call, x, "communication")
  table <- x$communication
  if (!all(lr_methods$cellphonedb$columns %in% names(table))) {
    arg_error(call, "the table of `x` has no CellPhoneDB columns: run ",
              "lr_analysis() with `methods` naming \"cellphonedb\" (and ",
              "`permutations`).")
  }
  types <- names(x$cell_types)
  pairs <- paste(rep(types, each = length(types)), rep(types, length(types)),
                 sep = "|")
  key <- paste(table$ligand, table$receptor, table$name, sep = "\r")
  inter <- unique(key)
  first <- match(inter, key)
  row <- match(key, inter)
  col <- match(paste(table$sender, table$receiver, sep = "|"), pairs)
  complex <- function(p) !p %in% x$kept_genes
  lig <- table$ligand[first]
  rec <- table$receptor[first]
  head <- data.frame(
    id_cp_interaction = table$name[first],
    interacting_pair = paste(lig, rec, sep = "_"),
    partner_a = lig, partner_b = rec,
    gene_a = ifelse(complex(lig), "", lig),
    gene_b = ifelse(complex(rec), "", rec),
    secreted = NA, receptor_a = FALSE, receptor_b = TRUE,
    annotation_strategy = "varnelo", is_integrin = NA,
    stringsAsFactors = FALSE)
  grid <- function(values, empty) {
    m <- matrix(empty, length(inter), length(pairs),
                dimnames = list(NULL, pairs))
    m[cbind(row, col)] <- values
    cbind(head, as.data.frame(m, check.names = FALSE, optional = TRUE))
  }
  list(means = grid(table$cellphonedb_mean, 0),
       pvalues = grid(table$cellphonedb_p, 1))
}
