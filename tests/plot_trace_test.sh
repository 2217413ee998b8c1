#!/bin/sh
# plot_trace_test.sh PLOT_TRACE WIPE_STRESS
#
# Draws a real run's trace as PNG and a made one, with bad cycles, a blocked name and a reason
# holding a comma, as SVG; checks that each picture is what its extension says and that the
# SVG's legend names the marks the made trace calls for; checks that a wrong command line gets
# status 2 and a file that is no trace a message. Exits 77 (skipped) without gnuplot or python3,
# unless WIPE_STRESS_REQUIRE_ALL=1 asks for every package (scripts/run-tests as root, in CI):
# then a missing one fails the test.
set -u
plot=$1
program=$2
. "$(dirname "$0")/plot_tools.sh"

# A real run's trace: the script reads the header the program writes today.
(cd "$work" && "$program" -n 200 -j 2 --trace="$work/run.csv" >/dev/null) ||
  fail "wipe_stress -n 200 -j 2 --trace did not run"
"$plot" "$work/run.csv" "$work/run.png" || fail "no picture from a real run's trace"
[ -s "$work/run.png" ] || fail "run.png is empty"
[ "$(head -c 8 "$work/run.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "run.png is not a PNG"

cat >"$work/made.csv" <<'TRACE'
worker,cycle,start_s,create_us,wipe_us,recreate_us,name_blocked_us,outcome,failed_step,reason
1,1,0.000100,900.0,1100.0,10.0,,ok,,
2,2,0.002100,950.0,1200.0,12.0,300512.5,bad,re-create,"File exists (EEXIST)"
1,3,0.004100,990.0,1250.0,15.0,,bad,wipe,"Operation not permitted, here (EPERM)"
2,4,0.006100,880.0,1000.0,9.0,,ok,,
TRACE
"$plot" "$work/made.csv" "$work/made.svg" || fail "no picture from the made trace"
grep -q '<svg' "$work/made.svg" || fail "made.svg is not an SVG"
# The distributions say what each curve is a share of: its own step's values.
for mark in create wipe re-create 'name blocked' 'bad cycle' 'ok=2 bad=2' \
    "share of that step's values slower than x" 'name blocked: share of its 1 value' \
    're-create: share of its 4 values'; do
  grep -q "$mark" "$work/made.svg" || fail "made.svg does not show '$mark'"
done

for words in "" "$work/made.csv" "$work/made.csv $work/made.pdf" "-x $work/made.png" \
    "$work/made.csv $work/a.png extra"; do
  # Word splitting is wanted: each case is a command line.
  # shellcheck disable=SC2086
  "$plot" $words >/dev/null 2>&1
  status=$?
  [ "$status" -eq 2 ] || fail "plot-trace $words: status $status, not 2"
done

printf 'cycle,ok\n1,ok\n' >"$work/other.csv"
message=$("$plot" "$work/other.csv" "$work/other.png" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "a file that is no trace: status $status, not 1"
case $message in
  *"other.csv: not a wipe_stress trace"*) ;;
  *) fail "a file that is no trace: message '$message'" ;;
esac
[ ! -e "$work/other.png" ] || fail "a file that is no trace left a picture"
echo "plot-trace: all checks passed"
