// Stop signals at random moments of real runs, round after round: early in the run, in the
// middle of an interval, as the run reaches its bound, after the reader of the tally has left.
// Whatever the moment, the run must end by the signal or by its own end, and every result it
// leaves must count the same cycles as the tally does. The moments come from a seed, so that a
// failing round can be run again (WIPE_STRESS_STORM_SEED).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_summary.h"
#include "stress_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using support::lines_of;
using support::read_text;
using support::ScratchDir;
using support::StressProcess;

constexpr int kRounds = 30;
constexpr std::uint64_t kDefaultSeed = 20261215;

std::uint64_t storm_seed() {
  const char* seed = std::getenv("WIPE_STRESS_STORM_SEED");
  return seed != nullptr && *seed != '\0' ? std::strtoull(seed, nullptr, 10) : kDefaultSeed;
}

// What one round does to the run.
struct Round {
  std::vector<std::string> bound;  // none, a time or a number of cycles
  int signal = SIGINT;
  std::chrono::milliseconds delay{0};  // after the first tally line, or after the reader left
  int reader_leaves_after = 0;         // lines read before the pipe is closed; 0: it stays
};

Round draw(std::mt19937_64& random) {
  Round round;
  switch (std::uniform_int_distribution<int>(0, 2)(random)) {
    case 0:
      break;
    case 1:
      round.bound = {"-t", "0.3"};
      break;
    default:
      round.bound = {"-n", std::to_string(std::uniform_int_distribution<int>(1, 400)(random))};
  }
  round.signal = std::uniform_int_distribution<int>(0, 1)(random) == 0 ? SIGINT : SIGTERM;
  round.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
  if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
    round.reader_leaves_after = std::uniform_int_distribution<int>(1, 3)(random);
  }
  return round;
}

std::string describe(const Round& round) {
  std::ostringstream text;
  for (const std::string& arg : round.bound) text << arg << ' ';
  text << (round.signal == SIGINT ? "SIGINT" : "SIGTERM") << " after " << round.delay.count()
       << " ms";
  if (round.reader_leaves_after != 0) {
    text << ", the reader leaving after " << round.reader_leaves_after << " lines";
  }
  return text.str();
}

// "ok=N bad=M" as counts.
std::optional<std::pair<std::uint64_t, std::uint64_t>> counts(const std::string& line) {
  std::uint64_t ok = 0;
  std::uint64_t bad = 0;
  int end = 0;
  if (std::sscanf(line.c_str(), "ok=%" SCNu64 " bad=%" SCNu64 "%n", &ok, &bad, &end) != 2 ||
      static_cast<std::size_t>(end) != line.size() || line != support::tally(ok, bad)) {
    return std::nullopt;
  }
  return std::pair{ok, bad};
}

// One round: the run, the signal, and every check on what it left.
void storm_round(const Round& round) {
  // On tmpfs, where cycles are fast and many land between the signals.
  const std::string parent = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
  ScratchDir dir(parent);
  ScratchDir logs;
  std::vector<std::string> args = {"-j",
                                   "8",
                                   "-s",
                                   "-i",
                                   "0.05",
                                   "--json",
                                   logs.file("run.json"),
                                   "--trace",
                                   logs.file("trace.csv"),
                                   "-w",
                                   "1s"};
  args.insert(args.end(), round.bound.begin(), round.bound.end());
  StressProcess run({.args = args, .directory = dir.path(), .stderr_file = logs.file("err")});

  // The first line comes once the signals are handled: a signal before it would find the
  // default action, by design. Each bound here is a hang's, never a judge of speed.
  std::vector<std::string> lines;
  const std::optional<std::string> first = run.read_line(60s);
  ASSERT_TRUE(first.has_value()) << "no first line";
  lines.push_back(*first);
  if (round.reader_leaves_after != 0) {
    while (static_cast<int>(lines.size()) < round.reader_leaves_after) {
      const std::optional<std::string> line = run.read_line(60s);
      if (!line) break;  // the run ended by its bound first
      lines.push_back(*line);
    }
    run.close_output();
  }
  std::this_thread::sleep_for(round.delay);
  run.send(round.signal);  // one signal a round: a second one ends the program at once
  if (round.reader_leaves_after == 0) {
    for (const std::string& line : lines_of(run.read_rest(60s))) lines.push_back(line);
  }
  const std::optional<int> status = run.wait_exit(60s);
  const std::optional<int> signal = status ? std::nullopt : run.wait_signaled(0ms);
  ASSERT_TRUE(status || signal) << "the run did not end";

  const std::string err = read_text(logs.file("err"));
  if (err.find("no summary or results") != std::string::npos) {
    // A worker caught in the middle of its reporters for the whole grace: the run owes no
    // results then, but still ends by the signal.
    EXPECT_EQ(signal, round.signal) << err;
    return;
  }
  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  const std::string ended_by = json["ended_by"];
  if (ended_by == "SIGINT" || ended_by == "SIGTERM") {
    EXPECT_EQ(signal, ended_by == "SIGINT" ? SIGINT : SIGTERM) << err;
    EXPECT_EQ(signal, round.signal);
  } else if (ended_by == "output failure") {
    // The signal came once the output had failed: while the results were written, or after,
    // and the program ends by it; or once the program had ended.
    EXPECT_NE(round.reader_leaves_after, 0);
    if (signal) {
      EXPECT_EQ(signal, round.signal) << err;
    } else {
      EXPECT_EQ(status, 1) << err;
    }
  } else {
    // The signal came once the run had reached its bound: the same. A final tally that the
    // reader left before still fails it.
    EXPECT_FALSE(round.bound.empty()) << ended_by;
    EXPECT_TRUE(ended_by == "time limit" || ended_by == "cycle limit") << ended_by;
    const bool tally_failed =
        err.find("wipe_stress: cannot write the tally: ") != std::string::npos;
    EXPECT_TRUE(!tally_failed || round.reader_leaves_after != 0) << err;
    if (signal) {
      EXPECT_EQ(signal, round.signal) << err;
    } else {
      EXPECT_EQ(status, tally_failed ? 1 : 0) << err;
    }
  }

  const auto cycles = json["cycles"].get<std::uint64_t>();
  const auto ok = json["ok"].get<std::uint64_t>();
  const auto bad = json["bad"].get<std::uint64_t>();
  EXPECT_EQ(ok + bad, cycles);
  // Every line whole; the last one the run's final tally unless the reader left before it.
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) ASSERT_TRUE(counts(line).has_value()) << line;
  const auto [last_ok, last_bad] = *counts(lines.back());
  if (round.reader_leaves_after == 0) {
    EXPECT_EQ(lines.back(), support::tally(ok, bad));
  } else {
    EXPECT_LE(last_ok + last_bad, cycles);
  }
  std::uint64_t shares = 0;
  std::uint64_t ok_shares = 0;
  for (const auto& worker : json["workers"]) {
    shares += worker["cycles"].get<std::uint64_t>();
    ok_shares += worker["ok"].get<std::uint64_t>();
  }
  EXPECT_EQ(json["workers"].size(), 8u);
  EXPECT_EQ(shares, cycles);
  EXPECT_EQ(ok_shares, ok);
  for (const char* step : {"create+payload", "wipe+delete", "re-create", "cycle"}) {
    EXPECT_EQ(json["latency"][step]["count"], cycles) << step;
  }
  EXPECT_EQ(lines_of(read_text(logs.file("trace.csv"))).size(), cycles + 1);
  const support::Summary summary = support::parse_summary(err);
  EXPECT_EQ(summary.facts.at("ended by"), ended_by);
  EXPECT_EQ(support::count_of(summary, "cycles"), cycles);
  EXPECT_EQ(support::count_of(summary, "ok"), ok);
  support::expect_consistent(summary);
}

TEST(SignalStormTest, EveryRoundEndsByItsSignalOrItsBoundWithResultsThatAgree) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX signals";
  const std::uint64_t seed = storm_seed();
  std::mt19937_64 random(seed);
  for (int number = 1; number <= kRounds; ++number) {
    const Round round = draw(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(number) + ": " +
                 describe(round));
    storm_round(round);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
