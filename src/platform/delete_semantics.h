// How the program's deletions release a name (--delete). The command line names the choice,
// file_ops puts it into effect; it stands on its own so that the command line can name it
// without the platform's calls.
#pragma once

namespace file_ops {

// On Windows a deleted file that another process still holds open (sharing deletion, as
// scanners and indexers do) keeps its name, delete pending, until the last handle on it is
// closed, unless it was deleted with POSIX semantics, which release the name at once. POSIX
// systems only have the latter: unlink.
enum class DeleteSemantics {
  kPlatform,  // as the system's own DeleteFileW does: POSIX semantics where Windows (10 1903
              // and later) asks for them and the file system grants them, else the older way
  kClassic,   // always the older way, as Windows before 10 1903 deletes (Windows only)
  kPosix,     // always POSIX semantics; where they are refused the deletion fails
};

}  // namespace file_ops
