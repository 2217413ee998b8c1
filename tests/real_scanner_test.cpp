// The program beside a real on-access scanner: ClamAV's clamonacc, with prevention on, watching
// the directory the program works in. A clean payload is scanned and let through; a payload
// that the database matches is refused where the scanner reads it, at the wipe; a scanner that
// fails closed refuses the create. Skipped where ClamAV cannot run (not root, no fanotify
// permission events, ClamAV not installable); with CI=true as root that is a failure.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "clamav_scanner.h"
#include "platform/unique_fd.h"
#include "stress_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using support::ClamavScanner;
using support::lines_of;
using support::read_text;
using support::ScratchDir;
using support::StressProcess;
using support::tally;
using support::Verdicts;
using VerdictMap = std::map<std::string, Verdicts>;

constexpr std::uint64_t kPayloadSize = 1'000'000;

// A CI job as root must see the scanner run; anywhere else a machine without it skips.
bool must_run() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true" && support::running_as_root();
}

// (step, symbolic name) -> count, from the JSON document's failure table.
std::map<std::pair<std::string, std::string>, std::uint64_t> failures(const nlohmann::json& json) {
  std::map<std::pair<std::string, std::string>, std::uint64_t> table;
  for (const auto& row : json["failures"]) {
    table[{row["step"].get<std::string>(), row["name"].get<std::string>()}] +=
        row["count"].get<std::uint64_t>();
  }
  return table;
}

std::uint64_t found_in(const VerdictMap& verdicts) {
  std::uint64_t found = 0;
  for (const auto& [name, file] : verdicts) found += file.found;
  return found;
}

// Counts the creates and deletions of one name in a directory, as inotify reports them. Both
// are watched so that the events alternate: inotify merges an event into an identical one
// before it that has not been read yet.
class NameEvents {
 public:
  NameEvents(const std::string& dir, std::string name)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
    EXPECT_TRUE(fd_);
    EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_DELETE), 0);
  }

  // Reads what has happened since the last call.
  void read() {
    alignas(inotify_event) char events[8192];
    for (ssize_t size; (size = ::read(fd_.get(), events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u);
        if (event->len > 0 && name_ == event->name) {
          created += (event->mask & IN_CREATE) != 0 ? 1 : 0;
          deleted += (event->mask & IN_DELETE) != 0 ? 1 : 0;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::uint64_t created = 0;
  std::uint64_t deleted = 0;

 private:
  UniqueFd fd_;
  std::string name_;
};

// A scanner of the test's own for each test, stopped at its end whatever happens.
class RealScanner {
 protected:
  void start(const support::ClamavSetup& setup) {
    const std::string why = ClamavScanner::unavailable();
    if (!why.empty()) {
      if (must_run()) FAIL() << why << " (CI=true as root: the real scanner must run here)";
      GTEST_SKIP() << why;
    }
    try {
      scanner_.emplace(setup);
    } catch (const std::exception& e) {
      FAIL() << "ClamAV did not come up: " << e.what();
    }
  }

  std::optional<ClamavScanner> scanner_;
  ScratchDir logs_;  // the program's standard error and JSON, outside the watched directory
};

// ---- A clean payload: scanned at every open, let through, nothing fails.

struct CleanCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> files;  // the names the run works on
};

class CleanPayloadTest : public RealScanner, public ::testing::TestWithParam<CleanCase> {
 protected:
  void SetUp() override { start({}); }
};

// Three opens a cycle reach the scanner, and each gets a clean verdict: the create, the
// wipe's open of the full file, the re-create.
TEST_P(CleanPayloadTest, EveryOpenIsScannedCleanAndEveryStepWorks) {
  const CleanCase& c = GetParam();
  constexpr std::uint64_t kCycles = 300;
  std::vector<std::string> args = {"-n", std::to_string(kCycles), "-s", "--json",
                                   logs_.file("run.json")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run(
      {.args = args, .directory = scanner_->watched(), .stderr_file = logs_.file("err")});
  const std::vector<std::string> lines = lines_of(run.read_rest(120s));
  EXPECT_EQ(run.wait_exit(120s), 0) << read_text(logs_.file("err"));
  ASSERT_EQ(lines.size(), kCycles);
  EXPECT_EQ(lines.back(), tally(kCycles, 0));

  const nlohmann::json json = nlohmann::json::parse(read_text(logs_.file("run.json")));
  EXPECT_EQ(json["ok"], kCycles);
  EXPECT_EQ(json["payload_failures"], 0);
  EXPECT_EQ(json["wipe_failures"], 0);
  EXPECT_TRUE(json["failures"].empty()) << json["failures"].dump(2);
  ASSERT_EQ(json["workers"].size(), c.files.size());

  VerdictMap expected;
  for (std::size_t k = 0; k < c.files.size(); ++k) {
    expected[c.files[k]].clean = 3 * json["workers"][k]["cycles"].get<std::uint64_t>();
  }
  // A verdict reaches the log a little after clamonacc has its answer.
  const VerdictMap seen = scanner_->wait_for_verdicts([&](const VerdictMap& now) {
    for (const auto& [name, file] : expected) {
      if (!now.contains(name) || now.at(name).clean < file.clean) return false;
    }
    return true;
  });
  ASSERT_EQ(seen.size(), expected.size()) << scanner_->logs();
  for (const auto& [name, file] : expected) {
    EXPECT_EQ(seen.at(name).clean, file.clean) << name;
    EXPECT_EQ(seen.at(name).found, 0u) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clean, CleanPayloadTest,
    ::testing::Values(CleanCase{"one_worker", {}, {"test.dat"}},
                      CleanCase{"four_workers",
                                {"-j", "4"},
                                {"test-1.dat", "test-2.dat", "test-3.dat", "test-4.dat"}},
                      CleanCase{"a_name_scanners_look_at", {"-f", "setup.exe"}, {"setup.exe"}}),
    support::CaseName());

// ---- A payload the database matches, as the program writes it: 1,000,000 zero bytes.

struct DetectedCase {
  const char* name;
  std::vector<std::string> args;
  bool waits;  // -w: the run measures blocked names
};

class DetectedPayloadTest : public RealScanner, public ::testing::TestWithParam<DetectedCase> {
 protected:
  void SetUp() override {
    support::write_file(samples_.file("payload"), kPayloadSize, 0);
    start({.detect = {{"WipeStressPayload", samples_.file("payload")}}});
  }

  ScratchDir samples_;
};

// The create's open sees an empty file and is let through; the wipe's open sees the payload
// and is refused, so the file stays and the re-create finds the name taken. The wipe never ran,
// so there is no deleted name to wait for: nothing is measured as blocked, and the file that
// was never overwritten is not deleted to make room. Only the next cycle's create takes the
// name away, as it takes whatever it finds there.
TEST_P(DetectedPayloadTest, TheWipesOpenIsRefusedAndTheFileStays) {
  const DetectedCase& c = GetParam();
  constexpr std::uint64_t kCycles = 30;
  NameEvents names(scanner_->watched(), "test.dat");
  std::vector<std::string> args = {"-n", std::to_string(kCycles), "-v", "--json",
                                   logs_.file("run.json")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run(
      {.args = args, .directory = scanner_->watched(), .stderr_file = logs_.file("err")});
  const std::vector<std::string> lines = lines_of(run.read_rest(120s));
  EXPECT_EQ(run.wait_exit(120s), 1);
  ASSERT_EQ(lines.size(), kCycles);
  EXPECT_EQ(lines.back(), tally(0, kCycles));

  const nlohmann::json json = nlohmann::json::parse(read_text(logs_.file("run.json")));
  EXPECT_EQ(json["bad"], kCycles);
  EXPECT_EQ(json["wipe_failures"], kCycles);
  const std::map<std::pair<std::string, std::string>, std::uint64_t> want = {
      {{"wipe", "EPERM"}, kCycles}, {{"re-create", "EEXIST"}, kCycles}};
  EXPECT_EQ(failures(json), want) << read_text(logs_.file("err"));
  if (c.waits) {
    ASSERT_TRUE(json["latency"].contains("name blocked")) << json["latency"].dump(2);
    EXPECT_EQ(json["latency"]["name blocked"]["count"], 0);
  }

  // One detection for each refused wipe.
  const VerdictMap seen =
      scanner_->wait_for_verdicts([](const VerdictMap& now) { return found_in(now) >= kCycles; });
  EXPECT_EQ(found_in(seen), json["wipe_failures"].get<std::uint64_t>()) << scanner_->logs();

  // Each cycle made one file, and every one but the last was taken away by the next create.
  names.read();
  EXPECT_EQ(names.created, kCycles);
  EXPECT_EQ(names.deleted, kCycles - 1);
  const std::string left = scanner_->watched() + "/test.dat";
  EXPECT_EQ(std::filesystem::file_size(left), kPayloadSize);
}

INSTANTIATE_TEST_SUITE_P(Detected, DetectedPayloadTest,
                         ::testing::Values(DetectedCase{"plain", {}, false},
                                           DetectedCase{
                                               "waiting_for_the_name", {"-w", "1s"}, true}),
                         support::CaseName());

// ---- A scanner that fails closed, without its daemon: every open is refused.

struct FailClosedCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

class FailClosedTest : public RealScanner, public ::testing::TestWithParam<FailClosedCase> {
 protected:
  void SetUp() override {
    start({.deny_on_error = true});
    if (scanner_) scanner_->stop_daemon();
  }
};

// The create is refused and the run ends at once with "bad creat". Only a bounded run fails by
// its status: the plain one ends with status 0, as it always has, though nothing ever worked.
TEST_P(FailClosedTest, TheCreateIsRefused) {
  const FailClosedCase& c = GetParam();
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run(
      {.args = args, .directory = scanner_->watched(), .stderr_file = logs_.file("err")});
  EXPECT_EQ(run.read_rest(60s), "bad creat\n");
  EXPECT_EQ(run.wait_exit(60s), c.status);
  EXPECT_EQ(read_text(logs_.file("err")),
            "wipe_stress: cycle 1: create: Operation not permitted\n");
}

INSTANTIATE_TEST_SUITE_P(FailClosed, FailClosedTest,
                         ::testing::Values(FailClosedCase{"bounded", {"-n", "5"}, 1},
                                           FailClosedCase{"plain", {}, 0}),
                         support::CaseName());

}  // namespace
