// Stress cycles per second against a floor of raw system calls doing the same file effects,
// on tmpfs and on a disk-backed directory; system calls per cycle; peak resident memory of the
// real program; and a soak that checks descriptors and memory come back to where they were.
//
//   wipe_bench [--quick] [--cycles N] [--rounds N] [--soak N] [--dir PATH]...
//
// Prints figures only; it never judges them.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
#include <string>
#include <vector>

#include "stress_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kFileName = "test.dat";
constexpr std::size_t kPayloadSize = 1'000'000;
constexpr long kTmpfsMagic = 0x01021994;

struct Options {
  bool quick = false;
  std::uint64_t cycles = 1000;
  int rounds = 10;
  std::uint64_t soak = 100'000;
  std::vector<std::string> dirs;
};

// ---- The floor: the same file effects as one stress cycle, with raw calls and whole buffers.

unsigned char zeros[kPayloadSize];
unsigned char ones[kPayloadSize];

void floor_cycle(int out_fd, std::uint64_t ok) {
  int fd = ::open(kFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  (void)!::write(fd, zeros, sizeof zeros);
  ::close(fd);
  fd = ::open(kFileName, O_WRONLY | O_CLOEXEC);
  (void)!::pwrite(fd, ones, sizeof ones, 0);
  ::fdatasync(fd);
  (void)!::pwrite(fd, zeros, sizeof zeros, 0);
  ::fdatasync(fd);
  ::close(fd);
  ::unlink(kFileName);
  fd = ::open(kFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ::close(fd);
  char line[64];
  const int size = std::snprintf(line, sizeof line, "ok=%" PRIu64 " bad=0\n", ok);
  (void)!::write(out_fd, line, static_cast<std::size_t>(size));
}

void run_floor(int out_fd, std::uint64_t cycles) {
  for (std::uint64_t i = 1; i <= cycles; ++i) floor_cycle(out_fd, i);
}

void run_stress_cycles(int out_fd, std::uint64_t cycles) {
  run_stress(out_fd, cycles);
}

using Runner = void (*)(int out_fd, std::uint64_t cycles);

// ---- Measurements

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

// Peak resident memory of the real program after `lines` cycles, in KiB.
long program_peak_rss_kib(const std::string& dir, int lines) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl(WIPE_STRESS_EXE, WIPE_STRESS_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char c;
  for (int seen = 0; seen < lines && ::read(pipe_fds[0], &c, 1) == 1;) seen += c == '\n';
  ::kill(pid, SIGKILL);
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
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

void bench_directory(const Options& o, const std::string& parent, int out_fd) {
  WorkDir work(parent);
  const std::string kind = fs_kind(work.path());
  // Interleaved rounds, best of each: both see the same machine state.
  double best_stress = 1e300;
  double best_floor = 1e300;
  for (int round = 0; round < o.rounds; ++round) {
    best_stress = std::min(best_stress, seconds_for(run_stress_cycles, out_fd, o.cycles));
    best_floor = std::min(best_floor, seconds_for(run_floor, out_fd, o.cycles));
  }
  const double n = static_cast<double>(o.cycles);
  std::printf(
      "%-5s %-28s stress %8.0f cycles/s (%6.1f us)  floor %8.0f cycles/s (%6.1f us)"
      "  ratio %.3f\n",
      kind.c_str(), parent.c_str(), n / best_stress, 1e6 * best_stress / n, n / best_floor,
      1e6 * best_floor / n, best_stress / best_floor);
}

void bench_syscalls(const Options& o, const std::string& parent, int out_fd) {
  WorkDir work(parent);
  const std::uint64_t cycles = o.quick ? 20 : 200;
  std::printf("system calls per cycle: stress %.2f  floor %.2f\n",
              syscalls_per_cycle(run_stress_cycles, out_fd, cycles),
              syscalls_per_cycle(run_floor, out_fd, cycles));
  std::printf("peak resident memory of wipe_stress: %ld KiB\n",
              program_peak_rss_kib(work.path(), o.quick ? 50 : 2000));
}

void soak(const Options& o, const std::string& parent, int out_fd) {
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

Options parse(int argc, char** argv) {
  Options o;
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
  const Options o = parse(argc, argv);
  std::memset(ones, 0xFF, sizeof ones);
  const int out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out_fd < 0) {
    std::perror("/dev/null");
    return 1;
  }
  std::printf("%" PRIu64 " cycles a round, best of %d interleaved rounds\n", o.cycles, o.rounds);
  for (const std::string& dir : o.dirs) bench_directory(o, dir, out_fd);
  bench_syscalls(o, o.dirs.front(), out_fd);
  if (o.soak > 0) soak(o, o.dirs.front(), out_fd);
  ::close(out_fd);
  return 0;
}
