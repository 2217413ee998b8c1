// Stress cycles per second against a floor of raw system calls doing the same file effects,
// on tmpfs and on a disk-backed directory, and with --stats measuring each cycle against
// without; what --trace and --interval cost against a plain run; how the rate grows with
// workers (-j 1, 2, 4, 8) on tmpfs; system calls per cycle; peak resident memory of the real
// program, split into what it allocates and what it maps from files; and a soak that checks
// descriptors and memory come back to where they were. The first line names the machine, so
// that figures quoted from a run can say where they were measured.
//
//   wipe_bench [--quick] [--cycles N] [--rounds N] [--soak N] [--dir PATH]...
//
// Prints figures only; it never judges them.
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/run_setup.h"
#include "loop/stress_loop.h"
#include "platform/file_ops.h"
#include "report/run_stats.h"
#include "report/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
// The program's own: the floor does what a default run does.
constexpr const char* kFileName = kDefaultFileName;
constexpr std::size_t kPayloadSize = kDefaultFileSize;
constexpr long kTmpfsMagic = 0x01021994;

struct BenchOptions {
  bool quick = false;
  std::uint64_t cycles = 1000;
  int rounds = 10;
  std::uint64_t soak = 100'000;
  std::vector<std::string> dirs;
};

// ---- The floor: the same file effects as one stress cycle, with raw calls and whole buffers.

unsigned char zeros[kPayloadSize];
unsigned char ones[kPayloadSize];

// Both creates make a new file under a free name, as the stress cycle's do: the cycle's first
// removes the name left by the last re-create, and neither ever opens a file already there.
void floor_cycle(int out_fd, std::uint64_t ok) {
  ::unlink(kFileName);
  int fd = ::open(kFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  (void)!::write(fd, zeros, sizeof zeros);
  ::close(fd);
  fd = ::open(kFileName, O_WRONLY | O_CLOEXEC);
  (void)!::pwrite(fd, ones, sizeof ones, 0);
  ::fdatasync(fd);
  (void)!::pwrite(fd, zeros, sizeof zeros, 0);
  ::fdatasync(fd);
  ::close(fd);
  ::unlink(kFileName);
  fd = ::open(kFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ::close(fd);
  char line[64];
  const int size = std::snprintf(line, sizeof line, "ok=%" PRIu64 " bad=0\n", ok);
  (void)!::write(out_fd, line, static_cast<std::size_t>(size));
}

void run_floor(int out_fd, std::uint64_t cycles) {
  for (std::uint64_t i = 1; i <= cycles; ++i) floor_cycle(out_fd, i);
}

// A run wired as the program wires it for `options`: the same reporters, names and constants.
void run_as_program(int out_fd, const Options& options, UniqueFd trace = UniqueFd()) {
  RunSetup setup(options, STDERR_FILENO);
  setup.attach_trace(std::move(trace));
  if (!setup.error().empty()) {
    std::fprintf(stderr, "wipe_bench: %s\n", setup.error().c_str());
    std::exit(1);
  }
  (void)run_stress(out_fd, setup.config());
}

void run_stress_cycles(int out_fd, std::uint64_t cycles) {
  run_as_program(out_fd, Options{.cycles = cycles});
}

// The same cycles with --stats: every step timed and recorded.
void run_stress_cycles_with_stats(int out_fd, std::uint64_t cycles) {
  run_as_program(out_fd, Options{.cycles = cycles, .stats = true});
}

// The same cycles with --trace: every step timed, and a CSV line for each gathered and written
// to a file in the directory under test, in large writes, as the program does.
void run_stress_cycles_with_trace(int out_fd, std::uint64_t cycles) {
  UniqueFd file = file_ops::create_output("trace.csv");
  if (!file || !file_ops::empty_output(file.get())) {
    std::perror("trace.csv");
    std::exit(1);
  }
  run_as_program(out_fd, Options{.cycles = cycles, .trace = "trace.csv"}, std::move(file));
}

// The same cycles with --interval 1s: the clock read after every cycle, the tally printed once
// a second (a round is shorter than that: once, at its end) instead of after every cycle.
void run_stress_cycles_with_interval(int out_fd, std::uint64_t cycles) {
  run_as_program(out_fd, Options{.cycles = cycles, .interval = std::chrono::seconds(1)});
}

// `Jobs` workers sharing the directory, `cycles` each: the run's limit counts over all of
// them. One worker runs on the calling thread, as the program's default does.
template <unsigned Jobs>
void run_stress_jobs(int out_fd, std::uint64_t cycles) {
  run_as_program(out_fd, Options{.cycles = cycles * Jobs, .jobs = Jobs});
}

using Runner = void (*)(int out_fd, std::uint64_t cycles);

// ---- Measurements

// What --stats adds to a cycle, on its own: the clock reads and histogram records it makes.
// The difference between two rates is lost in the noise of a 300 us cycle; this is not.
double measuring_ns_per_cycle() {
  RunStats stats;
  constexpr int kCycles = 1'000'000;
  const auto start = Clock::now();
  Clock::time_point cycle_start = Clock::now();
  for (int i = 0; i < kCycles; ++i) {
    const Clock::time_point created = Clock::now();
    const Clock::time_point wiped = Clock::now();
    const Clock::time_point recreated = Clock::now();
    const Clock::time_point cycle_end = Clock::now();
    stats.record(Step::kCreate, created - cycle_start);
    stats.record(Step::kWipe, wiped - created);
    stats.record(Step::kRecreate, recreated - wiped);
    stats.record(Step::kCycle, cycle_end - cycle_start);
    cycle_start = cycle_end;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCycles;
}

// What --trace adds to a cycle, on its own: the clock reads for the steps' times, and the
// line formatted into the writer's buffer and written out with it (here to /dev/null).
double tracing_ns_per_cycle(int null_fd) {
  TraceWriter trace{UniqueFd(::dup(null_fd))};
  constexpr int kCycles = 1'000'000;
  const auto start = Clock::now();
  trace.started(start);
  CycleRecord record;
  record.ok = true;
  for (int i = 0; i < kCycles; ++i) {
    record.start = Clock::now();
    const Clock::time_point created = Clock::now();
    const Clock::time_point wiped = Clock::now();
    const Clock::time_point recreated = Clock::now();
    record.cycle = static_cast<std::uint64_t>(i) + 1;
    record.create = created - record.start;
    record.wipe = wiped - created;
    record.recreate = recreated - wiped;
    trace.record(record);
  }
  trace.finished(Clock::now());
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCycles;
}

double seconds_for(Runner run, int out_fd, std::uint64_t cycles) {
  const auto start = Clock::now();
  run(out_fd, cycles);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// System calls made by `cycles` cycles, counted by tracing a forked child.
long count_syscalls(Runner run, int out_fd, std::uint64_t cycles) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    run(out_fd, cycles);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);  // the SIGSTOP
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD));
  long stops = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) return -1;
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)) ++stops;
  }
  return stops / 2;  // each call stops on entry and on exit
}

double syscalls_per_cycle(Runner run, int out_fd, std::uint64_t cycles) {
  // The difference between two runs cancels whatever the child does around its cycles.
  const long few = count_syscalls(run, out_fd, 2);
  const long many = count_syscalls(run, out_fd, cycles + 2);
  if (few < 0 || many < 0) return -1;
  return static_cast<double>(many - few) / static_cast<double>(cycles);
}

// Resident memory of the real program, in KiB, read from /proc while it runs.
struct ProgramMemory {
  long peak = -1;  // VmHWM: the most it ever had resident
  long anon = -1;  // RssAnon: what it allocated (heap, stack, buffers), at the end
  long file = -1;  // RssFile: pages of the program and its shared libraries, at the end
};

long status_field_kib(const std::string& status, const char* field) {
  const std::size_t at = status.find(field);
  return at == std::string::npos
             ? -1
             : std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
}

// The real program, run for `lines` cycles with `args`, measured just before it is stopped.
ProgramMemory program_memory(const std::string& dir, int lines, const char* arg) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl(WIPE_STRESS_EXE, WIPE_STRESS_EXE, arg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char c;
  for (int seen = 0; seen < lines && ::read(pipe_fds[0], &c, 1) == 1;) seen += c == '\n';
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::kill(pid, SIGKILL);
  ::close(pipe_fds[0]);
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  // VmHWM, not the child's ru_maxrss: that one counts the benchmark's own pages, which the
  // child holds between the fork and the exec, and the benchmark is the larger of the two.
  return {status_field_kib(status, "VmHWM:"), status_field_kib(status, "RssAnon:"),
          status_field_kib(status, "RssFile:")};
}

void print_program_memory(const char* what, const ProgramMemory& m) {
  std::printf(
      "peak resident memory of %s: %ld KiB (at the end: %ld KiB allocated by it, %ld KiB "
      "mapped from the program and its shared libraries)\n",
      what, m.peak, m.anon, m.file);
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string fs_name(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "?";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994:
      return "tmpfs";
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default:
      break;
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(fs.f_type));
  return hex;
}

std::string first_line_with(const char* path, const char* prefix) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// Where the figures come from: the processor, the kernel and the libraries the program maps,
// the transparent huge page setting (which decides whether its buffers take 4 KiB or 2 MiB
// pages), the build, the file system of each directory, and how busy the machine already is.
void print_machine(const BenchOptions& o) {
  std::string cpu = first_line_with("/proc/cpuinfo", "model name");
  cpu = cpu.empty() ? "?" : cpu.substr(cpu.find(':') + 2);
  utsname system{};
  ::uname(&system);
  std::string huge_pages = first_line_with("/sys/kernel/mm/transparent_hugepage/enabled", "");
  std::printf(
      "machine: %s, %ld logical CPUs; Linux %s; glibc %s; %s, libstdc++ %d; "
      "transparent huge pages: %s\n",
      cpu.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), system.release, ::gnu_get_libc_version(),
      "g++ " __VERSION__, _GLIBCXX_RELEASE, huge_pages.empty() ? "?" : huge_pages.c_str());
  std::printf("build: %s%s; directories:", WIPE_STRESS_BUILD_TYPE,
              WIPE_STRESS_SANITIZED ? " with sanitizers (figures not representative)" : "");
  for (const std::string& dir : o.dirs) std::printf(" %s (%s)", dir.c_str(), fs_name(dir).c_str());
  std::printf("\n");
  // Other work on the machine takes cores from the workers and adds noise to every rate.
  std::string load = first_line_with("/proc/loadavg", "");
  load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
  std::printf("load average at the start (1, 5, 15 min): %s\n", load.empty() ? "?" : load.c_str());
}

std::string fs_kind(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "?";
  return fs.f_type == kTmpfsMagic ? "tmpfs" : "disk";
}

// A scratch directory below `parent`, entered for the duration and removed afterwards.
class WorkDir {
 public:
  explicit WorkDir(const std::string& parent) : home_(std::filesystem::current_path()) {
    std::string pattern = parent + "/wipe_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror(parent.c_str());
      std::exit(1);
    }
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~WorkDir() {
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path home_;
  std::string path_;
};

void bench_directory(const BenchOptions& o, const std::string& parent, int out_fd) {
  WorkDir work(parent);
  const std::string kind = fs_kind(work.path());
  // Interleaved rounds, best of each: all three see the same machine state.
  double best_stress = 1e300;
  double best_stats = 1e300;
  double best_floor = 1e300;
  for (int round = 0; round < o.rounds; ++round) {
    best_stress = std::min(best_stress, seconds_for(run_stress_cycles, out_fd, o.cycles));
    best_stats = std::min(best_stats, seconds_for(run_stress_cycles_with_stats, out_fd, o.cycles));
    best_floor = std::min(best_floor, seconds_for(run_floor, out_fd, o.cycles));
  }
  const double n = static_cast<double>(o.cycles);
  std::printf(
      "%-5s %-28s stress %8.0f cycles/s (%6.1f us)  floor %8.0f cycles/s (%6.1f us)"
      "  ratio %.3f\n",
      kind.c_str(), parent.c_str(), n / best_stress, 1e6 * best_stress / n, n / best_floor,
      1e6 * best_floor / n, best_stress / best_floor);
  // Two ways to see what --stats costs: the rates side by side, which carry the machine's
  // noise, and the measuring on its own against the cycle's time.
  const double measuring_ns = measuring_ns_per_cycle();
  std::printf(
      "%-5s %-28s --stats %7.0f cycles/s (%6.1f us)  time ratio %.3f; measuring alone %.0f ns "
      "a cycle, %.3f%% of it\n",
      kind.c_str(), parent.c_str(), n / best_stats, 1e6 * best_stats / n, best_stats / best_stress,
      measuring_ns, 100.0 * measuring_ns / (1e9 * best_stress / n));
}

// What --trace and --interval cost: each one's rate against a plain run's, interleaved rounds,
// best of each. A ratio of 1.000 is no cost; below it, the option slows the cycle.
void bench_options(const BenchOptions& o, const std::string& parent, int out_fd) {
  WorkDir work(parent);
  const std::string kind = fs_kind(work.path());
  double best_plain = 1e300;
  double best_trace = 1e300;
  double best_interval = 1e300;
  for (int round = 0; round < o.rounds; ++round) {
    best_plain = std::min(best_plain, seconds_for(run_stress_cycles, out_fd, o.cycles));
    best_trace = std::min(best_trace, seconds_for(run_stress_cycles_with_trace, out_fd, o.cycles));
    best_interval =
        std::min(best_interval, seconds_for(run_stress_cycles_with_interval, out_fd, o.cycles));
  }
  const double n = static_cast<double>(o.cycles);
  std::printf(
      "%-5s %-28s plain %8.0f cycles/s  --trace %8.0f (rate ratio %.3f)  --interval 1s %8.0f "
      "(rate ratio %.3f)\n",
      kind.c_str(), parent.c_str(), n / best_plain, n / best_trace, best_plain / best_trace,
      n / best_interval, best_plain / best_interval);
  // As for --stats: the rates carry the machine's noise, the tracing on its own does not.
  const double tracing_ns = tracing_ns_per_cycle(out_fd);
  std::printf("%-5s %-28s --trace alone %.0f ns a cycle, %.3f%% of a plain cycle\n", kind.c_str(),
              parent.c_str(), tracing_ns, 100.0 * tracing_ns / (1e9 * best_plain / n));
}

// Workers sharing one tmpfs directory: cycles per second over all of them, and the ratio to
// one worker. Interleaved rounds, best of each; every worker runs `cycles` cycles a round.
void bench_jobs(const BenchOptions& o, const std::string& parent, int out_fd) {
  WorkDir work(parent);
  struct Load {
    unsigned jobs;
    Runner run;
    double best = 1e300;
  };
  Load loads[] = {{1, run_stress_jobs<1>},
                  {2, run_stress_jobs<2>},
                  {4, run_stress_jobs<4>},
                  {8, run_stress_jobs<8>}};
  for (int round = 0; round < o.rounds; ++round) {
    for (Load& load : loads)
      load.best = std::min(load.best, seconds_for(load.run, out_fd, o.cycles));
  }
  const double one = static_cast<double>(o.cycles) / loads[0].best;
  for (const Load& load : loads) {
    const double rate = static_cast<double>(o.cycles * load.jobs) / load.best;
    std::printf("%-5s %-28s -j %u %8.0f cycles/s  ratio to -j 1 %.2f\n",
                fs_kind(work.path()).c_str(), parent.c_str(), load.jobs, rate, rate / one);
  }
}

void bench_syscalls(const BenchOptions& o, const std::string& parent, int out_fd) {
  WorkDir work(parent);
  const std::uint64_t cycles = o.quick ? 20 : 200;
  std::printf("system calls per cycle: stress %.2f  --stats %.2f  floor %.2f\n",
              syscalls_per_cycle(run_stress_cycles, out_fd, cycles),
              syscalls_per_cycle(run_stress_cycles_with_stats, out_fd, cycles),
              syscalls_per_cycle(run_floor, out_fd, cycles));
  const int lines = o.quick ? 50 : 2000;
  print_program_memory("wipe_stress", program_memory(work.path(), lines, nullptr));
  print_program_memory("wipe_stress --stats", program_memory(work.path(), lines, "--stats"));
}

void soak(const BenchOptions& o, const std::string& parent, int out_fd) {
  WorkDir work(parent);
  const std::uint64_t warm_up = std::min<std::uint64_t>(1000, o.soak);
  run_stress(out_fd, warm_up);
  const std::size_t fds_before = open_fds();
  const long rss_before = resident_kib();
  const auto start = Clock::now();
  const StressTally tally = run_stress(out_fd, o.soak).tally;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("soak: %" PRIu64 " cycles in %.1f s (ok=%" PRIu64 " bad=%" PRIu64
              "); open fds %zu -> %zu; resident %ld -> %ld KiB\n",
              o.soak, secs, tally.ok, tally.bad, fds_before, open_fds(), rss_before,
              resident_kib());
}

BenchOptions parse(int argc, char** argv) {
  BenchOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--quick") {
      o.quick = true;
      o.cycles = 20;
      o.rounds = 2;
      o.soak = 200;
    } else if (arg == "--cycles" && has_value) {
      o.cycles = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && has_value) {
      o.rounds = std::atoi(argv[++i]);
    } else if (arg == "--soak" && has_value) {
      o.soak = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--dir" && has_value) {
      o.dirs.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--cycles N] [--rounds N] [--soak N] [--dir PATH]...\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.cycles == 0 || o.rounds <= 0) {
    std::fprintf(stderr, "cycles and rounds must be positive\n");
    std::exit(2);
  }
  if (o.dirs.empty()) {
    // tmpfs where the machine has one, and a directory on disk.
    if (fs_kind("/dev/shm") == "tmpfs") o.dirs.emplace_back("/dev/shm");
    o.dirs.emplace_back("/var/tmp");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions o = parse(argc, argv);
  std::memset(ones, 0xFF, sizeof ones);
  const int out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out_fd < 0) {
    std::perror("/dev/null");
    return 1;
  }
  print_machine(o);
  std::printf("%" PRIu64 " cycles a round, best of %d interleaved rounds\n", o.cycles, o.rounds);
  for (const std::string& dir : o.dirs) bench_directory(o, dir, out_fd);
  for (const std::string& dir : o.dirs) bench_options(o, dir, out_fd);
  // Workers are measured where the file system itself is quick, so that what the figures show
  // is the program's scaling, not the disk's.
  bool tmpfs = false;
  for (const std::string& dir : o.dirs) {
    if (!tmpfs && fs_kind(dir) == "tmpfs") {
      bench_jobs(o, dir, out_fd);
      tmpfs = true;
    }
  }
  if (!tmpfs) std::printf("workers: not measured, no tmpfs directory among those given\n");
  bench_syscalls(o, o.dirs.front(), out_fd);
  if (o.soak > 0) soak(o, o.dirs.front(), out_fd);
  ::close(out_fd);
  return 0;
}
