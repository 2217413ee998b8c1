#include "compare/text.h"

std::string printable(std::string_view words) {
  std::string shown;
  shown.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto byte = static_cast<unsigned char>(words[i]);
    if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      shown += format("\\x%02x", byte);
    } else if (byte == 0xc2 && i + 1 < words.size() &&
               static_cast<unsigned char>(words[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(words[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls: a terminal may take U+009B as CSI, U+009D as OSC.
      shown += format("\\u%04x", static_cast<unsigned char>(words[++i]));
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}
