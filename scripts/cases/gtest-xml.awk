# Reads the XML report a GoogleTest program writes itself (--gtest_output=xml:FILE) and prints
# one line per case in the form of ctest-junit.awk: label (-v label=...), outcome, the reason a
# skipped case gave (the last line of its message, the first being where it was skipped), and
# its name as CTest would give it (the suite, a dot, the case). Read with xml.awk: awk -f
# xml.awk -f gtest-xml.awk.
function last_line(text,   n, lines) {
  n = split(text, lines, "\n")
  while (n > 1 && lines[n] == "") n--
  return n > 0 ? lines[n] : ""
}
function finish() {
  if (!in_case) return
  printf "%s\t%s\t%s\t%s\n", label, outcome, (outcome == "skipped" ? reason : ""), name
  in_case = 0
}
/<testcase / {
  finish()
  name = attr($0, "classname") "." attr($0, "name")
  reason = ""
  if (attr($0, "status") == "notrun") { outcome = "skipped"; reason = "disabled" }
  else if (attr($0, "result") == "skipped") outcome = "skipped"
  else outcome = "passed"
  in_case = 1
  if ($0 ~ /\/>[ \t\r]*$/) finish()
  next
}
!in_case { next }
/<failure / { outcome = "failed"; next }
/<skipped / { if (outcome == "skipped") reason = last_line(attr($0, "message")); next }
/<\/testcase>/ { finish() }
END { finish() }
