// Windows: the same guarantees through Win32 calls. A reparse point (symbolic link, junction)
// is never followed and never written through; "regular file" means a file on disk that is
// neither a directory nor a reparse point; links are counted by the file system.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <climits>
#include <cstdint>
#include <utility>

#include "file_ops.h"

namespace file_ops {
namespace {

// How the C runtime's fopen shares a file: other readers and writers may open it too, but
// nobody may delete it meanwhile.
constexpr DWORD kShareLikeFopen = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Opens the name itself, never what a symbolic link or junction points to.
constexpr DWORD kNoFollow = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (*this) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

Handle open_name(const char* path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags = kNoFollow) {
  return Handle(::CreateFileA(path, access, share, nullptr, disposition, flags, nullptr));
}

bool names_nothing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

enum class Kind { kSoleRegularFile, kRegularFile, kOther, kUnknown };

// What an open handle refers to, and its length.
Kind describe(HANDLE handle, std::int64_t* length = nullptr) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return Kind::kOther;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return Kind::kUnknown;
  constexpr DWORD kNotRegular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if ((info.dwFileAttributes & kNotRegular) != 0) return Kind::kOther;
  if (length != nullptr) {
    *length =
        static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  }
  return info.nNumberOfLinks == 1 ? Kind::kSoleRegularFile : Kind::kRegularFile;
}

// Hands an open handle to the C runtime as a binary descriptor that then owns it.
UniqueFd to_fd(Handle& handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle.get()), flags);
  if (fd >= 0) handle.release();
  return UniqueFd(fd);
}

}  // namespace

UniqueFd open_existing_emptied(const char* path, bool& vanished) {
  Handle handle = open_name(path, GENERIC_WRITE, kShareLikeFopen, OPEN_EXISTING);
  vanished = !handle && ::GetLastError() == ERROR_FILE_NOT_FOUND;
  std::int64_t length = 0;
  if (!handle || describe(handle.get(), &length) != Kind::kSoleRegularFile ||
      (length != 0 && !::SetEndOfFile(handle.get()))) {
    return UniqueFd();
  }
  return to_fd(handle, _O_WRONLY | _O_BINARY);
}

Name look_up(const char* path) {
  // No access rights asked, so the open reads nothing, conflicts with no other opener and
  // works on directories (with backup semantics) as well as files.
  const Handle handle = open_name(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  OPEN_EXISTING, kNoFollow | FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) return names_nothing(::GetLastError()) ? Name::kNothing : Name::kUnknown;
  switch (describe(handle.get())) {
    case Kind::kSoleRegularFile:
      return Name::kSoleRegularFile;
    case Kind::kRegularFile:
      return Name::kRegularFile;
    case Kind::kOther:
      return Name::kOther;
    case Kind::kUnknown:
      break;
  }
  return Name::kUnknown;
}

Probe probe_read(const char* path) {
  const Handle handle = open_name(path, GENERIC_READ, kShareLikeFopen, OPEN_EXISTING);
  if (handle) return Probe::kReadable;
  return names_nothing(::GetLastError()) ? Probe::kVanished : Probe::kFailed;
}

std::FILE* open_for_overwrite(const char* path, std::int64_t& length) {
  // Reading and writing at once, so a file that could not have been read fails here too.
  Handle handle = open_name(path, GENERIC_READ | GENERIC_WRITE, kShareLikeFopen, OPEN_EXISTING);
  // Checked again on the open handle: the name may have been replaced since it was looked up.
  if (!handle || describe(handle.get(), &length) != Kind::kSoleRegularFile) return nullptr;
  UniqueFd fd = to_fd(handle, _O_BINARY);
  if (!fd) return nullptr;
  // Write-only, so that seeking never reads; "w" here neither creates nor truncates.
  std::FILE* stream = ::_fdopen(fd.get(), "wb");
  if (stream != nullptr) fd.release();
  return stream;
}

std::size_t put_chunk(const unsigned char* chunk, std::size_t size, std::FILE* stream) {
  return std::fwrite(chunk, 1, size, stream);
}

bool sync_to_storage(std::FILE* stream) {
  // FlushFileBuffers writes the file's data and metadata through the system cache and asks
  // the device to flush its own.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  return handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle) != 0;
}

int seek(std::FILE* stream, std::int64_t offset, int whence) {
  return ::_fseeki64(stream, offset, whence);
}

std::int64_t tell(std::FILE* stream) {
  return ::_ftelli64(stream);
}

bool remove_name(const char* path) {
  return ::DeleteFileA(path) != 0;
}

UniqueFd create_new(const char* path, bool& exists) {
  // CREATE_NEW never follows a link, and a file it creates is regular with one link.
  Handle handle = open_name(path, GENERIC_WRITE, kShareLikeFopen, CREATE_NEW);
  exists = !handle && ::GetLastError() == ERROR_FILE_EXISTS;
  return handle ? to_fd(handle, _O_WRONLY | _O_BINARY) : UniqueFd();
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const auto piece = static_cast<unsigned int>(size < INT_MAX ? size : INT_MAX);
    const int written = ::_write(fd, bytes, piece);
    if (written < 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace file_ops
