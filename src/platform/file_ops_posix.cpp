#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__linux__)
#include <dirent.h>
#include <sys/inotify.h>
#endif

#include "platform/file_ops.h"
#include "platform/last_error.h"

static_assert(sizeof(off_t) == 8, "lengths beyond 2 GiB need 64-bit file offsets");

namespace file_ops {
namespace {

// Added to every open of a name we do not control. O_NOFOLLOW keeps a symbolic link from
// redirecting us to a file elsewhere; O_NONBLOCK keeps a FIFO or device that was put under the
// name from hanging the open; O_NOCTTY keeps a terminal from becoming ours.
constexpr int kSafeOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens a directory only to act relative to it, which needs no right to read it.
#if defined(O_PATH)
constexpr int kDirectoryOnly = O_PATH;
#elif defined(O_SEARCH)
constexpr int kDirectoryOnly = O_SEARCH;
#else
constexpr int kDirectoryOnly = O_RDONLY;
#endif

// The last component of `path`: what follows its last slash.
const char* last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Whether a last component names an entry of its directory. An empty one (the path ends in a
// slash), "." and ".." do not: they name the directory itself, or its parent.
bool names_an_entry(const char* name) {
  return *name != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// ENOENT: no such entry. ENOTDIR: a leading component is not a directory, so nothing can be
// named below it; but not when the path ends in "/", "/." or "/..", where it means that the
// file before them exists and is no directory. Any other failure (no search permission, a
// link loop) leaves open whether the file exists.
bool names_nothing(int error, const char* path) {
  if (error == ENOENT) return true;
  return error == ENOTDIR && names_an_entry(last_component(path));
}

// What one look at a name or an open file showed.
struct Status {
  mode_t mode = 0;
  nlink_t links = 0;
  FileId id;
  std::int64_t size = 0;
  bool mount_root = false;
};

// A device number in the one encoding every look uses: statx reports the major and minor
// numbers apart, so stat's combined number is taken apart to match.
std::uint64_t device_id(dev_t device) {
#if defined(__linux__)
  return (std::uint64_t{major(device)} << 32) | minor(device);
#else
  return static_cast<std::uint64_t>(device);
#endif
}

Status from_stat(const struct stat& st) {
  return {st.st_mode, st.st_nlink,
          FileId{device_id(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, st.st_size, false};
}

// A look at `name` in directory `at` itself, never at what a final link points to; with
// AT_EMPTY_PATH and an empty name, at the file that descriptor `at` holds.
bool stat_name(int at, const char* name, Status& status, int flags = 0) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  // statx rather than lstat for the one thing lstat cannot tell: whether the name is the root
  // of a mount. A file bind-mounted onto the name shows one link like any other, yet its
  // content belongs to the file mounted there. Kernels before 5.8 do not report the
  // attribute; a bind mount is then not recognised.
  struct statx stx {};
  constexpr unsigned kWanted = STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE;
  if (::statx(at, name, AT_SYMLINK_NOFOLLOW | flags, kWanted, &stx) != 0) return false;
  status.mode = stx.stx_mode;
  status.links = stx.stx_nlink;
  status.id = FileId{(std::uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor, stx.stx_ino};
  status.size = static_cast<std::int64_t>(stx.stx_size);
  status.mount_root = (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return true;
#else
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW | flags) != 0) return false;
  status = from_stat(st);
  return true;
#endif
}

// What stat_name adds to its flags for a look that a cache must not answer.
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
constexpr int kAskAfresh = AT_STATX_FORCE_SYNC;
#else
constexpr int kAskAfresh = 0;
#endif

bool stat_fd(int fd, Status& status) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  status = from_stat(st);
  return true;
}

// The link count of the file held by `fd` as this kernel left it after an unlink through it.
// The kernel takes the link from the file that the name showed it as it removed the name, so
// its own count tells whether that was the held file; a neighbour's rename through the same
// kernel moves the name it resolves too. A local file system answers the same when asked
// afresh, but a FUSE file system asked afresh asks its daemon, which may have forgotten a node
// that lost its last name (ENOENT: bindfs, ntfs-3g, exfat-fuse, gocryptfs), or still know it
// under the hidden name libfuse gives a file unlinked while it thinks it open (one link, as
// if nothing had been removed: encfs, fusefat, where the close's release can reach the daemon
// after the unlink).
bool links_as_unlinked(int fd, std::uint64_t& links) {
#if defined(__linux__) && defined(AT_STATX_DONT_SYNC)
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_NLINK,
              &stx) != 0) {
    return false;
  }
  links = stx.stx_nlink;
  return true;
#else
  Status status{};
  if (!stat_fd(fd, status)) return false;
  links = status.links;
  return true;
#endif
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

#if defined(__linux__)
// Watches a name and the file it shows while the one is proven to be the other's only name.
// The directory's watch is set before the file is opened, and reports every link, unlink and
// rename of the name in it; the file's, set once it is open, every link and unlink of the file
// itself (IN_ATTRIB, for the link count) and its moves and deletion. The kernel reports each
// before it unlocks the directory it happened in.
//
// The file's watch alone would do where every name of a file leads to one inode. FUSE gives
// each name its own (a path-based daemon such as bindfs knows files by their names), so a
// neighbour linking its file under our name touches another inode than the one we hold, and
// the link count that inode keeps can be one that the neighbour's last unlink left behind.
class LinkWatch {
 public:
  LinkWatch(int at, const char* name)
      : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(name) {
    if (!inotify_) return;
    char directory[64] = ".";
    if (at != AT_FDCWD) std::snprintf(directory, sizeof directory, "/proc/self/fd/%d", at);
    directory_ = ::inotify_add_watch(inotify_.get(), directory,
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (directory_ < 0) (void)inotify_.close();
  }

  // Adds the watch on the file once it is open.
  void watch_file(int fd) {
    if (!inotify_) return;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::inotify_add_watch(inotify_.get(), self, IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
      (void)inotify_.close();
    }
  }

  // Whether both watches could be set up at all (inotify instances can run out; /proc can be
  // missing).
  bool active() const { return static_cast<bool>(inotify_); }

  // True when nothing about the file's links, nor about the name, changed since the watches
  // began. Other names in the directory may come and go meanwhile.
  bool quiet() const {
    alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
    for (;;) {
      const ssize_t size = ::read(inotify_.get(), events, sizeof events);
      if (size < 0) return errno == EAGAIN;
      if (size == 0) return false;
      for (ssize_t offset = 0; offset < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
        // A lost event (IN_Q_OVERFLOW) comes with no watch of ours; the directory's own
        // moves and deletion with no name.
        if (event->wd != directory_ || event->len == 0 || std::strcmp(event->name, name_) == 0) {
          return false;
        }
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  UniqueFd inotify_;
  const char* name_;
  int directory_ = -1;
};

#else
// Where the kernel has no inotify, the name is looked up again instead.
struct LinkWatch {
  LinkWatch(int, const char*) {}
};
#endif

#if defined(__linux__)
// kCannotTell: the directory cannot be read, or it lives on another device than the file,
// as on an overlay file system whose layers are on different file systems.
enum class Listing { kListed, kNotListed, kCannotTell };

// Whether directory `at` lists `name` as the file `id`. Read from the directory itself,
// because the kernel reads a directory under the same lock that every link, unlink and rename
// in it holds from start to finish; a lookup of the name (stat, open) takes no lock, and can
// find a name that an unlink has already taken from the file's link count but not yet from
// the directory. It costs a read of the directory, up to the name.
Listing directory_lists(int at, const char* name, const FileId& id) {
  // A directory we may search and write but not read is not ours to list.
  UniqueFd dir(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Listing::kCannotTell;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Listing::kCannotTell;
  // A file that reports another device than its directory: a file mounted onto the name
  // (which the look has already refused, where the kernel says so), or any file on an overlay
  // whose upper and lower layers are on different file systems. The directory's inode numbers
  // are then not the file's, and only the narrower check by name can be made.
  if (device_id(st.st_dev) != id.device) return Listing::kCannotTell;
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t size = ::getdents64(dir.get(), entries, sizeof entries);
    if (size < 0) return Listing::kCannotTell;
    if (size == 0) return Listing::kNotListed;
    for (ssize_t offset = 0; offset < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
      if (std::strcmp(entry->d_name, name) == 0) {
        return entry->d_ino == id.index ? Listing::kListed : Listing::kNotListed;
      }
      offset += entry->d_reclen;
    }
  }
}
#endif

// Reads the status of the file open on `fd` into `opened` and proves that `name` in directory
// `at` is its one and only name, as described below.
bool proven_sole_name(int at, const char* name, const NameInfo& seen, int fd, Status& opened,
                      [[maybe_unused]] LinkWatch& watch) {
#if defined(__linux__)
  watch.watch_file(fd);
  if (watch.active()) {
    // Asked afresh: FUSE may keep a count that the daemon no longer holds.
    if (!stat_name(fd, "", opened, AT_EMPTY_PATH | kAskAfresh)) return false;
    const Listing listing =
        opened.id == seen.id ? directory_lists(at, name, opened.id) : Listing::kNotListed;
    if (listing == Listing::kNotListed || (listing == Listing::kListed && !watch.quiet())) {
      errno = EAGAIN;  // the name changed hands while we looked: try again
      return false;
    }
    if (listing == Listing::kListed) return true;
  }
#endif
  Status now{};
  if (!stat_fd(fd, opened) || !stat_name(at, name, now)) return false;
  if (opened.id != seen.id || now.id != seen.id) {
    errno = EAGAIN;
    return false;
  }
  if (const int error = refusal(now); error != 0) {
    errno = error;
    return false;
  }
  return true;
}

// Deletes `name` in directory `at`, never opening it.
Removal remove_at(int at, const char* name) {
  if (::unlinkat(at, name, 0) == 0) return Removal::kRemoved;
  switch (errno) {
    case ENOENT:
      return Removal::kAbsent;
    case EPERM:   // an immutable or append-only file or directory; a sticky directory
    case EACCES:  // a directory we may not write
    case EBUSY:   // a mount point
      return Removal::kRefused;
    default:  // EISDIR among them: nothing to empty
      return Removal::kFailed;
  }
}

NameInfo failed_look(int error, const char* path) {
  return {names_nothing(error, path) ? Name::kNothing : Name::kUnknown, {}, error};
}

struct FreeDeleter {
  void operator()(char* p) const {
    const KeepLastError keep;
    std::free(p);
  }
};

}  // namespace

Entry::Entry(const char* path) : path_(path), name_(path) {
  const char* last = last_component(path);
  // Without a slash the name is in the working directory, which the process holds by
  // reference, not by path. A path without a last component of its own is looked up whole.
  if (last == path || !names_an_entry(last)) return;
  // The directory part with its slash, so that "/name" gives "/". Its own components, links
  // among them, are followed now and never again.
  const std::unique_ptr<char, FreeDeleter> directory(
      ::strndup(path, static_cast<std::size_t>(last - path)));
  if (!directory) {
    directory_error_ = ENOMEM;
    return;
  }
  directory_ = UniqueFd(::open(directory.get(), kDirectoryOnly | O_DIRECTORY | O_CLOEXEC));
  if (!directory_) {
    directory_error_ = errno;
    return;
  }
  name_ = last;
}

int Entry::at() const {
  return directory_ ? directory_.get() : AT_FDCWD;
}

NameInfo Entry::look() {
  if (directory_error_ != 0) return failed_look(directory_error_, path_);
  Status status{};
#if defined(O_PATH)
  // Held from here on without being opened: a FIFO's or a device's driver never sees it.
  file_ = UniqueFd(::openat(at(), name_, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file_ || !stat_name(file_.get(), "", status, AT_EMPTY_PATH)) {
    return failed_look(errno, path_);
  }
  links_ = status.links;
#else
  if (!stat_name(at(), name_, status)) return failed_look(errno, path_);
#endif
  NameInfo info{Name::kSoleRegularFile, status.id, refusal(status), status.size};
  if (info.refusal != 0) info.kind = S_ISREG(status.mode) ? Name::kRegularFile : Name::kOther;
  return info;
}

// Opens the file that look() found, for `access`. Through /proc a descriptor that only holds
// a file can be opened again as a real one, on that very file: whatever the name shows by
// now, a FIFO or device put there since the look is never opened instead. Where /proc is
// missing (or O_PATH is), the name is opened again, which is only safe because of
// kSafeOpenFlags, and `by_name` tells the caller to check which file it got.
UniqueFd Entry::reopen(int access, bool& by_name) {
  by_name = false;
#if defined(O_PATH)
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file_.get());
  UniqueFd fd(::open(self, access | (kSafeOpenFlags & ~O_NOFOLLOW)));
  if (fd || errno != ENOENT) return fd;
#endif
  by_name = true;
  return UniqueFd(::openat(at(), name_, access | kSafeOpenFlags));
}

// Opens the sole regular file that `seen` describes, for `access`, with proof that no other
// name reaches its content; gives its size.
//
// A caller that made the file itself names it in `expected`, and the file must be that one:
// its content is the caller's, whatever names the directory shows.
//
// Without that, the name is all there is, and checking the open file's link count is not
// enough: another process may link a file of its own under the name and remove that link
// again, over and over, so that our look catches its file and every count read afterwards
// shows one link, read in a moment when our name was gone. So, with watches set first on the
// name (before the open) and on the open file's links, the link count is read, then the
// directory is read: if it still lists the name as this file and the watches saw no link come
// or go meanwhile, the one link counted was this name, and the file opened is the one the
// name showed throughout. Where the watch cannot be had (not on Linux, or no inotify) or the
// directory cannot be read, the name is looked up again instead, which narrows that window
// but cannot close it.
UniqueFd Entry::open_checked(const NameInfo& seen, int access, const FileId* expected,
                             std::int64_t& size) {
  if (seen.kind != Name::kSoleRegularFile) {
    errno = seen.refusal != 0 ? seen.refusal : EPERM;
    return UniqueFd();
  }
  if (expected != nullptr && seen.id != *expected) {
    errno = EAGAIN;  // another process put a file of its own under the name
    return UniqueFd();
  }
  // Set before the open: on FUSE the open reaches the daemon, which opens whatever the name
  // shows by then.
  std::optional<LinkWatch> watch;
  if (expected == nullptr) watch.emplace(at(), name_);
  bool by_name = false;
  UniqueFd fd = reopen(access, by_name);
  if (!fd) return fd;
  Status opened{};
  if (expected == nullptr) {
    if (!proven_sole_name(at(), name_, seen, fd.get(), opened, *watch)) return UniqueFd();
  } else if (by_name) {
    if (!stat_fd(fd.get(), opened)) return UniqueFd();
    if (opened.id != seen.id) {
      errno = EAGAIN;
      return UniqueFd();
    }
  } else {
    // The very file the look described: its size and kind are known.
    const Status held{S_IFREG, 1, seen.id, seen.size, false};
    opened = held;
  }
  if (const int error = refusal(opened); error != 0) {
    errno = error;
    return UniqueFd();
  }
  if (!make_blocking(fd.get())) return UniqueFd();
  size = opened.size;
  return fd;
}

Probe Entry::probe_read() {
  bool by_name = false;
  UniqueFd fd = reopen(O_RDONLY, by_name);
  if (fd) return Probe::kReadable;
  return names_nothing(errno, path_) ? Probe::kVanished : Probe::kFailed;
}

std::FILE* Entry::open_for_overwrite(const NameInfo& seen, const FileId* expected,
                                     std::int64_t& length) {
  if (const int error = injected_fault(Call::kOverwrite, path_)) {
    errno = error;
    return nullptr;
  }
  // Opening for reading and writing asks for both permissions at once, so a file that could not
  // have been read fails here too.
  std::int64_t size = 0;
  UniqueFd fd = open_checked(seen, O_RDWR, expected, size);
  if (!fd) return nullptr;
  // Write-only: a stream that may also read fills its buffer from the file when it seeks,
  // reading back a pass that is about to be overwritten anyway. "w" here neither creates nor
  // truncates; the descriptor is already open.
  std::FILE* stream = ::fdopen(fd.get(), "wb");
  if (stream == nullptr) return nullptr;
  fd.release();
  // The length comes from the same look that vetted the file, with no seeking.
  length = size;
  return stream;
}

Removal Entry::remove() {
  if (const int error = injected_fault(Call::kRemove, path_)) {
    errno = error;
    return Removal::kFailed;
  }
  if (directory_error_ != 0) {
    errno = directory_error_;
    return Removal::kFailed;
  }
  const Removal removal = remove_at(at(), name_);
  if (removal != Removal::kRemoved || !file_) return removal;
  // The name removed was the file's only if that took a link from the file; one renamed into
  // the name meanwhile lost its name instead, and ours is still there under another.
  std::uint64_t links_after = 0;
  if (!links_as_unlinked(file_.get(), links_after)) return Removal::kFailed;
  if (links_after >= links_) {
    errno = EAGAIN;
    return Removal::kFailed;
  }
  return Removal::kRemoved;
}

UniqueFd Entry::open_emptied(const NameInfo& seen, FileId& id) {
  std::int64_t size = 0;
  UniqueFd fd = open_checked(seen, O_WRONLY, nullptr, size);
  if (!fd || (size != 0 && ::ftruncate(fd.get(), 0) != 0)) return UniqueFd();
  id = seen.id;
  return fd;
}

void note_name_changed_hands() {
  errno = EAGAIN;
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
  if (const int error = injected_fault(Call::kRemove, path)) {
    errno = error;
    return Removal::kFailed;
  }
  return remove_at(AT_FDCWD, path);
}

Removal remove_same(const char* path, const FileId& id) {
  Status now{};
  if (!stat_name(AT_FDCWD, path, now))
    return names_nothing(errno, path) ? Removal::kAbsent : Removal::kFailed;
  if (now.id != id) return Removal::kAbsent;
  return remove_name(path);
}

// unlink releases the name at once, whoever holds the file open: what Windows calls POSIX
// semantics is the only way there is, so nothing is chosen, tried or counted.
void set_delete_semantics(DeleteSemantics /*semantics*/) {}

bool delete_semantics_granted() {
  return true;
}

DeleteReport delete_report() {
  return {"posix", 0};
}

UniqueFd open_existing_emptied(const char* path, bool& vanished, FileId& id) {
  Entry entry(path);
  UniqueFd fd = entry.open_emptied(entry.look(), id);
  vanished = !fd && errno == ENOENT;
  return fd;
}

UniqueFd create_new(const char* path, bool& exists, FileId* id) {
  if (const int error = injected_fault(Call::kCreate, path)) {
    errno = error;
    exists = error == EEXIST;
    return UniqueFd();
  }
  // O_EXCL never follows a symbolic link, and a file it creates is regular with one link.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
  exists = !fd && errno == EEXIST;
  Status created{};
  if (fd && id != nullptr) {
    if (!stat_fd(fd.get(), created)) return UniqueFd();
    *id = created.id;
  }
  return fd;
}

UniqueFd create_output(const char* path) {
  // Non-blocking only for the open: a FIFO nobody reads fails at once (ENXIO) instead of
  // holding the program before its run.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) return fd;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

bool empty_output(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

bool identity(int fd, FileId& id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  id = from_stat(st).id;
  return true;
}

bool regular_identity(int fd, FileId& id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id = from_stat(st).id;
  return true;
}

bool write_all(int fd, const void* data, std::size_t size, std::size_t& written) {
  if (const int error = injected_fault(Call::kWrite, nullptr, fd)) {
    written = 0;
    errno = error;
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      // Nothing taken and nothing said: asking again would only get the same answer.
      errno = EIO;
      return false;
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

bool write_message(int fd, const void* data, std::size_t size) {
  sigset_t broken_pipe;
  sigset_t before;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &broken_pipe, &before) != 0) return write_all(fd, data, size);
  sigset_t pending;
  const bool held_already = sigismember(&before, SIGPIPE) == 1;
  const bool pending_already = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  const bool written = write_all(fd, data, size);
  if (!written && errno == EPIPE && !held_already && !pending_already) {
    // The signal this write raised is taken back before the mask is restored.
    const KeepLastError keep;
    const timespec none{0, 0};
    (void)::sigtimedwait(&broken_pipe, nullptr, &none);
  }
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written;
}

void take_back(int fd, std::size_t size) {
  if (size == 0) return;
  const KeepLastError keep;
  struct stat st {};
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  // Only where our bytes are the last in the file; anything after them is someone else's.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && end == st.st_size &&
      end >= static_cast<off_t>(size)) {
    // A cut that fails leaves the half line where it is; the caller reports the output's
    // failure either way, and there is nothing more to try. (A plain (void) cast does not
    // quiet the fortified build's warning about the unused result.)
    if (::ftruncate(fd, end - static_cast<off_t>(size)) != 0) return;
  }
}

}  // namespace file_ops
