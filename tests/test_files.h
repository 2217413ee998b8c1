// Scratch directories and file helpers for the tests, on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// Runs `undo` when the scope ends, however it ends: for what a test sets up that would outlive
// it (a mount, say). An empty `undo` does nothing.
class AtScopeExit {
 public:
  explicit AtScopeExit(std::function<void()> undo) : undo_(std::move(undo)) {}
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;
  ~AtScopeExit() {
    if (undo_) undo_();
  }

 private:
  std::function<void()> undo_;
};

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

// Writes each byte at its offset, creating the file when it is missing. The gaps between them
// are holes where the file system allows (on Windows the file is marked sparse first), so a
// file of several GiB costs only the blocks written.
void write_bytes_at(const std::string& path,
                    const std::vector<std::pair<std::int64_t, unsigned char>>& bytes);

// A read-only view of a file that never stands in the way of overwriting or deleting it (on
// Windows it shares reading, writing and deletion), and that goes on showing the content after
// the name is deleted, until it is closed.
class FileView {
 public:
  explicit FileView(const std::string& path);
  ~FileView();
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  bool is_open() const;
  void close();
  // -1 when it cannot be measured.
  std::int64_t size() const;
  // The byte at `offset`, or -1 when it cannot be read.
  int byte_at(std::int64_t offset) const;

 private:
#if defined(_WIN32)
  void* handle_;
#else
  int fd_;
#endif
};

#if defined(__linux__)
std::size_t count_open_fds();
// Sets or clears an inode flag such as FS_IMMUTABLE_FL. False where the file system or our
// privileges do not allow it.
bool set_inode_flag(const std::string& path, int flag, bool on);
#endif

}  // namespace support
