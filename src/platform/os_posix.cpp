#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__linux__)
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include "platform/os.h"
#include "platform/unique_fd.h"

namespace os {

std::atomic<int> stop_requested{0};

namespace {

// The signals a user sends to end a run: Ctrl-C, kill's default, and the hang-up of a
// terminal or ssh session that closes under it.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
// Which of them the handler was installed for; set before it is, and only read after.
bool handled[kStopSignalCount] = {};

// Puts every stop signal handled back to its default action; one that was ignored from the
// start stays ignored. Safe in a signal handler.
void put_back_defaults() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    if (handled[i]) ::sigaction(kStopSignals[i], &fallback, nullptr);
  }
}

// The first stop signal of any kind is the one the run ends by, and it puts every one handled
// back to its default action: whichever comes next ends the program at once, even while it
// waits on a full pipe. All are blocked while this runs (sa_mask), so the second cannot slip in
// before the defaults are back.
extern "C" void note_stop(int signal) {
  // sigaction may set errno, and the interrupted code may be about to read it.
  const int saved_errno = errno;
  put_back_defaults();
  int none = 0;
  stop_requested.compare_exchange_strong(none, signal, std::memory_order_relaxed);
  errno = saved_errno;
}

}  // namespace

Error last_error() {
  return Error{errno, false};
}

Error last_runtime_error() {
  return Error{errno, false};
}

std::string describe(Error error) {
  return std::strerror(error.code);
}

std::string symbolic_name(Error error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  const char* name = ::strerrorname_np(error.code);
  return name != nullptr ? name : "";
#else
  return "";
#endif
}

std::string describe_with_code(Error error) {
  const std::string name = symbolic_name(error);
  return describe(error) + " (" + (name.empty() ? "errno " + std::to_string(error.code) : name) +
         ")";
}

bool out_of_descriptors(Error error) {
  return !error.windows && (error.code == EMFILE || error.code == ENFILE);
}

std::string random_id() {
  unsigned char bits[16];
  std::size_t got = 0;
  while (got < sizeof bits) {
    const ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char byte : bits) {
    id += kDigits[byte >> 4];
    id += kDigits[byte & 15];
  }
  return id;
}

Platform platform() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return {name.sysname, name.release, name.machine, name.nodename};
}

std::string file_system_name(std::uint64_t magic) {
  // The numbers of <linux/magic.h> and statfs(2), written out so that any libc builds this.
  // Types that share a number (ext2, ext3 and ext4; tmpfs and devtmpfs) are named together.
  struct Known {
    std::uint64_t magic;
    const char* name;
  };
  static constexpr Known kKnown[] = {
      {0xEF53, "ext2/ext3/ext4"}, {0x58465342, "xfs"},      {0x9123683E, "btrfs"},
      {0x01021994, "tmpfs"},      {0x794C7630, "overlay"},  {0x6969, "nfs"},
      {0xFF534D42, "cifs"},       {0xFE534D42, "smb2"},     {0x517B, "smbfs"},
      {0x65735546, "fuse"},       {0x2FC12FC1, "zfs"},      {0xF2F52010, "f2fs"},
      {0x4D44, "vfat"},           {0x2011BAB0, "exfat"},    {0x5346544E, "ntfs"},
      {0x7366746E, "ntfs3"},      {0x858458F6, "ramfs"},    {0x73717368, "squashfs"},
      {0x01021997, "9p"},         {0xE0F5E1E2, "erofs"},    {0x9660, "iso9660"},
      {0x15013346, "udf"},        {0x52654973, "reiserfs"}, {0x3153464A, "jfs"},
      {0x482B, "hfsplus"},        {0x3434, "nilfs2"},       {0x00C36400, "ceph"},
      {0x01161970, "gfs2"},       {0xF15F, "ecryptfs"},     {0xCA451A4E, "bcachefs"},
      {0x958458F6, "hugetlbfs"},  {0x28CD3D45, "cramfs"},   {0x5346414F, "afs"},
      {0x786F4256, "vboxsf"},     {0x5A4F4653, "zonefs"},
  };
  for (const Known& known : kKnown) {
    if (known.magic == magic) return known.name;
  }
  return "";
}

bool host_name(std::string& name) {
  // Room past HOST_NAME_MAX (64 on Linux) for systems that allow longer names; the last byte
  // stays 0 for a name that was cut to fit.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return false;
  name = buffer;
  return true;
}

std::uint64_t process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

std::string device_signature(const char* device) {
  // The identifiers at the start of the first sector, where blkid finds them too: the OEM
  // name of an NTFS or exFAT boot sector, and a FAT boot sector's type label, which sits in a
  // FAT32 sector further on than in a FAT12 or FAT16 one. Opened without blocking and never
  // as a controlling terminal, since the mount table names whatever the daemon was given.
  const UniqueFd fd(::open(device, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return "";
  unsigned char sector[512] = {};
  const ssize_t got = ::pread(fd.get(), sector, sizeof sector, 0);
  if (got != static_cast<ssize_t>(sizeof sector)) return "";
  const auto at = [&sector](std::size_t offset, const char* text) {
    return std::memcmp(sector + offset, text, std::strlen(text)) == 0;
  };
  if (at(3, "NTFS    ")) return "ntfs";
  if (at(3, "EXFAT   ")) return "exfat";
  const bool boot_sector = sector[510] == 0x55 && sector[511] == 0xAA;
  if (boot_sector && (at(82, "FAT32   ") || at(54, "FAT12   ") || at(54, "FAT16   "))) {
    return "vfat";
  }
  return "";
}

std::string file_system_type(const char* directory) {
#if defined(__linux__)
  // The mount table names the type exactly (ext4 and ext2 share a magic number; overlay,
  // fuse and the like are told apart): the entry whose device is the directory's.
  struct stat st {};
  if (::stat(directory, &st) != 0) return "";
  char device[32];
  std::snprintf(device, sizeof device, "%u:%u", major(st.st_dev), minor(st.st_dev));
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    std::istringstream fields(line);
    std::string id, parent, dev;
    fields >> id >> parent >> dev;
    const std::size_t dash = line.find(" - ");
    if (dev != device || dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source;
    if (!(rest >> type)) continue;
    // A FUSE daemon on a block device (ntfs-3g, exfat-fuse) is entered as plain "fuseblk", with
    // no subtype, and the device as its source: the device's own signature says what it holds,
    // where we may read it. Octal escapes in the source are left: a device's name has none.
    if (type == "fuseblk" && rest >> source) {
      if (const std::string held = device_signature(source.c_str()); !held.empty()) {
        return type + " (" + held + ")";
      }
    }
    return type;
  }
  // A chroot without /proc, or a container whose table hides the mount: the file system's
  // own number, by its usual name where it has one.
  struct statfs fs {};
  if (::statfs(directory, &fs) != 0) return "";
  const auto magic = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_type));
  if (std::string name = file_system_name(magic); !name.empty()) return name;
  char number[32];
  std::snprintf(number, sizeof number, "0x%" PRIx64, magic);
  return number;
#else
  (void)directory;
  return "";
#endif
}

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

bool same_terminal(int a, int b) {
  struct stat first {};
  struct stat second {};
  return is_terminal(a) && is_terminal(b) && ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 &&
         first.st_rdev == second.st_rdev;
}

int terminal_width(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool terminal_controls(int /*fd*/) {
  return true;
}

bool change_directory(const char* path) {
  return ::chdir(path) == 0;
}

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  // The cycle under way finishes as it would have: its calls are resumed, not failed. A second
  // signal finds the default action back and ends the program at once.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    // A signal ignored at the start was ignored on purpose by whoever started the program: a
    // shell ignores SIGINT for a job it runs in the background, nohup ignores SIGHUP.
    struct sigaction before {};
    if (::sigaction(kStopSignals[i], nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
      continue;
    }
    handled[i] = true;
    ::sigaction(kStopSignals[i], &action, nullptr);
  }
}

int release_stop_signals() {
  put_back_defaults();
  // Read only once the defaults are back: a request that came before is here, one after is
  // no longer caught.
  return stop_requested.load(std::memory_order_relaxed);
}

bool keep_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, since those below it are open by now: this very one.
    const int null = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (null < 0) return false;
    if (null != fd) {
      const bool moved = ::dup2(null, fd) == fd;
      ::close(null);
      if (!moved) return false;
    }
  }
  return true;
}

bool descriptors_available(std::size_t wanted, std::uint64_t& limit, std::uint64_t& held) {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return true;
  // A new descriptor takes the lowest free number, and fails (EMFILE) once no number below
  // the limit is free. Descriptors above it, opened before the limit was lowered, take none.
  const std::uint64_t below = std::min<std::uint64_t>(nofile.rlim_cur, INT_MAX);
  std::uint64_t free = 0;
  std::uint64_t taken = 0;
  for (std::uint64_t fd = 0; fd < below && free < wanted; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF) {
      ++free;
    } else {
      ++taken;
    }
  }
  if (free >= wanted) return true;
  limit = nofile.rlim_cur;
  held = taken;
  return false;
}

std::string name_too_long(const char* directory, const std::string& name) {
  errno = 0;
  const long most = ::pathconf(directory, _PC_NAME_MAX);
  // -1 without an error: the file system sets no limit; with one, it cannot be told, and the
  // create itself will say what is wrong.
  if (most < 0 || name.size() <= static_cast<std::size_t>(most)) return "";
  return std::strerror(ENAMETOOLONG) + std::string(" (") + std::to_string(name.size()) +
         " bytes; this directory takes at most " + std::to_string(most) + ")";
}

#if defined(F_OFD_SETLK)
namespace {

// Each name has a block of the directory's byte range, as long as there can be process ids
// (Linux's pid_max is at most 2^22), at an offset the name's hash picks; a run's lock on it
// is the byte at the block's start plus its process id. Only read locks can be had on a
// directory, which is never open for writing, and read locks never conflict; but asking
// whether a write lock over the whole block would conflict finds any other run's lock in it,
// and where it lies says whose it is.
constexpr int kPidBits = 22;
constexpr off_t kBlockLength = off_t{1} << kPidBits;
// As many bits of the hash as fit below the sign bit of off_t (41 with 64 bits): two names in
// one directory share a block (and refuse each other) once in 2^41.
constexpr int kHashBits = static_cast<int>(sizeof(off_t)) * CHAR_BIT - 1 - kPidBits;

off_t block_of(const std::string& name) {
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a, the same in every build
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211u;
  }
  return static_cast<off_t>(hash >> (64 - kHashBits)) << kPidBits;
}

struct flock byte_range(short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

}  // namespace

namespace {

// The process id a lock's place gives is the one the holder has in its own pid namespace: in
// another (a container's), the same number here may be another process, or none. It is given
// only where the process of that number here is seen to work in this very directory; where
// that cannot be seen (another user's process), or is not so, it is 0: unknown.
std::uint64_t holder_seen_here(int directory, std::uint64_t pid) {
  struct stat here {};
  struct stat theirs {};
  const std::string cwd = "/proc/" + std::to_string(pid) + "/cwd";
  if (::fstat(directory, &here) != 0 || ::stat(cwd.c_str(), &theirs) != 0) return 0;
  return theirs.st_dev == here.st_dev && theirs.st_ino == here.st_ino ? pid : 0;
}

}  // namespace

Claim claim_names(const std::vector<std::string>& names, NameClaim& claim) {
  UniqueFd directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return {};
  const off_t pid = ::getpid();
  // Every name is locked before any is looked at: of two runs that start at the same moment
  // neither can miss the other (both are then refused, each naming the other).
  for (const std::string& name : names) {
    struct flock mine = byte_range(F_RDLCK, block_of(name) + pid, 1);
    if (::fcntl(directory.get(), F_OFD_SETLK, &mine) != 0) return {};
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const off_t block = block_of(names[i]);
    struct flock other = byte_range(F_WRLCK, block, kBlockLength);
    if (::fcntl(directory.get(), F_OFD_GETLK, &other) != 0) return {};
    if (other.l_type != F_UNLCK) {
      return {Claim::kTaken, i,
              holder_seen_here(directory.get(), static_cast<std::uint64_t>(other.l_start - block))};
    }
  }
  claim.directory_ = directory.release();
  return {Claim::kClaimed};
}
#else
// No lock that says whose it is: every run goes on unclaimed, as runs always did.
Claim claim_names(const std::vector<std::string>& /*names*/, NameClaim& /*claim*/) {
  return {};
}
#endif

NameClaim::~NameClaim() {
  if (directory_ >= 0) ::close(directory_);
}

void ignore_broken_pipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void ignore_file_size_limit() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // only if the signal's default action let the program live
}

}  // namespace os
