// The results files through the program: whatever stops a write (a file size limit, another
// run writing the same name, kill -9), a reader of a run's, a comparison's or a merge's
// --json finds the earlier document or the new one, whole; and a run's results never
// overwrite the baseline it is judged against.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "stress_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using support::read_text;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;

// No payload, so that nothing but the results files meets a file size limit.
const std::vector<std::string> kQuickRun = {"-n", "20", "--size=0"};

struct Outcome {
  std::optional<int> status;
  std::string err;
};

// The program with `args` in `dir`, to its end; standard output is read and dropped.
Outcome run_program(const std::vector<std::string>& args, const ScratchDir& dir,
                    std::vector<std::pair<int, rlim_t>> limits = {}) {
  StressProcess process({.args = args,
                         .directory = dir.path(),
                         .stderr_file = dir.file("stderr.txt"),
                         .limits = std::move(limits)});
  process.read_rest();
  Outcome outcome;
  outcome.status = process.wait_exit();
  outcome.err = read_text(dir.file("stderr.txt"));
  std::filesystem::remove(dir.file("stderr.txt"));
  return outcome;
}

// A run's document, made by a quick run in a directory of its own.
std::string make_document(const std::string& path) {
  ScratchDir dir;
  const Outcome made = run_program({"-n", "20", "--size=0", "--json=" + path}, dir);
  EXPECT_EQ(made.status, 0) << made.err;
  return read_text(path);
}

// The names `dir` holds besides the data file a run leaves.
std::vector<std::string> left_in(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const std::string& name : support::entries(dir.path())) {
    if (name != "test.dat") names.push_back(name);
  }
  return names;
}

// ---- Past a file size limit of 2 KiB (ulimit -f 2), which every document here exceeds: the
// earlier document stays, or no file is made; never a document cut off, nor a temporary file
// left behind. SIGXFSZ, at its default action, ends no program part way.

struct LimitCase {
  const char* name;
  // The command line, writing its document to `out`; the documents read are a.json, b.json.
  std::vector<std::string> args;
  int status;
  const char* message;  // before the file's name
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) {
  return out << c.name;
}

class FileSizeLimitTest : public ::testing::TestWithParam<std::tuple<LimitCase, bool>> {};

TEST_P(FileSizeLimitTest, LeavesTheEarlierDocumentOrNothing) {
  const auto& [c, earlier] = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX resource limits";
  ScratchDir dir;
  const std::string a = make_document(dir.file("a.json"));
  make_document(dir.file("b.json"));
  if (earlier) {
    ASSERT_TRUE(std::filesystem::copy_file(dir.file("a.json"), dir.file("out.json")));
  }
  std::vector<std::string> args = c.args;
  args.push_back("--json=" + dir.file("out.json"));
  const Outcome outcome = run_program(args, dir, {{RLIMIT_FSIZE, 2048}});
  EXPECT_EQ(outcome.status, c.status) << "nullopt: ended by a signal";
  EXPECT_EQ(outcome.err, std::string("wipe_stress: ") + c.message + dir.file("out.json") +
                             "': File too large\n");
  std::vector<std::string> expected = {"a.json", "b.json"};
  if (earlier) {
    EXPECT_EQ(read_text(dir.file("out.json")), a);
    expected.push_back("out.json");
  }
  EXPECT_EQ(left_in(dir), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, FileSizeLimitTest,
    ::testing::Combine(
        ::testing::Values(LimitCase{"run", kQuickRun, 1, "cannot write the JSON file '"},
                          // Status 2: 1 would say "slower or worse".
                          LimitCase{
                              "compare", {"--compare", "a.json", "b.json"}, 2, "cannot write '"},
                          LimitCase{"merge", {"--merge", "a.json", "b.json"}, 2, "cannot write '"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<LimitCase, bool>>& row) {
      return std::string(std::get<0>(row.param).name) +
             (std::get<1>(row.param) ? "_over_an_earlier_document" : "_to_a_new_name");
    });

// ---- A full disk: a tmpfs of one page, which the earlier document fills. The new one finds no
// room, and the earlier one stays.
TEST(ResultsFileTest, AFullDiskLeavesTheEarlierDocument) {
  if (!support::running_as_root()) GTEST_SKIP() << "mounts a tmpfs";
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX mounts";
  ScratchDir dir;
  const std::string a = make_document(dir.file("a.json"));
  const std::string tiny = dir.file("tiny");
  ASSERT_EQ(::mkdir(tiny.c_str(), 0777), 0);
  if (::mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=4k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const support::AtScopeExit unmount([&tiny] { ::umount2(tiny.c_str(), MNT_DETACH); });
  const std::string earlier = "{\"earlier\": true}\n";
  {
    std::ofstream out(tiny + "/m.json", std::ios::binary);
    out << earlier;
  }
  const Outcome merged = run_program({"--merge", "a.json", "--json=" + tiny + "/m.json"}, dir);
  EXPECT_EQ(merged.status, 2);
  EXPECT_EQ(merged.err,
            "wipe_stress: cannot write '" + tiny + "/m.json': No space left on device\n");
  EXPECT_EQ(read_text(tiny + "/m.json"), earlier);
  EXPECT_EQ(support::entries(tiny), std::vector<std::string>{"m.json"});
}

// ---- Two runs writing the same --json: the one that writes last leaves its document, whole.
// The first run is stopped only after the second has written its document, made far longer
// than any of the first's by its arguments (each one is listed in the document): written in
// place, the first's document would leave the tail of the second's behind it.
TEST(ResultsFileTest, TwoRunsWithOneJsonLeaveOneWholeDocument) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX signals";
  ScratchDir dir;
  ScratchDir other;
  const std::string shared = dir.file("shared.json");
  StressProcess first({.args = {"-s", "--size=0", "--json=" + shared},
                       .directory = dir.path(),
                       .stderr_file = dir.file("first.err")});
  ASSERT_TRUE(first.read_line().has_value());
  std::vector<std::string> long_arguments = {"-n", "64", "-j", "8", "--json=" + shared};
  long_arguments.insert(long_arguments.end(), 20000, "--size=0");
  const Outcome second = run_program(long_arguments, other);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(nlohmann::json::parse(read_text(shared))["workers"].size(), 8u);
  first.send(SIGINT);
  first.read_rest();
  EXPECT_EQ(first.wait_signaled(), SIGINT);
  const std::string text = read_text(shared);
  ASSERT_TRUE(nlohmann::json::accept(text))
      << text.substr(text.size() > 300 ? text.size() - 300 : 0);
  const nlohmann::json document = nlohmann::json::parse(text);
  EXPECT_EQ(document["ended_by"], "SIGINT");
  EXPECT_EQ(document["workers"].size(), 1u);
}

// ---- A run killed with SIGKILL, which nothing can catch, leaves the earlier document as it
// was: the name is only ever given the new document once it is whole.
TEST(ResultsFileTest, ARunKilledLeavesTheEarlierDocument) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX signals";
  ScratchDir dir;
  const std::string earlier = make_document(dir.file("run.json"));
  StressProcess run({.args = {"-s", "--size=0", "--json=" + dir.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = dir.file("err")});
  ASSERT_TRUE(run.read_line().has_value());
  EXPECT_TRUE(read_text(dir.file("run.json")) == earlier) << "while the run goes";
  run.stop(SIGKILL);
  EXPECT_TRUE(read_text(dir.file("run.json")) == earlier) << read_text(dir.file("run.json"));
}

// ---- A merge's --json on a FIFO with a reader: written into it, and the FIFO stays.
TEST(ResultsFileTest, AFifoWithAReaderIsWrittenDirectly) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX FIFOs";
  ScratchDir dir;
  make_document(dir.file("a.json"));
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const support::AtScopeExit close_reader([reader] { ::close(reader); });
  // The pipe's buffer takes the whole merged document of one run.
  const Outcome merged = run_program({"--merge", "a.json", "--json=" + fifo}, dir);
  EXPECT_EQ(merged.status, 0) << merged.err;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  struct stat st {};
  EXPECT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ---- A run's --json or --trace that is its --baseline is refused before anything is
// touched: the baseline as it was, no data file made.

struct BaselineCase {
  const char* name;
  const char* option;  // "--json" or "--trace"
  // Makes the name to give for `baseline` in `dir`.
  std::string (*name_for)(const ScratchDir& dir, const std::string& baseline);
  const char* what;  // how the message names the file
};

std::ostream& operator<<(std::ostream& out, const BaselineCase& c) {
  return out << c.name;
}

std::string same_name(const ScratchDir&, const std::string& baseline) {
  return baseline;
}

std::string symbolic_link(const ScratchDir& dir, const std::string& baseline) {
  const std::string link = dir.file("link.json");
  EXPECT_EQ(::symlink(baseline.c_str(), link.c_str()), 0);
  return link;
}

std::string hard_link(const ScratchDir& dir, const std::string& baseline) {
  const std::string link = dir.file("other-name.json");
  EXPECT_EQ(::link(baseline.c_str(), link.c_str()), 0);
  return link;
}

class BaselineRefusalTest : public ::testing::TestWithParam<BaselineCase> {};

TEST_P(BaselineRefusalTest, RefusesBeforeAnythingIsTouched) {
  const BaselineCase& c = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX links";
  ScratchDir logs;
  ScratchDir work;
  const std::string baseline = make_document(logs.file("baseline.json"));
  const std::string name = c.name_for(logs, logs.file("baseline.json"));
  const Outcome outcome = run_program(
      {"-n", "5", "--baseline=" + logs.file("baseline.json"), std::string(c.option) + "=" + name},
      work);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, std::string("wipe_stress: cannot write the ") + c.what + " to '" + name +
                             "': it is the baseline, which the run is compared against\n");
  EXPECT_EQ(read_text(logs.file("baseline.json")), baseline);
  EXPECT_EQ(support::entries(work.path()), std::vector<std::string>{});
}

// The data file, which the cycles empty and delete, may not be the baseline either.
TEST(BaselineRefusalTest, TheDataFileMayNotBeTheBaseline) {
  ScratchDir work;
  const std::string baseline = make_document(work.file("baseline.json"));
  const Outcome outcome = run_program(
      {"-n", "5", "-f", "baseline.json", "--baseline=" + work.file("baseline.json")}, work);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err,
            "wipe_stress: cannot use 'baseline.json' as the data file: it is the baseline, which "
            "the run is compared against\n");
  EXPECT_EQ(read_text(work.file("baseline.json")), baseline);
  EXPECT_EQ(support::entries(work.path()), std::vector<std::string>{"baseline.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Names, BaselineRefusalTest,
    ::testing::Values(BaselineCase{"json_by_the_same_name", "--json", same_name, "JSON file"},
                      BaselineCase{"json_by_a_symbolic_link", "--json", symbolic_link, "JSON file"},
                      BaselineCase{"json_by_a_hard_link", "--json", hard_link, "JSON file"},
                      BaselineCase{"trace_by_the_same_name", "--trace", same_name, "trace"},
                      BaselineCase{"trace_by_a_symbolic_link", "--trace", symbolic_link, "trace"}),
    support::CaseName());

}  // namespace
