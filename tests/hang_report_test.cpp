// A process killed as hung is described first: each thread's state and the kernel function it
// waits in, so that a hang seen once in a long run says where it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A child blocked reading a pipe that nobody writes to, until it is killed.
class BlockedChild {
 public:
  BlockedChild() {
    if (::pipe(pipe_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte = 0;
      ::close(pipe_[1]);
      (void)!::read(pipe_[0], &byte, 1);
      ::_exit(0);
    }
  }
  ~BlockedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  BlockedChild(const BlockedChild&) = delete;
  BlockedChild& operator=(const BlockedChild&) = delete;

  pid_t pid() const { return pid_; }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(HangReportTest, NamesTheWaitABlockedProcessSleepsIn) {
  const BlockedChild child;
  ASSERT_GT(child.pid(), 0);
  // Until the child has gone to sleep in its read (a moment earlier it still runs there); the
  // bound only catches a child that never does. The kernel calls the wait pipe_read, or
  // anon_pipe_read on newer kernels (6.18 here).
  const auto asleep_in_read = [](const std::string& report) {
    return report.find("state S, in ") != std::string::npos &&
           report.find("pipe_read") != std::string::npos;
  };
  std::string report;
  const auto give_up = std::chrono::steady_clock::now() + support::kHangBound;
  while (!asleep_in_read(report) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
    report = support::describe_process(child.pid());
  }
  EXPECT_TRUE(asleep_in_read(report)) << report;
}

TEST(HangReportTest, AHungChildIsDescribedBeforeItIsKilled) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::testing::internal::CaptureStderr();
  // The child can never end by itself: the bound is what ends it, however short.
  const int status = support::run_in_child(
      [&] {
        char byte = 0;
        ::close(pipe_fds[1]);
        (void)!::read(pipe_fds[0], &byte, 1);
        return 0;
      },
      /*unprivileged=*/false, 500ms, [] { return std::string("and what the caller adds\n"); });
  const std::string said = ::testing::internal::GetCapturedStderr();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(status, -1);
  EXPECT_NE(said.find("killed as hung"), std::string::npos) << said;
  EXPECT_NE(said.find("state "), std::string::npos) << said;
  EXPECT_NE(said.find("and what the caller adds"), std::string::npos) << said;
}

}  // namespace
