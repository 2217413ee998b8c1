#include "wipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "posix_file.h"

static_assert(sizeof(off_t) == 8, "lengths beyond 2 GiB need 64-bit file offsets");

namespace {

// Every chunk handed to the stream is at most this long, and one block of this size serves
// every chunk of both passes.
constexpr std::size_t kBlockSize = 1024;
constexpr unsigned char kFirstFill = 0xFF;
constexpr unsigned char kSecondFill = 0x00;

// The stream gathers the 1 KiB chunks into writes of up to this size: two writes a pass for the
// stress loop's 1,000,000-byte file, instead of the hundreds a default stdio buffer makes.
// Not larger: each pass is copied into this buffer and out again by the kernel, and a buffer
// that stays well inside a core's L2 cache keeps both copies fast (a 1 MiB buffer measured a
// tenth slower per cycle on tmpfs).
constexpr std::int64_t kMaxStreamBuffer = std::int64_t{512} * 1024;

constexpr int kDone = 0;
constexpr int kFailed = 1;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using HeapBytes = std::unique_ptr<unsigned char, FreeDeleter>;

HeapBytes allocate(std::size_t size) {
  return HeapBytes(static_cast<unsigned char*>(std::malloc(size)));
}

// Owned stdio stream. fclose reports a failed final flush, so the success path closes
// explicitly with close(); the destructor covers paths that have already failed.
class Stream {
 public:
  explicit Stream(std::FILE* file) : file_(file) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (file_ != nullptr) std::fclose(file_);
  }

  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

  bool close() {
    std::FILE* file = std::exchange(file_, nullptr);
    return file != nullptr && std::fclose(file) == 0;
  }

 private:
  std::FILE* file_;
};

// ENOENT: no such entry. ENOTDIR: a leading component is not a directory, so nothing can be
// named below it. Any other failure (no search permission, a link loop) leaves open whether
// the file exists, and must not be reported as "already gone".
bool names_nothing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// Pushes what the stream holds down to stable storage. Both steps are needed: fflush only
// moves the stream's buffer into the kernel's page cache, and a file that is deleted right
// after may never have its cached pages written at all, leaving the old content on the medium.
bool sync_stream(std::FILE* stream) {
  if (std::fflush(stream) != 0) return false;
  const int fd = fileno(stream);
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

// Hands one chunk to the stream. The stream is this call's alone, so glibc's per-call locking
// is skipped where it offers that: it is most of the cost of a 1 KiB fwrite.
std::size_t put_chunk(const unsigned char* chunk, std::size_t size, std::FILE* stream) {
#if defined(__GLIBC__)
  return fwrite_unlocked(chunk, 1, size, stream);
#else
  return std::fwrite(chunk, 1, size, stream);
#endif
}

// Writes `length` bytes of `value` from the stream's current position, in chunks of at most
// one block, all through the stream's buffering.
bool write_pass(std::FILE* stream, unsigned char* block, std::int64_t length, unsigned char value) {
  std::memset(block, value, kBlockSize);
  for (std::int64_t offset = 0; offset < length;) {
    const auto chunk =
        static_cast<std::size_t>(std::min<std::int64_t>(length - offset, kBlockSize));
    if (put_chunk(block, chunk, stream) != chunk) return false;
    offset += static_cast<std::int64_t>(chunk);
  }
  return true;
}

// Both passes over an open stream, each synced. The block lives only for the passes.
bool overwrite_stream(std::FILE* stream, std::int64_t length) {
  HeapBytes block = allocate(kBlockSize);
  if (!block) return false;
  // A freshly opened stream is at offset 0, so the first pass needs no seek.
  return write_pass(stream, block.get(), length, kFirstFill) && sync_stream(stream) &&
         fseeko(stream, 0, SEEK_SET) == 0 && write_pass(stream, block.get(), length, kSecondFill) &&
         sync_stream(stream);
}

// Overwrites the file at `path` twice and closes it. False leaves the file in place, perhaps
// partly overwritten but never truncated or replaced.
bool overwrite_file(const char* path) {
  // Opening for reading and writing asks for both permissions at once, so a file that could not
  // have been read fails here too.
  UniqueFd fd(::open(path, O_RDWR | kSafeOpenFlags));
  if (!fd) return false;
  // Checked again on the open descriptor: the name may have been replaced since lstat.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !is_sole_regular_file(st) || !make_blocking(fd.get())) {
    return false;
  }
  const std::int64_t length = st.st_size;

  // Everything that can fail for want of memory is obtained before the first byte is written.
  const auto buffer_size =
      static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, kMaxStreamBuffer));
  HeapBytes buffer = allocate(buffer_size);
  if (!buffer) return false;
  // Write-only: a stream that may also read fills its buffer from the file when it seeks,
  // reading back a whole pass that is about to be overwritten anyway. "w" here neither creates
  // nor truncates; the descriptor is already open.
  Stream stream(fdopen(fd.get(), "wb"));
  if (!stream) return false;
  fd.release();
  // Only a speed-up: on failure the stream keeps its default buffer and works the same.
  (void)std::setvbuf(stream.get(), reinterpret_cast<char*>(buffer.get()), _IOFBF, buffer_size);

  return overwrite_stream(stream.get(), length) && stream.close();
}

// The readability check for a delete without overwrite. Returns 0 when the file opened for
// reading, else the error.
int read_open_error(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | kSafeOpenFlags));
  return fd ? 0 : errno;
}

}  // namespace

int wipe_and_delete(const char* path, int wipe) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return names_nothing(errno) ? kDone : kFailed;

  if (wipe != 0) {
    // Only content that belongs to this name alone is ours to destroy: never a link's target,
    // never what other hard links still show, and never a device, which we do not even open.
    if (!is_sole_regular_file(st) || !overwrite_file(path)) return kFailed;
  } else if (S_ISREG(st.st_mode)) {
    // A file that exists but cannot be read is reported, not deleted. One that vanished since
    // lstat is gone, as asked.
    if (const int error = read_open_error(path); error != 0) {
      return names_nothing(error) ? kDone : kFailed;
    }
  }
  // Without an overwrite, a link, FIFO or socket is only a name: deleting it touches no
  // content, and opening it could block or have side effects, so it is deleted unopened.
  return ::unlink(path) == 0 ? kDone : kFailed;
}

std::int64_t file_length(std::FILE* stream) {
  if (fseeko(stream, 0, SEEK_END) != 0) return -1;
  const off_t length = ftello(stream);
  if (length < 0 || fseeko(stream, 0, SEEK_SET) != 0) return -1;
  return length;
}
