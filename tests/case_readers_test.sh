#!/bin/sh
# case_readers_test.sh CASES_DIR
#
# The two readers scripts/run-tests counts the suite's cases with: CTest's JUnit report and the
# report a GoogleTest program writes itself. Each must give every case its outcome, a skipped
# case its reason, and a case its name as CTest gives it, from the reports' own forms.
set -u
cases=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
expect() { # expect WHAT READER REPORT EXPECTED
  got=$(awk -v label=L -f "$cases/xml.awk" -f "$cases/$2" "$3")
  if [ "$got" != "$4" ]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$4" "$got" >&2
    failed=1
  fi
}
tab=$(printf '\t')

cat >"$work/gtest.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="5" failures="1" disabled="1">
  <testsuite name="Sizes/SizeTest" tests="3">
    <testcase name="ReadsAsDdDoes/bad" value_param="&quot;1x&quot;" status="run" result="completed" time="0." classname="Sizes/SizeTest">
      <failure message="size_test.cpp:3&#x0A;Expected equality" type=""><![CDATA[size_test.cpp:3
Expected equality]]></failure>
    </testcase>
    <testcase name="ReadsAsDdDoes/good" status="run" result="completed" time="0." classname="Sizes/SizeTest" />
    <testcase name="DISABLED_Later" status="notrun" result="suppressed" time="0" classname="Sizes/SizeTest" />
  </testsuite>
  <testsuite name="WipeTest" tests="2">
    <testcase name="SymbolicLink" status="run" result="skipped" time="0." classname="WipeTest">
      <skipped message="wipe_test.cpp:54&#x0A;cannot create &quot;links&quot; here"><![CDATA[wipe_test.cpp:54
cannot create "links" here]]></skipped>
    </testcase>
    <testcase name="Plain" status="run" result="completed" time="0." classname="WipeTest" />
  </testsuite>
</testsuites>
XML
expect "GoogleTest's report" gtest-xml.awk "$work/gtest.xml" "\
L${tab}failed${tab}${tab}Sizes/SizeTest.ReadsAsDdDoes/bad
L${tab}passed${tab}${tab}Sizes/SizeTest.ReadsAsDdDoes/good
L${tab}skipped${tab}disabled${tab}Sizes/SizeTest.DISABLED_Later
L${tab}skipped${tab}cannot create \"links\" here${tab}WipeTest.SymbolicLink
L${tab}passed${tab}${tab}WipeTest.Plain"

cat >"$work/junit.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="4" failures="1" disabled="1" skipped="1">
	<testcase name="Sizes/SizeTest.ReadsAsDdDoes/good  # GetParam() = 1" classname="x" time="0.1" status="run">
		<system-out>[ RUN      ] Sizes/SizeTest.ReadsAsDdDoes/good
[       OK ] Sizes/SizeTest.ReadsAsDdDoes/good (0 ms)
</system-out>
	</testcase>
	<testcase name="WipeTest.SymbolicLink" classname="x" time="0.1" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] WipeTest.SymbolicLink
wipe_test.cpp:54: Skipped
cannot create &quot;links&quot; here
[  SKIPPED ] WipeTest.SymbolicLink (0 ms)
</system-out>
	</testcase>
	<testcase name="fleet_slurm" classname="x" time="0.1" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>slurmd is missing &amp; so skipped
</system-out>
	</testcase>
	<testcase name="WipeTest.Broken" classname="x" time="0.1" status="fail">
		<failure message="Failed"/>
		<system-out>boom
</system-out>
	</testcase>
</testsuite>
XML
expect "CTest's JUnit report" ctest-junit.awk "$work/junit.xml" "\
L${tab}passed${tab}${tab}Sizes/SizeTest.ReadsAsDdDoes/good
L${tab}skipped${tab}cannot create \"links\" here${tab}WipeTest.SymbolicLink
L${tab}skipped${tab}slurmd is missing & so skipped${tab}fleet_slurm
L${tab}failed${tab}${tab}WipeTest.Broken"
exit "$failed"
