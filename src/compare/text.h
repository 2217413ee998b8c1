// Text for the comparison's table and messages: printf into a string of any length, and the
// words a document gives made safe to show on a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// printf's formatting into a string as long as the text it makes: no line is ever cut.
template <typename... Values>
std::string format(const char* pattern, Values... values) {
  const int size = std::snprintf(nullptr, 0, pattern, values...);
  if (size <= 0) return "";
  std::string text(static_cast<std::size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, values...);
  return text;
}

// `words` with every control character (C0, DEL and C1, the last as UTF-8 writes them) written
// as an escape (\n, \t, \x1b, \u009b), so that a document's words can neither break the
// table's lines nor move the cursor or set a terminal's title or colours. Backslashes stay as
// they are: they are the separators of Windows paths.
std::string printable(std::string_view words);
