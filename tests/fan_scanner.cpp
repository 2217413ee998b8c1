// fan_scanner DIR SECONDS MODE N [NAME]
//
// Stands in for a virus scanner or data-loss-prevention agent on Linux: it holds every open of
// a file named NAME (test.dat unless given) in DIR until it has answered a fanotify permission
// event for it, as such agents do, and answers by MODE:
//
//   delay MS                  allow each open after MS milliseconds
//   deny-every K              deny every K-th open, allow the rest at once
//   deny-from N               allow the first N-1 opens, deny every open from the N-th on
//   hold-first-then-deny MS   hold the first open (a run's first, exclusive create) for MS
//                             milliseconds and then deny it; allow every other at once,
//                             the held one's neighbours included
//   never N                   allow the first N-1 opens; never answer one from the N-th on,
//                             as a scanner that hangs does
//
// Every other open is allowed at once. It marks DIR's inode only (with FAN_EVENT_ON_CHILD),
// never a whole mount, so nothing outside DIR is held up. Prints "ready" once the mark is in
// place, then one line per open of NAME: "allow" or "deny" once answered, "hold" when it is
// held past the others (hold-first-then-deny, never). Exits after SECONDS; the kernel allows
// whatever is still pending when the listener goes away. Needs CAP_SYS_ADMIN.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { kDelay, kDenyEvery, kDenyFrom, kHoldFirstThenDeny, kNever };

// What to do with an open of the watched name.
enum class Answer { kAllow, kDeny, kHold, kNever };

struct Policy {
  Mode mode = Mode::kDelay;
  long n = 0;
  long opens = 0;  // opens of the watched name seen so far

  Answer next() {
    ++opens;
    switch (mode) {
      case Mode::kDelay:
        std::this_thread::sleep_for(std::chrono::milliseconds(n));
        return Answer::kAllow;
      case Mode::kDenyEvery:
        return opens % n != 0 ? Answer::kAllow : Answer::kDeny;
      case Mode::kDenyFrom:
        return opens < n ? Answer::kAllow : Answer::kDeny;
      case Mode::kHoldFirstThenDeny:
        return opens == 1 ? Answer::kHold : Answer::kAllow;
      case Mode::kNever:
        return opens < n ? Answer::kAllow : Answer::kNever;
    }
    return Answer::kAllow;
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

bool is_watched(int event_fd, const std::string& name) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", event_fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return name == (slash != nullptr ? slash + 1 : target);
}

bool answer(int group, int event_fd, bool allow) {
  const fanotify_response response{event_fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
  return ::write(group, &response, sizeof response) == static_cast<ssize_t>(sizeof response);
}

void say(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: fan_scanner DIR SECONDS MODE N [NAME]\n"
               "  MODE N: delay MS | deny-every K | deny-from N | hold-first-then-deny MS |"
               " never N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return usage();
  const std::string mode = argv[3];
  const std::string name = argc == 6 ? argv[5] : "test.dat";
  Policy policy;
  policy.n = std::strtol(argv[4], nullptr, 10);
  if (mode == "delay") {
    policy.mode = Mode::kDelay;
  } else if (mode == "deny-every" && policy.n > 0) {
    policy.mode = Mode::kDenyEvery;
  } else if (mode == "deny-from" && policy.n > 0) {
    policy.mode = Mode::kDenyFrom;
  } else if (mode == "hold-first-then-deny" && policy.n >= 0) {
    policy.mode = Mode::kHoldFirstThenDeny;
  } else if (mode == "never" && policy.n > 0) {
    policy.mode = Mode::kNever;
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
  say("ready");

  // The open held by hold-first-then-deny, answered at its deadline while the others go on;
  // and the opens never answered, kept open so that their events stay pending.
  std::unique_ptr<Fd> held;
  Clock::time_point held_until;
  std::vector<std::unique_ptr<Fd>> unanswered;

  alignas(fanotify_event_metadata) char buffer[8192];
  while (Clock::now() < until) {
    if (held && Clock::now() >= held_until) {
      const bool answered = answer(group.get(), held->get(), false);
      held.reset();
      if (!answered) {
        std::perror("write");
        return 1;
      }
      say("deny");
    }
    int wait_ms = 100;
    if (held) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(held_until - Clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 100));
    }
    pollfd pfd{group.get(), POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) <= 0) continue;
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
      auto file = std::make_unique<Fd>(event->fd);
      if ((event->mask & FAN_OPEN_PERM) == 0) continue;
      Answer verdict = Answer::kAllow;
      if (is_watched(file->get(), name)) {
        verdict = policy.next();
        if (verdict == Answer::kHold) {
          held = std::move(file);
          held_until = Clock::now() + std::chrono::milliseconds(policy.n);
          say("hold");
          continue;
        }
        if (verdict == Answer::kNever) {
          unanswered.push_back(std::move(file));
          say("hold");
          continue;
        }
        say(verdict == Answer::kAllow ? "allow" : "deny");
      }
      if (!answer(group.get(), file->get(), verdict == Answer::kAllow)) {
        std::perror("write");
        return 1;
      }
    }
  }
  return 0;
}
