/* Preloaded into the taskkill stand-in by its tests: every read of a
 * /proc/PID/cmdline file fails with ESRCH, as it does for a process that
 * ends between the open and the read. That moment is too short to meet on
 * purpose; this makes it happen on every process of the scan. */
/* Both the plain and the 64-bit names are defined here, whatever the build
 * asks of the headers. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FDS 4096
static char failing[MAX_FDS];

static int remember(int fd, const char *path) {
  if (fd >= 0 && fd < MAX_FDS) {
    size_t n = strlen(path);
    failing[fd] = strncmp(path, "/proc/", 6) == 0 && n >= 8 && strcmp(path + n - 8, "/cmdline") == 0;
  }
  return fd;
}

static mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  return remember(real(path, flags, mode), path);
}

int open64(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open64");
  return remember(real(path, flags, mode), path);
}

int openat(int dir, const char *path, int flags, ...) {
  static int (*real)(int, const char *, int, ...);
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (!real) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
  return remember(real(dir, path, flags, mode), path);
}

/* C++ streams open through stdio. */
FILE *fopen(const char *path, const char *mode) {
  static FILE *(*real)(const char *, const char *);
  if (!real) real = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
  FILE *file = real(path, mode);
  if (file) remember(fileno(file), path);
  return file;
}

FILE *fopen64(const char *path, const char *mode) {
  static FILE *(*real)(const char *, const char *);
  if (!real) real = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen64");
  FILE *file = real(path, mode);
  if (file) remember(fileno(file), path);
  return file;
}

ssize_t read(int fd, void *buffer, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  if (fd >= 0 && fd < MAX_FDS && failing[fd]) {
    errno = ESRCH;
    return -1;
  }
  return real(fd, buffer, count);
}

int close(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (fd >= 0 && fd < MAX_FDS) failing[fd] = 0;
  return real(fd);
}
