// Wipe-and-delete: the routine that the stress loop exercises.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/file_id.h"

// Deletes the file named by `path` (relative names resolve against the current directory).
//
// With `wipe` nonzero the content is destroyed first: overwritten in full with 0xFF bytes,
// then with 0x00 bytes, each pass pushed to stable storage before the next step. Only a
// regular file with a single link is overwritten, and only while `path` still names it once
// it is open; anything else (a symbolic link, a file with further hard links, a file mounted
// onto the name, a directory, FIFO, device or socket) is left as it is. A file whose length
// changed during the passes (another process appended to it) is not deleted.
//
// The directory that holds the name is resolved once, when the call begins; every later step
// acts in that directory, so that renaming or swapping a directory on the path meanwhile
// cannot send a step elsewhere: no name in any other directory is ever removed. The file
// deleted is the file looked at first (and wiped): after removing the name the routine checks
// that this file lost a link; if another file had been renamed onto the name meanwhile, that
// file's name is gone, the wiped file is still in place under its new name, and the call
// returns 1 with EAGAIN (ERROR_SHARING_VIOLATION on Windows).
//
// Returns 0 when `path` names nothing, or when the file was deleted. Returns 1 when the file
// exists but could not be opened, wiped or deleted, and the platform's last error (errno;
// GetLastError on Windows) says why; the file is then still in place, so the caller can try
// again, unless another process removed or renamed it meanwhile. A path that ends in "/",
// "/." or "/.." after a file that is no directory is an error (ENOTDIR), not "nothing".
// The call never blocks on a FIFO or device, never opens one, and prints nothing.
int wipe_and_delete(const char* path, int wipe);

// wipe_and_delete for a caller that made the file at `path` itself and knows its identity:
// the content is overwritten, and the name deleted, only if the file that `path` shows is
// `expected`. Nothing that another process puts under the name in the meantime can then be
// written, however it races. A name that shows nothing, or another file, is a failure (1,
// with ENOENT or EAGAIN): the caller's file was renamed away or replaced, and is not wiped.
// `overwritten`, when given, tells whether both passes were written and synced: after a
// failure, whether it was the deletion that failed rather than the wipe.
int wipe_and_delete_same(const char* path, int wipe, const FileId& expected,
                         bool* overwritten = nullptr);

// Length in bytes of the file open on `stream`, which is left positioned at its start.
// Returns -1 when the length cannot be measured. 64-bit on every build.
std::int64_t file_length(std::FILE* stream);
