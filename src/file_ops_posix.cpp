#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "file_ops.h"

static_assert(sizeof(off_t) == 8, "lengths beyond 2 GiB need 64-bit file offsets");

namespace file_ops {
namespace {

// Added to every open of a name we do not control. O_NOFOLLOW keeps a symbolic link from
// redirecting us to a file elsewhere; O_NONBLOCK keeps a FIFO or device that was put under the
// name from hanging the open; O_NOCTTY keeps a terminal from becoming ours.
constexpr int kSafeOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// ENOENT: no such entry. ENOTDIR: a leading component is not a directory, so nothing can be
// named below it. Any other failure (no search permission, a link loop) leaves open whether
// the file exists.
bool names_nothing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// The only kind of file we ever write to or truncate: a regular file whose content is reachable
// through this one name. Anything else (a link's target, another hard link's content, a device)
// belongs to somebody else.
bool is_sole_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// O_NONBLOCK was only there to make the open itself safe. Once fstat has shown a regular file
// we want ordinary blocking I/O. Linux documents the flag as having no effect on regular files,
// so the extra system call is skipped there; elsewhere (mandatory locks can make it matter) it
// is cleared.
bool make_blocking(int fd) {
#if defined(__linux__)
  (void)fd;
  return true;
#else
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
#endif
}

}  // namespace

UniqueFd open_existing_emptied(const char* path, bool& vanished) {
  UniqueFd fd(::open(path, O_WRONLY | kSafeOpenFlags));
  vanished = !fd && errno == ENOENT;
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !is_sole_regular_file(st) || !make_blocking(fd.get()) ||
      (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)) {
    return UniqueFd();
  }
  return fd;
}

Name look_up(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return names_nothing(errno) ? Name::kNothing : Name::kUnknown;
  if (!S_ISREG(st.st_mode)) return Name::kOther;
  return st.st_nlink == 1 ? Name::kSoleRegularFile : Name::kRegularFile;
}

Probe probe_read(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | kSafeOpenFlags));
  if (fd) return Probe::kReadable;
  return names_nothing(errno) ? Probe::kVanished : Probe::kFailed;
}

std::FILE* open_for_overwrite(const char* path, std::int64_t& length) {
  // Opening for reading and writing asks for both permissions at once, so a file that could not
  // have been read fails here too.
  UniqueFd fd(::open(path, O_RDWR | kSafeOpenFlags));
  if (!fd) return nullptr;
  // Checked again on the open descriptor: the name may have been replaced since it was looked
  // up. The same call gives the length, with no seeking.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !is_sole_regular_file(st) || !make_blocking(fd.get())) {
    return nullptr;
  }
  // Write-only: a stream that may also read fills its buffer from the file when it seeks,
  // reading back a pass that is about to be overwritten anyway. "w" here neither creates nor
  // truncates; the descriptor is already open.
  std::FILE* stream = ::fdopen(fd.get(), "wb");
  if (stream == nullptr) return nullptr;
  fd.release();
  length = st.st_size;
  return stream;
}

std::size_t put_chunk(const unsigned char* chunk, std::size_t size, std::FILE* stream) {
#if defined(__GLIBC__)
  // glibc's per-call locking is most of the cost of a 1 KiB fwrite, and buys nothing here.
  return ::fwrite_unlocked(chunk, 1, size, stream);
#else
  return std::fwrite(chunk, 1, size, stream);
#endif
}

bool sync_to_storage(std::FILE* stream) {
  const int fd = ::fileno(stream);
#if defined(__APPLE__)
  // Apple's fsync leaves the data in the drive's cache; F_FULLFSYNC asks the drive to write
  // it. Some file systems refuse it, and fsync is then the best on offer.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
  return ::fsync(fd) == 0;
#elif defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  // The length never changes, so the data and what is needed to read it back is enough;
  // timestamps can follow later.
  return ::fdatasync(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

int seek(std::FILE* stream, std::int64_t offset, int whence) {
  return ::fseeko(stream, offset, whence);
}

std::int64_t tell(std::FILE* stream) {
  return ::ftello(stream);
}

bool remove_name(const char* path) {
  return ::unlink(path) == 0;
}

UniqueFd create_new(const char* path, bool& exists) {
  // O_EXCL never follows a symbolic link, and a file it creates is regular with one link.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
  exists = !fd && errno == EEXIST;
  return fd;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace file_ops
