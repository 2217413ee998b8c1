// The few platform calls that the wipe routine and the stress loop need beyond the standard
// library, one implementation per platform (file_ops_posix.cpp, file_ops_win32.cpp).
//
// Every open here refuses to follow a final symbolic link, never blocks on a FIFO or device,
// and is binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "unique_fd.h"

namespace file_ops {

// What a name refers to, looked at without following a final link and without opening it.
enum class Name {
  kNothing,          // no such name
  kSoleRegularFile,  // a regular file whose content only this name reaches
  kRegularFile,      // a regular file that other hard links share
  kOther,            // a link, directory, FIFO, device, socket...
  kUnknown,          // the lookup failed: it may or may not exist
};
Name look_up(const char* path);

enum class Probe { kReadable, kVanished, kFailed };
// Opens `path` for reading and closes it again.
Probe probe_read(const char* path);

// Opens the file at `path` for overwriting in place, but only while it is a sole regular file:
// a binary stream at offset 0 that neither creates, truncates nor ever reads. Gives the
// file's length. nullptr when any of that fails; nothing has been written then.
std::FILE* open_for_overwrite(const char* path, std::int64_t& length);

// fwrite for a stream no other thread touches.
std::size_t put_chunk(const unsigned char* chunk, std::size_t size, std::FILE* stream);

// Forces what the stream has already flushed to the operating system onto stable storage.
bool sync_to_storage(std::FILE* stream);

// 64-bit fseek and ftell on every build.
int seek(std::FILE* stream, std::int64_t offset, int whence);
std::int64_t tell(std::FILE* stream);

// Deletes the name (for a link, the link itself). True on success.
bool remove_name(const char* path);

// The two halves of a safe "wb". Opens an existing `path` for writing and empties it, but only
// when it is a sole regular file; sets `vanished` when nothing was there to open.
UniqueFd open_existing_emptied(const char* path, bool& vanished);
// Creates `path` as a new empty file for writing, never through a link; sets `exists` when
// something is already there under that name.
UniqueFd create_new(const char* path, bool& exists);

// Writes all the bytes, resuming after interrupted and partial writes.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace file_ops
