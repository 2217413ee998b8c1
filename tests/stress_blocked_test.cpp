// A blocked name and the ways of deleting, against the real program: the window a re-create
// waits for a name someone holds, and what each --delete way reports. Run against the Windows
// build under Wine as well, where a case applies there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "cli/options.h"
#include "run_summary.h"
#include "stress_process.h"
#include "test_support.h"

#if defined(__linux__)
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#endif

namespace {

using support::operator<<;  // prints a case as its name

using namespace std::chrono_literals;
using support::entries;
using support::lines_of;
using support::parse_tally;
using support::plain_lines;
using support::read_text;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;
using support::Tally;

// ---- The blocked window: how long after a failed re-create a new file could be made.

// Reads the JSON file's "name blocked" entry.
nlohmann::json name_blocked(const std::string& json_path) {
  const nlohmann::json json = nlohmann::json::parse(read_text(json_path));
  EXPECT_TRUE(json["latency"].contains("name blocked")) << json.dump(2);
  return json["latency"]["name blocked"];
}

#if defined(__linux__)
// Counts the closes of `path` after writing, as inotify reports them.
class WriteCloses {
 public:
  explicit WriteCloses(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE), 0);
  }
  ~WriteCloses() { ::close(fd_); }
  WriteCloses(const WriteCloses&) = delete;
  WriteCloses& operator=(const WriteCloses&) = delete;

  // Waits for the `count`th close; false if none comes for as long as a hang takes.
  bool wait_for(int count) const {
    for (int seen = 0; seen < count;) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(support::kHangBound.count())) != 1) return false;
      alignas(inotify_event) char events[4096];
      const ssize_t size = ::read(fd_, events, sizeof events);
      if (size <= 0) return false;
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_CLOSE_WRITE) != 0) ++seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
};

// A run directory that forbids deletion, as `chattr +i` makes it, with test.dat already in it
// (the cycle's create empties a file it cannot remove in place, so the run can start), and the
// closes of test.dat after writing counted; let go at the end, whatever happens.
class UndeletableDir {
 public:
  UndeletableDir() {
    support::write_file(dir.file("test.dat"), 0, 0);
    closes_.emplace(dir.file("test.dat"));
    held_ = support::set_inode_flag(dir.path(), FS_IMMUTABLE_FL, true);
  }
  ~UndeletableDir() { release(); }
  UndeletableDir(const UndeletableDir&) = delete;
  UndeletableDir& operator=(const UndeletableDir&) = delete;

  // False where the file system keeps no immutable flag.
  bool held() const { return held_; }
  bool release() { return support::set_inode_flag(dir.path(), FS_IMMUTABLE_FL, false); }
  // Waits until the wipe has closed the cycle's file: the second close of a write to it,
  // after the payload's. Its deletion fails, and the re-create finds the name taken,
  // microseconds later.
  bool wait_for_the_wipe() const { return closes_->wait_for(2); }

  ScratchDir dir;

 private:
  std::optional<WriteCloses> closes_;
  bool held_ = false;
};

struct BlockedCase {
  const char* name;
  const char* wait;                     // -w
  std::optional<int> release_after_ms;  // when the directory lets go, after the failure
  std::uint64_t came_free;              // "name blocked" count
  std::uint64_t never_free;
};

class BlockedNameTest : public ::testing::TestWithParam<BlockedCase> {};

// A directory that forbids deletion keeps the wipe from deleting the cycle's file, so the
// re-create finds the name taken; a helper lets go of the directory after a known time.
TEST_P(BlockedNameTest, MeasuresTheWindowUntilTheDirectoryLetsGo) {
  const BlockedCase& c = GetParam();
  if (!support::running_as_root()) GTEST_SKIP() << "needs root for inode flags";
  if (support::program_is_emulated()) GTEST_SKIP() << "Linux inode flags";
  UndeletableDir held;
  if (!held.held()) GTEST_SKIP() << "the file system keeps no immutable flag";
  const ScratchDir& dir = held.dir;
  ScratchDir logs;
  StressProcess run({.args = {"-n", "1", "-v", "-w", c.wait, "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  // From just before the wipe's close to the program's end: the window it measures lies
  // within, however slow the machine.
  std::optional<std::chrono::steady_clock::time_point> wiped;
  if (c.release_after_ms) {
    ASSERT_TRUE(held.wait_for_the_wipe()) << read_text(logs.file("err"));
    wiped = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(*c.release_after_ms));
    ASSERT_TRUE(held.release());
  }
  EXPECT_EQ(run.read_rest(), support::tally(0, 1) + "\n");
  EXPECT_EQ(run.wait_exit(), 1);  // a bad cycle fails a bounded run
  const nlohmann::json blocked = name_blocked(logs.file("run.json"));
  EXPECT_EQ(blocked["count"], c.came_free);
  EXPECT_EQ(blocked["never_free"], c.never_free);
  if (c.release_after_ms) {
    // The hold began once the wipe had closed the file, just before the failure, so the
    // window is about the hold; half of it is slack for a program held up between its wipe
    // and its re-create on a busy machine. It cannot be longer than the test's own view of it.
    const double held_us = *c.release_after_ms * 1000.0;
    const double outer_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - *wiped)
            .count();
    EXPECT_GE(blocked["min_us"].get<double>(), held_us / 2);
    EXPECT_LE(blocked["max_us"].get<double>(), outer_us);
    // The file the cycle made is gone; the new one is there, empty.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"test.dat"});
    EXPECT_EQ(std::filesystem::file_size(dir.file("test.dat")), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Holds, BlockedNameTest,
                         // The wait allowed is there to catch a hang only.
                         ::testing::Values(BlockedCase{"released_after_a_second", "5m", 1000, 1, 0},
                                           BlockedCase{"held_longer_than_the_wait", "200ms",
                                                       std::nullopt, 0, 1}),
                         support::CaseName());

// A stop signal ends a wait for a blocked name at once, however long it was allowed to be,
// and the run owes its summary as ever: the name never came free.
TEST(BlockedNameTest, AStopSignalEndsTheWait) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root for inode flags";
  if (support::program_is_emulated()) GTEST_SKIP() << "Linux inode flags";
  UndeletableDir held;
  if (!held.held()) GTEST_SKIP() << "the file system keeps no immutable flag";
  ScratchDir logs;
  StressProcess run(
      {.args = {"-w", "1h", "-s"}, .directory = held.dir.path(), .stderr_file = logs.file("err")});
  ASSERT_TRUE(held.wait_for_the_wipe());
  std::this_thread::sleep_for(100ms);
  run.send(SIGINT);
  EXPECT_EQ(run.wait_signaled(), SIGINT);
  const support::Summary summary = support::parse_summary(read_text(logs.file("err")));
  EXPECT_EQ(summary.facts.at("never free"), "1");
  EXPECT_EQ(support::count_of(summary, "bad"), 1u);
}
#endif

// A re-create refused for another reason than a taken name is not waited for.
TEST(BlockedNameTest, ARefusedCreateIsNotRetried) {
  if (support::program_is_emulated()) GTEST_SKIP() << "the fault shim works on native programs";
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-n", "2", "-w", "2m", "-s", "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .env = {{"WIPE_SHIM_FAIL_RECREATE", "1"}},
                     .stderr_file = logs.file("err"),
                     .fault_shim = true});
  EXPECT_EQ(run.read_rest(), support::tally(0, 1) + "\n" + support::tally(1, 1) + "\n");
  EXPECT_EQ(run.wait_exit(), 1);
  const nlohmann::json blocked = name_blocked(logs.file("run.json"));
  EXPECT_EQ(blocked["count"], 0);
  EXPECT_EQ(blocked["never_free"], 0);
  const support::Summary summary = support::parse_summary(read_text(logs.file("err")));
  EXPECT_EQ(summary.facts.at("never free"), "0");
  EXPECT_LT(std::stod(summary.facts.at("elapsed")), 120.0) << "the refused create was retried";
  EXPECT_EQ(summary.failures.at({"re-create", "Permission denied (EACCES)"}), 1u);
}

// Windows: a scanner stand-in holds the cycle's file once it holds the payload, sharing reading
// and writing but not deletion: the wipe overwrites the file but cannot delete it, and the name
// is blocked until it lets go. (Sharing no writing, it would land before or after the wipe's
// open by chance, and a wipe that never ran rightly measures no blocked name.)
TEST(BlockedNameTest, MeasuresHowLongAHolderKeepsTheNameOnWindows) {
  const char* holder = std::getenv("WIPE_STRESS_HOLDER");
  if (!support::program_is_emulated() || holder == nullptr) {
    GTEST_SKIP() << "Windows only: set WIPE_STRESS_EMULATOR and WIPE_STRESS_HOLDER";
  }
  ScratchDir dir;
  ScratchDir logs;
  // Unbounded, and ended by Ctrl+C once the held cycle is counted, so that it lasts as long
  // as the holder takes to start (seconds under emulation, more on a busy machine); the JSON
  // is written on the way out. The wait allowed is there to catch a hang only.
  StressProcess run({.args = {"-w", "5m", "-v", "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  ASSERT_TRUE(run.read_line().has_value());
  const auto holder_started = std::chrono::steady_clock::now();
  StressProcess hold({.program = holder,
                      .args = {"test.dat", "3000", "nonempty", "share-write"},
                      .directory = dir.path()});
  ASSERT_EQ(hold.read_line(), "held");
  EXPECT_EQ(hold.wait_exit(), 0);
  // The held cycle's line comes once the name is free again; bounded by lines, not by time.
  std::optional<Tally> counted;
  for (int lines = 0; lines < 1'000'000 && !(counted && counted->bad > 0); ++lines) {
    const std::optional<std::string> line = run.read_line();
    ASSERT_TRUE(line.has_value()) << "the run stopped before the held cycle was counted";
    counted = parse_tally(*line);
    ASSERT_TRUE(counted.has_value()) << *line;
  }
  ASSERT_EQ(counted->bad, 1u) << "the held cycle never counted bad";
  const double outer_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - holder_started)
          .count();
  run.send(SIGINT);
  run.read_rest();
  // A console program that Ctrl+C ends exits with STATUS_CONTROL_C_EXIT, whose low byte Wine
  // passes on.
  EXPECT_EQ(run.wait_exit(), 0x3A);
  const nlohmann::json blocked = name_blocked(logs.file("run.json"));
  EXPECT_EQ(blocked["count"], 1);
  EXPECT_EQ(blocked["never_free"], 0);
  // The hold began just before the wipe failed, and lasted 3 s: a third of that is slack for
  // a program held up between the holder's open and its wipe. Nor can the window be longer
  // than the test saw from the holder's start to the held cycle's line.
  EXPECT_GE(blocked["min_us"].get<double>(), 1'000'000);
  EXPECT_LE(blocked["max_us"].get<double>(), outer_us);
  const std::string err = plain_lines(read_text(logs.file("err")));
  EXPECT_NE(err.find(": wipe: "), std::string::npos) << err;
}

// ---- How names are deleted (--delete): each way says in the summary and the JSON which
// semantics its deletions had, and the ways agree with one another and with what the holder
// of a deleted file meets.

struct DeleteRun {
  std::optional<int> status;
  std::string err;   // the program's standard error without Wine's own lines
  std::string wine;  // Wine's own lines, which explain a program that never started
  std::optional<nlohmann::json> platform;  // the JSON's platform section, where it was written
  std::string summary;                     // the summary's "delete" line, where it was printed
  std::vector<std::string> left;           // the run's directory afterwards
};

DeleteRun run_deleting(const std::string& how) {
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-n", "3", "-s", "--delete=" + how, "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  run.read_rest(60s);
  DeleteRun result;
  result.status = run.wait_exit(60s);
  // Without Wine's own word on the volume it cannot name, which its JSON run prints as root.
  for (const std::string& line : lines_of(plain_lines(read_text(logs.file("err"))))) {
    (line.starts_with("wine: ") ? result.wine : result.err) += line + "\n";
  }
  if (std::filesystem::exists(logs.file("run.json"))) {
    result.platform = nlohmann::json::parse(read_text(logs.file("run.json")))["platform"];
  }
  if (result.err.starts_with("wipe_stress: summary\n")) {
    result.summary = support::parse_summary(result.err).facts["delete"];
  }
  result.left = entries(dir.path());
  return result;
}

TEST(DeleteOptionTest, EachWayReportsTheSemanticsItsDeletionsHad) {
  const DeleteRun platform = run_deleting("platform");
  const DeleteRun classic = run_deleting("classic");
  const DeleteRun posix = run_deleting("posix");
  ASSERT_EQ(platform.status, 0) << platform.err << platform.wine;
  ASSERT_TRUE(platform.platform.has_value());
  const std::string semantics = (*platform.platform)["delete"];
  const std::uint64_t fallbacks = (*platform.platform)["delete_fallbacks"];
  if (!support::program_is_emulated()) {
    // An unlink releases the name at once: POSIX semantics, and nothing to fall back from.
    for (const DeleteRun* run : {&platform, &posix}) {
      EXPECT_EQ(run->status, 0) << run->err << run->wine;
      ASSERT_TRUE(run->platform.has_value());
      EXPECT_EQ((*run->platform)["delete"], "posix");
      EXPECT_EQ((*run->platform)["delete_fallbacks"], 0);
      EXPECT_EQ(run->summary, "posix");
    }
    // The older Windows way cannot be had: a usage error, before anything is touched.
    EXPECT_EQ(classic.status, kUsageErrorStatus);
    EXPECT_EQ(classic.err,
              "wipe_stress: option '--delete=classic' is for Windows only (here platform and "
              "posix both unlink); see 'wipe_stress --help'\n");
    EXPECT_EQ(classic.left, std::vector<std::string>{});
    EXPECT_FALSE(classic.platform.has_value());
    return;
  }
  // Windows: the older way whenever it is asked for.
  EXPECT_EQ(classic.status, 0) << classic.err << classic.wine;
  ASSERT_TRUE(classic.platform.has_value());
  EXPECT_EQ((*classic.platform)["delete"], "classic");
  EXPECT_EQ((*classic.platform)["delete_fallbacks"], 0);
  EXPECT_EQ(classic.summary, "classic");
  // As the system deletes: the older way on a Windows that does not ask for POSIX semantics
  // (before 10 1903), with no fallback; from 1903 on, POSIX semantics where they are granted,
  // and where they are refused (Wine 8, FAT) a fallback for each of the five deletions of
  // three cycles: each wipe's, and the removal of each file re-created before the last.
  const std::string release = (*platform.platform)["release"];  // "10.0.18362"
  const bool asks = release.starts_with("10.0.") && std::stoul(release.substr(5)) >= 18362;
  if (!asks) {
    EXPECT_EQ(semantics, "classic");
    EXPECT_EQ(fallbacks, 0u);
    EXPECT_EQ(platform.summary, "classic");
  } else if (semantics == "posix") {
    EXPECT_EQ(fallbacks, 0u);
    EXPECT_EQ(platform.summary, "posix");
  } else {
    EXPECT_EQ(semantics, "classic");
    EXPECT_EQ(fallbacks, 5u);
    EXPECT_EQ(platform.summary, "classic (5 fallbacks)");
  }
  // Insisting on POSIX semantics gets them where the platform's way got them, and is refused
  // where the platform's way asked for them and fell back: before the run, with one line,
  // leaving nothing behind, neither a probe file nor test.dat nor the JSON file.
  if (semantics == "posix") {
    EXPECT_EQ(posix.status, 0) << posix.err << posix.wine;
  }
  if (fallbacks != 0) {
    EXPECT_EQ(posix.status, 1) << posix.err << posix.wine;
    EXPECT_TRUE(
        posix.err.starts_with("wipe_stress: --delete=posix: POSIX semantics are refused "
                              "in the working directory: "))
        << posix.err;
    EXPECT_EQ(std::count(posix.err.begin(), posix.err.end(), '\n'), 1) << posix.err;
    EXPECT_EQ(posix.left, std::vector<std::string>{});
    EXPECT_FALSE(posix.platform.has_value());
  }
  if (posix.status == 0) {
    ASSERT_TRUE(posix.platform.has_value());
    EXPECT_EQ((*posix.platform)["delete"], "posix");
    EXPECT_EQ((*posix.platform)["delete_fallbacks"], 0);
    EXPECT_EQ(posix.summary, "posix");
  }
}

// Windows: a scanner stand-in that shares deletion holds the cycle's file once it holds the
// payload. Every deletion works; only the older way leaves the deleted name pending until the
// holder lets go, which -w measures. With POSIX semantics no cycle meets the name.
class SharedHolderTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedHolderTest, KeepsTheNameOnlyFromADeletionTheOlderWay) {
  const char* holder = std::getenv("WIPE_STRESS_HOLDER");
  if (!support::program_is_emulated() || holder == nullptr) {
    GTEST_SKIP() << "Windows only: set WIPE_STRESS_EMULATOR and WIPE_STRESS_HOLDER";
  }
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-t", "8", "-w", "20s", "-v", "--delete", GetParam(), "--json",
                              logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  ASSERT_TRUE(run.read_line().has_value());
  StressProcess hold({.program = holder,
                      .args = {"test.dat", "1500", "nonempty", "share-delete"},
                      .directory = dir.path()});
  ASSERT_EQ(hold.read_line(), "held");
  EXPECT_EQ(hold.wait_exit(30s), 0);
  run.read_rest(60s);
  const std::optional<int> status = run.wait_exit(60s);
  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  const nlohmann::json& blocked = json["latency"]["name blocked"];
  const std::string err = plain_lines(read_text(logs.file("err")));
  EXPECT_EQ(json["wipe_failures"], 0) << err;
  if (json["platform"]["delete"] == "posix") {
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(json["bad"], 0);
    EXPECT_EQ(blocked["count"], 0);
    EXPECT_EQ(err, "");
    return;
  }
  EXPECT_EQ(json["platform"]["delete"], "classic");
  EXPECT_EQ(status, 1);  // the cycle it held was bad
  EXPECT_EQ(json["bad"], 1);
  EXPECT_EQ(blocked["count"], 1);
  EXPECT_EQ(blocked["never_free"], 0);
  // The name came free when the holder let go, some 1.5 s after it took the file; Wine's
  // process start and teardown add their own latency.
  EXPECT_GE(blocked["min_us"].get<double>(), 1'000'000);
  EXPECT_LE(blocked["max_us"].get<double>(), 3'000'000);
  EXPECT_NE(err.find(": re-create: "), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Ways, SharedHolderTest, ::testing::Values("classic", "platform"),
                         [](const auto& way) { return std::string(way.param); });

}  // namespace
