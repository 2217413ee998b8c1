// The results files, written whole on POSIX systems (file_ops.h says what each call promises).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include "platform/file_ops.h"
#include "platform/last_error.h"

namespace file_ops {
namespace {

// The temporary name keeps the start of the results file's name, so that a file left behind
// by a killed run says whose it was: at most this many bytes of it, which with the dot and
// the suffix stays well below the 255 bytes that common file systems take for a name.
constexpr std::size_t kKeptNameBytes = 200;
// Random letters after the name, as mkstemp uses: 62^6 names, so that a clash with a file
// already there (one left behind, or one someone planted) is rare and simply tried again.
constexpr int kSuffixLetters = 6;
// Names tried before giving up: only a directory crowded with our own leftovers, or with
// names planted on purpose, runs out of them.
constexpr int kNameTries = 100;

// Holds SIGXFSZ back from this thread while a results file is written, so that a write past
// the file size limit fails with EFBIG (reported like any other failure) instead of ending
// the program with the document cut off. The signal that write raised is taken back before
// the mask is restored, so that it does not end the program then.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    sigemptyset(&signal_);
    sigaddset(&signal_, SIGXFSZ);
    held_ = ::pthread_sigmask(SIG_BLOCK, &signal_, &before_) == 0;
  }
  ~FileSizeSignalHeld() {
    if (!held_) return;
    const KeepLastError keep;
    sigset_t pending;
    // One held back before us is left for whoever held it.
    if (sigismember(&before_, SIGXFSZ) == 0 && ::sigpending(&pending) == 0 &&
        sigismember(&pending, SIGXFSZ) == 1) {
      int taken = 0;
      (void)::sigwait(&signal_, &taken);
    }
    (void)::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  sigset_t signal_;
  sigset_t before_;
  bool held_ = false;
};

// How many links one name may pass through, as Linux's own lookups allow (MAXSYMLINKS): a
// longer chain is taken for a loop and refused with ELOOP.
constexpr int kMostLinks = 40;
// Finds a name again when a link took it between the finding and the use: only a neighbour
// who swaps links in again and again, faster than a lookup, makes it take more than two.
constexpr int kFindTries = 10;

// Opens a directory only to act relative to it, which needs no right to read it.
#if defined(O_PATH)
constexpr int kDirectoryOnly = O_PATH;
#else
constexpr int kDirectoryOnly = O_RDONLY;
#endif

// Where a results file goes: the directory that holds it, found one component at a time and
// held, so that every later step acts in that very directory, and the name there.
struct Place {
  UniqueFd directory;
  std::string name;
  // The name is a link of the kernel's own (/dev/stdout ends at /proc/self/fd/1): it shows an
  // open file, which may have no name at all (a pipe, a terminal, a deleted file), and only
  // an open that follows it reaches that file.
  bool kernel_link = false;
};

// Opens the directory `name` in `at` to act in it. It follows a final link: the walk below
// hands it only "/", ".", ".." and the kernel's own links.
UniqueFd enter(int at, const char* name) {
  return UniqueFd(::openat(at, name, kDirectoryOnly | O_DIRECTORY | O_CLOEXEC));
}

// Whether a link was put where it is by someone else than us: in a directory that everyone
// may write and only owners may remove from (a sticky /tmp), owned by neither the directory's
// owner nor us. Following it could lead a run, root's among them, to any file its maker
// chose. Linux's protected_symlinks refuses to follow such a link in an open; the same rule is
// made here for every link on the way, whatever that setting says.
bool planted(int directory, const struct stat& link) {
  struct stat dir {};
  if (::fstat(directory, &dir) != 0) return true;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != ::geteuid() && link.st_uid != dir.st_uid;
}

// Whether `directory` is the kernel's /proc, whose links (/proc/self/fd/1, /proc/self/cwd)
// show open files and processes' places rather than paths, and which nobody can plant in.
bool on_proc(int directory) {
#if defined(__linux__)
  struct statfs system {};
  return ::fstatfs(directory, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
#else
  (void)directory;
  return false;
#endif
}

// One component, looked at in its directory without following it: `fd` holds it (a link
// itself, not what it points to; without O_PATH, only a directory is held), and `seen` shows
// what it is.
struct Node {
  UniqueFd fd;
  struct stat seen {};
};

bool look(int at, const std::string& name, Node& node) {
#if defined(O_PATH)
  node.fd = UniqueFd(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return node.fd && ::fstat(node.fd.get(), &node.seen) == 0;
#else
  if (::fstatat(at, name.c_str(), &node.seen, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(node.seen.st_mode)) return true;
  node.fd =
      UniqueFd(::openat(at, name.c_str(), kDirectoryOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!node.fd || ::fstat(node.fd.get(), &opened) != 0) return false;
  if (opened.st_dev == node.seen.st_dev && opened.st_ino == node.seen.st_ino) return true;
  note_name_changed_hands();
  return false;
#endif
}

// What the link `node` (named `name` in `at`) says, read from the very link that was looked
// at, so that a link swapped in meanwhile is never the one followed.
bool link_text(int at, const std::string& name, const Node& node, std::string& text) {
  text.assign(static_cast<std::size_t>(node.seen.st_size) + 1, '\0');
#if defined(O_PATH)
  (void)at;
  (void)name;
  const ssize_t length = ::readlinkat(node.fd.get(), "", text.data(), text.size());
#else
  const ssize_t length = ::readlinkat(at, name.c_str(), text.data(), text.size());
  struct stat now {};
  if (length >= 0 && (::fstatat(at, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                      now.st_ino != node.seen.st_ino || now.st_uid != node.seen.st_uid)) {
    note_name_changed_hands();
    return false;
  }
#endif
  if (length < 0) return false;
  // Longer than the link that was looked at: another one.
  if (static_cast<std::size_t>(length) >= text.size()) {
    note_name_changed_hands();
    return false;
  }
  text.resize(static_cast<std::size_t>(length));
  return true;
}

// Finds where `path` leads as the kernel's own lookup would, but one component at a time,
// each held while the next is looked up in it: every link on the way, the first of a chain or
// any later one, in any component, is looked at before it is followed, and one planted by
// someone else (planted()) is refused with EACCES. Nothing can be swapped between that look
// and its use, since each step acts on the descriptor of the one before. The name at the end
// is not followed: it may show anything, or nothing yet. A path that ends in a directory
// ("dir/", ".", "..") is refused with EISDIR: a results file is never a directory.
bool find_place(const char* path, Place& place) {
  place = Place();
  std::string rest = path;  // what is still to be walked: empty, or from a slash on
  if (rest.empty()) {
    errno = ENOENT;
    return false;
  }
  UniqueFd at = enter(AT_FDCWD, rest.front() == '/' ? "/" : ".");
  int links = 0;
  while (at) {
    const std::size_t begin = rest.find_first_not_of('/');
    if (begin == std::string::npos) {
      errno = EISDIR;
      return false;
    }
    const std::size_t end = rest.find('/', begin);
    std::string name = rest.substr(begin, end - begin);
    rest.erase(0, end);  // all of it when no slash follows
    const bool last = rest.empty();
    if (name == "." || name == "..") {
      if (last) {
        errno = EISDIR;
        return false;
      }
      if (name == "..") at = enter(at.get(), "..");
      continue;
    }
    Node node;
    const bool found = look(at.get(), name, node);
    if (!found && (!last || errno != ENOENT)) return false;
    if (found && S_ISLNK(node.seen.st_mode)) {
      if (planted(at.get(), node.seen)) {
        errno = EACCES;
        return false;
      }
      if (++links > kMostLinks) {
        errno = ELOOP;
        return false;
      }
      if (!on_proc(at.get())) {
        std::string text;
        if (!link_text(at.get(), name, node, text)) return false;
        if (text.empty()) {
          errno = ENOENT;
          return false;
        }
        if (text.front() == '/') at = enter(AT_FDCWD, "/");
        rest.insert(0, text);
        continue;
      }
      // The kernel's own: followed by the kernel, as the one step it is.
      place.kernel_link = last;
      if (!last) {
        at = enter(at.get(), name.c_str());
        continue;
      }
    }
    if (last) {
      place.name = std::move(name);
      // Readable where we may read it, so that what is renamed into it can be forced to
      // storage; one we may only search is still used, without that.
      UniqueFd readable(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      place.directory = readable ? std::move(readable) : std::move(at);
      return true;
    }
    if (!S_ISDIR(node.seen.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    at = std::move(node.fd);
  }
  return false;
}

// Opens the name at `place` for writing, with `flags` added, as a shell's redirection would
// but without waiting for a FIFO's reader (there must be one already) and without truncating.
// Without O_NOFOLLOW in `flags` it follows a final link: only ever a link of the kernel's.
UniqueFd open_output(const Place& place, int flags) {
  UniqueFd fd(::openat(place.directory.get(), place.name.c_str(),
                       O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0666));
  if (!fd) return fd;
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

// The one way open to a device, a FIFO, a kernel's link, and a regular file that cannot be
// replaced: the document goes straight to what the name shows, a regular file emptied first,
// and what a failed write put into a regular file is cut back off again.
bool write_into(int fd, std::string_view document) {
  if (!empty_output(fd)) return false;
  std::size_t written = 0;
  if (write_all(fd, document.data(), document.size(), written)) return true;
  take_back(fd, written);
  return false;
}

// Writes the regular file `earlier` at `place` in place. Only that file: one that took the
// name meanwhile is left alone (EAGAIN).
bool write_in_place(const Place& place, const struct stat& earlier, std::string_view document) {
  UniqueFd fd = open_output(place, O_NOFOLLOW);
  struct stat now {};
  if (!fd || ::fstat(fd.get(), &now) != 0) return false;
  if (now.st_dev != earlier.st_dev || now.st_ino != earlier.st_ino) {
    note_name_changed_hands();
    return false;
  }
  return write_into(fd.get(), document) && fd.close();
}

// Letters for the temporary name: from the system's random source where it has one, else
// from the clock and the process, which only makes a clash likelier, never unsafe.
void random_letters(char* out, int count) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kSuffixLetters] = {};
  if (::getentropy(bytes, sizeof bytes) != 0) {
    std::uint64_t mix =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
    for (unsigned char& byte : bytes) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  for (int i = 0; i < count; ++i) out[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
}

// Makes a new file beside the name, exclusively: O_EXCL fails on anything already there,
// a link included, so nothing someone else put under the chosen name is ever opened.
UniqueFd make_temporary(const Place& place, mode_t mode, std::string& temporary) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    // Built in place: g++ 12 at -O3 warns (-Wrestrict) about "." + a temporary string.
    temporary.assign(1, '.').append(place.name, 0, kKeptNameBytes).push_back('.');
    char suffix[kSuffixLetters];
    random_letters(suffix, kSuffixLetters);
    temporary.append(suffix, kSuffixLetters);
    UniqueFd fd(::openat(place.directory.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

// Takes the temporary file away again unless it was renamed.
class Temporary {
 public:
  Temporary(const Place& place, const std::string& name) : place_(place), name_(name) {}
  ~Temporary() {
    if (name_.empty()) return;
    const KeepLastError keep;
    (void)::unlinkat(place_.directory.get(), name_.c_str(), 0);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  void renamed() { name_.clear(); }

 private:
  const Place& place_;
  std::string name_;
};

// The earlier file's permissions, and its owner and group where we may give them (as root, or
// a group of our own): replacing a results file should not change who may read it.
void keep_access(int fd, const struct stat& earlier) {
  if (::fchown(fd, earlier.st_uid, earlier.st_gid) != 0) {
    // Not ours to give: the new file stays ours, which it may be.
  }
  if (::fchmod(fd, earlier.st_mode & 0777) != 0) {
    // Then it keeps 0600, which is only ever narrower.
  }
}

// Whether a rename over the regular file `file` at `place` is bound to be refused where a
// write in place is not: a file mounted onto the name (EBUSY, as for any mount point), or, in
// a sticky directory, a file that is neither ours nor in a directory of ours, which only root
// may replace (EPERM; a root without CAP_FOWNER finds out at the rename, and falls back then).
bool rename_refused(const Place& place, const struct stat& file) {
  struct stat dir {};
  if (::fstat(place.directory.get(), &dir) != 0) return false;
  const uid_t us = ::geteuid();
  if ((dir.st_mode & S_ISVTX) != 0 && us != 0 && file.st_uid != us && dir.st_uid != us) {
    return true;
  }
  // A file mounted from another file system shows its device; one bind-mounted from the same
  // file system only the attribute says (Linux 5.8 and later).
  if (file.st_dev != dir.st_dev) return true;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  struct statx stx {};
  if (::statx(place.directory.get(), place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) ==
      0) {
    return (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return false;
}

// Whether the directory at `place` takes a new file now, as write_beside will make at the
// end: one is made and taken away again. The reason when not is the platform's last error.
bool takes_new_file(const Place& place) {
  std::string name;
  UniqueFd fd = make_temporary(place, 0600, name);
  if (!fd) return false;
  (void)fd.close();
  return ::unlinkat(place.directory.get(), name.c_str(), 0) == 0;
}

// Where a new file cannot be made because the directory takes none from us (no right to add
// to it), or the file system none at all (read-only, which the write in place then reports):
// the file that is there can still be written in place. A full file system or a spent quota
// is not among them: written in place, the earlier document would be emptied first and most
// likely lost with the new one, where refusing keeps it.
bool takes_no_new_file(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// Whether the file system that holds `fd` has a block left for the document: a full one still
// lets the check before the run make its empty file, and the document would only fail at the
// end. As root the blocks kept for root count. A file system that counts no blocks at all (the
// kernel's own, some FUSE ones) tells nothing, and is taken as having room.
bool has_room(int fd) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0) return true;
  if ((::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) > 0) return true;
  errno = ENOSPC;
  return false;
}

// Whether a link took the name at `place` since it was found.
bool link_took_the_name(const Place& place) {
  const KeepLastError keep;
  struct stat now {};
  return ::fstatat(place.directory.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(now.st_mode);
}

// Writes `document` to a new file beside the name and renames it over the name. `earlier`
// is what the name showed, a regular file; nullptr when it showed nothing. Fails with ELOOP
// when a link took the name meanwhile, which nothing here follows: the caller finds the name
// again, link by link.
bool write_beside(const Place& place, const struct stat* earlier, std::string_view document) {
  std::string name;
  // A replacement is private until its permissions are the earlier file's.
  UniqueFd fd = make_temporary(place, earlier != nullptr ? 0600 : 0666, name);
  if (!fd) {
    // The directory takes no new file: the earlier file is written in place, as it is the
    // only way left.
    if (earlier != nullptr && takes_no_new_file(errno)) {
      return write_in_place(place, *earlier, document);
    }
    return false;
  }
  Temporary temporary(place, name);
  if (!write_all(fd.get(), document.data(), document.size())) return false;
  if (earlier != nullptr) keep_access(fd.get(), *earlier);
  // On storage before the name shows it, so that a crash cannot leave the name on a file
  // whose content never reached the disk.
  if (::fsync(fd.get()) != 0 || !fd.close()) return false;
  // The name once more, just before the rename: a device or FIFO (or a link) that took the
  // name meanwhile is never replaced.
  struct stat now {};
  if (::fstatat(place.directory.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(now.st_mode)) {
      errno = S_ISLNK(now.st_mode) ? ELOOP : EEXIST;
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }
  if (::renameat(place.directory.get(), name.c_str(), place.directory.get(), place.name.c_str()) !=
      0) {
    if (link_took_the_name(place)) {
      errno = ELOOP;
      return false;
    }
    // Refused over the earlier file where rename_refused could not tell: it is written in
    // place rather than lost.
    if (earlier != nullptr && (errno == EPERM || errno == EBUSY)) {
      return write_in_place(place, *earlier, document);
    }
    return false;
  }
  temporary.renamed();
  // The rename itself on storage; a directory that cannot be synced (opened only to act in
  // it) still holds the whole file under one name or the other.
  const KeepLastError keep;
  (void)::fsync(place.directory.get());
  return true;
}

}  // namespace

bool write_results_file(const char* path, std::string_view document, int opened) {
  const FileSizeSignalHeld held;
  struct stat seen {};
  if (opened >= 0) {
    if (::fstat(opened, &seen) != 0) return false;
    if (!S_ISREG(seen.st_mode)) return write_into(opened, document);
  }
  for (int attempt = 0; attempt < kFindTries; ++attempt) {
    Place place;
    if (!find_place(path, place)) return false;
    if (place.kernel_link) {
      // What a kernel's link shows has no directory of its own to replace it in: through the
      // link, as a shell's redirection would.
      UniqueFd fd = open_output(place, 0);
      return fd && write_into(fd.get(), document) && fd.close();
    }
    bool written = false;
    if (::fstatat(place.directory.get(), place.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      written = write_beside(place, nullptr, document);
    } else if (S_ISLNK(seen.st_mode)) {
      errno = ELOOP;  // one took the name since it was found
    } else if (!S_ISREG(seen.st_mode)) {
      // Devices, terminals, FIFOs and sockets; a directory, which the open refuses. What the
      // name showed when the run began is held and written above: this took the name since,
      // and one that someone else put in a shared sticky directory (a FIFO they read, that
      // they may hold for ever) is theirs, as a planted link is, and as Linux's
      // protected_fifos would have it.
      if (planted(place.directory.get(), seen)) {
        errno = EACCES;
        return false;
      }
      UniqueFd fd = open_output(place, O_NOFOLLOW);
      written = fd && write_into(fd.get(), document) && fd.close();
    } else if (::faccessat(place.directory.get(), place.name.c_str(), W_OK, AT_EACCESS) != 0) {
      // A file we could not have written in place is not ours to replace.
      return false;
    } else if (rename_refused(place, seen)) {
      written = write_in_place(place, seen, document);
    } else {
      written = write_beside(place, &seen, document);
    }
    // A link that took the name is never followed from here: the name is found again.
    if (written || errno != ELOOP) return written;
  }
  note_name_changed_hands();
  return false;
}

bool open_results_file(const char* path, UniqueFd& opened) {
  opened = UniqueFd();
  for (int attempt = 0; attempt < kFindTries; ++attempt) {
    Place place;
    if (!find_place(path, place)) return false;
    if (place.kernel_link) {
      opened = open_output(place, 0);
      return static_cast<bool>(opened);
    }
    struct stat seen {};
    if (::fstatat(place.directory.get(), place.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing there yet: the new file that the end makes must be possible now.
      return errno == ENOENT && takes_new_file(place) && has_room(place.directory.get());
    }
    if (S_ISLNK(seen.st_mode)) continue;
    // Opening it for writing is what a write in place needs, and what the end's check of the
    // right to replace it asks; it also shows that a FIFO has a reader.
    opened = open_output(place, O_NOFOLLOW);
    if (!opened && errno == ELOOP) continue;
    if (!opened || !S_ISREG(seen.st_mode)) return static_cast<bool>(opened);
    // The end writes it in place, into this very file and its file system; or replaces it by
    // a new file beside it; or, where the directory takes no new file, writes it in place.
    if (rename_refused(place, seen) ? has_room(opened.get())
        : takes_new_file(place)     ? has_room(place.directory.get())
                                    : takes_no_new_file(errno) && has_room(opened.get())) {
      return true;
    }
    const KeepLastError keep;
    opened = UniqueFd();
    return false;
  }
  note_name_changed_hands();
  return false;
}

UniqueFd open_results_stream(const char* path, bool& made) {
  made = false;
  for (int attempt = 0; attempt < kFindTries; ++attempt) {
    Place place;
    if (!find_place(path, place)) return UniqueFd();
    if (place.kernel_link) return open_output(place, 0);
    // What is there already is opened as it is, never through a link; what is not is made
    // exclusively, so that nothing that took the name meanwhile is opened instead.
    UniqueFd fd = open_output(place, O_NOFOLLOW);
    if (fd || (errno != ELOOP && errno != ENOENT)) return fd;
    if (errno == ENOENT) {
      fd = open_output(place, O_CREAT | O_EXCL | O_NOFOLLOW);
      made = static_cast<bool>(fd);
      if (fd || errno != EEXIST) return fd;
    }
  }
  note_name_changed_hands();
  return UniqueFd();
}

void remove_results_file(const char* path, const FileId& id) {
  const KeepLastError keep;
  Place place;
  if (!find_place(path, place) || place.kernel_link) return;
  UniqueFd file(
      ::openat(place.directory.get(), place.name.c_str(), kDirectoryOnly | O_NOFOLLOW | O_CLOEXEC));
  FileId now;
  if (file && regular_identity(file.get(), now) && now == id) {
    (void)::unlinkat(place.directory.get(), place.name.c_str(), 0);
  }
}

}  // namespace file_ops
