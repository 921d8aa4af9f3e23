# Arguments under an old name, still taken for now. `labels`, the old name
# of lr_analysis()'s `cell_types` (lr_compare() and the plots always said
# `cell_types`), is taken with a warning of class "varnelo_deprecated".

# Called by a method of lr_analysis() whose call gave `labels`: warns, and
# says whether the values the call put in `cell_types` are its `lr_table`.
# In lr_analysis(x, labels = l, lr_pairs), the table comes second in the
# call and R gives it to `cell_types`; the method moves it to `lr_table`.
# `cell_types_given` and `lr_table_given` say which of the two the call
# filled; both with `labels` is one cell-type argument too many.
labels_renamed <- function(call, cell_types_given, lr_table_given) {
  if (cell_types_given && lr_table_given) {
    arg_error(call, "`labels` is the old name of `cell_types`: give one ",
              "of them, not both.")
  }
  varnelo_warning(call, "`labels` is deprecated: use `cell_types`, the ",
                  "name lr_compare() and the plots use too.",
                  class = c("varnelo_deprecated", "deprecatedWarning"))
  cell_types_given
}
