// The values the options take, each read on its own: no getopt, no file, no system call, so
// that each can be tested and fuzzed alone. The table in options.cpp says which option takes
// which.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/delete_semantics.h"

// Durations as the command line gives them (-t, -i, -w), to the nanosecond.
using Duration = std::chrono::nanoseconds;

inline constexpr unsigned kMaxJobs = 256;

// `text` in single quotes, its control characters as \xNN: a line break in a value must not
// split a message, which is one line.
std::string quoted(std::string_view text);

// Each false on anything malformed:
//   size: digits and at most one suffix, K M G (powers of 1024) or KB MB GB (of 1000), up to
//         2^63 - 1;
//   duration: a number above 0, fractions allowed, with an optional unit ms, s, m or h
//         (seconds when none);
//   file name: a plain name in the working directory, not "." or "..", no separator (nor, on
//         Windows, ':', which would name an alternate stream);
//   percentage: digits with at most one point, and an optional "%" after them;
//   jobs: a whole number of workers, 1 to kMaxJobs.
bool parse_size(const std::string& text, std::uint64_t& size);
bool parse_duration(const std::string& text, Duration& duration);
bool plain_file_name(const std::string& name);
bool parse_percentage(const std::string& text, double& percent);
bool parse_jobs(std::string_view text, unsigned& jobs);

// Each gives why `text` is not such a value, or empty when it is one:
//   cycles: a whole number from 1 up, digits only, no larger than the counter holds;
//   deletion: platform, posix, or (on Windows only) classic.
std::string parse_cycles(std::string_view text, std::uint64_t& cycles);
std::string parse_deletion(std::string_view text, file_ops::DeleteSemantics& deletion);

// The placeholders that -f, --json and --trace take, so that one command line names other
// files on each host and in each process: %h the host's name, %p the process id, %% a percent
// sign.
// Why `value` holds a "%" that starts none of them (one at its end too), or empty.
std::string placeholder_problem(std::string_view value);
// Whether `value` holds the placeholder "%" `letter`, so that the system is asked only for what
// is used.
bool uses_placeholder(std::string_view value, char letter);

// What the placeholders stand for, as the system gave them.
struct PlaceholderValues {
  std::string host;
  std::string process_id;
};

// `value`, whose placeholders placeholder_problem() passed, with them filled in. Gives why not
// (and leaves `expanded` unspecified) when what is filled in would put into the name a
// directory separator ("/"; on Windows also "\" and ":"), a control character, or a "." or ".."
// path component, when a placeholder that fills in nothing (an empty host's name) would leave
// a path component empty (which makes "%h/x" absolute) or "." or "..", or when the name would
// be empty: one host's odd name must not aim a results file elsewhere, nor into a line of its
// own.
std::string expand_placeholders(std::string_view value, const PlaceholderValues& values,
                                std::string& expanded);

// What a label may be: any text but an empty one, without control characters, so that it
// stays one line wherever it is shown. Why `text` is not one, or empty.
std::string label_problem(std::string_view text);
