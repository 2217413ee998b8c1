// What a hostile neighbour with write access to the run directory does to test.dat, over and
// over: it puts a file of its own under the name for a moment. Whoever opens test.dat in that
// moment holds the neighbour's file, whose content another name still reaches.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace support {

struct Race {
  const char* name;
  // One round against `data`, with the neighbour's own file `precious` and a spare name
  // `spare`, both on the same file system as `data`.
  void (*step)(const std::string& data, const std::string& precious, const std::string& spare);
};

inline std::ostream& operator<<(std::ostream& out, const Race& race) {
  return out << race.name;
}

// Results are ignored throughout: each step is tried blindly, as fast as it can go.
inline constexpr Race kRaces[] = {
    {"link_then_unlink",
     [](const std::string& data, const std::string& precious, const std::string&) {
       (void)::link(precious.c_str(), data.c_str());
       (void)::unlink(data.c_str());
     }},
    {"link_rename_unlink",
     [](const std::string& data, const std::string& precious, const std::string& spare) {
       (void)::link(precious.c_str(), spare.c_str());
       (void)::rename(spare.c_str(), data.c_str());
       (void)::unlink(data.c_str());
     }},
};

// The file systems the races run on: tmpfs, and the disk under the temporary directory.
inline constexpr const char* kRaceFileSystems[] = {"/dev/shm", ""};

inline std::string file_system_name(const char* parent) {
  return *parent == '\0' ? "disk" : "tmpfs";
}

}  // namespace support
