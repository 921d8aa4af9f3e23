# Tests run on at most 2 threads (CRAN's limit, and the development
# machines have 2 cores): the Wilcoxon filter's setting is capped at 2,
# unless it already asks for fewer, for the rest of the test process.
if (!grepl("^[12]$", Sys.getenv("VARNELO_NUM_THREADS"))) {
  Sys.setenv(VARNELO_NUM_THREADS = "2")
}
