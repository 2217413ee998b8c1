// libFuzzer target for the command line: the input is split into argv words at NUL bytes and
// read by parse_command_line, which touches no file. Beyond the sanitizers' own findings it
// checks what the program promises about each outcome, and aborts, so that libFuzzer keeps the
// input, when one does not hold:
//   - a refusal is one line: "wipe_stress: ...; see 'wipe_stress --help'\n";
//   - a run's values are within their documented ranges (and --delete=classic only on Windows),
//     and --compare has its two documents and --merge at least one;
//   - the same words read twice give the same result, whatever getopt kept from the last call;
//   - the names of -f, --json and --trace hold only the placeholders %h, %p and %%, a label no
//     control character, and where each name stands among the words is where its value is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace {

// More words than any real command line needs; longer inputs only slow the search down.
constexpr std::size_t kMaxWords = 64;

std::vector<std::string> words_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"wipe_stress"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size() && words.size() <= kMaxWords) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    words.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  // No input is no arguments, not one empty argument.
  if (size == 0) words.pop_back();
  return words;
}

// Text with its control characters and other bytes outside printable ASCII as \xNN, so that
// the report shows what the input held.
std::string visible(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown;
}

[[noreturn]] void broken(const std::vector<std::string>& words, const char* promise,
                         std::string_view detail) {
  std::fprintf(stderr, "broken promise: %s\n  got: %s\n  command line:", promise,
               visible(detail).c_str());
  for (const std::string& word : words) std::fprintf(stderr, " [%s]", visible(word).c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

void check_refusal(const std::vector<std::string>& words, const std::string& error) {
  constexpr std::string_view kStart = "wipe_stress: ";
  constexpr std::string_view kEnd = "; see 'wipe_stress --help'\n";
  const std::string_view text = error;
  if (text.size() < kStart.size() + kEnd.size() || text.substr(0, kStart.size()) != kStart ||
      text.substr(text.size() - kEnd.size()) != kEnd) {
    broken(words, "a refusal starts with \"wipe_stress: \" and ends pointing to --help", error);
  }
  // One line: its only line break is the last character. A carriage return would start the
  // line over on a terminal and hide the start of the message.
  if (text.find_first_of("\n\r") != text.size() - 1) {
    broken(words, "a refusal is exactly one line", error);
  }
}

void check_comparing(const std::vector<std::string>& words, const Options& o);

void check_run(const std::vector<std::string>& words, const Options& o) {
  if (o.jobs < 1 || o.jobs > 256) broken(words, "jobs are 1 to 256", std::to_string(o.jobs));
  if (o.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    broken(words, "the size is at most 2^63 - 1", std::to_string(o.size));
  }
  for (const auto* d : {&o.duration, &o.interval, &o.wait_free}) {
    if (d->has_value() && (*d)->count() <= 0) {
      broken(words, "a duration is above 0", std::to_string((*d)->count()) + " ns");
    }
  }
  // Standard output carries the tally: no results file may be taken for it.
  if (o.json == "-" || o.trace == "-") broken(words, "no results file is \"-\"", o.json + o.trace);
  // Said again here rather than asked of plain_file_name, which would only agree with itself.
  if (o.file.empty() || o.file == "." || o.file == ".." || o.file.find('/') != std::string::npos) {
    broken(words, "the file name is a plain name", o.file);
  }
#if !defined(_WIN32)
  if (o.deletion == file_ops::DeleteSemantics::kClassic) {
    broken(words, "only Windows deletes the older way", "--delete=classic accepted");
  }
#endif
  for (const char c : o.label) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      broken(words, "a label is one line", o.label);
  }
  check_comparing(words, o);
}

// Every -f, --json and --trace value is where the parser says it stands, and holds only the
// placeholders that can be filled in; the last one given is the one the options hold.
void check_names(const std::vector<std::string>& words, const CommandLine& line) {
  for (const NamedValue& named : line.names) {
    if (named.word + 1 >= words.size() || named.offset > words[named.word + 1].size()) {
      broken(words, "a name stands among the words", std::to_string(named.word));
    }
    const std::string value = words[named.word + 1].substr(named.offset);
    if (!placeholder_problem(value).empty())
      broken(words, "a name's placeholders are known", value);
  }
  if (!line.names.empty()) {
    const NamedValue& last = line.names.back();
    if (words[last.word + 1].substr(last.offset) != line.options.*last.field) {
      broken(words, "the last name given is the one held", line.options.*last.field);
    }
  }
}

void check_comparing(const std::vector<std::string>& words, const Options& o) {
  if (!(o.max_slowdown >= 0 && o.max_slowdown <= 10000)) {
    broken(words, "the slowdown is 0% to 10000%", std::to_string(o.max_slowdown));
  }
  if (!(o.confidence >= 50 && o.confidence < 100)) {
    broken(words, "the confidence is 50% up to below 100%", std::to_string(o.confidence));
  }
}

CommandLine parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(words.size()), argv.data());
}

bool same(const CommandLine& a, const CommandLine& b) {
  const Options& x = a.options;
  const Options& y = b.options;
  return a.command == b.command && a.error == b.error && x.cycles == y.cycles &&
         x.directory == y.directory && x.verbose == y.verbose && x.stats == y.stats &&
         x.file == y.file && x.size == y.size && x.jobs == y.jobs && x.duration == y.duration &&
         x.interval == y.interval && x.wait_free == y.wait_free && x.json == y.json &&
         x.trace == y.trace && x.label == y.label && x.deletion == y.deletion &&
         x.progress == y.progress && x.documents == y.documents && x.baseline == y.baseline &&
         x.max_slowdown == y.max_slowdown && x.confidence == y.confidence;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> words = words_of(data, size);
  const CommandLine line = parse(words);
  // getopt keeps state between calls; a parse must not depend on the one before it (a --help
  // met inside a cluster leaves getopt part-way through that word).
  if (!same(line, parse(words))) broken(words, "the same words give the same result", line.error);
  switch (line.command) {
    case Command::kUsageError:
      check_refusal(words, line.error);
      break;
    case Command::kRun:
      if (!line.error.empty()) broken(words, "a run carries no error", line.error);
      check_run(words, line.options);
      check_names(words, line);
      break;
    case Command::kCompare:
      if (line.options.documents.size() != 2) broken(words, "--compare has two documents", "");
      check_comparing(words, line.options);
      check_names(words, line);
      break;
    case Command::kMerge:
      if (line.options.documents.empty()) broken(words, "--merge has a document", "");
      check_names(words, line);
      break;
    case Command::kHelp:
    case Command::kVersion:
      break;
  }
  return 0;
}
