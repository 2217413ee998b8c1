/*
 * Fills in the %h, %p and %% placeholders of named values: the system is asked for the host name
 * or process id only if some value uses them, then each value is expanded in order into both its
 * options field and its argument word.
 */
#include "cli/expanded_names.h"

#include <algorithm>

#include "platform/os.h"

namespace {

bool uses(const CommandLine& line, const std::vector<std::string>& arguments, char letter) {
  return std::any_of(line.names.begin(), line.names.end(), [&](const NamedValue& named) {
    // named.word indexes arguments directly, since they start after the program's name; offset
    // skips what precedes the value in that word.
    return uses_placeholder(std::string_view(arguments[named.word]).substr(named.offset), letter);
  });
}

}  // namespace

std::string fill_in_names(CommandLine& line, std::vector<std::string>& arguments) {
  PlaceholderValues values;
  if (uses(line, arguments, 'h') && !os::host_name(values.host)) {
    return "cannot learn the host's name for %h: " + os::describe(os::last_error());
  }
  if (uses(line, arguments, 'p')) values.process_id = std::to_string(os::process_id());
  // In the order given, so that the last of a repeated option counts, as when it was read.
  for (const NamedValue& named : line.names) {
    std::string& word = arguments[named.word];
    std::string expanded;
    if (const std::string problem =
            expand_placeholders(std::string_view(word).substr(named.offset), values, expanded);
        !problem.empty()) {
      return "option '--" + std::string(named.option) + "' value " + problem;
    }
    line.options.*named.field = expanded;
    // Only the value from offset on is replaced, so whatever stands before it in the word stays.
    word.replace(named.offset, std::string::npos, expanded);
  }
  return {};
}
