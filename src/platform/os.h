// The program's few dealings with the operating system beyond files: the system's words for
// an error, the working directory, and the stop signals of a run with a summary. One
// implementation per platform (os_posix.cpp, os_win32.cpp).
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Whether `error` is the process or the system running out of file descriptors (EMFILE,
// ENFILE; ERROR_TOO_MANY_OPEN_FILES): a limit of the program's own, not the file system's
// answer to a step.
bool out_of_descriptors(Error error);

// What a run's results should say about where they were measured.
struct Platform {
  std::string system;   // "Linux", "Windows"
  std::string release;  // the kernel's or the system's version
  std::string machine;  // "x86_64", "i686", "aarch64"...
  std::string host;     // the machine's network name, which tells two machines apart
};
Platform platform();
// The host's name as the system gives it: gethostname() on POSIX, the DNS host name on Windows
// (in UTF-8). False when it cannot be had; last_error() then tells why.
bool host_name(std::string& name);
// The program's process id.
std::uint64_t process_id();
// The type of the file system that holds `directory`, by name ("tmpfs", "ext4", "NTFS"), or
// else its number; empty when it cannot be told. On Linux a FUSE file system on a block device
// is named with what the device holds, "fuseblk (ntfs)" or "fuseblk (exfat)", where the device
// can be read, and plain "fuseblk" where it cannot (a user without read access to it).
std::string file_system_type(const char* directory);
#ifndef _WIN32
// What the device or image at `device` holds by the signature in its first sector, as blkid
// names it: "ntfs", "exfat", "vfat"; empty when it cannot be read or shows none of these.
std::string device_signature(const char* device);
// The usual name of the file system whose statfs() f_type is `magic` ("tmpfs", "xfs"; one
// name for the types that share it, "ext2/ext3/ext4"), or empty when it is not known.
std::string file_system_name(std::uint64_t magic);
#endif

// 128 bits from the system's random source (getrandom; BCryptGenRandom on Windows) as 32
// lowercase hexadecimal digits: a name for a run that no other run has. Empty when the source
// cannot be had.
std::string random_id();

// Whether `fd` is a terminal (a console on Windows): where someone watches.
bool is_terminal(int fd);
// Whether `a` and `b` are both the same terminal, so that what is written to one lands among
// what is written to the other (on Windows: both the process's console).
bool same_terminal(int a, int b);
// The width of the terminal on `fd` in columns, as it is now: a resized window changes it.
// On Windows the console's screen buffer's, at which its lines wrap. 0 when `fd` is no
// terminal or the terminal does not say.
int terminal_width(int fd);
// Makes the terminal on `fd` take the controls of a VT100 (a carriage return, erase to the end
// of the line or of the screen, the cursor up), as every POSIX terminal does; a Windows console
// does once asked to, from Windows 10 on. False when it will not.
bool terminal_controls(int fd);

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
// second request, of any kind, acts as if nothing were installed. On POSIX systems the requests
// are SIGINT, SIGTERM and SIGHUP (the terminal or the session that ran the program closed); one
// that was ignored when the program started stays ignored, as a shell expects of a job it put
// in the background (nohup ignores SIGHUP; a script's `&` ignores SIGINT). On Windows they are
// the console's events: Ctrl+C (SIGINT), Ctrl+Break (SIGBREAK), and closing the console,
// logging off or shutting down (SIGTERM); for the last three the system ends the process once
// the handler returns, so the handler holds on, for a few seconds at most, while the run
// finishes its cycle and its summary.
// The workers read it at every cycle boundary while the handler may write it: an atomic that
// is lock-free, so that the handler may touch it at all.
void catch_stop_signals();
extern std::atomic<int> stop_requested;
static_assert(std::atomic<int>::is_always_lock_free);

// Puts every stop request that catch_stop_signals caught back to its default action, once the
// program owes nothing more, and gives the request that came before (0 when none came, or
// none was caught). One that comes after it ends the program where it stands; none falls
// between the two unseen. Nothing changes where catch_stop_signals was never called.
int release_stop_signals();

// Opens the null device on each of standard input, output and error that the program was
// started without, before any file of the run is made: the first file opened would otherwise
// take a closed one's number, and the tally or the messages would be written into it. Each is
// opened the other way from its use (standard output for reading), so that the program meets
// it as it met the closed descriptor: a write to it fails with EBADF. False when the null
// device cannot be opened; last_error() tells why.
bool keep_standard_descriptors();

// Whether `wanted` more descriptors can be opened under the process's limit on them (ulimit
// -n). When not, gives the limit and how many descriptors the process already holds below it.
bool descriptors_available(std::size_t wanted, std::uint64_t& limit, std::uint64_t& held);

// Why `name` cannot be a file's name in `directory`, or empty when it can (or the limit
// cannot be told): longer than the file system takes.
std::string name_too_long(const char* directory, const std::string& name);

// The data files' names in the working directory, claimed by one run for as long as the
// claim lives: a second run of the program that would use one of them there, by any path to
// the directory and as any user, is refused before it touches anything, since two runs on one
// file would each count the other's deletions as failures of their own. Runs on other names in
// the same directory are not (a shared folder with a name per host and process). Nothing is
// made in the directory, and the claim ends with the process however it ends.
// On Linux each name is a read lock of an open file description on the directory itself, on
// a byte that the name and the process id pick, so that whoever meets it also learns whose it
// is; on Windows a named mutex that the directory's volume, its file index and the name pick.
struct Claim {
  enum Outcome {
    kClaimed,
    kTaken,  // another run holds `names[taken]`
    // No claim can be had here (a directory the user may not read, a file system without
    // locks, a system without them): the run goes on without one, as runs always did.
    kUnavailable,
  };
  Outcome outcome = kUnavailable;
  std::size_t taken = 0;
  std::uint64_t holder = 0;  // the other run's process id; 0 where it cannot be told
};

class NameClaim {
 public:
  NameClaim() = default;
  ~NameClaim();
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

 private:
  friend Claim claim_names(const std::vector<std::string>& names, NameClaim& claim);
#ifdef _WIN32
  std::vector<void*> mutexes_;
#else
  int directory_ = -1;
#endif
};

// Claims `names` in the working directory into `claim` (an empty one), all or none.
Claim claim_names(const std::vector<std::string>& names, NameClaim& claim);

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
