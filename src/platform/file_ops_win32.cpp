// Windows: the same guarantees through Win32 calls. A reparse point (symbolic link, junction)
// is never followed and never written through; "regular file" means a file on disk that is
// neither a directory nor a reparse point; links are counted by the file system.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/file_ops.h"
#include "platform/last_error.h"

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
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (!*this) return;
    const KeepLastError keep;
    ::CloseHandle(handle_);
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

NameInfo look_up(const char* path);

bool names_nothing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// What one look at an open handle showed.
struct Status {
  Name kind = Name::kUnknown;
  FileId id;
  std::int64_t size = 0;
  DWORD refusal = 0;  // why it may not be written, as a Win32 error; 0 when it may
};

// Describes an open handle. Only a file on disk that is neither a directory nor a reparse
// point, with one link, may be written: anything else belongs to somebody else.
bool describe(HANDLE handle, Status& status) {
  status = Status{};
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    status.kind = Name::kOther;
    status.refusal = ERROR_ACCESS_DENIED;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  status.id = FileId{info.dwVolumeSerialNumber,
                     (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  status.size =
      static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.kind = Name::kOther;
    status.refusal = ERROR_DIRECTORY;
  } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) !=
             0) {
    status.kind = Name::kOther;
    status.refusal = ERROR_ACCESS_DENIED;
  } else if (info.nNumberOfLinks != 1) {
    status.kind = Name::kRegularFile;
    status.refusal = ERROR_TOO_MANY_LINKS;
  } else {
    status.kind = Name::kSoleRegularFile;
  }
  return true;
}

// Hands an open handle to the C runtime as a binary descriptor that then owns it.
UniqueFd to_fd(Handle& handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle.get()), flags);
  if (fd >= 0) handle.release();
  return UniqueFd(fd);
}

// Opens the sole regular file that `seen` describes, for `access`, with proof that no other
// name reaches its content: with `expected`, it must be that file, which the caller made;
// without, the name before, the open file and the name after must be one and the same file,
// with one link. Our own handle shares no deletion, so while it is open nobody can remove or
// rename any of the file's names: the link count it shows cannot change under us.
Handle open_checked(const char* path, const NameInfo& seen, DWORD access, const FileId* expected,
                    Status& opened) {
  if (seen.kind != Name::kSoleRegularFile) {
    ::SetLastError(seen.refusal != 0 ? static_cast<DWORD>(seen.refusal) : ERROR_ACCESS_DENIED);
    return Handle(INVALID_HANDLE_VALUE);
  }
  Handle handle = open_name(path, access, kShareLikeFopen, OPEN_EXISTING);
  if (!handle || !describe(handle.get(), opened)) return Handle(INVALID_HANDLE_VALUE);
  if (expected != nullptr && opened.id != *expected) {
    ::SetLastError(ERROR_SHARING_VIOLATION);  // another process put its own file there
    return Handle(INVALID_HANDLE_VALUE);
  }
  const NameInfo now = look_up(path);
  if (now.kind == Name::kNothing || now.kind == Name::kUnknown) {
    return Handle(INVALID_HANDLE_VALUE);
  }
  if (opened.id != seen.id || now.id != seen.id) {
    ::SetLastError(ERROR_SHARING_VIOLATION);  // the name changed hands while we looked
    return Handle(INVALID_HANDLE_VALUE);
  }
  if (const DWORD error = opened.refusal != 0 ? opened.refusal : static_cast<DWORD>(now.refusal);
      error != 0) {
    ::SetLastError(error);
    return Handle(INVALID_HANDLE_VALUE);
  }
  return handle;
}

NameInfo look_up(const char* path) {
  // No access rights asked, so the open reads nothing, conflicts with no other opener and
  // works on directories (with backup semantics) as well as files.
  const Handle handle = open_name(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  OPEN_EXISTING, kNoFollow | FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) {
    const DWORD error = ::GetLastError();
    return {names_nothing(error) ? Name::kNothing : Name::kUnknown, {}, static_cast<int>(error)};
  }
  Status status{};
  if (!describe(handle.get(), status)) {
    return {Name::kUnknown, {}, static_cast<int>(::GetLastError())};
  }
  return {status.kind, status.id, static_cast<int>(status.refusal), status.size};
}

// ---- Deletion with the semantics the run asked for.

// The information class and flags that ask for POSIX semantics (FILE_DISPOSITION_INFO_EX,
// Windows 10 1607 and later). MinGW-w64's headers declare them only for a _WIN32_WINNT past
// this build's (0x0A00), and their enumeration then leaves the class out; the values are the
// Windows SDK's, the class the one after FileIdExtdDirectoryRestartInfo.
static_assert(FileIdExtdDirectoryRestartInfo == 20);
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct DispositionInfoEx {
  DWORD Flags;
};
constexpr DWORD kDispositionDelete = 0x1;          // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionPosixSemantics = 0x2;  // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
// FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE (0x10) is never asked for: a read-only file
// is refused its deletion with either class (access denied), as DeleteFileW refuses it.

// Windows 10 1903 is the first whose DeleteFileW asks for POSIX semantics; 1607 to 1809 grant
// them only to a program that asks, and their DeleteFileW does not.
constexpr DWORD kFirstPosixDeleteFileBuild = 18362;

// How each deletion marks its file.
enum class Marking { kClassic, kPosixElseClassic, kPosixOnly };

// The build of Windows that runs the program, 0 when it cannot be told. GetVersionEx reports
// what the program's manifest claims to support; ntdll tells the truth.
DWORD windows_build() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return 0;
  const auto get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (get_version == nullptr || get_version(&version) != 0) return 0;
  if (version.dwMajorVersion != 10) return version.dwMajorVersion > 10 ? MAXDWORD : 0;
  return version.dwBuildNumber;
}

Marking marking_for(DeleteSemantics semantics) {
  switch (semantics) {
    case DeleteSemantics::kClassic:
      return Marking::kClassic;
    case DeleteSemantics::kPosix:
      return Marking::kPosixOnly;
    case DeleteSemantics::kPlatform:
      break;
  }
  return windows_build() >= kFirstPosixDeleteFileBuild ? Marking::kPosixElseClassic
                                                       : Marking::kClassic;
}

// Set once before the workers start and read by every deletion; counted by every deletion on
// whichever worker made it. Relaxed: the counts are read once the workers have been joined.
std::atomic<Marking> marking{marking_for(DeleteSemantics::kPlatform)};
std::atomic<std::uint64_t> posix_deletions{0};
std::atomic<std::uint64_t> classic_deletions{0};

// The errors with which Windows (before 10 1607: an information class it does not know) or a
// file system (FAT, exFAT, some network and ReFS volumes) refuses POSIX semantics, and upon
// which DeleteFileW falls back to the older way. Any other error (access denied for a
// read-only file, say) is the deletion's own, and ends it.
bool posix_refused(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

bool mark_posix(HANDLE handle) {
  DispositionInfoEx disposition{kDispositionDelete | kDispositionPosixSemantics};
  return ::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &disposition,
                                      sizeof disposition) != 0;
}

bool mark_classic(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Marks the file open on `handle` (opened with DELETE access) for deletion with the semantics
// the run asked for; its name goes when the handle is closed. False, with the last error, when
// the file may not be deleted, or (kPosixOnly) when POSIX semantics are refused.
bool mark_deleted(HANDLE handle) {
  const Marking how = marking.load(std::memory_order_relaxed);
  if (how != Marking::kClassic) {
    if (mark_posix(handle)) {
      posix_deletions.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (how == Marking::kPosixOnly || !posix_refused(::GetLastError())) return false;
  }
  if (!mark_classic(handle)) return false;
  classic_deletions.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Opens the name itself for deletion, as DeleteFile does: sharing everything, so that only an
// opener who shares no deletion stands in the way, and never a directory (without backup
// semantics the open refuses one with access denied, as DeleteFile does).
Handle open_for_deletion(const char* path) {
  return open_name(path, DELETE | FILE_READ_ATTRIBUTES,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
}

Removal removal_failure(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return Removal::kAbsent;
    case ERROR_ACCESS_DENIED:      // read-only, a directory, no right to delete
    case ERROR_SHARING_VIOLATION:  // open elsewhere without sharing deletion
      return Removal::kRefused;
    default:
      return Removal::kFailed;
  }
}

}  // namespace

Entry::Entry(const char* path) : path_(path) {}

NameInfo Entry::look() {
  seen_ = look_up(path_);
  return seen_;
}

Probe Entry::probe_read() {
  const Handle handle = open_name(path_, GENERIC_READ, kShareLikeFopen, OPEN_EXISTING);
  if (handle) return Probe::kReadable;
  return names_nothing(::GetLastError()) ? Probe::kVanished : Probe::kFailed;
}

std::FILE* Entry::open_for_overwrite(const NameInfo& seen, const FileId* expected,
                                     std::int64_t& length) {
  // Reading and writing at once, so a file that could not have been read fails here too.
  Status opened{};
  Handle handle = open_checked(path_, seen, GENERIC_READ | GENERIC_WRITE, expected, opened);
  if (!handle) return nullptr;
  length = opened.size;
  UniqueFd fd = to_fd(handle, _O_BINARY);
  if (!fd) return nullptr;
  // Write-only, so that seeking never reads; "w" here neither creates nor truncates.
  std::FILE* stream = ::_fdopen(fd.get(), "wb");
  if (stream != nullptr) fd.release();
  return stream;
}

// Deleted through a handle that must show the file the look found. DeleteFile does the same
// (it opens the name for deletion, sharing everything, and marks what it opened), except that
// it cannot be told which file that must be; the mark is made as the run asked (mark_deleted),
// by default as DeleteFile makes it. The wipe's own handle does not ask for deletion:
// with it, every other opener that does not share deletion (a scanner, an indexer) would be
// refused for the whole of the wipe, rather than standing in the way of the deletion, as it
// does on a machine where this program is run to show it.
Removal Entry::remove() {
  const Handle handle = open_for_deletion(path_);
  if (!handle) return removal_failure(::GetLastError());
  Status now{};
  if (!describe(handle.get(), now)) return Removal::kFailed;
  if (now.id != seen_.id) {
    ::SetLastError(ERROR_SHARING_VIOLATION);  // another file took the name meanwhile
    return Removal::kFailed;
  }
  if (!mark_deleted(handle.get())) return removal_failure(::GetLastError());
  // The name goes when the handle is closed, at the end of this scope.
  return Removal::kRemoved;
}

UniqueFd Entry::open_emptied(const NameInfo& seen, FileId& id) {
  Status opened{};
  Handle handle = open_checked(path_, seen, GENERIC_WRITE, nullptr, opened);
  if (!handle || (opened.size != 0 && !::SetEndOfFile(handle.get()))) return UniqueFd();
  id = opened.id;
  return to_fd(handle, _O_WRONLY | _O_BINARY);
}

UniqueFd open_existing_emptied(const char* path, bool& vanished, FileId& id) {
  Entry entry(path);
  UniqueFd fd = entry.open_emptied(entry.look(), id);
  vanished = !fd && names_nothing(::GetLastError());
  return fd;
}

void note_name_changed_hands() {
  ::SetLastError(ERROR_SHARING_VIOLATION);
}

bool unchanged(std::FILE* stream, std::int64_t length) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  Status now{};
  if (handle == INVALID_HANDLE_VALUE || !describe(handle, now)) return false;
  if (now.size != length || now.kind != Name::kSoleRegularFile) {
    ::SetLastError(ERROR_SHARING_VIOLATION);  // somebody else wrote to or linked the file
    return false;
  }
  return true;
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

Removal remove_name(const char* path) {
  // What DeleteFile does, with the mark the run asked for.
  const Handle handle = open_for_deletion(path);
  if (!handle || !mark_deleted(handle.get())) return removal_failure(::GetLastError());
  return Removal::kRemoved;
}

Removal remove_same(const char* path, const FileId& id) {
  // Deleted through a handle that is shown to be the file, so that nothing else can be.
  const Handle handle = open_for_deletion(path);
  if (!handle) return names_nothing(::GetLastError()) ? Removal::kAbsent : Removal::kFailed;
  Status status{};
  if (!describe(handle.get(), status)) return Removal::kFailed;
  if (status.id != id) return Removal::kAbsent;
  return mark_deleted(handle.get()) ? Removal::kRemoved : Removal::kFailed;
}

void set_delete_semantics(DeleteSemantics semantics) {
  marking.store(marking_for(semantics), std::memory_order_relaxed);
  posix_deletions.store(0, std::memory_order_relaxed);
  classic_deletions.store(0, std::memory_order_relaxed);
}

bool delete_semantics_granted() {
  if (marking.load(std::memory_order_relaxed) != Marking::kPosixOnly) return true;
  // Tried before the run rather than at its first deletion: a refusal then ends the program
  // before a cycle has printed a line or left a file it could not delete, and the stress loop
  // needs no way of its own to end a run on it.
  constexpr int kNames = 8;
  for (int attempt = 0; attempt < kNames; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "wipe_stress-%lu-%d.probe",
                  static_cast<unsigned long>(::GetCurrentProcessId()), attempt);
    const Handle handle =
        open_name(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_NEW);
    if (!handle && ::GetLastError() == ERROR_FILE_EXISTS) continue;
    if (!handle) return true;
    if (mark_posix(handle.get())) return true;
    const KeepLastError keep;  // why POSIX semantics were refused, not how the cleanup went
    (void)mark_classic(handle.get());
    return false;
  }
  return true;
}

DeleteReport delete_report() {
  const std::uint64_t posix = posix_deletions.load(std::memory_order_relaxed);
  const std::uint64_t classic = classic_deletions.load(std::memory_order_relaxed);
  switch (marking.load(std::memory_order_relaxed)) {
    case Marking::kClassic:
      return {"classic", 0};
    case Marking::kPosixOnly:
      return {"posix", 0};
    case Marking::kPosixElseClassic:
      break;
  }
  if (classic == 0) return {posix == 0 ? nullptr : "posix", 0};
  return {posix == 0 ? "classic" : "mixed", classic};
}

// A file that was deleted while another process still has it open keeps its name until that
// handle is closed: the directory still lists it, but opening or creating it is refused with
// "access denied". Only the listing tells that apart from a directory we may not write.
static bool delete_pending(const char* path) {
  WIN32_FIND_DATAA found{};
  const HANDLE search = ::FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}

UniqueFd create_new(const char* path, bool& exists, FileId* id) {
  // CREATE_NEW never follows a link, and a file it creates is regular with one link.
  Handle handle = open_name(path, GENERIC_WRITE, kShareLikeFopen, CREATE_NEW);
  const DWORD error = handle ? ERROR_SUCCESS : ::GetLastError();
  exists = error == ERROR_FILE_EXISTS || (error == ERROR_ACCESS_DENIED && delete_pending(path));
  if (!handle) ::SetLastError(error);
  if (!handle) return UniqueFd();
  Status created{};
  if (id != nullptr) {
    if (!describe(handle.get(), created)) return UniqueFd();
    *id = created.id;
  }
  return to_fd(handle, _O_WRONLY | _O_BINARY);
}

UniqueFd create_output(const char* path) {
  return UniqueFd(
      ::_open(path, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
}

bool empty_output(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (::GetFileType(handle) != FILE_TYPE_DISK) return true;
  return ::_chsize_s(fd, 0) == 0;
}

bool identity(int fd, FileId& id) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  Status status{};
  if (handle == INVALID_HANDLE_VALUE || !describe(handle, status)) return false;
  id = status.id;
  return true;
}

bool regular_identity(int fd, FileId& id) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  Status status{};
  if (handle == INVALID_HANDLE_VALUE || !describe(handle, status) ||
      (status.kind != Name::kSoleRegularFile && status.kind != Name::kRegularFile)) {
    return false;
  }
  id = status.id;
  return true;
}

bool write_all(int fd, const void* data, std::size_t size, std::size_t& written) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  written = 0;
  while (written < size) {
    const std::size_t left = size - written;
    const auto piece = static_cast<unsigned int>(left < INT_MAX ? left : INT_MAX);
    const int n = ::_write(fd, bytes + written, piece);
    if (n < 0) return false;
    if (n == 0) {
      // Nothing taken and nothing said: asking again would only get the same answer. The
      // runtime's errno tells why (last_runtime_error), with no system code behind it.
      _doserrno = 0;
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Windows raises no signal for a pipe whose reader has gone: the write fails, as asked.
bool write_message(int fd, const void* data, std::size_t size) {
  return write_all(fd, data, size);
}

void take_back(int fd, std::size_t size) {
  if (size == 0) return;
  const KeepLastError keep;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) return;
  LARGE_INTEGER end{};
  LARGE_INTEGER length{};
  // Only where our bytes are the last in the file; anything after them is someone else's.
  if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &end, FILE_CURRENT) ||
      !::GetFileSizeEx(handle, &length) || end.QuadPart != length.QuadPart ||
      end.QuadPart < static_cast<LONGLONG>(size)) {
    return;
  }
  LARGE_INTEGER cut{};
  cut.QuadPart = end.QuadPart - static_cast<LONGLONG>(size);
  if (::SetFilePointerEx(handle, cut, nullptr, FILE_BEGIN)) (void)::SetEndOfFile(handle);
}

}  // namespace file_ops
