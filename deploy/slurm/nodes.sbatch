#!/bin/sh
# One wipe_stress run on each node of the allocation, all in one folder (a shared file system):
# srun starts the program itself on every node, and the program names each run's data file
# and document after its node (%h), since srun would not expand %t or %N in them.
#
#   sbatch --nodes=16 nodes.sbatch RESULTS DIR LABEL [OPTION...]
#
# RESULTS/LABEL/HOST.json: each node's document; DIR: the folder every node runs in; the
# OPTIONs (they must bound the run: -n or -t) go to wipe_stress. `submit` empties RESULTS/LABEL
# first: sent by hand, empty it first too, or a node whose run cannot write its document at the
# end leaves the label's earlier %h.json there, which the merge takes as this run's.
#SBATCH --job-name=wipe_stress
#SBATCH --ntasks-per-node=1
set -eu
results=$1 dir=$2 label=$3
shift 3
mkdir -p -- "$results/$label"
srun wipe_stress -C "$dir" -f '%h.dat' --json="$results/$label/%h.json" --label="$label" "$@"
