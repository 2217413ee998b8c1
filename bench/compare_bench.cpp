// How long comparing and merging runs takes: two --json documents of 100,000 cycles each,
// made with the program's own histograms from seeded log-normal step times (NEW's create 5%
// slower, and a slower tail in its re-create, so that every test has work), then
//   - read, compared and both outputs written, in-process;
//   - `wipe_stress --compare OLD NEW --json=FILE`, the whole program, started each time;
//   - `wipe_stress --merge` of ten such documents.
// The first line names the machine, so that figures quoted from a run can say where they were
// measured.
//
//   compare_bench [--quick] [--cycles N] [--rounds N]
//
// Prints figures only; it never judges them.
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compare/comparison.h"
#include "compare/document_reader.h"
#include "compare/render.h"
#include "report/json_report.h"
#include "report/run_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t cycles = 100'000;
  int rounds = 20;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      o.cycles = 5'000;
      o.rounds = 2;
    } else if (arg == "--cycles" && i + 1 < argc) {
      o.cycles = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && i + 1 < argc) {
      o.rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: compare_bench [--quick] [--cycles N] [--rounds N]\n");
      std::exit(2);
    }
  }
  return o;
}

std::string first_line_with(const char* path, const char* prefix) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

void print_machine() {
  std::string cpu = first_line_with("/proc/cpuinfo", "model name");
  cpu = cpu.empty() ? "?" : cpu.substr(cpu.find(':') + 2);
  utsname system{};
  ::uname(&system);
  std::string load = first_line_with("/proc/loadavg", "");
  load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
  std::printf("machine: %s, %ld logical CPUs; Linux %s; %s\n", cpu.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN), system.release, "g++ " __VERSION__);
  std::printf("build: %s%s; load average at the start (1, 5, 15 min): %s\n", WIPE_STRESS_BUILD_TYPE,
              WIPE_STRESS_SANITIZED ? " with sanitizers (figures not representative)" : "",
              load.c_str());
}

// A run's document of `cycles` cycles: log-normal step times, `slower` stretching NEW's.
std::string made_document(std::uint64_t cycles, std::uint64_t seed, double slower) {
  RunStats stats;
  StressResult result;
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  const auto ns = [&](double median_us, double sigma) {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(median_us * 1000 * std::exp(sigma * normal(random))));
  };
  for (std::uint64_t i = 0; i < cycles; ++i) {
    CycleRecord cycle;
    cycle.create = ns(120 * slower, 0.3);
    cycle.wipe = ns(230, 0.3);
    cycle.recreate = ns(3.4, 0.4);
    if (slower > 1 && i % 50 == 0) cycle.recreate *= 4;
    cycle.total = cycle.create + cycle.wipe + cycle.recreate;
    stats.record(cycle);
  }
  result.tally.ok = cycles;
  result.workers.push_back(result.tally);
  const JsonRun about{.version = "1.0.0",
                      .arguments = {"-n", std::to_string(cycles)},
                      .platform = {"Linux", "bench", "x86_64", "bench"},
                      .file_system = "tmpfs",
                      .started = std::chrono::system_clock::now(),
                      .ended_by = "cycle limit",
                      .waited_for_names = false};
  return json_report(about, stats, result);
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The best and the median of `rounds` timings of `body`, in milliseconds.
void report(const char* what, int rounds, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s best %8.2f ms, median %8.2f ms (%d rounds)\n", what, ms.front(),
              ms[ms.size() / 2], rounds);
}

int run_program(const std::vector<std::string>& args) {
  // What is buffered here would be written again by the child's copy of it.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(WIPE_STRESS_EXE)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  print_machine();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("compare_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string old_path = (dir / "old.json").string();
  const std::string new_path = (dir / "new.json").string();
  const std::string old_text = made_document(o.cycles, 1, 1.0);
  const std::string new_text = made_document(o.cycles, 2, 1.05);
  write(old_path, old_text);
  write(new_path, new_text);
  std::printf("documents: %" PRIu64 " cycles each, %zu and %zu bytes\n", o.cycles, old_text.size(),
              new_text.size());

  std::string why;
  std::size_t tests = 0;
  std::size_t written = 0;
  report("in-process: read both, compare, table and document", o.rounds, [&] {
    const auto a = parse_run_document(old_text, "old", why);
    const auto b = parse_run_document(new_text, "new", why);
    const Comparison c = compare(*a, *b, {});
    tests = c.tests;
    written = format_comparison(c).size() + comparison_json(c).size();
  });
  std::printf("  (%zu tests in the comparison; %zu bytes of table and document)\n", tests, written);
  const std::string cmp_path = (dir / "cmp.json").string();
  int status = 0;
  report("wipe_stress --compare OLD NEW --json=FILE", o.rounds, [&] {
    status = run_program({"--compare", old_path, new_path, "--json=" + cmp_path});
  });
  std::printf("  (exit status %d: 1 is NEW found slower)\n", status);
  report("wipe_stress --compare OLD OLD (the program's floor)", o.rounds, [&] {
    run_program({"--compare", old_path, old_path});
  });

  std::vector<std::string> merge_args{"--merge"};
  for (int i = 0; i < 10; ++i) {
    const std::string path = (dir / ("run" + std::to_string(i) + ".json")).string();
    write(path, made_document(o.cycles / 10, 10 + static_cast<std::uint64_t>(i), 1.0));
    merge_args.push_back(path);
  }
  merge_args.push_back("--json=" + (dir / "merged.json").string());
  report("wipe_stress --merge of ten documents", o.rounds, [&] { run_program(merge_args); });
  std::filesystem::remove_all(dir);
  return 0;
}
