// The names -f, --json and --trace give, their placeholders filled in with what the system
// says. The command line's parser only checked them, touching nothing; this is where the
// system is asked, before any file is made.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"

// Fills in the placeholders (%h, %p, %%) of -f, --json and --trace in `line`'s options, and in
// `arguments`, the words after the program's name that `line` was read from, which then read
// as the run's document records them beside the words as given. Asks the system for the
// host's name and the process id only where a value uses them: a command line without
// placeholders costs nothing. Empty when every value could be filled in; else why not, for a
// refusal as a wrong command line's.
std::string fill_in_names(CommandLine& line, std::vector<std::string>& arguments);
