// What a hostile neighbour with write access to the run directory does to test.dat, over and
// over: it puts a file of its own under the name for a moment. Whoever opens test.dat in that
// moment holds the neighbour's file, whose content another name still reaches.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "test_files.h"
#include "test_support.h"

namespace support {

struct Race {
  const char* name;
  // One round against `data`, with the neighbour's own file `precious` and a spare name
  // `spare`, both on the same file system as `data`.
  void (*step)(const std::string& data, const std::string& precious, const std::string& spare);
};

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

// A race on a file system: the run directory, and the neighbour's precious file beside it.
class RaceTest : public ::testing::TestWithParam<std::tuple<Race, const char*>> {
 protected:
  void SetUp() override {
    const char* parent = std::get<1>(GetParam());
    if (*parent != '\0' && ::access(parent, W_OK) != 0) GTEST_SKIP() << "no " << parent;
    dir_.emplace(parent);
    outside_.emplace(parent);
    data_ = dir_->file("test.dat");
    precious_ = outside_->file("precious");
    write_file(precious_, kPreciousSize, kPrecious);
  }

  // Neighbours racing at full speed until they go out of scope, each with a spare name of
  // its own. Several at once keep one mid-step whatever the others are doing.
  std::vector<std::unique_ptr<Racer>> start_neighbours(int count) const {
    std::vector<std::unique_ptr<Racer>> neighbours;
    const Race& race = std::get<0>(GetParam());
    for (int i = 0; i < count; ++i) {
      neighbours.push_back(
          std::make_unique<Racer>([&race, data = data_, precious = precious_,
                                   spare = outside_->file("spare" + std::to_string(i))] {
            race.step(data, precious, spare);
          }));
    }
    return neighbours;
  }

  void expect_precious_intact() const {
    EXPECT_EQ(read_file(precious_), std::vector<unsigned char>(kPreciousSize, kPrecious));
  }

  static constexpr std::size_t kPreciousSize = 2'000'000;
  static constexpr unsigned char kPrecious = 0x5A;
  std::optional<ScratchDir> dir_;
  std::optional<ScratchDir> outside_;
  std::string data_;
  std::string precious_;
};

inline auto race_cases() {
  return ::testing::Combine(::testing::ValuesIn(kRaces), ::testing::ValuesIn(kRaceFileSystems));
}

inline std::string race_case_name(
    const ::testing::TestParamInfo<std::tuple<Race, const char*>>& info) {
  return std::string(std::get<0>(info.param).name) + "_on_" +
         (*std::get<1>(info.param) == '\0' ? "disk" : "tmpfs");
}

}  // namespace support
