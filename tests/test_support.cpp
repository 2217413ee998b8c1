/*
 * POSIX test helpers: checking and dropping root, describing a process's threads from /proc,
 * running a body in a forked child under a deadline, and a forked racer that loops until stopped.
 * run_in_child polls the child every 2 ms without blocking. Past the deadline it prints
 * describe_process and on_hang, then kills and reaps the child. Racer's child never returns from
 * its constructor; stop() kills and reaps it once, and later calls do nothing.
 */
#include "test_support.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {

bool running_as_root() {
  return ::geteuid() == 0;
}

bool drop_privileges() {
  if (!running_as_root()) return true;
  // Groups and gid go first, while the process is still root; after setuid it could no longer
  // change them.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedId) == 0 &&
         ::setuid(kUnprivilegedId) == 0;
}

namespace {

// The whole of a small file under /proc, or "" where it cannot be read.
std::string proc_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string describe_process(pid_t pid) {
  std::string report;
#if defined(__linux__)
  namespace fs = std::filesystem;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& thread : fs::directory_iterator(task, error)) {
    const std::string at = thread.path().string();
    // The state is the field after the command's closing parenthesis.
    const std::string stat = proc_text(at + "/stat");
    const std::size_t close = stat.rfind(')');
    // A stat line reads "pid (comm) S ...". The last ')' is taken because comm may hold one, and
    // the state sits two characters after it.
    const std::string state = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
    report += "thread " + thread.path().filename().string() + " (" +
              trimmed(proc_text(at + "/comm")) + "): state " + state + ", in " +
              trimmed(proc_text(at + "/wchan")) + ", system call " +
              trimmed(proc_text(at + "/syscall")) + "\n" + proc_text(at + "/stack");
  }
#else
  (void)pid;
#endif
  return report;
}

int run_in_child(const std::function<int()>& body, bool unprivileged,
                 std::chrono::milliseconds timeout, const std::function<std::string()>& on_hang) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // 125 tells a failed drop apart from a crash, and _exit skips the parent's inherited exit
    // handlers.
    if (unprivileged && !drop_privileges()) ::_exit(125);
    ::_exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      const std::string where = describe_process(pid) + (on_hang ? on_hang() : "");
      std::fprintf(stderr, "child %d still running after %lld ms, killed as hung:\n%s",
                   static_cast<int>(pid), static_cast<long long>(timeout.count()), where.c_str());
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Racer::Racer(const std::function<void()>& step) {
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves this loop only when stop() kills it; if fork failed, pid_ is -1 and stop()
    // does nothing.
    for (;;) step();
  }
}

void Racer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace support
