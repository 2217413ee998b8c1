#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// When the file's metadata last changed, its links among them.
struct ChangeTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const ChangeTime&, const ChangeTime&) = default;
};

// What one look at a name or an open file showed.
struct Status {
  mode_t mode = 0;
  nlink_t links = 0;
  FileId id;
  std::int64_t size = 0;
  bool mount_root = false;
  ChangeTime changed;
};

Status from_stat(const struct stat& st) {
#if defined(__APPLE__)
  const ChangeTime changed{st.st_ctimespec.tv_sec, st.st_ctimespec.tv_nsec};
#else
  const ChangeTime changed{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
#endif
  return {st.st_mode,
          st.st_nlink,
          FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
          st.st_size,
          false,
          changed};
}

// A look at the name itself, never at what a final link points to.
bool stat_name(const char* path, Status& status) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  // statx rather than lstat for the one thing lstat cannot tell: whether the name is the root
  // of a mount. A file bind-mounted onto the name shows one link like any other, yet its
  // content belongs to the file mounted there. Kernels before 5.8 do not report the
  // attribute; a bind mount is then not recognised.
  struct statx stx {};
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE, &stx) != 0) {
    return false;
  }
  status.mode = stx.stx_mode;
  status.links = stx.stx_nlink;
  status.id = FileId{(std::uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor, stx.stx_ino};
  status.size = static_cast<std::int64_t>(stx.stx_size);
  status.mount_root = (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  status.changed = ChangeTime{stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
  return true;
#else
  struct stat st {};
  if (::lstat(path, &st) != 0) return false;
  status = from_stat(st);
  return true;
#endif
}

bool stat_fd(int fd, Status& status) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  status = from_stat(st);
#if defined(__linux__)
  // fstat and statx report the same device differently encoded; compare like with like.
  status.id.device = (std::uint64_t{major(st.st_dev)} << 32) | minor(st.st_dev);
#endif
  return true;
}

// Why a file may not be written, as an errno value; 0 when it may. The only kind of file we
// ever write to or truncate is a regular file whose content is reachable through this one
// name. Anything else (a link's target, another hard link's content, a mounted file, a device)
// belongs to somebody else.
int refusal(const Status& status) {
  if (S_ISDIR(status.mode)) return EISDIR;
  if (S_ISLNK(status.mode)) return ELOOP;  // what an open with O_NOFOLLOW reports
  if (!S_ISREG(status.mode)) return EPERM;
  if (status.links != 1) return EMLINK;
  if (status.mount_root) return EBUSY;  // what deleting a mount point reports
  return 0;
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

// Opens the sole regular file that `seen` describes, for `access`, and proves that its content
// is reachable through this name alone. Checking the open file's link count is not enough:
// another process may link a file of its own under the name and remove that link again, over
// and over, so that our open catches its file and every count we read afterwards shows one
// link, read in a moment when the name was gone. So the name is looked up again after the
// open, and the name before, the open file and the name after must be one and the same file,
// with one link, whose change time (which every link and unlink moves) stayed the same from
// the look at the open file to the look at the name: then no link came or went in between,
// and the one link the open file showed was this name. Kernels that stamp changes at a finer
// grain than the clock tick (Linux 6.13 and later on the common file systems) make that
// proof exact; with coarse time stamps, two changes within one tick can hide each other.
UniqueFd open_checked(const char* path, const NameInfo& seen, int access, Status& opened) {
  if (seen.kind != Name::kSoleRegularFile) {
    errno = seen.refusal != 0 ? seen.refusal : EPERM;
    return UniqueFd();
  }
  UniqueFd fd(::open(path, access | kSafeOpenFlags));
  if (!fd) return fd;
  Status now{};
  if (!stat_fd(fd.get(), opened) || !stat_name(path, now)) return UniqueFd();
  if (opened.id != seen.id || now.id != seen.id || now.changed != opened.changed) {
    errno = EAGAIN;  // the name changed hands while we looked: try again
    return UniqueFd();
  }
  if (const int error = refusal(opened) != 0 ? refusal(opened) : refusal(now); error != 0) {
    errno = error;
    return UniqueFd();
  }
  if (!make_blocking(fd.get())) return UniqueFd();
  return fd;
}

}  // namespace

NameInfo look_up(const char* path) {
  Status status{};
  if (!stat_name(path, status)) {
    return {names_nothing(errno) ? Name::kNothing : Name::kUnknown, {}, errno};
  }
  NameInfo info{Name::kSoleRegularFile, status.id, refusal(status)};
  if (info.refusal != 0) info.kind = S_ISREG(status.mode) ? Name::kRegularFile : Name::kOther;
  return info;
}

Probe probe_read(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | kSafeOpenFlags));
  if (fd) return Probe::kReadable;
  return names_nothing(errno) ? Probe::kVanished : Probe::kFailed;
}

std::FILE* open_for_overwrite(const char* path, const NameInfo& seen, std::int64_t& length) {
  // Opening for reading and writing asks for both permissions at once, so a file that could not
  // have been read fails here too.
  Status opened{};
  UniqueFd fd = open_checked(path, seen, O_RDWR, opened);
  if (!fd) return nullptr;
  // Write-only: a stream that may also read fills its buffer from the file when it seeks,
  // reading back a pass that is about to be overwritten anyway. "w" here neither creates nor
  // truncates; the descriptor is already open.
  std::FILE* stream = ::fdopen(fd.get(), "wb");
  if (stream == nullptr) return nullptr;
  fd.release();
  // The length comes from the same fstat that vetted the file, with no seeking.
  length = opened.size;
  return stream;
}

bool unchanged(std::FILE* stream, std::int64_t length) {
  Status now{};
  if (!stat_fd(::fileno(stream), now)) return false;
  if (now.size != length || now.links != 1) {
    errno = EAGAIN;  // somebody else wrote to or linked the file meanwhile
    return false;
  }
  return true;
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

Removal remove_name(const char* path) {
  if (::unlink(path) == 0) return Removal::kRemoved;
  return errno == ENOENT ? Removal::kAbsent : Removal::kRefused;
}

UniqueFd open_existing_emptied(const char* path, bool& vanished) {
  const NameInfo seen = look_up(path);
  vanished = seen.kind == Name::kNothing;
  Status opened{};
  UniqueFd fd = open_checked(path, seen, O_WRONLY, opened);
  vanished = vanished || (!fd && errno == ENOENT);
  if (!fd || (opened.size != 0 && ::ftruncate(fd.get(), 0) != 0)) return UniqueFd();
  return fd;
}

UniqueFd create_new(const char* path, bool& exists) {
  // O_EXCL never follows a symbolic link, and a file it creates is regular with one link.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
  exists = !fd && errno == EEXIST;
  return fd;
}

bool write_all(int fd, const void* data, std::size_t size, std::size_t& written) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The output was left in non-blocking mode (a terminal or pipe shared with another
      // program) and is full: wait for its reader rather than drop the rest.
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  std::size_t written = 0;
  return write_all(fd, data, size, written);
}

void take_back(int fd, std::size_t size) {
  if (size == 0) return;
  const int saved = errno;
  struct stat st {};
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  // Only where our bytes are the last in the file; anything after them is someone else's.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && end == st.st_size &&
      end >= static_cast<off_t>(size)) {
    (void)::ftruncate(fd, end - static_cast<off_t>(size));
  }
  errno = saved;
}

}  // namespace file_ops
