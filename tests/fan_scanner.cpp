// fan_scanner DIR SECONDS MODE [N]
//
// Stands in for a virus scanner or data-loss-prevention agent on Linux: it holds every open of
// a file named "test.dat" in DIR until it has answered a fanotify permission event for it, as
// such agents do, and answers by MODE:
//
//   delay MS      allow each open after MS milliseconds
//   deny-every K  deny every K-th open, allow the rest at once
//   deny-from N   allow the first N-1 opens, deny every open from the N-th on
//
// Every other open is allowed at once. It marks DIR's inode only (with FAN_EVENT_ON_CHILD),
// never a whole mount, so nothing outside DIR is held up. Prints "ready" once the mark is in
// place, then one line per answered open of test.dat ("allow" or "deny"), and exits after
// SECONDS; the kernel allows whatever is still pending when the listener goes away.
// Needs CAP_SYS_ADMIN.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { kDelay, kDenyEvery, kDenyFrom };

struct Policy {
  Mode mode = Mode::kDelay;
  long n = 0;
  long opens = 0;  // opens of test.dat answered so far

  bool allow_next() {
    ++opens;
    switch (mode) {
      case Mode::kDelay:
        std::this_thread::sleep_for(std::chrono::milliseconds(n));
        return true;
      case Mode::kDenyEvery:
        return opens % n != 0;
      case Mode::kDenyFrom:
        return opens < n;
    }
    return true;
  }
};

// Owned descriptor, closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_data_file(int event_fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", event_fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : target, "test.dat") == 0;
}

bool answer(int group, int event_fd, bool allow) {
  const fanotify_response response{event_fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
  return ::write(group, &response, sizeof response) == static_cast<ssize_t>(sizeof response);
}

int usage() {
  std::fprintf(stderr, "usage: fan_scanner DIR SECONDS delay MS | deny-every K | deny-from N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  const std::string mode = argv[3];
  Policy policy;
  policy.n = std::strtol(argv[4], nullptr, 10);
  if (mode == "delay") {
    policy.mode = Mode::kDelay;
  } else if (mode == "deny-every" && policy.n > 0) {
    policy.mode = Mode::kDenyEvery;
  } else if (mode == "deny-from" && policy.n > 0) {
    policy.mode = Mode::kDenyFrom;
  } else {
    return usage();
  }
  const auto until = Clock::now() + std::chrono::seconds(std::strtol(argv[2], nullptr, 10));

  const Fd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE));
  if (group.get() < 0) {
    std::perror("fanotify_init");
    return 1;
  }
  if (::fanotify_mark(group.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      argv[1]) != 0) {
    std::perror("fanotify_mark");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  alignas(fanotify_event_metadata) char buffer[8192];
  while (Clock::now() < until) {
    pollfd pfd{group.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t size = ::read(group.get(), buffer, sizeof buffer);
    if (size < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::perror("read");
      return 1;
    }
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = size; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->vers != FANOTIFY_METADATA_VERSION) return 1;
      if (event->fd < 0) continue;
      const Fd file(event->fd);
      if ((event->mask & FAN_OPEN_PERM) == 0) continue;
      bool allow = true;
      if (is_data_file(file.get())) {
        allow = policy.allow_next();
        std::printf("%s\n", allow ? "allow" : "deny");
        std::fflush(stdout);
      }
      if (!answer(group.get(), file.get(), allow)) {
        std::perror("write");
        return 1;
      }
    }
  }
  return 0;
}
