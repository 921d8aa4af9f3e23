# The small fixture of the tests of lr_analysis() (test-analysis-table.R) and
# of its argument checks (test-arg-checks.R): 6 genes x 30 cells of types
# A, B, C (interleaved). CXCL12 marks A and FLT1 marks C; NOTREAL marks B
# but is in no table; KDR and TGFB1 are flat. NOTREAL is on two rows (the
# second flat): a name repeated among genes that the analysis does not use
# does not matter. The table names its columns lig, rec and id, and repeats
# an interaction's name ("VEGF").
small_fixture <- function() {
  labels <- rep(c("A", "B", "C"), 10)
  marker <- function(type) ifelse(labels == type, 3, 0) + rep(c(0, 0.5), 15)
  expr <- rbind(CXCL12 = marker("A"), NOTREAL = marker("B"), KDR = rep(0, 30),
                FLT1 = marker("C"), TGFB1 = rep(1, 30), NOTREAL = rep(0, 30))
  table <- data.frame(lig = c("VEGFA", "CXCL12", "TGFB1", "VEGFA"),
                      rec = c("KDR", "CXCR4", "TGFBR1", "FLT1"),
                      id = c("VEGF", "CXCL12_CXCR4", "TGFB1_TGFBR1", "VEGF"),
                      stringsAsFactors = FALSE)
  list(expr = expr, labels = labels, table = table)
}
