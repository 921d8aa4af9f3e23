#!/bin/sh
# The peak resident memory of a process and its descendants (forked
# workers), as the sum of their proportional set sizes (Pss: a page shared
# by n processes counts 1/n in each, so pages a fork shares with its
# parent are counted once), sampled every 0.1 s until the file STOP
# exists or the process ends; the peak, in kB, is written to OUT.
#
#   bench/tree_peak.sh PID STOP OUT &
pid=$1; stop=$2; out=$3
tree() { echo "$1"; for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$c"; done; }
peak=0
while [ ! -e "$stop" ] && [ -d /proc/"$pid" ]; do
  sum=0
  for p in $(tree "$pid"); do
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null)
    sum=$((sum + ${kb:-0}))
  done
  [ "$sum" -gt "$peak" ] && peak=$sum
  sleep 0.1
done
echo "$peak" > "$out"
