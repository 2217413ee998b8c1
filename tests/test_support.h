// POSIX test support: unprivileged children and time-limited child processes, on top of the
// portable scratch directories and file helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "test_files.h"

namespace support {

using namespace std::chrono_literals;

// The one bound on waiting for a process: it exists to catch a hang, never to judge speed, so
// a busy machine, or a Windows program under Wine and qemu, never comes near it. Waits for
// output count it from the last thing read (no progress for this long), not from the start.
inline constexpr std::chrono::milliseconds kHangBound = 3min;

bool running_as_root();

// Whether this build runs under ThreadSanitizer, which holds a signal back from a thread that
// waits in a blocking call until the call returns.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
inline constexpr uid_t kUnprivilegedId = 65534;  // nobody / nogroup

// Runs `body` in a forked child, after dropping to an unprivileged user when `unprivileged` is
// set and we are root (permission bits do not stop root). Returns the child's exit status, or
// -1 if it crashed or had to be killed as hung at `timeout`. A hung child is described on
// standard error before it is killed, with what `on_hang` adds (the state of a daemon it
// waits on), so that a hang seen once says where it was.
int run_in_child(const std::function<int()>& body, bool unprivileged,
                 std::chrono::milliseconds timeout = kHangBound,
                 const std::function<std::string()>& on_hang = {});

// What the kernel shows of each thread of process `pid`: its state, the kernel function it
// sleeps in, its system call and, for root, its kernel stack. Empty where there is no /proc.
std::string describe_process(pid_t pid);

// Drops to the unprivileged user if we are root; false if that failed. For forked children.
bool drop_privileges();

// A second process that runs `step` over and over, as a hostile neighbour would, until it is
// stopped: killed and reaped by stop() or at the end of its scope.
class Racer {
 public:
  explicit Racer(const std::function<void()>& step);
  ~Racer() { stop(); }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace support
