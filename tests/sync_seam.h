// The seam around the routine's own sync, file_ops::sync_to_storage(std::FILE*), which a test
// program links with the GNU linker's --wrap (see CMakeLists.txt and windows.cmake): the test
// defines WIPE_SYNC_SYMBOL(__wrap_) and calls WIPE_SYNC_SYMBOL(__real_) from it.
#pragma once

#include <cstdio>

// The symbol's name: FILE is glibc's _IO_FILE, or the Windows C runtime's _iobuf.
#if defined(_WIN32)
#define WIPE_SYNC_SYMBOL(prefix) prefix##_ZN8file_ops15sync_to_storageEP6_iobuf
#else
#define WIPE_SYNC_SYMBOL(prefix) prefix##_ZN8file_ops15sync_to_storageEP8_IO_FILE
#endif

extern "C" {
bool WIPE_SYNC_SYMBOL(__real_)(std::FILE* stream);
bool WIPE_SYNC_SYMBOL(__wrap_)(std::FILE* stream);
}
