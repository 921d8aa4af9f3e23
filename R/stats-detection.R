# The detection rule of the sender -> receiver table: which partners are
# expressed in which cell types, as CellPhoneDB, LIANA and scDiffCom require
# before they score a pair, and which interactions of the table cannot be
# scored at all because a partner is absent from the data. One place for
# the rule, used by lr_analysis() and lr_compare().

# A partners x types logical matrix: TRUE where the partner (gene, or every
# subunit of a complex) has a value above 0 in at least `min_fraction` of
# the type's cells and in at least `min_cells` of them, in a type of at
# least `min_cells` cells. `fraction` is partner_stats()'s (a complex's is
# the smallest of its subunits', which share the type's size, so its
# expressing count is the smallest of theirs too), `size` the cells of each
# type. The count is recovered exactly from the fraction: a fraction is the
# double nearest to positive / size, so round(fraction * size) is the whole
# number `positive` for any size below 2^51. An absent partner (NA) is
# never detected.
detected_partners <- function(fraction, size, min_fraction, min_cells) {
  size <- matrix(rep(as.double(size), each = nrow(fraction)),
                 nrow(fraction), length(size))
  count <- round(fraction * size)
  out <- !is.na(fraction) & fraction >= min_fraction & count >= min_cells &
    size >= min_cells
  out[is.na(out)] <- FALSE
  out
}

# The rows (interaction, sender type, receiver type) that a rule keeps,
# built from each partner's own types, never from the grid of every
# interaction x sender x receiver: memory follows the rows kept, not
# interactions x types^2. Interaction k has the ligand `lig[k]` and the
# receptor `rec[k]` (rows of the matrices below). `sender` (partners x
# types, integer) says what each partner is as a sender in each type: 0, not
# a sender; j, a sender to the receivers `receivers[[j]]` (partners x
# types, logical), read on the receptor's row. A list of integer vectors
# `i`, `s` and `r`, ordered by interaction, then sender, then receiver: the
# order of the grid's rows.
kept_rows <- function(lig, rec, sender, receivers) {
  n_partners <- nrow(sender)
  # The cells of a partners x types matrix that are not 0 (or FALSE), as
  # one run of types per partner, types ascending: `type`, the run's
  # `start` (0-based) and `count` per partner, and the cells' values.
  runs <- function(x) {
    tx <- t(x)
    at <- which(tx != 0)
    n_types <- nrow(tx)
    count <- tabulate((at - 1L) %/% n_types + 1L, n_partners)
    list(type = as.integer((at - 1L) %% n_types + 1L), value = tx[at],
         count = count, start = cumsum(c(0L, count))[seq_len(n_partners)])
  }
  senders <- runs(sender)
  to <- lapply(receivers, runs)
  # Receiver set j of partner q is run (j - 1) * n_partners + q of these.
  to_type <- unlist(lapply(to, `[[`, "type"), use.names = FALSE)
  to_count <- unlist(lapply(to, `[[`, "count"), use.names = FALSE)
  to_start <- cumsum(c(0L, to_count))[seq_along(to_count)]
  # Each interaction's senders, then each sender's receivers.
  n <- senders$count[lig]
  at <- sequence(n, from = senders$start[lig] + 1L)
  i <- rep(seq_along(lig), n)
  s <- senders$type[at]
  set <- (as.integer(senders$value[at]) - 1L) * n_partners + rec[i]
  n <- to_count[set]
  at <- sequence(n, from = to_start[set] + 1L)
  list(i = rep(i, n), s = rep(s, n), r = to_type[at] %||% integer())
}

# Which interactions of the table `lr` (columns ligand, receptor, name)
# have their ligand, and their receptor, absent from the data (`subunits`:
# partner_subunits() of every ligand and receptor): a list of two logical
# vectors, `ligand` and `receptor`, one element per row of `lr`.
absent_partners <- function(lr, subunits) {
  list(ligand = unname(lengths(subunits[lr$ligand]) == 0L),
       receptor = unname(lengths(subunits[lr$receptor]) == 0L))
}

# The interactions of `lr` with a partner absent from the data: a data
# frame with columns ligand, receptor, name and absent ("ligand",
# "receptor" or "both"), in table order.
unmeasured_interactions <- function(lr, subunits) {
  absent <- absent_partners(lr, subunits)
  lig <- absent$ligand
  rec <- absent$receptor
  out <- lig | rec
  schema_frame(list(ligand = lr$ligand[out], receptor = lr$receptor[out],
                    name = lr$name[out],
                    absent = ifelse(lig & rec, "both",
                                    ifelse(lig, "ligand", "receptor"))[out]),
               lr_result_schema$unmeasured)
}

# The detection settings of a result, as stored in it and printed.
detection_settings <- function(min_fraction, min_cells) {
  c(min_fraction = as.double(min_fraction), min_cells = as.double(min_cells))
}
