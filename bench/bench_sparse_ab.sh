#!/usr/bin/env bash
# bench/bench_sparse.R with several installed builds, interleaved: ROUNDS
# rounds, each running every build once in turn (one R process per turn,
# one run of each workload), so that a slow spell of the machine falls on
# all builds alike. Prints each build's median elapsed seconds per workload
# and the ratio of the medians to the first build's.
#
#   ROUNDS=3 SIZES=2000x50000 CACHE=DIR [ARGS=--no-table] bench/bench_sparse_ab.sh LIB_1 LIB_2 [...]
#
# LIB_k: a library holding one build of varnelo (e.g. R CMD INSTALL -l of
# `git archive` of a commit). CACHE keeps the data between runs (see
# bench_sparse.R --cache). ARGS: further options of bench_sparse.R, such as
# --no-table.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-3}
SIZES=${SIZES:-2000x50000}
CACHE=${CACHE:-/tmp/varnelo-sparse-cache}
export VARNELO_NUM_THREADS=${VARNELO_NUM_THREADS:-2}
out=$(mktemp)
for r in $(seq "$ROUNDS"); do
  k=0
  for lib in "$@"; do
    k=$((k + 1))
    Rscript "$HERE/bench_sparse.R" "$lib" --reps 1 --sizes "$SIZES" --cache "$CACHE" --no-presto ${ARGS:-} |
      awk -v b="$k" '/^## / { size = $2 "x" $5 } /^\| (lr_analysis|one read)/ {
        split($0, f, "|"); gsub(/^ +| +$/, "", f[2]); gsub(/^ +| +$/, "", f[3]);
        gsub(/ /, "_", f[2]); print b, size, f[2], f[3] }' >> "$out"
  done
done
k=0
for lib in "$@"; do k=$((k + 1)); echo "build $k: $lib"; done
Rscript -e '
  d <- read.table(commandArgs(TRUE)[1], col.names = c("build", "size", "workload", "elapsed"))
  d$what <- paste(d$size, d$workload)
  m <- tapply(d$elapsed, list(d$what, d$build), median)
  out <- data.frame(workload = rownames(m))
  for (b in colnames(m)) out[[paste("build", b, "s")]] <- sprintf("%.2f", m[, b])
  for (b in colnames(m)[-1]) out[[paste0(b, " / 1")]] <- sprintf("%.2f", m[, b] / m[, 1])
  print(out, row.names = FALSE)
' "$out"
rm -f "$out"
