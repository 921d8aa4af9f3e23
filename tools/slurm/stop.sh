#!/usr/bin/env bash
# Stops the Slurm daemons that tools/slurm/start.sh started, by the process
# ids it wrote to PIDFILE ("name pid" a line), after cancelling any job still
# queued or running on the cluster; the node daemon goes before the
# controller, munged last. Then removes PIDFILE.
#
#   tools/slurm/stop.sh PIDFILE
set -u
pidfile=${1:?usage: tools/slurm/stop.sh PIDFILE}
[ -s "$pidfile" ] || { rm -f "$pidfile"; exit 0; }
if command -v squeue >/dev/null 2>&1; then
  left=$(squeue -h -o '%i' 2>/dev/null)
  # shellcheck disable=SC2086
  [ -z "$left" ] || { echo "cancelling jobs left: $left"; scancel $left; sleep 2; }
fi
for name in slurmd slurmctld munged; do
  # shellcheck disable=SC2013
  for pid in $(awk -v n="$name" '$1 == n {print $2}' "$pidfile"); do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
    echo "stopped $name $pid"
  done
done
rm -f "$pidfile"
