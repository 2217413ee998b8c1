#!/bin/sh
# plot_compare_test.sh PLOT_COMPARE WIPE_STRESS
#
# Draws two real runs' documents against each other as PNG, and two made ones (with a -w run's
# name-blocked step, and a merged document as OLD) as SVG; checks that each picture is what its
# extension says and that the SVG names each step, each document's version, platform, file
# system and cycles; checks that a wrong command line gets status 2, and a document that is no
# run's (another program's JSON, a comparison, a later schema) a message and no picture. Exits
# 77 (skipped) without gnuplot or python3, or fails for want of them where every package is
# required (plot_tools.sh).
set -u
plot=$1
program=$2
. "$(dirname "$0")/plot_tools.sh"

# Real runs: the script reads the documents the program writes today, and a merge of them.
mkdir "$work/run" || exit 1
for name in a b; do
  (cd "$work/run" && "$program" -n 200 --json="$work/$name.json" >/dev/null) ||
    fail "wipe_stress -n 200 --json did not run"
done
"$plot" "$work/a.json" "$work/b.json" "$work/ab.png" || fail "no picture from two real runs"
[ "$(head -c 8 "$work/ab.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "ab.png is not a PNG"
"$program" --merge "$work/a.json" "$work/b.json" --json="$work/merged.json" ||
  fail "wipe_stress --merge did not merge"

# Made documents: every step, a -w run's name-blocked step, two versions and file systems. A
# name is waited for only after a failed re-create: every cycle is bad, as the reader checks.
made() { # made FILE VERSION FILE_SYSTEM SCALE
  python3 - "$@" <<'PY'
import json, sys
path, version, fs, scale = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
def step(us):
    # 300 values in five buckets of the program's layout (64 to each power of two) from `us`.
    ns = int(us * scale * 1000)
    shift = ns.bit_length() - 7
    tops = [((ns >> shift) + i + 1 << shift) - 1 for i in range(5)]
    counts = [10, 100, 150, 35, 5]
    return {"count": 300, "min_us": (tops[0] - (1 << shift) + 1) / 1000, "mean_us": tops[2] / 1000,
            "p50_us": tops[2] / 1000, "p90_us": tops[3] / 1000, "p99_us": tops[4] / 1000,
            "p99_9_us": tops[4] / 1000, "max_us": tops[4] / 1000,
            "histogram": [{"le_us": t / 1000, "count": c} for t, c in zip(tops, counts)]}
latency = {"create+payload": step(150), "wipe+delete": step(250), "re-create": step(5),
           "cycle": step(400), "name blocked": dict(step(900), never_free=0)}
json.dump({"schema": 1, "program": "wipe_stress", "version": version, "arguments": ["-w", "1s"],
           "platform": {"system": "Linux", "release": "6.1.0", "machine": "x86_64",
                        "file_system": fs, "host": "ci-7"},
           "started_utc": "2026-12-14T23:59:01.123456Z", "elapsed_s": 0.5,
           "ended_by": "cycle limit", "cycles": 300, "ok": 0, "bad": 300,
           "payload_failures": 0, "wipe_failures": 0, "failures": [], "latency": latency,
           "workers": [{"worker": 1, "cycles": 300, "ok": 0, "bad": 300}]}, open(path, "w"))
PY
}
made "$work/old.json" 1.0.0 tmpfs 1 || fail "cannot make old.json"
made "$work/new.json" 2.0.0 ext4 1.5 || fail "cannot make new.json"
# One run a side: the ratios are shown, and latency is not judged from single cycles.
"$program" --compare "$work/old.json" "$work/new.json" >"$work/made.txt"
[ $? -eq 0 ] || fail "wipe_stress --compare judged latency from one run a side"
grep -q 'latency not judged' "$work/made.txt" || fail "the table does not say latency went unjudged"
"$plot" "$work/old.json" "$work/new.json" "$work/made.svg" || fail "no picture from made documents"
grep -q '<svg' "$work/made.svg" || fail "made.svg is not an SVG"
for mark in create+payload wipe+delete re-create 'name blocked' cycle 'wipe_stress 1.0.0' \
    'wipe_stress 2.0.0' 'Linux 6.1.0 x86_64 on ci-7' tmpfs ext4 '300 cycles' '(1.50x)'; do
  grep -qF "$mark" "$work/made.svg" || fail "made.svg does not show '$mark'"
done
"$plot" "$work/merged.json" "$work/new.json" "$work/merged.svg" ||
  fail "no picture with a merged document"
grep -qF '400 cycles in 2 runs' "$work/merged.svg" || fail "merged.svg does not say it merges"

for words in "" "$work/a.json" "$work/a.json $work/b.json" "$work/a.json $work/b.json x.pdf" \
    "-x $work/b.json $work/c.png" "$work/a.json $work/b.json $work/c.png extra"; do
  # Word splitting is wanted: each case is a command line.
  # shellcheck disable=SC2086
  "$plot" $words >/dev/null 2>&1
  status=$?
  [ "$status" -eq 2 ] || fail "plot-compare $words: status $status, not 2"
done

printf '{"results": []}' >"$work/other.json"
printf '{"schema": 1, "program": "wipe_stress", "kind": "comparison"}' >"$work/cmp.json"
printf '{"schema": 2, "program": "wipe_stress", "latency": {}}' >"$work/later.json"
for doc in other cmp later; do
  message=$("$plot" "$work/a.json" "$work/$doc.json" "$work/$doc.png" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "$doc.json: status $status, not 1"
  case $message in
    *"$doc.json: "*) ;;
    *) fail "$doc.json: message '$message'" ;;
  esac
  [ ! -e "$work/$doc.png" ] || fail "$doc.json left a picture"
done
echo "plot-compare: all checks passed"
