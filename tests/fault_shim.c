/* Preloaded into the wipe_stress program by the process tests to make chosen steps of chosen
 * cycles fail, or to interfere with them, deterministically and even for root. Cycles are told
 * apart by the tally lines the program writes to standard output. Within a cycle, the opens
 * of test.dat until one succeeds are the create; after that, an open that creates is the
 * re-create, any other open and the deletion are the wipe's.
 *
 *   WIPE_SHIM_FAIL_CREATE=4      in cycle 4, every open of the create fails
 *   WIPE_SHIM_FAIL_RECREATE=2,3  in cycles 2 and 3, the re-create's open fails
 *   WIPE_SHIM_FAIL_UNLINK=1      in cycle 1, every deletion of test.dat fails
 *   WIPE_SHIM_FAIL_PAYLOAD=2     in cycle 2, every write() to test.dat fails with ENOSPC, as
 *                                on a full disk: the payload's, which is the only one
 *   WIPE_SHIM_APPEND=1           in cycle 1, at the wipe's first sync, another descriptor
 *                                appends 100,000 bytes of 0xA5 to test.dat, as a second
 *                                process writing to the file would
 *   WIPE_SHIM_DELAY_CREATE_US=3000  in every cycle, each open of the create waits 3,000
 *                                microseconds before it is made, as an open held by a
 *                                scanner's check would; the wipe's and the re-create's are
 *                                not held
 *
 * Failed opens report EACCES, a failed deletion EPERM.
 */
/* Both names of each open are defined here, so neither may be renamed into the other. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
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

static int cycle = 1; /* 1 + the tally lines written so far */
static int created;   /* this cycle's create has succeeded */
static int appended;  /* this cycle's append has been made */

typedef int (*open_fn)(const char*, int, ...);
typedef int (*unlink_fn)(const char*);
typedef int (*unlinkat_fn)(int, const char*, int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*sync_fn)(int);

/* The next definition of `symbol` after ours. dlsym returns an object pointer, which ISO C
 * will not cast to a function pointer; POSIX guarantees that copying the bits works. */
static void next_definition(const char* symbol, void* function_pointer, size_t size) {
  void* found = dlsym(RTLD_NEXT, symbol);
  memcpy(function_pointer, &found, size);
}

/* Holds an open of the create for WIPE_SHIM_DELAY_CREATE_US microseconds, asleep, as an
 * opener waits for a scanner's answer. */
static void hold_create(void) {
  const char* text = getenv("WIPE_SHIM_DELAY_CREATE_US");
  const long us = text != NULL ? strtol(text, NULL, 10) : 0;
  if (created || us <= 0) return;
  const int saved = errno;
  struct timespec left = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

/* Whether an open of test.dat with `flags` is to fail. */
static int refused(int flags) {
  if (!created) return listed("WIPE_SHIM_FAIL_CREATE", cycle);
  return (flags & O_CREAT) != 0 && listed("WIPE_SHIM_FAIL_RECREATE", cycle);
}

/* The first open of test.dat in a cycle that succeeds ends the create. */
static int note_open(int fd) {
  if (fd >= 0) created = 1;
  return fd;
}

static int shim_open(const char* symbol, const char* path, int flags, mode_t mode) {
  open_fn real = NULL;
  next_definition(symbol, &real, sizeof real);
  if (!is_data_file(path)) return real(path, flags, mode);
  hold_create();
  if (refused(flags)) {
    errno = EACCES;
    return -1;
  }
  return note_open(real(path, flags, mode));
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

typedef int (*openat_fn)(int, const char*, int, ...);

/* The same for opens relative to a directory, which the wipe and the create's fallback make. */
static int shim_openat(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
  openat_fn real = NULL;
  next_definition(symbol, &real, sizeof real);
  if (!is_data_file(path)) return real(dir, path, flags, mode);
  hold_create();
  if (refused(flags)) {
    errno = EACCES;
    return -1;
  }
  return note_open(real(dir, path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return shim_openat("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return shim_openat("openat64", dir, path, flags, mode);
}

int unlink(const char* path) {
  if (is_data_file(path)) {
    if (listed("WIPE_SHIM_FAIL_UNLINK", cycle)) {
      errno = EPERM;
      return -1;
    }
  }
  unlink_fn real = NULL;
  next_definition("unlink", &real, sizeof real);
  return real(path);
}

/* The wipe deletes the name relative to its directory. */
int unlinkat(int dir, const char* path, int flags) {
  if (is_data_file(path) && listed("WIPE_SHIM_FAIL_UNLINK", cycle)) {
    errno = EPERM;
    return -1;
  }
  unlinkat_fn real = NULL;
  next_definition("unlinkat", &real, sizeof real);
  return real(dir, path, flags);
}

static int is_data_fd(int fd);

ssize_t write(int fd, const void* data, size_t size) {
  if (fd != 1 && listed("WIPE_SHIM_FAIL_PAYLOAD", cycle) && is_data_fd(fd)) {
    errno = ENOSPC;
    return -1;
  }
  write_fn real = NULL;
  next_definition("write", &real, sizeof real);
  const ssize_t written = real(fd, data, size);
  if (fd == 1) {
    ++cycle;
    created = 0;
    appended = 0;
  }
  return written;
}

/* Whether `fd` is open on test.dat. */
static int is_data_fd(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return is_data_file(target);
}

static void append_to_data_file(void) {
  open_fn real_open = NULL;
  write_fn real_write = NULL;
  next_definition("open", &real_open, sizeof real_open);
  next_definition("write", &real_write, sizeof real_write);
  const int fd = real_open("test.dat", O_WRONLY | O_APPEND | O_CLOEXEC, 0);
  if (fd < 0) return;
  static unsigned char bytes[100000];
  memset(bytes, 0xA5, sizeof bytes);
  if (real_write(fd, bytes, sizeof bytes) != (ssize_t)sizeof bytes) abort();
  close(fd);
}

int fdatasync(int fd) {
  if (!appended && is_data_fd(fd) && listed("WIPE_SHIM_APPEND", cycle)) {
    appended = 1;
    append_to_data_file();
  }
  sync_fn real = NULL;
  next_definition("fdatasync", &real, sizeof real);
  return real(fd);
}
