# The Wilcoxon step of lr_analysis() as a consumer of the block engine
# (R/block_engine.R): one call of the native filter per block.

# The rows among `rows` (the block's real rows, its first length(rows)) that
# are over-expressed in some cell type, in row order. The block's rows go
# to the filter under their position ("1", "2", ...) and the answer is read
# back as positions: rows with the same name stay apart, and padding rows,
# whose positions lie past the real rows, are dropped whatever the filter
# says of them. (An all-zero row does not always get p = 1: with more than
# about 330,000 cells the tie term's rounding can leave its variance just
# above 0, and its p-value is then 0.5.)
wilcoxon_block <- function(block, rows, labels, pval_threshold) {
  slots <- as.character(seq_len(nrow(block)))
  hit <- as.integer(tovi_wilcoxon_filter(block, labels, slots, pval_threshold))
  rows[hit[hit <= length(rows)]]
}
