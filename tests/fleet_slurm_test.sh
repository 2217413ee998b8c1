#!/bin/sh
# fleet_slurm_test.sh SOURCE_DIR
#
# deploy/slurm on a one-node Slurm cluster that the test starts on this machine and stops again:
# munged, slurmctld and slurmd run directly as children (there may be no systemd), with a
# configuration of their own in a scratch folder and ports nobody else uses. An ordinary user
# submits a 4-task job array of the program from the package (unpacked, not installed) and the
# merge job that waits for it; each task names its data file and document with %h and %p, so
# the four must leave four data files and four documents of their own in the one folder, and the
# merge one document with four sources whose counts add up. Then one run a node (srun, on the
# one node), whose merge is compared with the array's.
src=$1
. "$src/tests/fleet_tools.sh"
need munged munge
need slurmctld slurmctld
need slurmd slurmd
need sbatch slurm-client

# The package's program, where the jobs find it.
dpkg-deb -x "$deb" "$work/package" || fail "cannot unpack $deb"
PATH=$work/package/usr/bin:$PATH
export PATH

# munge: its folder its own and not open to others, as munged insists.
mkdir -p "$work/munge" "$work/slurm/state" "$work/slurm/spool" "$work/slurm/log" || exit 1
chown munge:munge "$work/munge" && chmod 755 "$work/munge" || exit 1
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 2>/dev/null || exit 1
chown munge:munge "$work/munge/munge.key" && chmod 400 "$work/munge/munge.key" || exit 1
setpriv --reuid=munge --regid=munge --clear-groups -- munged --foreground \
  --key-file="$work/munge/munge.key" --socket="$work/munge/munge.sock" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" \
  --seed-file="$work/munge/munged.seed" >"$work/munge/stdout" 2>&1 &
at_exit "kill $! && wait $!"
wait_for "munged listening" test -S "$work/munge/munge.sock"

# Two free ports for slurmctld and slurmd, so that another cluster on the machine is no bother.
set -- $(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
[ $# -eq 2 ] || fail "no free ports"
node=$(hostname -s)
memory=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.8) }' /proc/meminfo)
export SLURM_CONF="$work/slurm/slurm.conf"
cat >"$SLURM_CONF" <<CONF
ClusterName=wipe-stress-test
SlurmctldHost=$node
SlurmctldPort=$1
SlurmdPort=$2
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/munge.sock
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
# Cores only: with memory counted too, each job would be given the whole node.
SelectTypeParameters=CR_Core
MpiDefault=none
SwitchType=switch/none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/log/slurmctld.log
SlurmdLogFile=$work/slurm/log/slurmd.log
NodeName=$node CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=$node MaxTime=INFINITE Default=YES State=UP
CONF
slurmctld -D -i -f "$SLURM_CONF" >"$work/slurm/log/slurmctld.out" 2>&1 &
at_exit "kill $! && wait $!"
slurmd -D -f "$SLURM_CONF" >"$work/slurm/log/slurmd.out" 2>&1 &
at_exit "kill $! && wait $!"
# Jobs still there at the end (a failed or timed-out wait) are cancelled, and slurmd stopped only
# once their steps have ended, so that no job's process outlives the test.
jobs_gone() { [ -z "$(squeue -h -o %i 2>/dev/null)" ]; }
at_exit "scancel --user=$user; wait_until 60 jobs_gone"
node_idle() { [ "$(sinfo -h -n "$node" -o %T 2>/dev/null)" = idle ]; }
wait_for "the node idle" node_idle

# The user's side: a shared folder to run in and one for the results.
mkdir "$work/shared" "$work/results" && chown "$user:$group" "$work/shared" "$work/results" ||
  exit 1
status=0
(cd "$work/results" &&
  as_user timeout "$hang_bound" env PATH="$PATH" SLURM_CONF="$SLURM_CONF" \
    "$src/deploy/slurm/submit" --array=0-3 \
    --wait "$work/results" "$work/shared" nightly -n 200) >"$work/submit.out" 2>&1 || status=$?
cat "$work/submit.out"
if [ "$status" -ne 0 ]; then
  tail -n 20 "$work/results/logs"/* "$work/slurm/log"/* 2>/dev/null
  fail "submit --wait: status $status"
fi

# Four data files and four documents, each task's own, and their merge.
count() { set -- "$@"; [ -e "$1" ] && echo $# || echo 0; }
[ "$(count "$work/shared/$node"-*.dat)" = 4 ] ||
  fail "not 4 data files named by node and process: $(ls "$work/shared")"
[ "$(count "$work/results/nightly/$node"-*.json)" = 4 ] ||
  fail "not 4 documents named by node and process: $(ls "$work/results/nightly")"
python3 - "$work/results/nightly" "$work/results/nightly.json" <<'PY' || fail "the merge"
import glob, json, sys
runs = [json.load(open(f)) for f in sorted(glob.glob(sys.argv[1] + "/*.json"))]
merged = json.load(open(sys.argv[2]))
assert len(merged["sources"]) == 4, merged["sources"]
for key in ("cycles", "ok", "bad"):
    assert merged[key] == sum(r[key] for r in runs), (key, merged[key])
assert merged["cycles"] == 800, merged["cycles"]
assert all(r.get("label") == "nightly" for r in runs), [r.get("label") for r in runs]
print("merged:", len(merged["sources"]), "sources,", merged["cycles"], "cycles")
PY

# One run on each node (one here), srun starting the program itself, compared with the array.
status=0
(cd "$work/results" &&
  as_user timeout "$hang_bound" env PATH="$PATH" SLURM_CONF="$SLURM_CONF" \
    "$src/deploy/slurm/submit" --nodes=1 --compare-to=nightly \
    --wait "$work/results" "$work/shared" per-node -n 200) >"$work/submit.out" 2>&1 || status=$?
cat "$work/submit.out"
# 1: the comparison calls per-node slower or worse, which two runs on a busy machine may be.
if [ "$status" -gt 1 ]; then
  tail -n 20 "$work/results/logs"/* 2>/dev/null
  fail "submit --nodes=1 --compare-to=nightly --wait: status $status"
fi
[ -f "$work/shared/$node.dat" ] && [ -f "$work/results/per-node/$node.json" ] ||
  fail "the run on the node did not name its files after the node"
python3 - "$work/results" <<'PY' || fail "the comparison"
import json, sys
comparison = json.load(open(sys.argv[1] + "/nightly-vs-per-node.json"))
assert comparison["kind"] == "comparison", comparison
assert comparison["old"]["runs"] == 4 and comparison["new"]["runs"] == 1, comparison
table = open(sys.argv[1] + "/nightly-vs-per-node.txt").read()
assert "verdict" in table, table
print("compared: 4 runs with 1")
PY
