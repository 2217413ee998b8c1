#include <direct.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace os {

std::atomic<int> stop_requested{0};

namespace {

// Which way catch_stop_signals took: the console's events, or the C runtime's SIGINT where
// the process has no console to take them from; nothing before it is called.
enum class Caught { kNothing, kConsoleEvents, kRuntimeSignals };
Caught caught = Caught::kNothing;

// The first stop signal of either kind is the one the run ends by. The C runtime has put the
// default action back for this one; the other one's goes back too, so that whichever comes
// next ends the program at once.
extern "C" void note_stop(int signal) {
  std::signal(signal == SIGINT ? SIGTERM : SIGINT, SIG_DFL);
  int none = 0;
  stop_requested.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

// How long the handler of a closing console holds on. Windows ends the process about 5 s
// after the event whatever the handler does; main ends it sooner, once the summary is out.
constexpr DWORD kCloseGraceMs = 10000;

BOOL WINAPI note_console_event(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT:
      signal = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
      signal = SIGBREAK;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = SIGTERM;
      break;
    default:
      return FALSE;
  }
  // A second request goes on to the default handler, which ends the process at once.
  int none = 0;
  if (!stop_requested.compare_exchange_strong(none, signal, std::memory_order_relaxed)) {
    return FALSE;
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The process ends as soon as this returns: wait here while main finishes the cycle under
  // way and prints the summary. Its exit ends this thread too.
  ::Sleep(kCloseGraceMs);
  return TRUE;
}

struct LocalFreeDeleter {
  void operator()(LPWSTR* block) const { ::LocalFree(block); }
};

// Converts `wide` to UTF-8 into `out`; false when it cannot.
bool to_utf8(const wchar_t* wide, std::string& out) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  out.assign(static_cast<std::size_t>(size), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr) != size) {
    return false;
  }
  out.pop_back();  // the terminating NUL, which std::string keeps on its own
  return true;
}

// Converts the UTF-8 `path` (use_utf8_arguments made every argument UTF-8) into `out`; false
// for bytes that are not UTF-8, which can only be in the code page and are for the narrow call.
bool to_wide(const char* path, std::wstring& out) {
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (size <= 0) return false;
  out.assign(static_cast<std::size_t>(size), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out.data(), size) != size) {
    return false;
  }
  out.pop_back();
  return true;
}

// Closes a handle that is not INVALID_HANDLE_VALUE; unique_ptr calls it only for a non-null one.
struct HandleCloser {
  void operator()(void* handle) const {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

}  // namespace

void use_utf8_arguments(int& argc, char**& argv) {
  int count = 0;
  const std::unique_ptr<LPWSTR, LocalFreeDeleter> wide(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!wide || count < 1) return;
  // Kept for the whole run: argv points into them.
  static std::vector<std::string> words;
  static std::vector<char*> pointers;
  std::vector<std::string> converted(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < converted.size(); ++i) {
    if (!to_utf8(wide.get()[i], converted[i])) return;
  }
  words = std::move(converted);
  pointers.clear();
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  argc = count;
  argv = pointers.data();
}

Error last_error() {
  return Error{static_cast<int>(::GetLastError()), true};
}

Error last_runtime_error() {
  // _doserrno holds the system's code when a system call failed, and 0 when the runtime
  // refused the call itself (a bad descriptor, say), which only errno describes.
  if (_doserrno != 0) return Error{static_cast<int>(_doserrno), true};
  return Error{errno, false};
}

bool out_of_descriptors(Error error) {
  return error.windows ? error.code == ERROR_TOO_MANY_OPEN_FILES
                       : error.code == EMFILE || error.code == ENFILE;
}

std::string describe(Error error) {
  if (!error.windows) return std::strerror(error.code);
  char text[512];
  DWORD size = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(error.code), 0, text, sizeof text, nullptr);
  // The message ends in ".\r\n", which does not sit well inside a line.
  while (size > 0 && (text[size - 1] == '\r' || text[size - 1] == '\n' || text[size - 1] == ' ' ||
                      text[size - 1] == '.')) {
    --size;
  }
  std::string message = size > 0 ? std::string(text, size) : std::string("unknown error");
  return message + " (Windows error " + std::to_string(error.code) + ")";
}

std::string symbolic_name(Error /*error*/) {
  return std::string();  // the Windows runtime's errno values have no names to give
}

std::string describe_with_code(Error error) {
  if (error.windows) return describe(error);
  return describe(error) + " (errno " + std::to_string(error.code) + ")";
}

std::string random_id() {
  unsigned char bits[16];
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, bits, sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return "";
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
  Platform result{"Windows", "", "", ""};
  // GetVersionEx reports what the program's manifest claims to support; ntdll tells the truth.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    const auto get_version = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (get_version != nullptr && get_version(&version) == 0) {
      result.release = std::to_string(version.dwMajorVersion) + "." +
                       std::to_string(version.dwMinorVersion) + "." +
                       std::to_string(version.dwBuildNumber);
    }
  }
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      result.machine = "x86_64";
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
      result.machine = "i686";
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      result.machine = "aarch64";
      break;
    default:
      result.machine = std::to_string(info.wProcessorArchitecture);
  }
  (void)host_name(result.host);
  return result;
}

bool host_name(std::string& name) {
  wchar_t host[256];
  DWORD size = sizeof host / sizeof host[0];
  return ::GetComputerNameExW(ComputerNameDnsHostname, host, &size) && to_utf8(host, name);
}

std::uint64_t process_id() {
  return ::GetCurrentProcessId();
}

std::string file_system_type(const char* directory) {
  // Asked of an open handle rather than of the volume's root: GetVolumeInformation on a root
  // also reads the device for its label, which Wine reports on standard error, in the middle
  // of the summary, whenever that device cannot be read.
  std::wstring wide;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const std::unique_ptr<void, HandleCloser> handle(
      to_wide(directory, wide) ? ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, share, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                               : ::CreateFileA(directory, FILE_READ_ATTRIBUTES, share, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  wchar_t type[MAX_PATH + 1];
  std::string result;
  if (handle.get() == INVALID_HANDLE_VALUE ||
      !::GetVolumeInformationByHandleW(handle.get(), nullptr, 0, nullptr, nullptr, nullptr, type,
                                       MAX_PATH + 1) ||
      !to_utf8(type, result)) {
    return "";
  }
  return result;
}

bool is_terminal(int fd) {
  return ::_isatty(fd) != 0;
}

namespace {

// The console behind `fd`, or null when it is none (a file, a pipe, the null device, which
// _isatty also calls a character device).
HANDLE console_of(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return nullptr;
  return handle;
}

}  // namespace

bool same_terminal(int a, int b) {
  // A process has one console at most.
  return console_of(a) != nullptr && console_of(b) != nullptr;
}

int terminal_width(int fd) {
  const HANDLE console = console_of(fd);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console == nullptr || !::GetConsoleScreenBufferInfo(console, &info)) return 0;
  return info.dwSize.X;
}

bool terminal_controls(int fd) {
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
  constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif
  const HANDLE console = console_of(fd);
  DWORD mode = 0;
  if (console == nullptr || !::GetConsoleMode(console, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // The console keeps the mode after the program: it only lets later programs use the same
  // controls.
  return ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool change_directory(const char* path) {
  std::wstring wide;
  if (!to_wide(path, wide)) return ::SetCurrentDirectoryA(path) != 0;
  return ::SetCurrentDirectoryW(wide.c_str()) != 0;
}

void catch_stop_signals() {
  // The console's events, Ctrl+C among them, come to a handler of their own on a thread the
  // system starts; the C runtime's SIGINT would miss Ctrl+Break and the closing console. A
  // process started with Ctrl+C ignored (in a new process group, or by a parent that ignored it,
  // as `start /b` does) is sent no Ctrl+C event at all, handler or not: it stays ignored, as an
  // ignored SIGINT does on POSIX systems. Windows has no hang-up signal; a console that closes
  // is CTRL_CLOSE_EVENT, handled here as SIGTERM.
  caught = Caught::kConsoleEvents;
  if (!::SetConsoleCtrlHandler(note_console_event, TRUE)) {
    caught = Caught::kRuntimeSignals;
    std::signal(SIGINT, note_stop);
  }
  std::signal(SIGTERM, note_stop);
}

int release_stop_signals() {
  // Without the handler, the next Ctrl+C or Ctrl+Break goes to the default one, which ends the
  // process at once with STATUS_CONTROL_C_EXIT. The handler runs on a thread of its own: an
  // event it is taking in at this very moment can still be missed: a window of a few
  // instructions, which POSIX signals do not have, their handler running on this thread once
  // the workers are gone.
  if (caught == Caught::kConsoleEvents) ::SetConsoleCtrlHandler(note_console_event, FALSE);
  if (caught == Caught::kRuntimeSignals) std::signal(SIGINT, SIG_DFL);
  if (caught != Caught::kNothing) std::signal(SIGTERM, SIG_DFL);
  caught = Caught::kNothing;
  return stop_requested.load(std::memory_order_relaxed);
}

bool keep_standard_descriptors() {
  // Nothing to do: the C runtime keeps descriptors 0 to 2 for the standard streams from its
  // start, marked open even when the process has no such handle (a program started without a
  // console, or with a handle closed), so _open never hands their numbers to a file.
  return true;
}

bool descriptors_available(std::size_t /*wanted*/, std::uint64_t& /*limit*/,
                           std::uint64_t& /*held*/) {
  // Windows sets no limit a user can lower: handles run to some sixteen million a process,
  // and the C runtime's table of descriptors (2048 in msvcrt, 8192 in the UCRT) and of
  // streams (512) is far above what 256 workers hold, one stream and one descriptor each.
  return true;
}

std::string name_too_long(const char* /*directory*/, const std::string& name) {
  // Every file system Windows writes to takes names of up to 255 UTF-16 units; the name is
  // UTF-8 (use_utf8_arguments), or else bytes of the code page, one unit each.
  constexpr std::size_t kMost = 255;
  int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.c_str(),
                                    static_cast<int>(name.size()), nullptr, 0);
  if (units <= 0) units = static_cast<int>(name.size());
  if (static_cast<std::size_t>(units) <= kMost) return "";
  return std::strerror(ENAMETOOLONG) + std::string(" (") + std::to_string(units) +
         " characters; a name takes at most " + std::to_string(kMost) + ")";
}

namespace {

// A name as NTFS compares it (the ASCII letters folded; the rest as it is), hashed the same
// in every build.
std::uint64_t name_hash(const std::string& name) {
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    hash ^= byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
    hash *= 1099511628211u;
  }
  return hash;
}

// `value`'s lowest `digits` hexadecimal digits, the highest first.
std::wstring hex(std::uint64_t value, int digits) {
  std::wstring text(static_cast<std::size_t>(digits), L'0');
  for (int at = digits - 1; at >= 0; --at, value >>= 4) {
    text[static_cast<std::size_t>(at)] = L"0123456789abcdef"[value & 0xF];
  }
  return text;
}

}  // namespace

Claim claim_names(const std::vector<std::string>& names, NameClaim& claim) {
  // The directory by its volume and file index, which every path to it shares.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const std::unique_ptr<void, HandleCloser> directory(
      ::CreateFileW(L".", FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (directory.get() == INVALID_HANDLE_VALUE ||
      !::GetFileInformationByHandle(directory.get(), &info)) {
    return {};
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // In the global namespace, so that runs in other sessions (another user's, a service's)
    // meet it too; any user may make a mutex there. Who made it cannot be asked of it.
    const std::wstring object = L"Global\\wipe_stress-" + hex(info.dwVolumeSerialNumber, 8) + L"-" +
                                hex(info.nFileIndexHigh, 8) + hex(info.nFileIndexLow, 8) + L"-" +
                                hex(name_hash(names[i]), 16);
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, object.c_str());
    const DWORD error = ::GetLastError();
    if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) {
      claim.mutexes_.push_back(mutex);
      continue;
    }
    if (mutex != nullptr) ::CloseHandle(mutex);
    // Another user's mutex cannot be opened with the access CreateMutex asks: it is there.
    const bool taken = mutex != nullptr || error == ERROR_ACCESS_DENIED;
    for (void* held : claim.mutexes_) ::CloseHandle(held);
    claim.mutexes_.clear();
    if (taken) return {Claim::kTaken, i, 0};
    return {};
  }
  return {Claim::kClaimed};
}

NameClaim::~NameClaim() {
  for (void* mutex : mutexes_) ::CloseHandle(mutex);
}

void ignore_broken_pipe() {}

void ignore_file_size_limit() {
  // Windows has no file size limit that raises a signal: a write past what the file system
  // takes fails, and says so.
}

void end_by_signal(int signal) {
  // A console program that Ctrl-C ends exits with this status, which is what cmd and
  // PowerShell show for it; for SIGTERM the runtime's default action is exit status 3.
  if (signal == SIGINT || signal == SIGBREAK) {
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(3);
}

}  // namespace os
