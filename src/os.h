// The program's few dealings with the operating system beyond files: the system's words for
// an error, the working directory, and the stop signals of a run with a summary. One
// implementation per platform (os_posix.cpp, os_win32.cpp).
#pragma once

#include <csignal>
#include <string>

namespace os {

// An error code as the system gave it.
struct Error {
  int code = 0;
  bool windows = false;  // a Win32 error code rather than an errno value
};

// What the last failed system call left: errno on POSIX, GetLastError() on Windows.
Error last_error();
// What the last failed C runtime call (_write, _close) left: errno on POSIX; on Windows the
// system's code behind it, or the runtime's errno when it failed the call itself.
Error last_runtime_error();

// The system's words for `error`: strerror's text on POSIX; on Windows the system's message
// for the code, followed by the code itself.
std::string describe(Error error);

// Makes `path` the working directory. On failure last_error() tells why.
bool change_directory(const char* path);

// Until the first SIGINT or SIGTERM arrives, stop_requested is 0; after it, that signal's
// number. A second one of either kind acts as if nothing were installed.
void catch_stop_signals();
extern volatile std::sig_atomic_t stop_requested;

// Makes a write past the file size limit (RLIMIT_FSIZE) fail with EFBIG, which the run reports
// and survives, instead of killing the program with SIGXFSZ before it can say anything.
void ignore_file_size_limit();

// Ends the process as `signal` would have without a handler, so that whoever started it sees
// how it ended.
[[noreturn]] void end_by_signal(int signal);

}  // namespace os
