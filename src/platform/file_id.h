// Which file something is, as opposed to what it is called: two names or open files with the
// same identity show the same content.
#pragma once

#include <cstdint>

struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;  // the inode number; the file index on Windows
  friend bool operator==(const FileId&, const FileId&) = default;
};
