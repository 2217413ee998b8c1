#include "cli/option_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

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
