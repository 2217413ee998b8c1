# What both report readers share: an attribute of an XML element on one line, its entities
# undone (a newline in an attribute comes as &#x0A;).
function attr(line, key,   m) {
  if (match(line, " " key "=\"[^\"]*\"")) {
    m = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
    return unescape(m)
  }
  return ""
}
function unescape(text) {
  gsub(/&#x0A;/, "\n", text); gsub(/&#x0D;/, "", text); gsub(/&quot;/, "\"", text)
  gsub(/&apos;/, "\047", text); gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text)
  gsub(/&amp;/, "\\&", text)
  return text
}
