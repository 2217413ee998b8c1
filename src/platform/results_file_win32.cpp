// The results files, written whole on Windows (file_ops.h says what each call promises).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/file_ops.h"
#include "platform/last_error.h"

namespace file_ops {
namespace {

// As on POSIX systems: the start of the name, and random letters after it.
constexpr std::size_t kKeptNameChars = 200;
constexpr int kSuffixLetters = 6;
constexpr int kNameTries = 100;

// Leaves a failed system call's code where the C runtime's last error shows it.
bool failed() {
  _doserrno = static_cast<unsigned long>(::GetLastError());
  errno = EIO;
  return false;
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  void reset() {
    if (!*this) return;
    const KeepLastError keep;
    ::CloseHandle(release());
  }

  HANDLE handle_;
};

// Names are UTF-8 (os::use_utf8_arguments).
bool to_wide(const char* text, std::wstring& out) {
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (size <= 0) return failed();
  out.assign(static_cast<std::size_t>(size), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), size) != size) {
    return failed();
  }
  out.resize(static_cast<std::size_t>(size - 1));
  return true;
}

// The one way open to a device, a console or a pipe, or a directory that takes no new file:
// straight into what the name shows, a file on disk emptied first, and what a failed write
// put there cut back off again.
bool write_into(int fd, std::string_view document) {
  if (!empty_output(fd)) return false;
  std::size_t written = 0;
  if (write_all(fd, document.data(), document.size(), written)) return true;
  take_back(fd, written);
  return false;
}

bool write_in_place(const char* path, std::string_view document) {
  _doserrno = 0;
  UniqueFd fd = create_output(path);
  return fd && write_into(fd.get(), document) && fd.close();
}

void random_letters(wchar_t* out, int count) {
  static constexpr wchar_t kLetters[] =
      L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned long long mix =
      ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32);
  LARGE_INTEGER now{};
  if (::QueryPerformanceCounter(&now)) mix ^= static_cast<unsigned long long>(now.QuadPart);
  for (int i = 0; i < count; ++i) {
    mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = kLetters[(mix >> 56) % (sizeof kLetters / sizeof kLetters[0] - 1)];
  }
}

// Writes `document` to a new file beside `target` and moves it over `target`.
bool write_beside(const std::wstring& target, const char* path, std::string_view document) {
  const std::size_t slash = target.find_last_of(L"\\/");
  const std::wstring directory = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
  std::wstring temporary;
  Handle handle(INVALID_HANDLE_VALUE);
  for (int attempt = 0; attempt < kNameTries && !handle; ++attempt) {
    wchar_t suffix[kSuffixLetters];
    random_letters(suffix, kSuffixLetters);
    temporary = directory + L"." + name.substr(0, kKeptNameChars) + L".";
    temporary.append(suffix, kSuffixLetters);
    // CREATE_NEW fails on anything already there, a link included.
    handle = Handle(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!handle) {
    // The directory takes no new file: the name is written in place.
    if (::GetLastError() == ERROR_ACCESS_DENIED) return write_in_place(path, document);
    return failed();
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle.get()), _O_WRONLY);
  if (fd < 0) {
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  handle.release();
  UniqueFd file(fd);
  const bool written =
      write_all(file.get(), document.data(), document.size()) &&
      (::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) || failed()) &&
      file.close();
  if (written && ::MoveFileExW(temporary.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  if (written) (void)failed();
  (void)file.close();
  const KeepLastError keep;
  ::DeleteFileW(temporary.c_str());
  return false;
}

enum class Seen { kNothing, kFile, kOther, kFailed };

// What the name shows, following links to their file: for a file on disk, the file's own
// path, where a link leads (the link stays and its file is replaced). Asking for no access
// opens nothing and conflicts with no other opener; the handle is closed before the file is
// replaced.
Seen look(const std::wstring& name, std::wstring& target) {
  const Handle seen(::CreateFileW(name.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!seen) return ::GetLastError() == ERROR_FILE_NOT_FOUND ? Seen::kNothing : Seen::kFailed;
  BY_HANDLE_FILE_INFORMATION info{};
  // A device, a console, a pipe; a directory, which the open in place refuses.
  if (::GetFileType(seen.get()) != FILE_TYPE_DISK) return Seen::kOther;
  if (!::GetFileInformationByHandle(seen.get(), &info)) return Seen::kFailed;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Seen::kOther;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // A file we could not have written in place is not ours to replace.
    ::SetLastError(ERROR_ACCESS_DENIED);
    return Seen::kFailed;
  }
  constexpr DWORD kLongest = 32768;  // the longest path Windows takes, in UTF-16 units
  target.assign(kLongest, L'\0');
  const DWORD length =
      ::GetFinalPathNameByHandleW(seen.get(), target.data(), kLongest, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= kLongest) return Seen::kFailed;
  target.resize(length);
  return Seen::kFile;
}

}  // namespace

bool write_results_file(const char* path, std::string_view document, int opened) {
  _doserrno = 0;
  if (opened >= 0) {
    const auto held = reinterpret_cast<HANDLE>(::_get_osfhandle(opened));
    if (held != INVALID_HANDLE_VALUE && ::GetFileType(held) != FILE_TYPE_DISK) {
      return write_into(opened, document);
    }
  }
  std::wstring wide;
  if (!to_wide(path, wide)) return false;
  std::wstring target;
  switch (look(wide, target)) {
    case Seen::kNothing:
      return write_beside(wide, path, document);
    case Seen::kFile:
      return write_beside(target, path, document);
    case Seen::kOther:
      return write_in_place(path, document);
    case Seen::kFailed:
      break;
  }
  return failed();
}

bool open_results_file(const char* path, UniqueFd& opened) {
  _doserrno = 0;
  opened = UniqueFd(::_open(path, _O_WRONLY | _O_BINARY | _O_NOINHERIT));
  if (opened) return true;
  if (errno != ENOENT) return false;
  // Nothing there yet: the directory must exist. Whether it takes a new file shows at the
  // end, where a directory that does not is written in place.
  std::wstring wide;
  if (!to_wide(path, wide)) return false;
  const std::size_t slash = wide.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return true;
  const DWORD attributes = ::GetFileAttributesW(wide.substr(0, slash + 1).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::SetLastError(ERROR_DIRECTORY);
    return failed();
  }
  return true;
}

UniqueFd open_results_stream(const char* path, bool& made) {
  Entry entry(path);
  const bool absent = entry.look().kind == Name::kNothing;
  UniqueFd fd = create_output(path);
  made = fd && absent;
  return fd;
}

void remove_results_file(const char* path, const FileId& /*id*/) {
  const KeepLastError keep;
  (void)remove_name(path);
}

}  // namespace file_ops
