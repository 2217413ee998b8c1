/*
 * Reads a document file whole into a string under a byte cap, refusing anything but a regular
 * file, and tells whether two names reach the same file by device and inode. read_regular opens
 * without blocking, checks type and size on that same descriptor, then reads in 64 KiB chunks,
 * checking the cap again as data arrives.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/document_file.h"
#include "platform/unique_fd.h"

namespace document_file {
namespace {

// Reads errno, so it must be called straight after the failing call.
std::string failed(const std::string& path) {
  return path + ": " + std::strerror(errno);
}

}  // namespace

bool read_regular(const std::string& path, std::size_t limit, std::string& text, std::string& why) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer, for ever.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    why = failed(path);
    return false;
  }
  struct stat st {};
  // The checks use the opened descriptor, so they describe the file actually read.
  if (::fstat(fd.get(), &st) != 0) {
    why = failed(path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
    return false;
  }
  const auto too_large = [&] {
    // Shown in whole MiB: a limit of 16777216 prints 16.
    why = path + ": larger than any --json document (" + std::to_string(limit >> 20) + " MiB)";
    return false;
  };
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large();
  text.clear();
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = failed(path);
      return false;
    }
    if (got == 0) return true;
    // A file that grows while it is read is bounded all the same.
    if (static_cast<std::size_t>(got) > limit - text.size()) return too_large();
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace document_file
