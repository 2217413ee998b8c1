// Runs' documents through the program's one writer and one reader: a merge writes every field
// a run writes, and documents made to hurt (deep, huge, out of range, inconsistent, a FIFO, a
// terminal's escapes) are refused with status 2 or shown harmless, never a crash or a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "case_name.h"
#include "document_runs.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using support::make_run;
using support::Outcome;
using support::read_text;
using support::run_program;
using support::ScratchDir;

// A merged document's platform holds every field a run's does, each the runs' common value;
// each source keeps its run's platform whole.
TEST(MergedDocumentTest, ItsPlatformHasEveryFieldOfARunsWithTheCommonValue) {
  ScratchDir logs;
  make_run(logs.file("a.json"), "20", logs);
  make_run(logs.file("b.json"), "20", logs);
  const Outcome merged = run_program({.args = {"--merge", logs.file("a.json"), logs.file("b.json"),
                                               "--json=" + logs.file("m.json")}},
                                     logs);
  ASSERT_EQ(merged.status, 0) << merged.err;
  const json a = json::parse(read_text(logs.file("a.json")));
  const json b = json::parse(read_text(logs.file("b.json")));
  const json m = json::parse(read_text(logs.file("m.json")));
  std::vector<std::string> run_keys, merged_keys;
  for (const auto& [key, value] : a["platform"].items()) run_keys.push_back(key);
  for (const auto& [key, value] : m["platform"].items()) merged_keys.push_back(key);
  EXPECT_EQ(merged_keys, run_keys);
  ASSERT_TRUE(a["platform"].contains("delete"));
  ASSERT_TRUE(a["platform"].contains("delete_fallbacks"));
  for (const auto& [key, value] : a["platform"].items()) {
    // Both runs ran here, one after the other: every field is common, and none is null.
    ASSERT_EQ(value, b["platform"][key]) << key;
    EXPECT_EQ(m["platform"][key], value) << key;
  }
  ASSERT_EQ(m["sources"].size(), 2u);
  EXPECT_EQ(m["sources"][0]["platform"], a["platform"]);
  EXPECT_EQ(m["sources"][1]["platform"], b["platform"]);
  // Every top-level field of a run's is in the merge's too.
  for (const auto& [key, value] : a.items()) EXPECT_TRUE(m.contains(key)) << key;
}

// ---- Files made to hurt the readers of --compare, --merge and --baseline.

struct HostileFile {
  const char* name;
  void (*make)(const std::string& path);
  const char* problem;  // a part of the message
};

std::ostream& operator<<(std::ostream& out, const HostileFile& h) {
  return out << h.name;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class HostileFileTest : public ::testing::TestWithParam<HostileFile> {};

// Refused with status 2 and a short message naming the file, at once, by every mode; nothing
// written, and no run started.
TEST_P(HostileFileTest, IsRefusedWithStatusTwoNamingIt) {
  const HostileFile& h = GetParam();
  ScratchDir logs;
  make_run(logs.file("good.json"), "20", logs);
  const std::string bad = logs.file("bad.json");
  h.make(bad);
  ScratchDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--compare", logs.file("good.json"), bad},
        std::vector<std::string>{"--merge", logs.file("good.json"), bad,
                                 "--json=" + logs.file("out.json")},
        std::vector<std::string>{"-n", "5", "--baseline=" + bad}}) {
    const Outcome mode = run_program({.args = args, .directory = dir.path()}, logs);
    EXPECT_EQ(mode.status, 2) << args[0] << ": " << mode.err.substr(0, 1000);
    EXPECT_EQ(mode.out, "") << args[0];
    EXPECT_EQ(mode.err.rfind("wipe_stress: " + bad + ": ", 0), 0u) << mode.err.substr(0, 1000);
    EXPECT_NE(mode.err.find(h.problem), std::string::npos) << mode.err.substr(0, 1000);
    EXPECT_LT(mode.err.size(), 1000u) << args[0];
    EXPECT_FALSE(support::name_exists(logs.file("out.json"))) << args[0];
  }
  EXPECT_TRUE(support::entries(dir.path()).empty()) << "the baseline's run started";
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFileTest,
    ::testing::Values(
        // Opened for reading, a FIFO with no writer would hold the program for ever.
        HostileFile{"a_fifo",
                    [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                    "not a regular file"},
        HostileFile{"a_directory",
                    [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
                    "not a regular file"},
        // 100,000 deep, once a crash of the whole program by its stack.
        HostileFile{"nested_100000_deep",
                    [](const std::string& path) {
                      write_text(path, R"({"schema": 1, "program": "wipe_stress", "kind": )" +
                                           std::string(100'000, '[') + std::string(100'000, ']') +
                                           "}");
                    },
                    "nested more than 64 deep"},
        HostileFile{"schema_1e999",
                    [](const std::string& path) {
                      write_text(path, R"({"schema": 1e999, "program": "wipe_stress"})");
                    },
                    "number overflow"},
        // Sparse: the size alone refuses it, before a byte is read.
        HostileFile{"larger_than_64_mib",
                    [](const std::string& path) {
                      write_text(path, "");
                      ASSERT_EQ(::truncate(path.c_str(), (64 << 20) + 1), 0);
                    },
                    "larger than any --json document (64 MiB)"}),
    support::CaseName());

}  // namespace
