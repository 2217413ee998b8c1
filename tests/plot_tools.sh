# Sourced by the plot scripts' tests: gnuplot and python3, or else exit 77 (skipped), unless
# WIPE_STRESS_REQUIRE_ALL=1 asks for every package (scripts/run-tests as root, in CI): then a
# missing one fails the test. Gives a scratch folder in $work, removed at the end, and fail().
for tool in gnuplot python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    if [ "${WIPE_STRESS_REQUIRE_ALL:-}" = 1 ]; then
      echo "FAIL: $tool is missing (Debian: gnuplot-nox, python3), and every package is required" >&2
      exit 1
    fi
    echo "$tool is missing (Debian: gnuplot-nox, python3): skipped"
    exit 77
  fi
done
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
