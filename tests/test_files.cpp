/*
 * Scratch directories and small file helpers for tests, with Windows and POSIX forms of each.
 * ScratchDir makes a directory with a random name under the temporary directory or a given parent.
 * On destruction it first clears the modes, attributes and Linux inode flags that tests set to
 * make deletion fail, then removes the tree. write_bytes_at writes single bytes at given offsets,
 * and FileView reads a file's size and single bytes by position, so neither moves a shared file
 * pointer.
 */
#include "test_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>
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
  // The error_code form ends the walk on an unreadable entry instead of throwing, which from a
  // destructor would terminate.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::end(it);
       it.increment(error)) {
    const std::string entry = it->path().string();
#if defined(_WIN32)
    ::SetFileAttributesA(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
    struct stat st {};
    // lstat does not follow links, so nothing outside the tree is changed, and only regular files
    // and directories are touched.
    if (::lstat(entry.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      continue;
    }
#if defined(__linux__)
    // Either flag blocks removal, so both are cleared.
    set_inode_flag(entry, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
#endif
    // This runs before the iterator descends into the directory, so a locked directory can still
    // be entered. Its entries can then be removed.
    if (S_ISDIR(st.st_mode)) ::chmod(entry.c_str(), 0755);
#endif
  }
}

}  // namespace

// Up to 100 random names are tried. create_directory returns false when a name is taken, so a
// collision only retries, while other failures throw.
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

// unlock_tree visits only the entries below path_, so the directory itself is unlocked here first.
// Failures of remove_all are ignored.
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

// Writes size copies of byte over any earlier content, so size 0 leaves an empty file. Throws if
// the open or the write failed.
void write_file(const std::string& path, std::size_t size, unsigned char byte) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::vector<char> bytes(size, static_cast<char>(byte));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Reads the whole file in binary. A missing file gives an empty result, not an error.
std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a dangling symbolic link counts as existing.
bool name_exists(const std::string& path) {
#if defined(_WIN32)
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
#endif
}

#if defined(_WIN32)
namespace {

// Positional transfers: the offset travels with the call, so no file pointer is involved.
OVERLAPPED at(std::int64_t offset) {
  // Splits the offset into two 32-bit halves: 0x1'0000'0005 gives Offset 5 and OffsetHigh 1.
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return where;
}

}  // namespace

void write_bytes_at(const std::string& path,
                    const std::vector<std::pair<std::int64_t, unsigned char>>& bytes) {
  // OPEN_ALWAYS creates the file or keeps its content. Share mode 0 keeps other opens out while it
  // writes.
  const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  // Without it NTFS fills the gaps with zeros on disk; a file system without holes refuses.
  DWORD returned = 0;
  (void)::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  bool ok = true;
  for (const auto& [offset, byte] : bytes) {
    OVERLAPPED where = at(offset);
    DWORD written = 0;
    // After a failure, the && skips the remaining writes, but the handle is still closed before
    // the throw.
    ok = ok && ::WriteFile(h, &byte, 1, &written, &where) && written == 1;
  }
  ::CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// Full sharing lets the code under test write, rename or delete the file while the view is open.
FileView::FileView(const std::string& path)
    : handle_(::CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

FileView::~FileView() {
  close();
}

bool FileView::is_open() const {
  return handle_ != INVALID_HANDLE_VALUE;
}

void FileView::close() {
  if (is_open()) ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
}

std::int64_t FileView::size() const {
  LARGE_INTEGER size{};
  return is_open() && ::GetFileSizeEx(handle_, &size) ? size.QuadPart : -1;
}

int FileView::byte_at(std::int64_t offset) const {
  OVERLAPPED where = at(offset);
  unsigned char byte = 0;
  DWORD read = 0;
  // Returns 0 to 255, or -1 when the view is closed, the read fails, or the offset is at or past
  // the end.
  if (!is_open() || !::ReadFile(handle_, &byte, 1, &read, &where) || read != 1) return -1;
  return byte;
}
#else
void write_bytes_at(const std::string& path,
                    const std::vector<std::pair<std::int64_t, unsigned char>>& bytes) {
  // No O_TRUNC, so existing bytes stay. A pwrite past the end leaves a gap that reads as zeros.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  bool ok = true;
  for (const auto& [offset, byte] : bytes) {
    ok = ok && ::pwrite(fd, &byte, 1, static_cast<off_t>(offset)) == 1;
  }
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

FileView::FileView(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

FileView::~FileView() {
  close();
}

bool FileView::is_open() const {
  return fd_ >= 0;
}

void FileView::close() {
  if (is_open()) ::close(std::exchange(fd_, -1));
}

std::int64_t FileView::size() const {
  struct stat st {};
  return is_open() && ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

int FileView::byte_at(std::int64_t offset) const {
  unsigned char byte = 0;
  // pread returns 0 at or past the end, which gives -1 here too.
  if (!is_open() || ::pread(fd_, &byte, 1, static_cast<off_t>(offset)) != 1) return -1;
  return byte;
}
#endif

#if defined(__linux__)
// The iterator holds a descriptor of its own while counting, so the count includes it.
std::size_t count_open_fds() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

bool set_inode_flag(const std::string& path, int flag, bool on) {
  // O_NOFOLLOW keeps a link from being followed, and O_NONBLOCK keeps a FIFO from blocking the
  // open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Only the bits in flag change, and the others are written back as read. Returns false when
    // the open fails, or when the file system or the caller's privileges refuse the change.
    flags = on ? (flags | flag) : (flags & ~flag);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
#endif

}  // namespace support
