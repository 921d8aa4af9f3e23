#!/usr/bin/env bash
# Starts a one-node Slurm cluster on this machine, as root, for the tests of
# the cluster path (tests/testthat/test-run-batchtools.R: real jobs submitted through
# BiocParallel::BatchtoolsParam(cluster = "slurm")). Adapted from the
# cluster kit shared by the project's machines (cluster-kit/start-slurm.sh
# beside the repository): the same Debian packages (slurm-wlm, munge) and
# configuration, plus a pid file for tools/slurm/stop.sh, so that CI works
# on a clean clone without the kit.
#
#   tools/slurm/start.sh PIDFILE   appends "name pid" for each daemon it
#                                  started to PIDFILE (and prints them)
#
# Does nothing when a Slurm node already answers (then PIDFILE stays empty:
# what this script did not start, tools/slurm/stop.sh leaves alone). Exits
# non-zero, having stopped what it started, when it cannot bring a node up
# (not root, packages not installable, daemons that do not start); the
# cluster tests then skip with a message.
set -eu
pidfile=${1:?usage: tools/slurm/start.sh PIDFILE}
: >>"$pidfile"
node_up() { sinfo -h -o '%t' 2>/dev/null | grep -qE 'idle|mix|alloc'; }
if command -v sinfo >/dev/null 2>&1 && node_up; then
  echo "a Slurm node already answers; nothing started"; exit 0
fi
[ "$(id -u)" = 0 ] || { echo "starting Slurm needs root" >&2; exit 1; }
if ! command -v slurmctld >/dev/null 2>&1 || ! command -v munged >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends slurm-wlm munge >/dev/null 2>&1 || {
    apt-get update -q >/dev/null 2>&1
    apt-get install -y -q --no-install-recommends slurm-wlm munge >/dev/null; }
fi

host=$(hostname); cpus=$(nproc)
mem=$(( $(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1024 * 8 / 10 ))
mkdir -p /etc/slurm
cat > /etc/slurm/slurm.conf <<CONF
ClusterName=local
SlurmctldHost=$host
AuthType=auth/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
SlurmctldPidFile=/run/slurmctld.pid
SlurmdPidFile=/run/slurmd.pid
SlurmdSpoolDir=/var/spool/slurmd
StateSaveLocation=/var/spool/slurmctld
SlurmUser=root
MpiDefault=none
NodeName=$host CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
mkdir -p /var/spool/slurmd /var/spool/slurmctld /run/munge
[ -f /etc/munge/munge.key ] || mungekey -c >/dev/null
chown munge:munge /run/munge /etc/munge /etc/munge/munge.key

started() { echo "$1 $2" | tee -a "$pidfile"; }
fail() {
  echo "$1; logs in $log" >&2
  "$(dirname "$0")/stop.sh" "$pidfile" || true
  exit 1
}
log=${SLURM_LOG_DIR:-/tmp/varnelo-slurm}; mkdir -p "$log"
if ! { [ -s /run/munge/munged.pid ] && kill -0 "$(cat /run/munge/munged.pid)" 2>/dev/null; }; then
  runuser -u munge -- /usr/sbin/munged --force >"$log/munged.log" 2>&1 ||
    fail "munged did not start"
  for _ in $(seq 1 20); do [ -s /run/munge/munged.pid ] && break; sleep 0.5; done
  [ -s /run/munge/munged.pid ] || fail "munged wrote no pid file"
  started munged "$(cat /run/munge/munged.pid)"
fi
slurmctld -D >"$log/slurmctld.log" 2>&1 &
started slurmctld $!
sleep 2
slurmd -D >"$log/slurmd.log" 2>&1 &
started slurmd $!
for _ in $(seq 1 30); do node_up && exit 0; sleep 1; done
fail "the Slurm node did not come up"
