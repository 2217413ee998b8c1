// Scratch directories and file helpers for the tests, on every platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace support {

// A fresh directory under the system's temporary directory, removed with everything in it at
// the end. On POSIX it is open to every user, so that an unprivileged child can work in it, and
// immutable files and locked directories left by a test are unlocked first; on Windows,
// read-only attributes are cleared first.
class ScratchDir {
 public:
  // Under `parent` when given (a tmpfs, say), else under the system's temporary directory.
  explicit ScratchDir(const std::string& parent = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, std::size_t size, unsigned char byte);
std::vector<unsigned char> read_file(const std::string& path);
std::string read_text(const std::string& path);
// Whether the name exists at all (a dangling link counts).
bool name_exists(const std::string& path);

#if defined(__linux__)
std::size_t count_open_fds();
// Sets or clears an inode flag such as FS_IMMUTABLE_FL. False where the file system or our
// privileges do not allow it.
bool set_inode_flag(const std::string& path, int flag, bool on);
#endif

}  // namespace support
