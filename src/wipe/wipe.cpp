#include "wipe/wipe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/file_ops.h"
#include "platform/last_error.h"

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
  void operator()(void* p) const {
    const KeepLastError keep;
    std::free(p);
  }
};
using HeapBytes = std::unique_ptr<unsigned char, FreeDeleter>;

HeapBytes allocate(std::size_t size) {
  HeapBytes bytes(static_cast<unsigned char*>(std::malloc(size)));
  if (!bytes) errno = ENOMEM;  // not every C library says why
  return bytes;
}

// Owned stdio stream. fclose reports a failed final flush, so the success path closes
// explicitly with close(); the destructor covers paths that have already failed.
class Stream {
 public:
  explicit Stream(std::FILE* file) : file_(file) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (file_ == nullptr) return;
    const KeepLastError keep;
    (void)std::fclose(file_);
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

// Pushes what the stream holds down to stable storage. Both steps are needed: fflush only
// moves the stream's buffer to the operating system, and a file that is deleted right after
// may never have its cached pages written at all, leaving the old content on the medium.
bool sync_stream(std::FILE* stream) {
  return std::fflush(stream) == 0 && file_ops::sync_to_storage(stream);
}

// Writes `length` bytes of `value` from the stream's current position, in chunks of at most
// one block, all through the stream's buffering.
bool write_pass(std::FILE* stream, unsigned char* block, std::int64_t length, unsigned char value) {
  std::memset(block, value, kBlockSize);
  for (std::int64_t offset = 0; offset < length;) {
    const auto chunk =
        static_cast<std::size_t>(std::min<std::int64_t>(length - offset, kBlockSize));
    if (file_ops::put_chunk(block, chunk, stream) != chunk) return false;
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
         file_ops::seek(stream, 0, SEEK_SET) == 0 &&
         write_pass(stream, block.get(), length, kSecondFill) && sync_stream(stream) &&
         // Bytes that another process appended meanwhile were never overwritten; deleting the
         // file now would report a wipe that did not happen.
         file_ops::unchanged(stream, length);
}

// Overwrites the file that `entry` found (`name`) twice and closes it; only `expected`, when
// given. False leaves the file in place, perhaps partly overwritten but never truncated or
// replaced.
bool overwrite_file(file_ops::Entry& entry, const file_ops::NameInfo& name,
                    const FileId* expected) {
  std::int64_t length = 0;
  // Declared before the stream, so that it outlives the stream's final flush into it.
  HeapBytes buffer;
  Stream stream(entry.open_for_overwrite(name, expected, length));
  if (!stream) return false;

  // Everything that can fail for want of memory is obtained before the first byte is written.
  const auto buffer_size =
      static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, kMaxStreamBuffer));
  buffer = allocate(buffer_size);
  if (!buffer) return false;
  // Only a speed-up: on failure the stream keeps its default buffer and works the same.
  (void)std::setvbuf(stream.get(), reinterpret_cast<char*>(buffer.get()), _IOFBF, buffer_size);

  return overwrite_stream(stream.get(), length) && stream.close();
}

int wipe_and_delete_at(const char* path, int wipe, const FileId* expected, bool* overwritten) {
  // Every step below acts in the directory that held the name when the call began, on the
  // file found there first.
  file_ops::Entry entry(path);
  const file_ops::NameInfo name = entry.look();
  if (name.kind == file_ops::Name::kNothing) {
    // A caller that has just made the file is owed a wipe, not "already gone": a file that
    // another process renamed away is still out there, unwiped. The look's error says so.
    return expected == nullptr ? kDone : kFailed;
  }
  if (name.kind == file_ops::Name::kUnknown) return kFailed;

  if (wipe != 0) {
    // Only content that belongs to this name alone is ours to destroy: never a link's target,
    // never what other hard links or a mount still show, and never a device, which is not even
    // opened.
    if (!overwrite_file(entry, name, expected)) return kFailed;
    if (overwritten != nullptr) *overwritten = true;
  } else if (expected != nullptr && name.id != *expected) {
    file_ops::note_name_changed_hands();  // another process put a file of its own there
    return kFailed;
  } else if (name.kind != file_ops::Name::kOther) {
    // A file that exists but cannot be read is reported, not deleted. One that vanished since
    // the lookup is gone, as asked.
    switch (entry.probe_read()) {
      case file_ops::Probe::kReadable:
        break;
      case file_ops::Probe::kVanished:
        return expected == nullptr ? kDone : kFailed;
      case file_ops::Probe::kFailed:
        return kFailed;
    }
  }
  // Without an overwrite, a link, FIFO or socket is only a name: deleting it touches no
  // content, and opening it could block or have side effects, so it is deleted unopened.
  return entry.remove() == file_ops::Removal::kRemoved ? kDone : kFailed;
}

}  // namespace

int wipe_and_delete(const char* path, int wipe) {
  return wipe_and_delete_at(path, wipe, nullptr, nullptr);
}

int wipe_and_delete_same(const char* path, int wipe, const FileId& expected, bool* overwritten) {
  if (overwritten != nullptr) *overwritten = false;
  return wipe_and_delete_at(path, wipe, &expected, overwritten);
}

std::int64_t file_length(std::FILE* stream) {
  if (file_ops::seek(stream, 0, SEEK_END) != 0) return -1;
  const std::int64_t length = file_ops::tell(stream);
  if (length < 0 || file_ops::seek(stream, 0, SEEK_SET) != 0) return -1;
  return length;
}
