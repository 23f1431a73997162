/* Preloaded into the updater by the power-cut test: records, in the order
 * they happen, the calls that change files below one folder or make them
 * durable: opens (with the descriptor they give), writes, renames, removals,
 * new folders and flushes. At each fsync of a regular file the file's bytes
 * and mode at that moment are copied aside, since only those are sure to
 * survive a power cut. tests/support/powercut.py replays the record.
 *
 *   TESSALINE_FS_TRACE       the record, one line per call, appended
 *   TESSALINE_FS_TRACE_ROOT  the folder watched (an absolute path, no links)
 *
 * A line is tab-separated: the call, the process id, then its operands;
 * paths are absolute. The copies are the record's name followed by
 * ".blob.PID.N". Calls below other folders are not recorded. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FDS 4096
#define REAL(name, type) static type real_##name; if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

static char tracked[MAX_FDS];
static unsigned long blobs;

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*close_fn)(int);
typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef void (*sync_fn)(void);
typedef int (*path2_fn)(const char *, const char *);
typedef int (*path2at_fn)(int, const char *, int, const char *);
typedef int (*rename2_fn)(int, const char *, int, const char *, unsigned);
typedef int (*path_fn)(const char *);
typedef int (*pathat_fn)(int, const char *, int);
typedef int (*mkdir_fn)(const char *, mode_t);
typedef int (*mkdirat_fn)(int, const char *, mode_t);
typedef int (*truncate_fn)(const char *, off_t);
typedef int (*ftruncate_fn)(int, off_t);

static int raw_open(const char *path, int flags, mode_t mode) {
  REAL(open, open_fn);
  return real_open(path, flags, mode);
}

static ssize_t raw_write(int fd, const void *data, size_t size) {
  REAL(write, write_fn);
  return real_write(fd, data, size);
}

static int raw_close(int fd) {
  REAL(close, close_fn);
  return real_close(fd);
}

static const char *root(void) {
  const char *value = getenv("TESSALINE_FS_TRACE_ROOT");
  return value && *value ? value : NULL;
}

/* The absolute name of path as dirfd (or the current folder) saw it. */
static void absolute(int dirfd, const char *path, char *out, size_t size) {
  char base[PATH_MAX];
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  base[0] = '\0';
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) base[0] = '\0';
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t got = readlink(link, base, sizeof base - 1);
    base[got > 0 ? got : 0] = '\0';
  }
  snprintf(out, size, "%s/%s", base, path);
}

static int below_root(const char *path) {
  const char *watched = root();
  if (!watched) return 0;
  size_t n = strlen(watched);
  return strncmp(path, watched, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static void record(const char *format, ...) {
  const char *trace = getenv("TESSALINE_FS_TRACE");
  if (!trace || !*trace) return;
  char line[3 * PATH_MAX];
  int length = snprintf(line, sizeof line, "%d\t", (int)getpid());
  va_list ap;
  va_start(ap, format);
  length += vsnprintf(line + length, sizeof line - (size_t)length - 1, format, ap);
  va_end(ap);
  if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
  line[length++] = '\n';
  int saved = errno;
  int fd = raw_open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    /* One write per line: lines of several processes do not mix. */
    (void)raw_write(fd, line, (size_t)length);
    raw_close(fd);
  }
  errno = saved;
}

static int opened(int fd, int dirfd, const char *path, int flags) {
  if (fd < 0 || fd >= MAX_FDS) return fd;
  char full[PATH_MAX];
  absolute(dirfd, path, full, sizeof full);
  tracked[fd] = (char)below_root(full);
  if (tracked[fd]) {
    struct stat status;
    int saved = errno;
    if (fstat(fd, &status) == 0)
      record("open\t%d\t%d\t%o\t%s", fd, flags, (unsigned)status.st_mode, full);
    errno = saved;
  }
  return fd;
}

static mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_LIKE(name)                                        \
  int name(const char *path, int flags, ...) {                 \
    REAL(name, open_fn);                                       \
    va_list ap;                                                \
    va_start(ap, flags);                                       \
    mode_t mode = mode_of(flags, ap);                          \
    va_end(ap);                                                \
    return opened(real_##name(path, flags, mode), AT_FDCWD, path, flags); \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                           \
  int name(int dirfd, const char *path, int flags, ...) {           \
    REAL(name, openat_fn);                                          \
    va_list ap;                                                     \
    va_start(ap, flags);                                            \
    mode_t mode = mode_of(flags, ap);                               \
    va_end(ap);                                                     \
    return opened(real_##name(dirfd, path, flags, mode), dirfd, path, flags); \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

/* What programs built with _FORTIFY_SOURCE call. */
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

int creat(const char *path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char *path, mode_t mode) { return open64(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

static int stdio_flags(const char *mode) {
  int flags = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
  if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
  if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
  return flags;
}

typedef FILE *(*fopen_fn)(const char *, const char *);
FILE *fopen(const char *path, const char *mode) {
  REAL(fopen, fopen_fn);
  FILE *file = real_fopen(path, mode);
  if (file) opened(fileno(file), AT_FDCWD, path, stdio_flags(mode));
  return file;
}

FILE *fopen64(const char *path, const char *mode) {
  REAL(fopen64, fopen_fn);
  FILE *file = real_fopen64(path, mode);
  if (file) opened(fileno(file), AT_FDCWD, path, stdio_flags(mode));
  return file;
}

typedef int (*fclose_fn)(FILE *);
int fclose(FILE *file) {
  REAL(fclose, fclose_fn);
  int fd = fileno(file);
  if (fd >= 0 && fd < MAX_FDS && tracked[fd]) {
    tracked[fd] = 0;
    record("close\t%d", fd);
  }
  return real_fclose(file);
}

static void wrote(int fd, ssize_t result) {
  if (result > 0 && fd >= 0 && fd < MAX_FDS && tracked[fd]) record("write\t%d\t%zd", fd, result);
}

ssize_t write(int fd, const void *data, size_t size) {
  ssize_t result = raw_write(fd, data, size);
  wrote(fd, result);
  return result;
}

typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
  REAL(pwrite, pwrite_fn);
  ssize_t result = real_pwrite(fd, data, size, offset);
  wrote(fd, result);
  return result;
}

ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset) {
  REAL(pwrite64, pwrite_fn);
  ssize_t result = real_pwrite64(fd, data, size, offset);
  wrote(fd, result);
  return result;
}

typedef ssize_t (*writev_fn)(int, const struct iovec *, int);
ssize_t writev(int fd, const struct iovec *vector, int count) {
  REAL(writev, writev_fn);
  ssize_t result = real_writev(fd, vector, count);
  wrote(fd, result);
  return result;
}

int close(int fd) {
  if (fd >= 0 && fd < MAX_FDS && tracked[fd]) {
    tracked[fd] = 0;
    record("close\t%d", fd);
  }
  return raw_close(fd);
}

/* The bytes a flush makes durable, copied aside under the record's name. */
static void flushed(int fd, int result) {
  if (result != 0 || fd < 0 || fd >= MAX_FDS || !tracked[fd]) return;
  struct stat status;
  if (fstat(fd, &status) != 0) return;
  if (!S_ISREG(status.st_mode)) {
    record("fsync\t%d\t%o\t-", fd, (unsigned)status.st_mode);
    return;
  }
  char blob[PATH_MAX + 64];
  snprintf(blob, sizeof blob, "%s.blob.%d.%lu", getenv("TESSALINE_FS_TRACE"), (int)getpid(),
           __atomic_add_fetch(&blobs, 1, __ATOMIC_SEQ_CST));
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int in = raw_open(link, O_RDONLY | O_CLOEXEC, 0);
  int out = raw_open(blob, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char chunk[65536];
  REAL(pread, pread_fn);
  off_t at = 0;
  for (ssize_t got; in >= 0 && out >= 0 && (got = real_pread(in, chunk, sizeof chunk, at)) > 0; at += got)
    (void)raw_write(out, chunk, (size_t)got);
  if (in >= 0) raw_close(in);
  if (out >= 0) raw_close(out);
  record("fsync\t%d\t%o\t%s", fd, (unsigned)status.st_mode, blob);
}

static int after_flush(int fd, int result) {
  int saved = errno;
  flushed(fd, result);
  errno = saved;
  return result;
}

typedef int (*fsync_fn)(int);
int fsync(int fd) {
  REAL(fsync, fsync_fn);
  return after_flush(fd, real_fsync(fd));
}

int fdatasync(int fd) {
  REAL(fdatasync, fsync_fn);
  return after_flush(fd, real_fdatasync(fd));
}

/* Everything made durable at once: the replay cannot tell what that was. */
void sync(void) {
  REAL(sync, sync_fn);
  record("sync");
  real_sync();
}

int syncfs(int fd) {
  REAL(syncfs, fsync_fn);
  record("sync");
  return real_syncfs(fd);
}

static int changed2(const char *call, int result, int fromdir, const char *from, int todir, const char *to,
                    unsigned flags) {
  if (result != 0) return result;
  int saved = errno;
  char a[PATH_MAX], b[PATH_MAX];
  absolute(fromdir, from, a, sizeof a);
  absolute(todir, to, b, sizeof b);
  if (below_root(a) || below_root(b)) record("%s\t%u\t%s\t%s", call, flags, a, b);
  errno = saved;
  return result;
}

static int changed1(const char *call, int result, int dirfd, const char *path, unsigned extra) {
  if (result != 0) return result;
  int saved = errno;
  char full[PATH_MAX];
  absolute(dirfd, path, full, sizeof full);
  if (below_root(full)) record("%s\t%u\t%s", call, extra, full);
  errno = saved;
  return result;
}

int rename(const char *from, const char *to) {
  REAL(rename, path2_fn);
  return changed2("rename", real_rename(from, to), AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
  REAL(renameat, path2at_fn);
  return changed2("rename", real_renameat(fromdir, from, todir, to), fromdir, from, todir, to, 0);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
  REAL(renameat2, rename2_fn);
  return changed2("rename", real_renameat2(fromdir, from, todir, to, flags), fromdir, from, todir, to, flags);
}

int link(const char *from, const char *to) {
  REAL(link, path2_fn);
  return changed2("link", real_link(from, to), AT_FDCWD, from, AT_FDCWD, to, 0);
}

int unlink(const char *path) {
  REAL(unlink, path_fn);
  return changed1("unlink", real_unlink(path), AT_FDCWD, path, 0);
}

int rmdir(const char *path) {
  REAL(rmdir, path_fn);
  return changed1("rmdir", real_rmdir(path), AT_FDCWD, path, 0);
}

int unlinkat(int dirfd, const char *path, int flags) {
  REAL(unlinkat, pathat_fn);
  return changed1((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", real_unlinkat(dirfd, path, flags), dirfd, path, 0);
}

int remove(const char *path) {
  struct stat status;
  if (lstat(path, &status) == 0 && S_ISDIR(status.st_mode)) return rmdir(path);
  return unlink(path);
}

int mkdir(const char *path, mode_t mode) {
  REAL(mkdir, mkdir_fn);
  return changed1("mkdir", real_mkdir(path, mode), AT_FDCWD, path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
  REAL(mkdirat, mkdirat_fn);
  return changed1("mkdir", real_mkdirat(dirfd, path, mode), dirfd, path, mode);
}

int truncate(const char *path, off_t length) {
  REAL(truncate, truncate_fn);
  return changed1("truncate", real_truncate(path, length), AT_FDCWD, path, 0);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate, ftruncate_fn);
  int result = real_ftruncate(fd, length);
  if (result == 0 && fd >= 0 && fd < MAX_FDS && tracked[fd]) record("write\t%d\t0", fd);
  return result;
}
