#include "test_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace support {
namespace {

namespace fs = std::filesystem;

// Makes everything below `path` removable again: clears what tests set to make deletion fail.
void unlock_tree(const std::string& path) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::end(it);
       it.increment(error)) {
    const std::string entry = it->path().string();
#if defined(_WIN32)
    ::SetFileAttributesA(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      continue;
    }
#if defined(__linux__)
    set_inode_flag(entry, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
#endif
    if (S_ISDIR(st.st_mode)) ::chmod(entry.c_str(), 0755);
#endif
  }
}

}  // namespace

ScratchDir::ScratchDir(const std::string& parent) {
  const fs::path base = parent.empty() ? fs::temp_directory_path() : fs::path(parent);
  std::random_device random;
  for (int attempt = 0; path_.empty() && attempt < 100; ++attempt) {
    const fs::path candidate = base / ("wipe_stress_test." + std::to_string(random()));
    if (fs::create_directory(candidate)) path_ = candidate.string();
  }
  if (path_.empty()) throw std::runtime_error("cannot create a scratch directory");
#if !defined(_WIN32)
  ::chmod(path_.c_str(), 0777);
#endif
}

ScratchDir::~ScratchDir() {
#if !defined(_WIN32)
  ::chmod(path_.c_str(), 0777);  // in case a test locked the directory itself
#if defined(__linux__)
  set_inode_flag(path_, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
#endif
#endif
  unlock_tree(path_);
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(const std::string& path, std::size_t size, unsigned char byte) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::vector<char> bytes(size, static_cast<char>(byte));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool name_exists(const std::string& path) {
#if defined(_WIN32)
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
#endif
}

#if defined(__linux__)
std::size_t count_open_fds() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

bool set_inode_flag(const std::string& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | flag) : (flags & ~flag);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
#endif

}  // namespace support
