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

// describe() with the error's symbolic name where the system has one: "File exists (EEXIST)";
// on Windows describe() already ends with the code.
std::string describe_with_code(Error error);
// The symbolic name alone ("EEXIST"), or empty where there is none (every Windows code).
std::string symbolic_name(Error error);

// What a run's results should say about where they were measured.
struct Platform {
  std::string system;   // "Linux", "Windows"
  std::string release;  // the kernel's or the system's version
  std::string machine;  // "x86_64", "i686", "aarch64"...
  std::string host;     // the machine's network name, which tells two machines apart
};
Platform platform();
// The type of the file system that holds `directory`, by name ("tmpfs", "ext4", "NTFS"), or
// else its number; empty when it cannot be told.
std::string file_system_type(const char* directory);

// Makes `path` the working directory; `path` is UTF-8 wherever the arguments are
// (use_utf8_arguments). On failure last_error() tells why.
bool change_directory(const char* path);

#ifdef _WIN32
// Replaces argc and argv with the command line read again from its wide form and converted
// to UTF-8, so that a directory named in any script reaches the program whatever the
// system's code page. Keeps them as they are if the wide command line cannot be had.
void use_utf8_arguments(int& argc, char**& argv);
#else
// POSIX systems hand over the arguments' bytes as they were given.
inline void use_utf8_arguments(int& /*argc*/, char**& /*argv*/) {}
#endif

// Until the first stop request arrives, stop_requested is 0; after it, a signal's number. A
// second request, of either kind, acts as if nothing were installed. On POSIX systems the requests
// are SIGINT and SIGTERM. On Windows they are the console's events: Ctrl+C (SIGINT), Ctrl+Break
// (SIGBREAK), and closing the console, logging off or shutting down (SIGTERM); for the last
// three the system ends the process once the handler returns, so the handler holds on, for a
// few seconds at most, while the run finishes its cycle and its summary.
void catch_stop_signals();
extern volatile std::sig_atomic_t stop_requested;

// Makes a write past the file size limit (RLIMIT_FSIZE) fail with EFBIG, which the run reports
// and survives, instead of killing the program with SIGXFSZ before it can say anything.
void ignore_file_size_limit();

// Makes a write to a pipe whose reader has left fail with EPIPE, which the run reports, instead
// of killing the program with SIGPIPE before it can write what it owes (a summary, a JSON
// document, the rest of a trace). Nothing on Windows, which has no such signal.
void ignore_broken_pipe();

// Ends the process as `signal` would have without a handler, so that whoever started it sees
// how it ended.
[[noreturn]] void end_by_signal(int signal);

}  // namespace os
