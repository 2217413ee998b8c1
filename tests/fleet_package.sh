#!/bin/sh
# fleet_package.sh SOURCE_DIR OUT_DIR
#
# Builds the Debian package the fleet tests install, as its users get it: a release build of
# SOURCE_DIR in OUT_DIR/build (kept, so that a second run only builds what changed), then
# cpack, copied to OUT_DIR/wipe-stress.deb; or, when WIPE_STRESS_DEB names a package built
# so already, that one. Exits 77 (skipped) without dpkg-dev or file, unless every package is
# required (WIPE_STRESS_REQUIRE_ALL=1): then it fails.
set -u
src=$1
out=$2
if [ -n "${WIPE_STRESS_DEB:-}" ]; then
  mkdir -p "$out" && cp "$WIPE_STRESS_DEB" "$out/wipe-stress.deb" || exit 1
  echo "took $WIPE_STRESS_DEB"
  exit 0
fi
for tool in dpkg-shlibdeps:dpkg-dev file:file; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    if [ "${WIPE_STRESS_REQUIRE_ALL:-}" = 1 ]; then
      echo "FAIL: ${tool%%:*} is missing (Debian: ${tool#*:}), and every package is required" >&2
      exit 1
    fi
    echo "${tool%%:*} is missing (Debian: ${tool#*:}; apt-get install ${tool#*:}): skipped"
    exit 77
  fi
done
mkdir -p "$out" || exit 1
cd "$src" || exit 1
cmake --preset release -B "$out/build" -DBUILD_TESTING=OFF -DWIPE_STRESS_BENCH=OFF >/dev/null &&
  cmake --build "$out/build" -j "$(nproc)" || exit 1
rm -f "$out/build"/*.deb
(cd "$out/build" && cpack -G DEB >/dev/null) || exit 1
set -- "$out/build"/*.deb
[ -f "$1" ] || { echo "FAIL: cpack made no Debian package" >&2; exit 1; }
cp "$1" "$out/wipe-stress.deb"
echo "built $1"
