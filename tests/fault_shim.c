/* Preloaded into the wipe_stress program by the process tests to make chosen steps of chosen
 * cycles fail, deterministically and even for root. Cycles are told apart by the tally lines
 * the program writes to standard output; within a cycle, the deletion of test.dat separates
 * the create (before it) from the re-create (after it).
 *
 *   WIPE_SHIM_FAIL_CREATE=4      in cycle 4, every open of test.dat before the deletion fails
 *   WIPE_SHIM_FAIL_RECREATE=2,3  in cycles 2 and 3, every open of test.dat after it fails
 *   WIPE_SHIM_FAIL_UNLINK=1      in cycle 1, the deletion of test.dat fails
 *
 * Failed opens report EACCES, a failed deletion EPERM.
 */
/* Both open symbol names are defined here, so neither may be renamed into the other. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int is_data_file(const char* path) {
  const char* slash = strrchr(path, '/');
  return strcmp(slash != NULL ? slash + 1 : path, "test.dat") == 0;
}

/* Whether `n` is in the comma-separated list held by the environment variable `name`. */
static int listed(const char* name, int n) {
  const char* list = getenv(name);
  while (list != NULL && *list != '\0') {
    char* end = NULL;
    const long value = strtol(list, &end, 10);
    if (end == list) return 0;
    if (value == n) return 1;
    list = *end == ',' ? end + 1 : end;
  }
  return 0;
}

static int cycle = 1;   /* 1 + the tally lines written so far */
static int deleted;     /* this cycle's deletion of test.dat has been tried */

typedef int (*open_fn)(const char*, int, ...);
typedef int (*unlink_fn)(const char*);
typedef ssize_t (*write_fn)(int, const void*, size_t);

/* The next definition of `symbol` after ours. dlsym returns an object pointer, which ISO C
 * will not cast to a function pointer; POSIX guarantees that copying the bits works. */
static void next_definition(const char* symbol, void* function_pointer, size_t size) {
  void* found = dlsym(RTLD_NEXT, symbol);
  memcpy(function_pointer, &found, size);
}

static int shim_open(const char* symbol, const char* path, int flags, mode_t mode) {
  if (is_data_file(path) &&
      listed(deleted ? "WIPE_SHIM_FAIL_RECREATE" : "WIPE_SHIM_FAIL_CREATE", cycle)) {
    errno = EACCES;
    return -1;
  }
  open_fn real = NULL;
  next_definition(symbol, &real, sizeof real);
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return shim_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return shim_open("open64", path, flags, mode);
}

int unlink(const char* path) {
  if (is_data_file(path)) {
    deleted = 1;
    if (listed("WIPE_SHIM_FAIL_UNLINK", cycle)) {
      errno = EPERM;
      return -1;
    }
  }
  unlink_fn real = NULL;
  next_definition("unlink", &real, sizeof real);
  return real(path);
}

ssize_t write(int fd, const void* data, size_t size) {
  write_fn real = NULL;
  next_definition("write", &real, sizeof real);
  const ssize_t written = real(fd, data, size);
  if (fd == 1) {
    ++cycle;
    deleted = 0;
  }
  return written;
}
