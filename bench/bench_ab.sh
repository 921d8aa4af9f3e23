#!/usr/bin/env bash
# Builds of varnelo side by side: installs each source tree into its own
# library, then runs bench/bench_ab_once.R with each in turn, ROUNDS times
# (1, 2, ..., 1, 2, ...), one R process per turn, so that a slow spell of the
# machine falls on all of them alike. Prints, per workload, each build's
# median elapsed and CPU (user + system) time over all its runs, and the
# ratios of the medians to the first build's.
#
#   ROUNDS=7 bench/bench_ab.sh TREE_1 TREE_2 [TREE_3 ...]
#
# The trees are source trees of the package (for example `git archive` of
# another commit, unpacked). Work happens in $BENCH_DIR (default:
# /tmp/varnelo-ab). One thread (VARNELO_NUM_THREADS=1) unless set.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-5}
WORK=${BENCH_DIR:-/tmp/varnelo-ab}
export VARNELO_NUM_THREADS=${VARNELO_NUM_THREADS:-1}
mkdir -p "$WORK"

k=0
: > "$WORK/builds.txt"
for tree in "$@"; do
  k=$((k + 1))
  rm -rf "$WORK/$k" && mkdir -p "$WORK/$k/lib" "$WORK/$k/src"
  tar -C "$tree" --exclude=./.git --exclude=./.lib --exclude=./.build \
      --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$WORK/$k/src" -xf -
  R CMD INSTALL --no-docs --no-multiarch -l "$WORK/$k/lib" "$WORK/$k/src" \
    > "$WORK/$k/install.log" 2>&1 || { tail -30 "$WORK/$k/install.log"; exit 1; }
  echo "$k $(cd "$tree" && pwd)" >> "$WORK/builds.txt"
done

if [ ! -e "$WORK/data/block.rds" ]; then
  mkdir -p "$WORK/data"
  Rscript -e '
    source(file.path(commandArgs(TRUE)[1], "wilcoxon_data.R"))
    out <- commandArgs(TRUE)[2]
    saveRDS(make_wilcoxon_data(2000, 10000), file.path(out, "wilcoxon.rds"), compress = FALSE)
    saveRDS(make_wilcoxon_data(2048, 4096, seed = 2), file.path(out, "block.rds"), compress = FALSE)
    set.seed(20261215)
    gene_like <- function(k) paste0(
      sample(c("TGF", "VEG", "IL", "CXC", "CCL", "MY", "GAP", "CD", "NOTCH"), k, TRUE),
      sample(1e5, k, TRUE), sample(c("", "A", "B", "R1", "L2"), k, TRUE))
    n <- 1e6
    s <- list(expr = gene_like(n), db = gene_like(n), over = gene_like(n),
              lig = gene_like(n), rec = gene_like(n))
    s$nm <- paste(s$lig, s$rec, sep = "_")
    saveRDS(s, file.path(out, "strings.rds"), compress = FALSE)
  ' "$HERE" "$WORK/data"
fi

: > "$WORK/times.txt"
for r in $(seq "$ROUNDS"); do
  for b in $(seq "$k"); do
    Rscript "$HERE/bench_ab_once.R" "$WORK/$b/lib" "$WORK/data" | sed "s/^/$b /" >> "$WORK/times.txt"
  done
done

cat "$WORK/builds.txt"
Rscript -e '
  d <- read.table(commandArgs(TRUE)[1], col.names = c("build", "workload", "elapsed", "cpu"))
  for (what in c("elapsed", "cpu")) {
    m <- tapply(d[[what]], list(d$workload, d$build), median)
    out <- data.frame(workload = rownames(m), runs = as.vector(table(d$workload[d$build == 1])[rownames(m)]))
    for (b in colnames(m)) out[[paste0(what, " ", b)]] <- sprintf("%.3f", m[, b])
    for (b in colnames(m)[-1]) out[[paste0(b, " / 1")]] <- sprintf("%.3f", m[, b] / m[, 1])
    cat("\nmedian", what, "seconds\n")
    print(out, row.names = FALSE)
  }
' "$WORK/times.txt"
