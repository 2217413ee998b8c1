#include "mounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// An anonymous file that a child writes its output to, read back once it is done.
int output_file() {
  return ::memfd_create("wipe_stress_test_output", MFD_CLOEXEC);
}

std::string read_back(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

// In a forked child: standard input from the null device, both outputs to `out` (or the null
// device), then `argv` run.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, int out) {
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ::_exit(127);
  const int to = out >= 0 ? out : null;
  if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(to, STDOUT_FILENO) < 0 ||
      ::dup2(to, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Waits for `pid` until `deadline`; its wait status, or nullopt-like false when still running.
bool reap(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether `path` is the root of a mount other than its parent directory's.
bool mounted_on(const std::string& path) {
  struct stat here {};
  struct stat parent {};
  return ::stat(path.c_str(), &here) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// Takes whatever is mounted on `path` away: at once if nothing uses it, else as soon as nothing
// does. As another user, through fusermount.
void unmount(const std::string& path) {
  if (running_as_root()) {
    if (::umount2(path.c_str(), 0) != 0 && errno != EINVAL) {
      (void)::umount2(path.c_str(), MNT_DETACH);
    }
    return;
  }
  (void)run_command({"fusermount", "-u", "-z", path});
}

// The device number ("major:minor") of the mount on `path`, from the mount table rather than
// from a look at the mount, which a stuck daemon would never answer.
std::string mount_device(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == path) return device;
  }
  return "";
}

}  // namespace

int run_command(const std::vector<std::string>& argv, std::string* output) {
  const int out = output != nullptr ? output_file() : -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (out >= 0) ::close(out);
    return -1;
  }
  if (pid == 0) exec_child(argv, out);
  int status = 0;
  if (!reap(pid, Clock::now() + kHangBound, status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    status = -1;
  }
  if (out >= 0) {
    *output = read_back(out);
    ::close(out);
  }
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const std::string& name) {
  return run_command({"sh", "-c", "command -v \"$1\"", "sh", name}) == 0;
}

FuseMount::FuseMount(const std::vector<std::string>& argv, const std::string& mountpoint)
    : mountpoint_(mountpoint) {
  const int out = output_file();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = "cannot fork";
    if (out >= 0) ::close(out);
    return;
  }
  if (pid_ == 0) {
    // Ends with the test, and libfuse unmounts on the way out.
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    exec_child(argv, out);
  }
  const auto deadline = Clock::now() + kHangBound;
  int status = 0;
  while (!mounted_on(mountpoint_)) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  mounted_ = mounted_on(mountpoint_);
  if (!mounted_) {
    error_ = argv.front() + " did not mount: " + (out >= 0 ? read_back(out) : "");
    stop();
  }
  if (out >= 0) ::close(out);
}

FuseMount::~FuseMount() {
  stop();
}

std::string FuseMount::describe() const {
  std::string report = "FUSE daemon " + std::to_string(pid_) + ":\n" + describe_process(pid_);
  const std::string device = mount_device(mountpoint_);
  const std::size_t colon = device.find(':');
  if (colon == std::string::npos) return report + "not in the mount table\n";
  // The kernel's control file system names each connection by the mount's minor number.
  std::ifstream waiting("/sys/fs/fuse/connections/" + device.substr(colon + 1) + "/waiting");
  std::string count;
  if (!std::getline(waiting, count)) count = "unknown (is fusectl mounted?)";
  return report + "requests waiting for an answer on " + device + ": " + count + "\n";
}

void FuseMount::stop() {
  if (mounted_on(mountpoint_)) unmount(mountpoint_);
  mounted_ = false;
  if (pid_ <= 0) return;
  // An unmounted daemon ends by itself; one that does not is told to, then made to.
  int status = 0;
  if (!reap(pid_, Clock::now() + kHangBound / 6, status)) {
    // Each end but this one takes milliseconds; say how it was stuck.
    std::fprintf(stderr, "%s did not end within %lld ms of its unmount; %s", mountpoint_.c_str(),
                 static_cast<long long>((kHangBound / 6).count()), describe().c_str());
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, Clock::now() + kHangBound / 6, status)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  // A daemon that died without unmounting leaves a mount that answers nothing.
  if (mounted_on(mountpoint_)) unmount(mountpoint_);
}

LoopDevice::LoopDevice(const std::string& image) {
  std::string out;
  if (run_command({"losetup", "--find", "--show", image}, &out) != 0) return;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  device_ = out;
}

LoopDevice::~LoopDevice() {
  if (!device_.empty()) (void)run_command({"losetup", "-d", device_});
}

KernelMount::KernelMount(const std::string& source, const std::string& target,
                         const std::string& type, const std::string& options)
    : target_(target) {
  std::vector<std::string> argv = {"mount", "-t", type};
  if (!options.empty()) argv.insert(argv.end(), {"-o", options});
  argv.insert(argv.end(), {source, target});
  error_ = run_command(argv);
  mounted_ = error_ == 0 && mounted_on(target);
}

KernelMount::~KernelMount() {
  if (mounted_) unmount(target_);
}

bool kernel_knows(const std::string& type) {
  const auto listed = [&type] {
    std::ifstream known("/proc/filesystems");
    for (std::string line; std::getline(known, line);) {
      std::istringstream fields(line);
      std::string word, last;
      while (fields >> word) last = word;
      if (last == type) return true;
    }
    return false;
  };
  if (listed()) return true;
  (void)run_command({"modprobe", "-q", type});
  return listed();
}

}  // namespace support
