#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__linux__)
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include "os.h"

namespace os {

volatile std::sig_atomic_t stop_requested = 0;

namespace {

// The first stop signal of either kind is the one the run ends by, and it puts both back to
// their default action: whichever comes next ends the program at once, even while it waits on
// a full pipe. Both are blocked while this runs (sa_mask), so the second cannot slip in before
// the defaults are back.
extern "C" void note_stop(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGINT, &fallback, nullptr);
  ::sigaction(SIGTERM, &fallback, nullptr);
  if (stop_requested == 0) stop_requested = signal;
}

}  // namespace

Error last_error() {
  return Error{errno, false};
}

Error last_runtime_error() {
  return Error{errno, false};
}

std::string describe(Error error) {
  return std::strerror(error.code);
}

std::string symbolic_name(Error error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  const char* name = ::strerrorname_np(error.code);
  return name != nullptr ? name : "";
#else
  return "";
#endif
}

std::string describe_with_code(Error error) {
  const std::string name = symbolic_name(error);
  return describe(error) + " (" + (name.empty() ? "errno " + std::to_string(error.code) : name) +
         ")";
}

Platform platform() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return {name.sysname, name.release, name.machine, name.nodename};
}

std::string file_system_type(const char* directory) {
#if defined(__linux__)
  // The mount table names the type exactly (ext4 and ext2 share a magic number; overlay,
  // fuse and the like are told apart): the entry whose device is the directory's.
  struct stat st {};
  if (::stat(directory, &st) != 0) return "";
  char device[32];
  std::snprintf(device, sizeof device, "%u:%u", major(st.st_dev), minor(st.st_dev));
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    std::istringstream fields(line);
    std::string id, parent, dev;
    fields >> id >> parent >> dev;
    const std::size_t dash = line.find(" - ");
    if (dev != device || dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    if (rest >> type) return type;
  }
  struct statfs fs {};
  if (::statfs(directory, &fs) != 0) return "";
  char number[32];
  std::snprintf(number, sizeof number, "0x%" PRIx64, static_cast<std::uint64_t>(fs.f_type));
  return number;
#else
  (void)directory;
  return "";
#endif
}

bool change_directory(const char* path) {
  return ::chdir(path) == 0;
}

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // The cycle under way finishes as it would have: its calls are resumed, not failed. A second
  // signal finds the default action back and ends the program at once.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void ignore_broken_pipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void ignore_file_size_limit() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // only if the signal's default action let the program live
}

}  // namespace os
