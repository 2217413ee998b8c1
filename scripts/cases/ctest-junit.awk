# Reads CTest's JUnit report (ctest --output-junit) and prints one line per case, tab-separated:
# label (-v label=...), outcome (passed, failed, skipped), the reason a skipped case gave, and
# its name. A GoogleTest skip's reason is the line after "Skipped" in the case's output; a
# CTest skip's (exit code 77, SKIP_RETURN_CODE) the last line the case printed; a disabled case
# says so. Read with xml.awk: awk -f xml.awk -f ctest-junit.awk.
/<testcase / { name = attr($0, "name"); sub(/  # GetParam\(\).*/, "", name)
               status = attr($0, "status"); skip = ""; reason = ""; last = ""
               want_reason = 0; in_case = 1; next }
!in_case { next }
/<skipped message="/ { skip = attr($0, "message"); next }
/<\/testcase>/ {
  if (status == "run") outcome = "passed"
  else if (status == "disabled") { outcome = "skipped"; reason = "disabled" }
  else if (status == "notrun" && skip ~ /^SKIP_/) {
    outcome = "skipped"
    if (reason == "") reason = last
  } else outcome = "failed"
  if (outcome != "skipped") reason = ""
  printf "%s\t%s\t%s\t%s\n", label, outcome, reason, name
  in_case = 0; next
}
{ line = $0; sub(/^[ \t]*<system-out>/, "", line); sub(/<\/system-out>.*/, "", line)
  sub(/\r$/, "", line); line = unescape(line)
  if (want_reason) { reason = line; want_reason = 0 }
  if (line ~ /: Skipped$/) want_reason = 1
  if (line != "") last = line }
