// File systems the tests make for themselves: commands run without a shell, FUSE daemons kept
// as our own children, loop devices and kernel mounts, each let go when it goes out of scope.
// A daemon also ends with the test process however it ends: it is told to by the kernel
// (SIGTERM on its parent's death), and libfuse unmounts as it exits.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

// Runs `argv` (its first word looked up on PATH) with no shell, standard input from the null
// device and both outputs into `output` when given, else to the null device. The exit status;
// -1 when it could not be started or ended by a signal, or ran past kHangBound.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// Whether `name` is a program on PATH.
bool have_program(const std::string& name);

// A FUSE file system whose daemon runs in the foreground as our child. The destructor
// unmounts it and reaps the daemon.
class FuseMount {
 public:
  // `argv` starts the daemon in the foreground, mounted on `mountpoint` (an empty directory).
  FuseMount(const std::vector<std::string>& argv, const std::string& mountpoint);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted: the daemon's own words, or what was not seen.
  const std::string& error() const { return error_; }
  // What the daemon is doing and how many requests its connection has not answered, for a
  // report on a process that hung on the file system. Asks nothing of the file system itself,
  // which may be the thing that hangs.
  std::string describe() const;

 private:
  void stop();

  std::string mountpoint_;
  std::string log_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string error_;
};

// A loop device over an image file, detached when it goes out of scope.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool attached() const { return !device_.empty(); }
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// A kernel mount, unmounted when it goes out of scope.
class KernelMount {
 public:
  KernelMount(const std::string& source, const std::string& target, const std::string& type,
              const std::string& options = {});
  ~KernelMount();
  KernelMount(const KernelMount&) = delete;
  KernelMount& operator=(const KernelMount&) = delete;

  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string target_;
  bool mounted_ = false;
  int error_ = 0;
};

// Whether the running kernel can mount `type` (it is in /proc/filesystems, or its module loads).
bool kernel_knows(const std::string& type);

}  // namespace support
