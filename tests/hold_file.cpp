// hold_file PATH MILLISECONDS [nonempty] [share-write | share-delete]
//
// Stands in for a scanner or indexer: opens PATH for reading as soon as it can, sharing reads
// only (no writing, no deleting), prints "held" once it holds it, holds it for MILLISECONDS and
// exits. With "nonempty" it lets go of an empty file at once and tries again, as a scanner
// that only looks at files with content does: it then holds a stress cycle's file between its
// payload and its wipe. With "share-write" it shares writing but not deletion: wherever in the
// cycle it gets hold of the file, the wipe still runs and only the deletion is refused. With
// "share-delete" it shares writing and deletion too, as most scanners do: it then stands in
// the way of no deletion, only of a deleted name's release.
// Gives up with status 1 if it cannot get hold of it within 3 minutes, which only a hang takes.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Opens `path` as a scanner would, or returns INVALID_HANDLE_VALUE.
HANDLE open_shared_for_reading(const char* path, bool nonempty, DWORD share) {
  HANDLE handle = ::CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size{};
  if (handle != INVALID_HANDLE_VALUE && nonempty &&
      (!::GetFileSizeEx(handle, &size) || size.QuadPart == 0)) {
    ::CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

int main(int argc, char** argv) {
  bool nonempty = false;
  DWORD share = FILE_SHARE_READ;
  bool known = argc >= 3;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "nonempty") == 0) {
      nonempty = true;
    } else if (std::strcmp(argv[i], "share-write") == 0) {
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    } else if (std::strcmp(argv[i], "share-delete") == 0) {
      share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    } else {
      known = false;
    }
  }
  if (!known) {
    std::fprintf(stderr,
                 "usage: hold_file PATH MILLISECONDS [nonempty] [share-write | share-delete]\n");
    return 2;
  }
  const DWORD hold_ms = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  const ULONGLONG give_up = ::GetTickCount64() + 180'000;
  HANDLE handle = INVALID_HANDLE_VALUE;
  while ((handle = open_shared_for_reading(argv[1], nonempty, share)) == INVALID_HANDLE_VALUE) {
    if (::GetTickCount64() > give_up) return 1;
    ::Sleep(0);
  }
  std::printf("held\n");
  std::fflush(stdout);
  ::Sleep(hold_ms);
  ::CloseHandle(handle);
  return 0;
}
