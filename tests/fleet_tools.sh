# Sourced by the fleet tests (fleet_*_test.sh), which run wipe_stress's Debian package on real
# engines: Ansible, a Slurm cluster on this machine, podman. They need root (they install the
# package, start daemons, switch users); a test without root, or without one of the commands
# named to need(), exits 77 (skipped) with the reason, unless WIPE_STRESS_REQUIRE_ALL=1 asks
# for every package (scripts/run-tests as root, in CI): then a missing one fails the test.
# Gives a scratch folder in $work (mode 755, so that the ordinary user the runs use can reach
# into it), fail(), skip(), at_exit() for what must be undone however the test ends, and
# as_user() to run a command as that user (nobody).
set -u

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "$*: skipped"
  exit 77
}

# need COMMAND PACKAGE: the command, from the Debian package named.
need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    if [ "${WIPE_STRESS_REQUIRE_ALL:-}" = 1 ]; then
      fail "$1 is missing (Debian: $2), and every package is required"
    fi
    skip "$1 is missing (Debian: $2; apt-get install $2)"
  fi
}

[ "$(id -u)" = 0 ] || skip "this test needs root: it installs packages, starts daemons and switches users"

deb=${FLEET_DEB:-}
if [ -z "$deb" ] || ! [ -f "$deb" ]; then
  [ "${WIPE_STRESS_REQUIRE_ALL:-}" = 1 ] &&
    fail "no Debian package at '$deb' (the fleet_package test builds it)"
  skip "no Debian package at '$deb' (the fleet_package test builds it where dpkg-dev is installed)"
fi

# Whatever was started or changed is undone at the end, last first, however the test ends.
undo=""
at_exit() {
  undo="$*
$undo"
}
# shellcheck disable=SC2317 # the EXIT trap
finish() {
  status=$?
  trap - EXIT INT TERM
  while IFS= read -r step; do
    [ -z "$step" ] || eval "$step" >/dev/null 2>&1
  done <<UNDO
$undo
UNDO
  rm -rf "$work"
  exit "$status"
}
work=$(mktemp -d /tmp/wipe_stress-fleet.XXXXXX) || exit 1
chmod 755 "$work"
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

user=nobody
group=$(id -gn "$user")
as_user() {
  setpriv --reuid="$user" --regid="$group" --clear-groups -- "$@"
}

# A wait for a condition that a quiet machine meets in seconds, bounded only to catch a hang:
# status 1 when the bound passed.
hang_bound=300
wait_until() { # wait_until SECONDS COMMAND...
  tenths=$(($1 * 10))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
    tenths=$((tenths - 1))
  done
}
wait_for() { # wait_for WHAT COMMAND...: fails the test when the bound passed
  what=$1
  shift
  wait_until "$hang_bound" "$@" || fail "$what within $hang_bound s"
}
