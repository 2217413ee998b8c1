// hold_file PATH MILLISECONDS
//
// Stands in for a scanner or indexer: opens PATH for reading as soon as it can, sharing reads
// only (no writing, no deleting), prints "held" once it holds it, holds it for MILLISECONDS and
// exits. Gives up with status 1 if it cannot get hold of it within 20 seconds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hold_file PATH MILLISECONDS\n");
    return 2;
  }
  const DWORD hold_ms = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  const ULONGLONG give_up = ::GetTickCount64() + 20'000;
  HANDLE handle = INVALID_HANDLE_VALUE;
  while ((handle = ::CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)) == INVALID_HANDLE_VALUE) {
    if (::GetTickCount64() > give_up) return 1;
    ::Sleep(1);
  }
  std::printf("held\n");
  std::fflush(stdout);
  ::Sleep(hold_ms);
  ::CloseHandle(handle);
  return 0;
}
