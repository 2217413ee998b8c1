// Scratch directories, files and child processes for the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace support {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), open to every user so that an unprivileged child
// can work in it, and removed with everything in it, even immutable files, at the end.
class ScratchDir {
 public:
  ScratchDir();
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
bool all_bytes_are(const std::vector<unsigned char>& bytes, unsigned char value);
std::size_t count_open_fds();

bool running_as_root();
inline constexpr uid_t kUnprivilegedId = 65534;  // nobody / nogroup

// Sets or clears an inode flag such as FS_IMMUTABLE_FL. False where the file system or our
// privileges do not allow it.
bool set_inode_flag(const std::string& path, int flag, bool on);

// Runs `body` in a forked child, after dropping to an unprivileged user when `unprivileged` is
// set and we are root (permission bits do not stop root). Returns the child's exit status, or
// -1 if it crashed or had to be killed at `timeout`.
int run_in_child(const std::function<int()>& body, bool unprivileged,
                 std::chrono::milliseconds timeout = 20s);

// Drops to the unprivileged user if we are root; false if that failed. For forked children.
bool drop_privileges();

}  // namespace support
