# What the object methods (R/object-sce.R, R/object-seurat.R) share: per-cell
# arguments given as columns of the cell data or as values, and the check
# that a ligand-receptor table was given.

# A per-cell argument of an object method: a column name of the cell data
# `cells` (called `what`), or the values themselves. A list of the values
# and of where they came from, for the errors.
object_column <- function(call, value, arg, cells, what) {
  if (is.character(value) && length(value) == 1L) {
    if (is.na(value) || !value %in% colnames(cells)) {
      arg_error(call, "`", arg, "`: ", what, " has no column \"", value,
                "\"; ", columns_held(cells, what), ".")
    }
    return(list(value = cells[[value]],
                where = column_where(value, what, arg)))
  }
  list(value = value, where = paste0("`", arg, "`"))
}

# With the cell types before lr_table, lr_analysis(obj, lr_pairs) would take
# the table for the cell types (`arg`, given `labels`): say so instead of
# complaining about the cell types.
check_lr_table_given <- function(call, lr_missing, labels,
                                 arg = "cell_types") {
  if (lr_missing) {
    if (is.data.frame(labels)) {
      arg_error(call, "`lr_table` is missing and `", arg, "` is a data ",
                "frame: give the table by name, lr_table = ...")
    }
    arg_error(call, "`lr_table` is missing: give the ligand-receptor table, ",
              "e.g. lr_table = lr_pairs.")
  }
}

is_column_name <- function(labels) {
  is.character(labels) && length(labels) == 1L
}

# The labels in column `name` of the cell table `cells` (a data frame or
# DataFrame), called `what` in errors, for the argument `arg`.
column_labels <- function(call, name, cells, what, arg = "cell_types") {
  if (is.na(name) || !name %in% colnames(cells)) {
    arg_error(call, "`", arg, "`: ", what, " has no column \"", name,
              "\"; ", columns_held(cells, what), ".")
  }
  cells[[name]]
}

# "`condition` (column \"cond\" of colData(expr))": where the values of the
# argument `arg` came from, for the errors.
column_where <- function(name, what, arg = "cell_types") {
  paste0("`", arg, "` (column \"", name, "\" of ", what, ")")
}

columns_held <- function(cells, what) {
  cols <- colnames(cells)
  if (length(cols)) {
    paste0("the columns of ", what, " are: ", quoted(cols))
  } else {
    paste0(what, " has no columns")
  }
}

# ---- storing the result in the object ---------------------------------------

# The name under which an object method stores its result (`store`: FALSE,
# the default, returns the result; TRUE stores it under `default`; a name
# stores it under that name), NULL for none.
store_name <- function(call, store, default) {
  if (isFALSE(store)) return(NULL)
  if (isTRUE(store)) return(default)
  if (!is.character(store) || length(store) != 1L || is.na(store) ||
      !nzchar(store)) {
    arg_error(call, "`store` must be TRUE, FALSE or a name to store the ",
              "result under, not ", if (is.character(store) &&
                length(store) == 1L) quoted(store) else describe(store), ".")
  }
  store
}
