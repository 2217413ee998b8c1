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
# same, the two labels are compared, and the play fails on that host only, at the end. Then
# remove.yml removes the package. The Windows play is syntax-checked with the example inventory.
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
inventory() { # inventory HOST3-DIR
  cat >"$work/inventory.ini" <<INVENTORY
[linux]
host1 wipe_stress_dir=$work/hosts/host1
host2 wipe_stress_dir=$work/hosts/host2
host3 wipe_stress_dir=$1

[linux:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3
ansible_become_method=su
ansible_become_flags='-s /bin/sh'
wipe_stress_user=$user
INVENTORY
}
play() { # play LOG PLAYBOOK ARGUMENT...
  log=$1
  shift
  timeout "$hang_bound" ansible-playbook -i "$work/inventory.ini" "$@" \
    -e wipe_stress_deb="$deb" -e wipe_stress_results="$work/results" \
    -e '{"wipe_stress_options": ["-n", "200"]}' >"$work/$log" 2>&1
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

# Removed again.
play removal.out "$playbooks/remove.yml" || { cat "$work/removal.out"; fail "remove.yml"; }
! installed && ! [ -e /usr/bin/wipe_stress ] && ! [ -e /tmp/wipe-stress.deb ] ||
  fail "remove.yml left the package or its copy behind"
