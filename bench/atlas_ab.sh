#!/usr/bin/env bash
# bench/atlas_once.R with two or more installed builds, interleaved: ROUNDS
# rounds, each running every build once in turn at each thread count of
# THREADS (one fresh R process per run), pinned to the cores CORES, so that
# a slow spell of the machine falls on all builds alike. Prints every run's
# line (elapsed, CPU, peak extra memory) and saves each build's result of
# its last round in OUT (result_<k>_<threads>.rds), for identical().
#
#   ROUNDS=3 THREADS="2 1" CORES=3,4 OUT=DIR bench/atlas_ab.sh FILE PERMUTATIONS LIB_1 LIB_2 [...]
#
# FILE: sparse_data.R's matrix (e.g. DIR/sparse_5000x1000000.rds, or its
# first 200,000 cells saved the same way); LIB_k: a library holding one
# build of varnelo (e.g. `make install LIB=...` of a commit).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-2 1}
CORES=${CORES:-0,1}
OUT=${OUT:-$(mktemp -d)}
file=$1
perms=$2
shift 2
for r in $(seq "$ROUNDS"); do
  for t in $THREADS; do
    k=0
    for lib in "$@"; do
      k=$((k + 1))
      printf 'round %s, %s thread(s), build %s (%s): ' "$r" "$t" "$k" "$lib"
      VARNELO_NUM_THREADS=$t taskset -c "$CORES" Rscript "$HERE/atlas_once.R" "$lib" "$file" \
        "$perms" "$OUT/result_${k}_${t}.rds"
    done
  done
done
echo "results in $OUT"
