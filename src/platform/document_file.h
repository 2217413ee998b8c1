// The documents that --compare, --baseline and --merge read, and the names their results go
// to, as files: one implementation per platform (document_file_posix.cpp,
// document_file_win32.cpp). Names are UTF-8 on every platform (os::use_utf8_arguments).
#pragma once

#include <cstddef>
#include <string>

namespace document_file {

// Reads the whole of the regular file `path` into `text`, or says in `why` (which begins with
// the path) why not: a name that cannot be opened, anything but a regular file (a FIFO, a
// device, a directory, each refused without waiting for a writer and without reading from
// it), a file of more than `limit` bytes (refused before it is read), or a failed read.
bool read_regular(const std::string& path, std::size_t limit, std::string& text, std::string& why);

// Whether the two names show the same file; false where either shows none.
bool same_file(const std::string& a, const std::string& b);

}  // namespace document_file
