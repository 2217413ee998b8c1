// Small POSIX file helpers shared by the wipe routine and the stress loop.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

// Added to every open of a name we do not control. O_NOFOLLOW keeps a symbolic link from
// redirecting us to a file elsewhere; O_NONBLOCK keeps a FIFO or device that sits under the
// name from hanging the open; O_NOCTTY keeps a terminal from becoming ours.
inline constexpr int kSafeOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Owned POSIX file descriptor: exactly one owner, closed on every path.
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
  // through, tells the caller nothing more; callers that care use close().
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = release();
    return fd >= 0 && ::close(fd) == 0;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};

// The only kind of file we ever write to or truncate: a regular file whose content is reachable
// through this one name. Anything else (a link's target, another hard link's content, a device)
// belongs to somebody else.
inline bool is_sole_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// O_NONBLOCK was only there to make the open itself safe. Once fstat has shown a regular file
// we want ordinary blocking I/O. Linux documents the flag as having no effect on regular files,
// so the extra system call is skipped there; elsewhere (mandatory locks can make it matter) it
// is cleared.
inline bool make_blocking(int fd) {
#if defined(__linux__)
  (void)fd;
  return true;
#else
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
#endif
}
