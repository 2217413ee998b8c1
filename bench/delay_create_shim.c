/* Preloaded into wipe_stress by scripts/bench-verdicts to make a known slowdown: every open
 * that creates the data file (O_CREAT on a name whose last part is test.dat, which is the
 * cycle's create and its re-create) sleeps WIPE_DELAY_CREATE_US microseconds first. Other opens
 * pass untouched. For the benchmark only: a slowdown that a comparison must find.
 */
/* Both names of each open are defined here, so neither may be renamed into the other. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

/* The next definition of `symbol` after ours. dlsym returns an object pointer, which ISO C
 * will not cast to a function pointer; POSIX guarantees that copying the bits works. */
static void next_definition(const char* symbol, void* function_pointer, size_t size) {
  void* found = dlsym(RTLD_NEXT, symbol);
  memcpy(function_pointer, &found, size);
}

static void delay_if_create(const char* path, int flags) {
  if ((flags & O_CREAT) == 0 || path == NULL) return;
  const char* slash = strrchr(path, '/');
  if (strcmp(slash != NULL ? slash + 1 : path, "test.dat") != 0) return;
  const char* text = getenv("WIPE_DELAY_CREATE_US");
  const long us = text != NULL ? strtol(text, NULL, 10) : 0;
  if (us <= 0) return;
  const int saved = errno;
  struct timespec left = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

static mode_t mode_of(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

static int delayed_open(const char* symbol, const char* path, int flags, mode_t mode) {
  open_fn real = NULL;
  next_definition(symbol, &real, sizeof real);
  delay_if_create(path, flags);
  return real(path, flags, mode);
}

static int delayed_openat(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
  openat_fn real = NULL;
  next_definition(symbol, &real, sizeof real);
  delay_if_create(path, flags);
  return real(dir, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return delayed_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return delayed_open("open64", path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return delayed_openat("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return delayed_openat("openat64", dir, path, flags, mode);
}
