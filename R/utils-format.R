# How values are shown in the package's messages and printed results: the
# kind of a value, names in quotes, the first few of many, counts.

# A value's kind for an error, with its article: "a character matrix",
# "a data.frame", "NULL".
describe <- function(x) {
  if (is.null(x)) return("NULL")
  kind <- if (is.matrix(x)) paste(typeof(x), "matrix") else class(x)[[1L]]
  article <- if (grepl("^[aeiou]", kind)) "an " else "a "
  paste0(article, kind)
}

# Names for a list in an error: "a", "b", "c".
quoted <- function(x) paste0("\"", x, "\"", collapse = ", ")

# At most `n` elements of `x` for a message, with "..." when there are more.
few <- function(x, n = 5L) {
  shown <- paste(utils::head(x, n), collapse = ", ")
  if (length(x) > n) paste0(shown, ", ...") else shown
}

# A count as the printed results write it: its digits in groups of three
# ("1,500").
format_count <- function(k) formatC(k, format = "d", big.mark = ",")
