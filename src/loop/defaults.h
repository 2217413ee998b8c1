// What the program is called, and what a run is when no option changes it. Written once, in
// the lowest layer that uses them (the loop makes the data file; the reporters and the command
// line name the program), so that the help, the document and the loop cannot disagree.
#pragma once

#include <cstdint>

// The name the messages start with and the JSON documents carry in "program".
inline constexpr const char* kProgramName = "wipe_stress";

// The data file's name in the working directory, and the payload's length in bytes.
inline constexpr const char* kDefaultFileName = "test.dat";
inline constexpr std::uint64_t kDefaultFileSize = 1'000'000;
