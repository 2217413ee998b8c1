// Keeps the platform's last error (errno, and GetLastError on Windows) across cleanup, so that
// closing and freeing on a failure path never hides why the step before it failed.
#pragma once

#include <cerrno>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

class KeepLastError {
 public:
  KeepLastError() = default;
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;
  ~KeepLastError() {
    errno = errno_;
#if defined(_WIN32)
    ::SetLastError(win32_);
#endif
  }

 private:
  int errno_ = errno;
#if defined(_WIN32)
  DWORD win32_ = ::GetLastError();
#endif
};
