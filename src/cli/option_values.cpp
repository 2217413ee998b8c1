#include "cli/option_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

std::string quoted(std::string_view text) {
  // Built piece by piece: at -O3, GCC 12 warns wrongly about a literal + std::string here.
  std::string result = "'";
  // Control characters shown as \xNN: a line break in a value must not split the message,
  // which is one line.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      result += escaped;
    } else {
      result += c;
    }
  }
  result += '\'';
  return result;
}

// Why `text` is not a number of cycles, or empty when it is one: a whole number from 1 up,
// digits only (no sign, no spaces, nothing after) and no larger than the counter holds.
std::string parse_cycles(std::string_view text, std::uint64_t& cycles) {
  const std::string invalid = "invalid number of cycles " + quoted(text);
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, cycles);
  const bool digits_only = !text.empty() && text.front() != '-' && stop == end;
  if (error == std::errc::result_out_of_range && digits_only) {
    return invalid + " (too large; the largest is " +
           std::to_string(std::numeric_limits<std::uint64_t>::max()) + ")";
  }
  if (error != std::errc() || !digits_only || cycles < 1) {
    return invalid + " (a whole number from 1 up)";
  }
  return {};
}

// A whole number of workers, 1 to kMaxJobs.
bool parse_jobs(std::string_view text, unsigned& jobs) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, jobs);
  return error == std::errc() && stop == end && !text.empty() && text.front() != '-' && jobs >= 1 &&
         jobs <= kMaxJobs;
}

// Why `text` is not a way of deleting, or empty when it is one. POSIX systems only unlink,
// which releases the name at once as POSIX semantics do: there "platform" and "posix" are the
// same, and the older Windows way cannot be had.
std::string parse_deletion(std::string_view text, file_ops::DeleteSemantics& deletion) {
  using file_ops::DeleteSemantics;
  if (text == "platform") {
    deletion = DeleteSemantics::kPlatform;
  } else if (text == "posix") {
    deletion = DeleteSemantics::kPosix;
#if defined(_WIN32)
  } else if (text == "classic") {
    deletion = DeleteSemantics::kClassic;
  } else {
    return "invalid deletion " + quoted(text) + " (platform, classic or posix)";
#else
  } else if (text == "classic") {
    return "option '--delete=classic' is for Windows only (here platform and posix both unlink)";
  } else {
    return "invalid deletion " + quoted(text) + " (platform or posix)";
#endif
  }
  return {};
}

bool parse_size(const std::string& text, std::uint64_t& size) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return false;
  const std::string_view suffix = std::string_view(text).substr(digits);
  struct Unit {
    std::string_view suffix;
    std::uint64_t factor;
  };
  // As GNU dd reads them: a bare letter counts in powers of 1024, one followed by B in powers
  // of 1000.
  static constexpr Unit kUnits[] = {
      {"", 1},      {"K", 1024},  {"M", 1024 * 1024},  {"G", 1024 * 1024 * 1024},
      {"KB", 1000}, {"kB", 1000}, {"MB", 1000 * 1000}, {"GB", 1000 * 1000 * 1000},
  };
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits) {
    if (u.suffix == suffix) unit = &u;
  }
  if (unit == nullptr) return false;
  std::uint64_t count = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + digits, count);
  if (error != std::errc() || stop != text.data() + digits) return false;
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (count > kLargest / unit->factor) return false;
  size = count * unit->factor;
  return true;
}

bool parse_duration(const std::string& text, Duration& duration) {
  // Digits with at most one point among them, then the unit: no sign, no exponent, no "inf".
  std::size_t end = 0;
  std::size_t digits = 0;
  bool point = false;
  for (; end < text.size(); ++end) {
    if (text[end] >= '0' && text[end] <= '9') {
      ++digits;
    } else if (text[end] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  const std::string_view unit = std::string_view(text).substr(end);
  double scale = 0;  // nanoseconds per unit
  if (unit.empty() || unit == "s") {
    scale = 1e9;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "m") {
    scale = 60e9;
  } else if (unit == "h") {
    scale = 3600e9;
  } else {
    return false;
  }
  double value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + end, value);
  if (error != std::errc() || stop != text.data() + end) return false;
  const double nanoseconds = value * scale;
  // Above 0, and within what a clock's 64-bit nanosecond count can hold (some 292 years).
  if (!(value > 0) || nanoseconds >= 9.2e18) return false;
  // To the nearest nanosecond, but never down to none: what was asked for is above 0.
  duration = Duration(std::max<Duration::rep>(1, std::llround(nanoseconds)));
  return true;
}

bool plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
#if defined(_WIN32)
  constexpr const char* kNotInAName = "/\\:";
#else
  constexpr const char* kNotInAName = "/";
#endif
  return name.find_first_of(kNotInAName) == std::string::npos;
}

bool parse_percentage(const std::string& text, double& percent) {
  std::string_view number = text;
  if (!number.empty() && number.back() == '%') number.remove_suffix(1);
  // Digits with at most one point among them, as a duration's: no sign, exponent or "inf".
  std::size_t digits = 0;
  bool point = false;
  for (const char c : number) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), percent);
  return error == std::errc() && stop == number.data() + number.size();
}

namespace {

// The separators of a path's components: what must not come out of a placeholder.
#if defined(_WIN32)
constexpr std::string_view kSeparators = "/\\:";
#else
constexpr std::string_view kSeparators = "/";
#endif

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::string placeholder_problem(std::string_view value) {
  for (std::size_t at = value.find('%'); at != std::string_view::npos;
       at = value.find('%', at + 2)) {
    const std::string_view sequence = value.substr(at, 2);
    if (sequence != "%h" && sequence != "%p" && sequence != "%%") {
      return "invalid placeholder " + quoted(sequence) + " in " + quoted(value) +
             " (%h the host's name, %p the process id, %% a percent sign)";
    }
  }
  return {};
}

bool uses_placeholder(std::string_view value, char letter) {
  for (std::size_t at = value.find('%'); at != std::string_view::npos && at + 1 < value.size();
       at = value.find('%', at + 2)) {
    if (value[at + 1] == letter) return true;
  }
  return false;
}

std::string expand_placeholders(std::string_view value, const PlaceholderValues& values,
                                std::string& expanded) {
  expanded.clear();
  // For each character of `expanded`, the placeholder's meaning that put it there; null for
  // the value's own.
  std::vector<const char*> origin;
  // Where a placeholder put nothing (an empty host's name): before which character of
  // `expanded`, and whose it was.
  std::vector<std::pair<std::size_t, const char*>> emptied;
  for (std::size_t at = 0; at < value.size(); ++at) {
    const char next = at + 1 < value.size() ? value[at + 1] : '\0';
    if (value[at] != '%' || next == '%') {
      expanded += value[at];
      origin.push_back(nullptr);
      if (value[at] == '%') ++at;
      continue;
    }
    ++at;
    const bool host = next == 'h';
    const std::string& text = host ? values.host : values.process_id;
    const char* meaning = host ? "the host's name" : "the process id";
    if (text.empty()) emptied.emplace_back(expanded.size(), meaning);
    expanded += text;
    origin.insert(origin.end(), text.size(), meaning);
  }
  if (expanded.empty()) return quoted(value) + " would become an empty name";
  const std::string became = quoted(value) + " would become " + quoted(expanded) + ": ";
  const auto refused = [&](std::size_t at, const std::string& what) {
    return became + origin[at] + " puts " + what + " into it";
  };
  // Component by component: what a placeholder put into each, and what one that put nothing
  // left of it. A component emptied so would make "%h/x" the root's "/x", and "a/%h" a
  // directory's name; one left as dots ("%h..") would go up where a name was meant.
  std::size_t start = 0;
  for (std::size_t at = 0; at <= expanded.size(); ++at) {
    const bool end = at == expanded.size() || kSeparators.find(expanded[at]) != kSeparators.npos;
    if (at < expanded.size() && origin[at] != nullptr) {
      if (end) return refused(at, "a directory separator");
      if (is_control(expanded[at])) return refused(at, "a control character");
    }
    if (!end) continue;
    const std::string_view component(expanded.data() + start, at - start);
    const bool dots = component == "." || component == "..";
    for (std::size_t i = start; i < at && dots; ++i) {
      if (origin[i] != nullptr) return refused(i, "a " + quoted(component) + " path component");
    }
    for (const auto& [before, meaning] : emptied) {
      if (before < start || before > at || !(component.empty() || dots)) continue;
      const std::string which = dots ? "a " + quoted(component) : std::string("an empty");
      return became + meaning + " is empty, which " +
             (start == 0 && component.empty() ? "makes the name absolute"
                                              : "leaves " + which + " path component in it");
    }
    start = at + 1;
  }
  return {};
}

std::string label_problem(std::string_view text) {
  if (std::find_if(text.begin(), text.end(), is_control) == text.end()) return {};
  return "invalid label " + quoted(text) + " (no control characters: it is shown on one line)";
}
