# lr_compare() without samples, two builds side by side: each call in a
# fresh process (compare_shuffles_once.R), the builds taking turns, pinned
# to two cores, on scDiffCom's liver sample (lr_sample_data(), cached) and
# on a 200,000-cell simulation (compare_shuffles_data.R: sparse_data.R's
# 2,000 genes, 1,854 of them named after the partner genes of
# lr_database("scDiffCom", "human"), 20 types, two conditions); 1,000
# shuffles. Medians of --reps calls of elapsed and CPU seconds, the call's
# peak extra resident memory and the process's peak resident memory; the
# two builds' results are checked identical.
#
#   Rscript bench/compare_shuffles.R OLD_LIB NEW_LIB --cache DIR [--reps 3] [--cores 4,5]
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
source(file.path(here, "common.R"))
libs <- positional_args(c("--cache", "--reps", "--cores"))
names(libs) <- c("old", "new")
cache <- opt_value("--cache", tempdir())
reps <- as.integer(opt_value("--reps", "3"))
cores <- opt_value("--cores", "4,5")
once <- file.path(here, "compare_shuffles_once.R")
cat(sprintf("# %s; load %s\n", format(Sys.time()),
            paste(readLines("/proc/loadavg"), collapse = "")))
cat("\n| data | build | elapsed s | CPU s | call's peak extra MB | max RSS MB | rows |\n")
cat("|---|---|---:|---:|---:|---:|---:|\n")
for (case in c("liver", "sim")) {
  runs <- list(old = list(), new = list())
  for (r in seq_len(reps)) {
    for (build in names(libs)) {
      out <- file.path(tempdir(), sprintf("%s_%s.rds", case, build))
      line <- system2("taskset", c("-c", cores, "Rscript", once, libs[[build]], case,
                                   cache, out),
                      stdout = TRUE, env = "VARNELO_NUM_THREADS=2")
      runs[[build]][[r]] <- as.numeric(strsplit(utils::tail(line, 1), " ")[[1]])
    }
  }
  same <- identical(readRDS(file.path(tempdir(), sprintf("%s_old.rds", case))),
                    readRDS(file.path(tempdir(), sprintf("%s_new.rds", case))))
  for (build in names(libs)) {
    m <- apply(do.call(rbind, runs[[build]]), 2, stats::median)
    cat(sprintf("| %s | %s | %.2f | %.2f | %.0f | %.0f | %d |\n", case, build, m[[1]],
                m[[2]], m[[3]], m[[4]], m[[5]]))
  }
  cat(sprintf("# %s: results identical: %s\n", case, same))
}
