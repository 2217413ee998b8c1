#!/bin/sh
# fleet_container_test.sh SOURCE_DIR
#
# deploy/container/build-image makes the image from the Debian package offline, into podman
# storage of the test's own (so that nothing is left in the machine's), and three containers of
# it run at once on one folder of the host, as the image's ordinary user, each named by its own
# host name (%h), where every process id is alike. Their three documents must be there, each
# naming its container as its host and carrying its label, and their merge must have three
# sources whose counts add up. Where podman cannot run a container here (its runtime refused),
# the test is skipped with podman's words.
src=$1
. "$src/tests/fleet_tools.sh"
need podman podman
need runc runc

# podman's storage, run state and settings, all in the scratch folder: vfs needs no mounts,
# cgroupfs no systemd; runc, and limits that an unprivileged runtime may set, since crun here
# could not set the open-files limit.
mkdir -p "$work/podman" "$work/shared" || exit 1
export CONTAINERS_STORAGE_CONF="$work/podman/storage.conf"
export CONTAINERS_CONF="$work/podman/containers.conf"
cat >"$CONTAINERS_STORAGE_CONF" <<CONF
[storage]
driver = "vfs"
graphroot = "$work/podman/root"
runroot = "$work/podman/run"
CONF
cat >"$CONTAINERS_CONF" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1000:1000"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$work/podman/events.log"
tmp_dir = "$work/podman/tmp"
CONF
at_exit "podman rm --all --force; podman rmi --all --force"

image=$("$src/deploy/container/build-image" "$deb" wipe-stress:test) ||
  fail "build-image made no image"
[ "$image" = wipe-stress:test ] || fail "build-image named '$image'"
[ "$(podman image inspect --format '{{.Config.User}}' "$image")" = 1000:1000 ] ||
  fail "the image does not run as its ordinary user"

# podman's own test that it can run a container here at all.
if ! probe=$(podman run --rm --network=none --entrypoint=/usr/bin/wipe_stress "$image" \
               --version 2>&1); then
  skip "podman cannot run a container here: $(printf '%s' "$probe" | tail -n 1)"
fi

chown 1000:1000 "$work/shared" || exit 1
for name in c1 c2 c3; do
  podman run -d --name="$name" --hostname="$name" --network=none -v "$work/shared:/work" \
    "$image" -n 200 -f %h.dat --json=/work/%h.json --label="$name" >/dev/null ||
    fail "podman run $name"
done
for name in c1 c2 c3; do
  status=$(timeout "$hang_bound" podman wait "$name") || fail "podman wait $name"
  [ "$status" = 0 ] || { podman logs "$name" | tail -n 5; fail "$name exited with $status"; }
done

dpkg-deb -x "$deb" "$work/package" || fail "cannot unpack $deb"
"$work/package/usr/bin/wipe_stress" --merge "$work/shared/c1.json" "$work/shared/c2.json" \
  "$work/shared/c3.json" --json="$work/merged.json" || fail "the merge"
python3 - "$work/shared" "$work/merged.json" <<'PY' || fail "the documents"
import json, os, sys
runs = {n: json.load(open(os.path.join(sys.argv[1], n + ".json"))) for n in ("c1", "c2", "c3")}
for name, run in runs.items():
    assert run["platform"]["host"] == name, (name, run["platform"])
    assert run.get("label") == name, (name, run.get("label"))
    assert os.path.exists(os.path.join(sys.argv[1], name + ".dat")), name
merged = json.load(open(sys.argv[2]))
assert len(merged["sources"]) == 3, merged["sources"]
for key in ("cycles", "ok", "bad"):
    assert merged[key] == sum(r[key] for r in runs.values()), (key, merged[key])
assert merged["cycles"] == 600, merged["cycles"]
print("merged:", len(merged["sources"]), "sources,", merged["cycles"], "cycles")
PY
