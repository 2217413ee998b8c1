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

// The first stop signal of either kind is the one the run ends by. The C runtime has put the
// default action back for this one; the other one's goes back too, so that whichever comes
// next ends the program at once.
extern "C" void note_stop(int signal) {
  std::signal(signal == SIGINT ? SIGTERM : SIGINT, SIG_DFL);
  if (stop_requested == 0) stop_requested = signal;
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

bool change_directory(const char* path) {
  return ::SetCurrentDirectoryA(path) != 0;
}

void catch_stop_signals() {
  std::signal(SIGINT, note_stop);
  std::signal(SIGTERM, note_stop);
}

void ignore_file_size_limit() {
  // Windows has no file size limit that raises a signal: a write past what the file system
  // takes fails, and says so.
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
