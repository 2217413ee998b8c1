// Owned C runtime file descriptor: exactly one owner, closed on every path.
#pragma once

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <utility>

#include "platform/last_error.h"

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // A close failing on a path that has already failed, or on a descriptor nothing was written
  // through, tells the caller nothing more; callers that care use close(). It leaves the last
  // error alone, so the caller still sees why the path failed.
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = release();
    return fd >= 0 && close_fd(fd) == 0;
  }

 private:
  static int close_fd(int fd) {
#if defined(_WIN32)
    return ::_close(fd);
#else
    return ::close(fd);
#endif
  }
  void reset() {
    if (fd_ < 0) return;
    const KeepLastError keep;
    (void)close_fd(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};
