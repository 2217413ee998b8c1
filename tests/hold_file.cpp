// hold_file PATH MILLISECONDS [nonempty]
//
// Stands in for a scanner or indexer: opens PATH for reading as soon as it can, sharing reads
// only (no writing, no deleting), prints "held" once it holds it, holds it for MILLISECONDS and
// exits. With "nonempty" it lets go of an empty file at once and tries again, as a scanner
// that only looks at files with content does: it then holds a stress cycle's file between its
// payload and its wipe. Gives up with status 1 if it cannot get hold of it within 3 minutes,
// which only a hang takes.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Opens `path` as a scanner would, or returns INVALID_HANDLE_VALUE.
HANDLE open_shared_for_reading(const char* path, bool nonempty) {
  HANDLE handle = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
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
  const bool nonempty = argc == 4 && std::strcmp(argv[3], "nonempty") == 0;
  if (argc != 3 && !nonempty) {
    std::fprintf(stderr, "usage: hold_file PATH MILLISECONDS [nonempty]\n");
    return 2;
  }
  const DWORD hold_ms = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  const ULONGLONG give_up = ::GetTickCount64() + 180'000;
  HANDLE handle = INVALID_HANDLE_VALUE;
  while ((handle = open_shared_for_reading(argv[1], nonempty)) == INVALID_HANDLE_VALUE) {
    if (::GetTickCount64() > give_up) return 1;
    ::Sleep(0);
  }
  std::printf("held\n");
  std::fflush(stdout);
  ::Sleep(hold_ms);
  ::CloseHandle(handle);
  return 0;
}
