// The results files, written whole on POSIX systems (file_ops.h says what each call promises).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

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

// Where a results file goes: the directory that holds it, opened once so that every later
// step acts in that very directory, and the name there.
struct Place {
  UniqueFd directory;
  std::string name;
};

bool find_place(const std::string& path, Place& place) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  place.name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "dir/", "." and "..": a directory, never a file to write.
  if (place.name.empty() || place.name == "." || place.name == "..") {
    errno = EISDIR;
    return false;
  }
  // Readable, so that what was renamed into it can be forced to storage; a directory we may
  // add to but not read is still used, without that.
  place.directory = UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#if defined(O_PATH)
  if (!place.directory && errno == EACCES) {
    place.directory = UniqueFd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
#endif
  return static_cast<bool>(place.directory);
}

// Whether a link was put where it is by someone else than us: in a directory that everyone
// may write and only owners may remove from (a sticky /tmp), owned by neither the directory's
// owner nor us. Following it could lead a run, root's among them, to any file its maker
// chose. Linux's protected_symlinks refuses to follow such a link in an open; the same rule is
// made here for the rename, and for systems and settings without it.
bool planted(int directory, const struct stat& link) {
  struct stat dir {};
  if (::fstat(directory, &dir) != 0) return true;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != ::geteuid() && link.st_uid != dir.st_uid;
}

// Opens `path` for writing as a shell's redirection would, with `flags` added, but without
// waiting for a FIFO's reader (there must be one already) and without truncating.
UniqueFd open_output(const char* path, int flags) {
  UniqueFd fd(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0666));
  if (!fd) return fd;
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

// The one way open to a device, a FIFO or a directory that takes no new file: the document
// goes straight to what the name shows, a regular file emptied first, and what a failed write
// put into a regular file is cut back off again.
bool write_into(int fd, std::string_view document) {
  if (!empty_output(fd)) return false;
  std::size_t written = 0;
  if (write_all(fd, document.data(), document.size(), written)) return true;
  take_back(fd, written);
  return false;
}

bool write_in_place(const char* path, std::string_view document, int flags) {
  UniqueFd fd = open_output(path, O_CREAT | flags);
  return fd && write_into(fd.get(), document) && fd.close();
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

// Writes `document` to a new file beside the name and renames it over the name. `earlier`
// is what the name showed, a regular file; nullptr when it showed nothing.
bool write_beside(const Place& place, const struct stat* earlier, const char* path,
                  std::string_view document) {
  std::string name;
  // A replacement is private until its permissions are the earlier file's.
  UniqueFd fd = make_temporary(place, earlier != nullptr ? 0600 : 0666, name);
  if (!fd) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      // The directory takes no new file (or the file system none at all, which the write
      // in place then reports): the name is written in place, as it is the only way left.
      return write_in_place(path, document, earlier != nullptr ? O_NOFOLLOW : 0);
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
      errno = EEXIST;
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }
  if (::renameat(place.directory.get(), name.c_str(), place.directory.get(), place.name.c_str()) !=
      0) {
    return false;
  }
  temporary.renamed();
  // The rename itself on storage; a directory that cannot be synced (opened only to act in
  // it) still holds the whole file under one name or the other.
  const KeepLastError keep;
  (void)::fsync(place.directory.get());
  return true;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

bool write_results_file(const char* path, std::string_view document, int opened) {
  const FileSizeSignalHeld held;
  struct stat seen {};
  if (opened >= 0) {
    if (::fstat(opened, &seen) != 0) return false;
    if (!S_ISREG(seen.st_mode)) return write_into(opened, document);
  }
  std::string target = path;  // the link's file, once a link is followed
  Place place;
  if (!find_place(target, place)) return false;
  if (::fstatat(place.directory.get(), place.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT && write_beside(place, nullptr, path, document);
  }
  if (S_ISLNK(seen.st_mode)) {
    if (planted(place.directory.get(), seen)) {
      errno = EACCES;
      return false;
    }
    const std::unique_ptr<char, FreeDeleter> real(::realpath(path, nullptr));
    // A link to nothing yet, or to what has no name (a pipe, as /dev/stdout shows one):
    // through the link, as a shell's redirection would.
    if (!real) return errno == ENOENT && write_in_place(path, document, 0);
    target = real.get();
    if (!find_place(target, place) ||
        ::fstatat(place.directory.get(), place.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
  }
  // Devices, terminals, FIFOs and sockets; a directory, which the open refuses.
  if (!S_ISREG(seen.st_mode)) return write_in_place(target.c_str(), document, 0);
  // A file we could not have written in place is not ours to replace.
  if (::faccessat(place.directory.get(), place.name.c_str(), W_OK, AT_EACCESS) != 0) return false;
  return write_beside(place, &seen, target.c_str(), document);
}

bool open_results_file(const char* path, UniqueFd& opened) {
  opened = UniqueFd();
  Place place;
  if (!find_place(path, place)) return false;
  struct stat seen {};
  if (::fstatat(place.directory.get(), place.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(seen.st_mode) && planted(place.directory.get(), seen)) {
    errno = EACCES;
    return false;
  }
  opened = open_output(path, 0);
  if (opened) return true;
  if (errno != ENOENT) return false;
  // Nothing there yet: the directory must be able to take it.
  return ::faccessat(place.directory.get(), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace file_ops
