#include <direct.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os.h"

namespace os {

volatile std::sig_atomic_t stop_requested = 0;

namespace {

extern "C" void note_stop(int signal) {
  // The C runtime has put the default action back for the next one.
  stop_requested = signal;
}

}  // namespace

Error last_error() {
  return Error{static_cast<int>(::GetLastError()), true};
}

Error last_runtime_error() {
  // _doserrno holds the system's code when a system call failed, and 0 when the runtime
  // refused the call itself (a bad descriptor, say), which only errno describes.
  if (_doserrno != 0) return Error{static_cast<int>(_doserrno), true};
  return Error{errno, false};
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

Platform platform() {
  Platform result{"Windows", "", ""};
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
  return result;
}

std::string file_system_type(const char* directory) {
  char full[MAX_PATH];
  char root[MAX_PATH];
  char type[MAX_PATH + 1];
  if (::GetFullPathNameA(directory, sizeof full, full, nullptr) == 0 ||
      !::GetVolumePathNameA(full, root, sizeof root) ||
      !::GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, type, sizeof type)) {
    return "";
  }
  return type;
}

bool change_directory(const char* path) {
  return ::SetCurrentDirectoryA(path) != 0;
}

void catch_stop_signals() {
  std::signal(SIGINT, note_stop);
  std::signal(SIGTERM, note_stop);
}

void end_by_signal(int signal) {
  // A console program that Ctrl-C ends exits with this status, which is what cmd and
  // PowerShell show for it; for SIGTERM the runtime's default action is exit status 3.
  if (signal == SIGINT) ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(3);
}

}  // namespace os
