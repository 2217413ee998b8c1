#!/bin/sh
# fleet_ansible_test.sh SOURCE_DIR
#
# deploy/ansible's playbooks on three inventory hosts that are all this machine
# (connection=local), each running in a folder of its own as an ordinary user (nobody). A first
# label: the package installed, one host at a time, three documents fetched and merged into
# one with three sources whose counts add up. A second label, from a second build of the same
# version, which the play installs over the first, and in which the third host cannot
# create its data file (a folder it may write in, holding root's file where the sticky bit keeps
# it from removing it), so that its run exits with 1: its document is fetched and merged all the
# same, the two labels are compared, and the play fails on that host only, at the end. A third
# play under the first label, in which two hosts' runs cannot write their documents at the end
# (their folders made unwritable while they run) and a neighbour puts an earlier document back
# under one host's name: neither earlier document is fetched or merged as this play's, and each
# host fails, saying why. Then remove.yml removes the package. The Windows play is syntax-checked
# with the example inventory.
src=$1
. "$src/tests/fleet_tools.sh"
need ansible-playbook ansible
need apt-get apt

# The package is the machine's: scripts/check-deb-install installs and removes it too, perhaps at
# the same time (scripts/run-tests runs it beside the tests). One of them at a time.
exec 9>/var/lock/wipe-stress-package.lock
flock -w "$hang_bound" 9 || fail "another install of wipe-stress held its lock for $hang_bound s"
installed() { dpkg-query -W -f='${Status}' wipe-stress 2>/dev/null | grep -q 'install ok installed'; }
if installed; then
  fail "wipe-stress is installed on this machine already; the test installs and removes it"
fi
at_exit "dpkg --remove wipe-stress; rm -f /tmp/wipe-stress.deb"
# man-db rebuilds its index of manual pages at every install and removal (4 s each on this
# machine), and the plays install and remove the package on three hosts that are all this one:
# half the test's time. The index is not what is tested, so its update is left off while the
# test holds the lock, as Debian's man-db/auto-update=false does, and put back at the end.
auto_update=/var/lib/man-db/auto-update
if [ -e "$auto_update" ]; then
  mv "$auto_update" "$work/man-db-auto-update" || exit 1
  at_exit "mv '$work/man-db-auto-update' '$auto_update'"
fi

playbooks=$src/deploy/ansible
export ANSIBLE_CONFIG="$playbooks/ansible.cfg"
export ANSIBLE_LOCAL_TEMP="$work/ansible-local" ANSIBLE_REMOTE_TEMP="$work/ansible-remote"
ansible-playbook --syntax-check -i "$playbooks/inventory.example.ini" \
  "$playbooks/wipe_stress.yml" "$playbooks/remove.yml" >"$work/syntax.out" 2>&1 ||
  { cat "$work/syntax.out"; fail "the playbooks' syntax, with the example inventory"; }

mkdir "$work/hosts" && chmod 1777 "$work/hosts" || exit 1
# inventory HOST3-DIR [HOST2-VARS [HOST3-VARS]]: the runs' options are the inventory's, so that
# one host's may differ.
inventory() {
  cat >"$work/inventory.ini" <<INVENTORY
[linux]
host1 wipe_stress_dir=$work/hosts/host1
host2 wipe_stress_dir=$work/hosts/host2 ${2:-}
host3 wipe_stress_dir=$1 ${3:-}

[linux:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3
ansible_become_method=su
ansible_become_flags='-s /bin/sh'
wipe_stress_user=$user
wipe_stress_options=["-n", "200"]
INVENTORY
}
play() { # play LOG PLAYBOOK ARGUMENT...
  log=$1
  shift
  timeout "$hang_bound" ansible-playbook -i "$work/inventory.ini" "$@" \
    -e wipe_stress_deb="$deb" -e wipe_stress_results="$work/results" >"$work/$log" 2>&1
}
# check LABEL COMPARED: three documents and their merge; with COMPARED, its comparison.
check() {
  python3 - "$work/results" "$@" <<'PY'
import json, os, sys
results, label = sys.argv[1], sys.argv[2]
runs = {h: json.load(open(f"{results}/{label}/{h}.json")) for h in ("host1", "host2", "host3")}
assert sorted(os.listdir(f"{results}/{label}")) == ["host1.json", "host2.json", "host3.json"]
assert all(r.get("label") == label for r in runs.values()), [r.get("label") for r in runs.values()]
merged = json.load(open(f"{results}/{label}.json"))
assert [s["file"] for s in merged["sources"]] == [f"{results}/{label}/{h}.json" for h in runs], \
    merged["sources"]
for key in ("cycles", "ok", "bad", "payload_failures", "wipe_failures"):
    assert merged[key] == sum(r[key] for r in runs.values()), (key, merged[key])
if len(sys.argv) > 3:
    old = sys.argv[3]
    assert runs["host3"]["ended_by"] == "bad creat", runs["host3"]["ended_by"]
    assert merged["cycles"] == 400, merged["cycles"]
    comparison = json.load(open(f"{results}/{old}-vs-{label}.json"))
    assert comparison["kind"] == "comparison", comparison
    assert comparison["old"]["runs"] == 3 and comparison["new"]["runs"] == 3, comparison
    assert comparison["old"]["file"] == f"{results}/{old}.json", comparison["old"]
    table = open(f"{results}/{old}-vs-{label}.txt").read()
    assert "comparison" in table and "verdict" in table, table
else:
    assert merged["cycles"] == 600, merged["cycles"]
print(label, "merged:", len(merged["sources"]), "sources,", merged["cycles"], "cycles")
PY
}

# The first label: every run passes.
inventory "$work/hosts/host3"
play first.out "$playbooks/wipe_stress.yml" -e wipe_stress_label=before ||
  { cat "$work/first.out"; fail "the first label's play"; }
installed || fail "the package is not installed after the play"
check before || { cat "$work/first.out"; fail "the first label's documents"; }

# The second label, from another build of the same version (as two builds to compare usually
# are): the package again with one file changed and its checksums made anew. host3's run
# cannot create its file and exits with 1.
rebuilt=$work/rebuilt
dpkg-deb -R "$deb" "$rebuilt" &&
  echo "rebuilt for the second label" >>"$rebuilt/usr/share/doc/wipe-stress/README.md" &&
  (cd "$rebuilt" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums) &&
  dpkg-deb -b "$rebuilt" "$work/rebuilt.deb" >/dev/null || fail "cannot rebuild the package"
deb=$work/rebuilt.deb
mkdir -m 1777 "$work/hosts/blocked" && touch "$work/hosts/blocked/test.dat" || exit 1
inventory "$work/hosts/blocked"
status=0
play second.out "$playbooks/wipe_stress.yml" -e wipe_stress_label=after \
  -e wipe_stress_compare_to=before || status=$?
[ "$(tail -n 1 /usr/share/doc/wipe-stress/README.md)" = "rebuilt for the second label" ] ||
  { cat "$work/second.out"; fail "the second build was not installed over the first"; }
[ "$status" -ne 0 ] || { cat "$work/second.out"; fail "the play passed a run that exited with 1"; }
grep -q '^fatal: \[host3\]: FAILED!.*wipe_stress exited with 1' "$work/second.out" &&
  ! grep -q '^fatal: \[host[12]\]' "$work/second.out" ||
  { cat "$work/second.out"; fail "the play did not fail host3 alone, for its status 1"; }
check after before || { cat "$work/second.out"; fail "the second label's documents"; }

# The first label again, run with what is installed. host2 and host3 run until their folders are
# made unwritable, which ends each run at its next create, and then at the end neither can write
# its document; before that, a neighbour puts the first play's document back under host2's name,
# as root's file. What is left under those names is not these runs' documents: neither host's is
# fetched or merged, each fails saying why, and the merge holds host1's new run alone.
cp "$work/results/before/host2.json" "$work/earlier.json" || exit 1
earlier=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["run_id"])' \
  "$work/earlier.json") || exit 1
long="wipe_stress_options='[\"-t\",\"10m\"]'"
inventory "$work/hosts/host3" "$long" "$long"
# The data files the earlier runs left: made anew, they show that a run is past its checks.
rm -f "$work/hosts/host2/test.dat" "$work/hosts/host3/test.dat" || exit 1
(
  trap - EXIT # the test's own undoing is not this watcher's
  wait_for "host2's and host3's runs" test -e "$work/hosts/host2/test.dat" -a \
    -e "$work/hosts/host3/test.dat"
  # With the folders unwritable and the data files gone, each run's next create fails.
  rm -f "$work/hosts/host2/before.json" &&
    cp "$work/earlier.json" "$work/hosts/host2/before.json" &&
    chmod 555 "$work/hosts/host2" "$work/hosts/host3" &&
    rm -f "$work/hosts/host2/test.dat" "$work/hosts/host3/test.dat"
) &
neighbour=$!
status=0
play third.out "$playbooks/wipe_stress.yml" -e wipe_stress_label=before \
  -e wipe_stress_install=false || status=$?
# The runs end only once the neighbour has done its part; one still waiting saw no run start.
kill "$neighbour" 2>/dev/null
wait "$neighbour" || { cat "$work/third.out"; fail "the neighbour of the third play"; }
chmod 755 "$work/hosts/host2" "$work/hosts/host3" || exit 1
[ "$status" -ne 0 ] || { cat "$work/third.out"; fail "the play passed hosts without their documents"; }
grep -q "^fatal: \[host2\]: FAILED!.*is not this run's.*run_id $earlier.*cannot write the JSON" \
  "$work/third.out" &&
  grep -q "^fatal: \[host3\]: FAILED!.*no document of this run.*cannot write the JSON" \
    "$work/third.out" && ! grep -q '^fatal: \[host1\]' "$work/third.out" ||
  { cat "$work/third.out"; fail "the play did not fail host2 and host3, each with its cause"; }
python3 - "$work/results" "$earlier" <<'PY' || { cat "$work/third.out"; fail "the third play's merge"; }
import json, os, sys
results, earlier = sys.argv[1], sys.argv[2]
assert sorted(os.listdir(f"{results}/before")) == ["host1.json"], os.listdir(f"{results}/before")
merged = json.load(open(f"{results}/before.json"))
ids = [s["run_id"] for s in merged["sources"]]
assert ids == [json.load(open(f"{results}/before/host1.json"))["run_id"]], ids
assert earlier not in ids and merged["cycles"] == 200, merged["cycles"]
PY

# Removed again.
play removal.out "$playbooks/remove.yml" || { cat "$work/removal.out"; fail "remove.yml"; }
! installed && ! [ -e /usr/bin/wipe_stress ] && ! [ -e /tmp/wipe-stress.deb ] ||
  fail "remove.yml left the package or its copy behind"
