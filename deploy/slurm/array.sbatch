#!/bin/sh
# One wipe_stress run in each task of a job array, all in one folder (a shared file system):
# each run's data file and document are named by the program itself, from the node's name and
# its own process id (%h, %p), so no task needs a wrapper to name them.
#
#   sbatch --array=0-3 array.sbatch RESULTS DIR LABEL [OPTION...]
#
# RESULTS/LABEL/HOST-PID.json: each task's document; DIR: the folder every task runs in; the
# OPTIONs (they must bound the run: -n or -t) go to wipe_stress. `submit` sends this job and the
# merge that waits for it, and empties RESULTS/LABEL first: sent by hand, empty it first too,
# since the merge takes every document there, an earlier run's as well as this one's.
#SBATCH --job-name=wipe_stress
#SBATCH --ntasks=1
set -eu
results=$1 dir=$2 label=$3
shift 3
mkdir -p -- "$results/$label"
exec wipe_stress -C "$dir" -f '%h-%p.dat' --json="$results/$label/%h-%p.json" \
  --label="$label" "$@"
