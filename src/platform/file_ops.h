// The few platform calls that the wipe routine and the stress loop need beyond the standard
// library, one implementation per platform (file_ops_posix.cpp, file_ops_win32.cpp; the
// results files' in results_file_posix.cpp, results_file_win32.cpp).
//
// Every open here refuses to follow a final symbolic link, never blocks on a FIFO or device,
// and is binary. Every failure leaves the platform's last error (errno on POSIX, GetLastError
// on Windows) describing it, including the refusals that are ours rather than the system's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/delete_semantics.h"
#include "platform/file_id.h"
#include "platform/unique_fd.h"

namespace file_ops {

// A seam for the tests of how a run ends, where no real mechanism can order a fault between
// workers: when set, it is called before each of these calls, with the name it acts on (or
// the descriptor written to), and a nonzero result fails the call with that error (errno;
// POSIX builds only, where those tests run) without making it. The program never sets it;
// unset, it costs one load of a pointer per call.
enum class Call {
  kCreate,     // create_new: the cycle's creates
  kRemove,     // remove_name and Entry::remove: the create's clearing, the wipe's deletion
  kOverwrite,  // Entry::open_for_overwrite: the wipe's open
  kWrite,      // write_all: the tally and every results file
};
using FaultHook = int (*)(Call call, const char* name, int fd);
inline std::atomic<FaultHook> fault_hook{nullptr};
inline int injected_fault(Call call, const char* name, int fd = -1) {
  const FaultHook hook = fault_hook.load(std::memory_order_acquire);
  return hook == nullptr ? 0 : hook(call, name, fd);
}

// What a name refers to, looked at without following a final link and without opening it.
enum class Name {
  kNothing,          // no such name
  kSoleRegularFile,  // a regular file whose content only this name reaches
  kRegularFile,      // a regular file that other hard links or a mount also show
  kOther,            // a link, directory, FIFO, device, socket...
  kUnknown,          // the lookup failed: it may or may not exist
};

struct NameInfo {
  Name kind = Name::kUnknown;
  FileId id;
  // For anything but a sole regular file: the error that explains why it may not be written.
  int refusal = 0;
  std::int64_t size = 0;  // a regular file's length
};

enum class Probe { kReadable, kVanished, kFailed };

enum class Removal {
  kRemoved,
  kAbsent,
  kRefused,  // the name is protected: the directory or the file forbids it, or it is mounted
  kFailed,   // anything else, a directory under the name among them
};

// One name, pinned down for the whole of a wipe-and-delete, so that no later step can act on
// another name or another file than the first step found, however other processes rename
// what is on the path meanwhile.
//
// On POSIX the directory part of the path is resolved once, when the entry is made, and every
// later step acts on the last component in that very directory (*at calls on a descriptor of
// it); a name without a slash is already relative to the working directory, which is held by
// reference. A path that ends in "/", "." or ".." has no last component of its own and is
// looked up whole; it can only ever name a directory, which is never deleted. look() holds
// the file it finds (an O_PATH descriptor, which opens nothing), and the file is later opened
// through that descriptor and after the removal checked through it.
//
// On Windows the name is looked up by path each time, and the removal goes through a handle
// that must show the file look() found.
class Entry {
 public:
  explicit Entry(const char* path);
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // What the name shows now, looked at without following a final link and without opening it.
  NameInfo look();

  // Opens the file that look() found for reading and closes it again.
  Probe probe_read();

  // Opens the file that look() found (`seen`) for overwriting in place: a binary stream at
  // offset 0 that neither creates, truncates nor ever reads. Only a sole regular file, and
  // only content that no other name reaches: with `expected`, it must be that file (one the
  // caller made itself); without, the name must be shown to be the open file's one and only
  // name. Gives the file's length. nullptr when any of that fails; nothing has been written.
  std::FILE* open_for_overwrite(const NameInfo& seen, const FileId* expected, std::int64_t& length);

  // Deletes the name (for a link, the link itself), never opening what it names, and then
  // checks that the file look() found lost it. kFailed with EAGAIN (ERROR_SHARING_VIOLATION on
  // Windows) when the name showed another file by then: that file's name was removed, while
  // the file look() found is still in place under another name.
  Removal remove();

  // Empties the sole regular file that look() found (`seen`) in place and opens it for
  // writing, with the same checks as open_for_overwrite without an expected file. Gives the
  // file's identity.
  UniqueFd open_emptied(const NameInfo& seen, FileId& id);

 private:
  const char* path_;
#if defined(_WIN32)
  NameInfo seen_;
#else
  int at() const;
  UniqueFd open_checked(const NameInfo& seen, int access, const FileId* expected,
                        std::int64_t& size);
  UniqueFd reopen(int access, bool& by_name);
  const char* name_;  // the last component; the whole path when there is none
  UniqueFd directory_;
  int directory_error_ = 0;  // why the directory could not be resolved
  UniqueFd file_;            // what look() found, held without being opened
  std::uint64_t links_ = 0;  // its link count then
#endif
};

// Sets the platform's last error to the one that every check here leaves when another file
// took the name: EAGAIN; ERROR_SHARING_VIOLATION on Windows.
void note_name_changed_hands();

// Whether the file open on `stream` still has `length` bytes and no other name: false when
// another process grew, shrank or linked it meanwhile.
bool unchanged(std::FILE* stream, std::int64_t length);

// fwrite for a stream no other thread touches.
std::size_t put_chunk(const unsigned char* chunk, std::size_t size, std::FILE* stream);

// Forces what the stream has already flushed to the operating system onto stable storage.
bool sync_to_storage(std::FILE* stream);

// 64-bit fseek and ftell on every build.
int seek(std::FILE* stream, std::int64_t offset, int whence);
std::int64_t tell(std::FILE* stream);

// Deletes the name (for a link, the link itself), never opening what it names.
Removal remove_name(const char* path);
// Deletes the name only while it shows the file `id`, one the caller made; kAbsent when the
// name shows nothing or another file. On POSIX systems a neighbour can still swap the name
// between the look and the deletion; on Windows the file is deleted through a handle that
// is checked to be it.
Removal remove_same(const char* path, const FileId& id);

// ---- How every deletion above marks its file (Entry::remove, remove_name, remove_same).
//
// On Windows each deletion opens the name for deletion and marks what it opened with a
// disposition: with POSIX semantics (FileDispositionInfoEx), the older way (FileDispositionInfo),
// or the first and, where Windows or the file system refuses it, the second, as DeleteFileW
// does. Either way the name goes when that handle is closed, before the call returns; with the
// older way it then stays pending while any other handle on the file is open. On POSIX systems
// every deletion is an unlink, and nothing here adds to it.

// Sets the semantics for the rest of the process and starts delete_report()'s counts afresh;
// called once, before any worker starts. kPlatform until then. POSIX systems take any value
// and go on unlinking.
void set_delete_semantics(DeleteSemantics semantics);

// Whether the semantics set can be had in the working directory. Only kPosix on Windows is in
// doubt: a file of the program's own is made there and deleted with POSIX semantics (and the
// older way when they are refused, so that it does not stay). False when they were refused,
// with the platform's last error saying why. A probe file that cannot be made proves nothing:
// true, and the run meets whatever stood in its way and reports it.
bool delete_semantics_granted();

// What the deletions so far did, for the run's reports.
struct DeleteReport {
  // "posix" or "classic" when every deletion went that way; "mixed" when a kPlatform run
  // fell back only at times; nullptr when a kPlatform run on a Windows that asks for POSIX
  // semantics has deleted nothing yet, so that nothing shows which way it goes. Always
  // "posix" on POSIX systems.
  const char* semantics = nullptr;
  // Deletions of a kPlatform run that asked for POSIX semantics, were refused them and used
  // the older way; 0 for kClassic and kPosix, and on POSIX systems.
  std::uint64_t fallbacks = 0;
};
DeleteReport delete_report();

// Empties the sole regular file at `path` in place and opens it for writing, with the same
// checks as open_for_overwrite without an expected file. Sets `vanished` when nothing was
// there to open. Gives the file's identity.
UniqueFd open_existing_emptied(const char* path, bool& vanished, FileId& id);
// Creates `path` as a new empty file for writing, never through a link; sets `exists` when
// something is already there under that name (on Windows, also a deleted file whose name
// stays until the last handle on it is closed). Gives the new file's identity when `id` is set.
UniqueFd create_new(const char* path, bool& exists, FileId* id = nullptr);

// Opens `path` for output, creating it if need be and following links as any output
// redirection does, but neither truncating it (a run refused afterwards leaves it as it was)
// nor waiting for a reader of a FIFO (there must be one already). empty_output() then empties
// a regular file; anything else is left as it is. The results files the user names are opened
// with open_results_stream (below), which refuses a planted link.
UniqueFd create_output(const char* path);
bool empty_output(int fd);

// Which file an open descriptor shows.
bool identity(int fd, FileId& id);
// Which regular file an open descriptor shows; false for anything else (a terminal, a pipe, a
// device such as the null device) and when it cannot be told.
bool regular_identity(int fd, FileId& id);

// Writes all the bytes, resuming after interrupted and partial writes and waiting for an
// output in non-blocking mode to drain. False when the output has failed for good; `written`
// then tells how many of the bytes went out before that. A write that takes nothing and
// reports no error (a device or file system that cannot take more and does not say why) is a
// failure too, with EIO as its reason, rather than a write to try again for ever.
bool write_all(int fd, const void* data, std::size_t size, std::size_t& written);
inline bool write_all(int fd, const void* data, std::size_t size) {
  std::size_t written = 0;
  return write_all(fd, data, size, written);
}

// write_all for the program's messages on standard error: a reader that has gone makes it fail
// with EPIPE, never raises SIGPIPE, so that a message nobody can read does not end a run that
// would have gone on, or change the status it ends with. Only this call's own SIGPIPE is held
// back (in the calling thread); one already pending, or held back by the caller, stays so.
bool write_message(int fd, const void* data, std::size_t size);

// Takes back the last `size` bytes written to `fd`, when it is a regular file that ends with
// them: a line cut short by a full disk is removed rather than left for the next line to be
// glued to. Does nothing for anything else.
void take_back(int fd, std::size_t size);

// ---- The results files the user names (a run's --json and --trace, the comparison's and the
// merge's).
//
// Every call here finds the name the same way: on POSIX systems one component at a time, each
// held while the next is looked up in it, as the wipe acts in a directory it holds, so that no
// component can be swapped between its look and its use. Links are followed, the first of a
// chain and every later one, at any component, except one in a directory that everyone may
// write and only owners may remove from (a sticky /tmp), owned by neither the directory's
// owner nor us: someone else put it there, and the name is refused (EACCES) rather than
// followed, also for root and whatever the system's own protection of such links says. A
// chain of more than 40 links is refused as a loop (ELOOP). A link of the kernel's own (as
// /dev/stdout ends at /proc/self/fd/1) shows an open file rather than a path, and is opened
// through, as a shell's redirection would.
//
// write_results_file writes `document` as the whole of the file at `path`, so that a reader
// of the name finds the earlier document or this one, each whole, never a part of one nor a
// mix of two, whatever stops the write: a full disk, a file size limit, another run writing
// the same name, or the program killed.
//   - Where the name shows a regular file or nothing, the document goes to a new file made in
//     the directory the name was found in (".NAME.XXXXXX", created exclusively, so never
//     through a link or onto a file someone else put there), forced to storage and then
//     renamed over the name. The new file takes the earlier one's permissions (and, where
//     allowed, its owner); a new name gets the usual 0666 less the umask. A file that could
//     not be written in place is not replaced either. A program killed between the two steps
//     may leave the new file behind under its temporary name. A link that the user made stays
//     a link: its file is replaced in its own directory.
//   - Where a rename cannot replace the regular file but a write in place can, the file is
//     emptied and written in place, and a failed write is cut back off (the reader then finds
//     an empty file, never a document that breaks off): the directory takes no new file (no
//     right to add to it), a file is mounted onto the name (EBUSY), or the file is someone
//     else's in a sticky directory that is not ours either (EPERM).
//   - Anything else (a device such as the null device, a terminal, a FIFO or pipe, as
//     /dev/stdout may show) is written directly, as a shell's redirection would; it is never
//     replaced.
// `opened`, when given, is a descriptor the caller opened on `path` with open_results_file
// before it began its work: what it shows is written directly when it is no regular file
// (a FIFO keeps the reader it had then); otherwise it is not used, and the name is found
// again, so that a link planted during the work is refused too.
// A write past the file size limit fails with EFBIG here rather than ending the program with
// SIGXFSZ, which is held back for the call. False when the document could not be written;
// the C runtime's last error (os::last_runtime_error) says why, and the name shows what it
// showed before.
bool write_results_file(const char* path, std::string_view document, int opened = -1);

// Checks, before any work is done, that write_results_file could write `path`, by trying what
// it will do, short of writing: it refuses what that would refuse (a planted link, a file or a
// directory we may not write, a FIFO without a reader, a directory that does not exist), and a
// name that could be neither replaced nor written in place then (a directory that takes no new
// file now, for nothing there: the new file it needs is made and taken away again). `opened`
// then holds a descriptor on what the name shows, for the caller to check which file that is
// and to hand to write_results_file; it stays empty when the name shows nothing yet.
bool open_results_file(const char* path, UniqueFd& opened);

// Opens `path` for a results file written as the work goes (the trace), its name found as
// above: what the name shows is opened for writing, neither truncated (empty_output() then
// empties a regular file) nor waited for (a FIFO must have a reader already); where it shows
// nothing, a new file is made exclusively, and `made` is set.
UniqueFd open_results_stream(const char* path, bool& made);

// Takes away the file that open_results_stream made at `path`, found the same way, only
// while the name still shows the file `id`.
void remove_results_file(const char* path, const FileId& id);

}  // namespace file_ops
