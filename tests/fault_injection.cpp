/*
 * Counts and records each wrapped call while armed, and fails the chosen call at its nth
 * occurrence. Each __wrap_ function asks hit and otherwise passes through to its __real_
 * counterpart. arm resets the record, the counts and the sync observer before it switches
 * recording on. disarm only stops recording, so events() still returns the last armed stretch
 * afterwards.
 */
#include "fault_injection.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace fault {

std::function<void()> after_look;

namespace {

bool armed = false;
Call failing = Call::kMalloc;
// With nth 0 nothing fails, since counts start at 1; arm(Call::kFwrite, 3) makes the third fwrite
// return 0 with EIO and lets the fourth through.
int fail_at = 0;
constexpr int kCalls = static_cast<int>(Call::kUnlink) + 1;
int seen[kCalls] = {};
SyncObserver observer;
std::vector<Event> recorded;

// Records the call; true when this one is to fail.
bool hit(Call call, std::size_t size = 0) {
  if (!armed) return false;
  recorded.push_back({call, size});
  // Every call is recorded, but only the failing call's count moves; the other counts stay at 0.
  return call == failing && ++seen[static_cast<int>(call)] == fail_at;
}

}  // namespace

void arm(Call fail, int nth, SyncObserver on_sync) {
  recorded.clear();
  // Room for 4096 events is set aside, so recording that many needs no reallocation.
  recorded.reserve(4096);
  for (int& n : seen) n = 0;
  failing = fail;
  fail_at = nth;
  observer = std::move(on_sync);
  armed = true;
}

void disarm() {
  armed = false;
  after_look = nullptr;
}

const std::vector<Event>& events() {
  return recorded;
}

}  // namespace fault

using fault::Call;
using fault::hit;

// The wrapped names are the ones glibc's headers choose under 64-bit file offsets.
extern "C" {
void* __real_malloc(std::size_t);
int __real_fstat64(int, struct stat*);
std::size_t __real_fwrite_unlocked(const void*, std::size_t, std::size_t, std::FILE*);
int __real_fflush(std::FILE*);
int __real_fdatasync(int);
int __real_fseeko64(std::FILE*, off_t, int);
int __real_fclose(std::FILE*);
int __real_unlinkat(int, const char*, int);
int __real_statx(int, const char*, int, unsigned, struct statx*);

void* __wrap_malloc(std::size_t size) {
  if (hit(Call::kMalloc)) return nullptr;
  return __real_malloc(size);
}

int __wrap_fstat64(int fd, struct stat* st) {
  if (hit(Call::kFstat)) return errno = EIO, -1;
  return __real_fstat64(fd, st);
}

std::size_t __wrap_fwrite_unlocked(const void* data, std::size_t size, std::size_t count,
                                   std::FILE* f) {
  if (hit(Call::kFwrite, size * count)) return errno = EIO, 0;
  return __real_fwrite_unlocked(data, size, count, f);
}

int __wrap_fflush(std::FILE* f) {
  if (hit(Call::kFflush)) return errno = EIO, EOF;
  return __real_fflush(f);
}

int __wrap_fdatasync(int fd) {
  // The observer sees a sync before the check, so it also sees the one made to fail.
  if (fault::armed && fault::observer) fault::observer(fd);
  if (hit(Call::kFdatasync)) return errno = EIO, -1;
  return __real_fdatasync(fd);
}

int __wrap_fseeko64(std::FILE* f, off_t offset, int whence) {
  if (hit(Call::kFseeko)) return errno = EIO, -1;
  return __real_fseeko64(f, offset, whence);
}

int __wrap_fclose(std::FILE* f) {
  // The stream is still closed, as a real failing fclose does.
  const int result = __real_fclose(f);
  if (hit(Call::kFclose)) return errno = EIO, EOF;
  return result;
}

int __wrap_unlinkat(int dir, const char* path, int flags) {
  if (hit(Call::kUnlink)) return errno = EIO, -1;
  return __real_unlinkat(dir, path, flags);
}

// Besides failing, the seam lets a test act in the moment after the routine's look.
int __wrap_statx(int dir, const char* path, int flags, unsigned mask, struct statx* result) {
  if (hit(Call::kStatx)) return errno = EIO, -1;
  const int status = __real_statx(dir, path, flags, mask, result);
  // after_look is cleared before it runs, so a statx made inside it does not run it again. It runs
  // whether or not calls are armed and whether or not the real statx succeeded, but never after an
  // injected failure.
  if (fault::after_look) std::exchange(fault::after_look, nullptr)();
  return status;
}
}
