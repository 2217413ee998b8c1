#!/bin/sh
# Merges the documents of a label's runs, every one in RESULTS/LABEL (which `submit` empties
# before the runs), into RESULTS/LABEL.json and, given an earlier label, compares that label's
# merge with this one (RESULTS/OLD-vs-LABEL.json and .txt). Sent by `submit` to start once the
# runs have ended, however they ended (afterany).
#
#   sbatch --dependency=afterany:JOB merge.sbatch RESULTS LABEL [OLD-LABEL]
#
# Its status: the merge's, then the comparison's (1: LABEL is slower or worse than OLD-LABEL).
#SBATCH --job-name=wipe_stress-merge
#SBATCH --ntasks=1
set -eu
results=$1 label=$2 old=${3:-}
wipe_stress --merge "$results/$label"/*.json --json="$results/$label.json"
echo "merged: $results/$label.json"
if [ -n "$old" ]; then
  status=0
  wipe_stress --compare "$results/$old.json" "$results/$label.json" \
    --json="$results/$old-vs-$label.json" >"$results/$old-vs-$label.txt" || status=$?
  cat "$results/$old-vs-$label.txt"
  exit "$status"
fi
