#include "tools/publish/files.h"

#include "update/platform.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <csignal>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace fs = boost::filesystem;

namespace publish {

// ---- Names -------------------------------------------------------------------

namespace {

#ifdef _WIN32
std::string CauseOfWindows(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "not found";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return "already exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on the device";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "in use by another program";
    default:
      return "Windows error " + std::to_string(error);
  }
}
#endif

std::string RandomSuffix() {
  static std::random_device random;
  static const char kDigits[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 4; ++i) {
    const unsigned value = random();
    for (int k = 0; k < 4; ++k) suffix.push_back(kDigits[(value >> (4 * k)) & 0xF]);
  }
  return suffix;
}

}  // namespace

std::string CauseOf(int error) {
  switch (error) {
    case ENOENT:
      return "not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "already exists";
    case ENOSPC:
      return "no space left on the device";
    case EISDIR:
      return "a directory, not a regular file";
    case ENOTDIR:
      return "a part of the path is not a directory";
    case EROFS:
      return "read-only file system";
    case EFBIG:
      return "file too large";
    default: {
      std::string text = std::strerror(error);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
      return text;
    }
  }
}

std::string CauseOf(const boost::system::error_code& error) {
#ifdef _WIN32
  if (error.category() == boost::system::system_category()) return CauseOfWindows(static_cast<DWORD>(error.value()));
#endif
  return CauseOf(error.value());
}

std::string LastCause() { return CauseOf(errno); }

// ---- What stands at a path ---------------------------------------------------

namespace {

enum class Kind { kMissing, kRegular, kDirectory, kLink, kOther, kUnreadable };

// What path names, the last component not followed; cause set for kUnreadable.
Kind KindOf(const std::string& path, std::string& cause) {
#ifdef _WIN32
  const std::wstring wide = Widen(path);
  if (wide.empty()) {
    cause = "not a valid UTF-8 name";
    return Kind::kUnreadable;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Kind::kMissing;
    cause = CauseOfWindows(error);
    return Kind::kUnreadable;
  }
  // Symbolic links and junctions are reparse points; replacing one would
  // write where it points or drop the link, so both are refused.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::kOther;
  return Kind::kRegular;
#else
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Kind::kMissing;
    cause = LastCause();
    return Kind::kUnreadable;
  }
  if (S_ISLNK(info.st_mode)) return Kind::kLink;
  if (S_ISDIR(info.st_mode)) return Kind::kDirectory;
  if (!S_ISREG(info.st_mode)) return Kind::kOther;
  return Kind::kRegular;
#endif
}

std::FILE* OpenForReading(const std::string& path) {
#ifdef _WIN32
  const std::wstring wide = Widen(path);
  return wide.empty() ? nullptr : _wfopen(wide.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using InputStream = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::string InputProblem(const std::string& path) {
  if (path.empty()) return "an empty file name";
  boost::system::error_code ec;
  const fs::file_status status = fs::status(PathOf(path), ec);
  if (status.type() == fs::file_not_found) {
    std::string ignored;
    return KindOf(path, ignored) == Kind::kLink ? "a symbolic link to a missing file" : "not found";
  }
  if (status.type() == fs::status_error) return ec ? CauseOf(ec) : "cannot be examined";
  if (status.type() == fs::directory_file) return "a directory, not a regular file";
  if (status.type() != fs::regular_file) return "not a regular file";
  InputStream file(OpenForReading(path));
  if (!file) return LastCause();
  return {};
}

bool ReadInputFile(const std::string& path, std::string& bytes, std::string& cause, std::size_t limit) {
  cause = InputProblem(path);
  if (!cause.empty()) return false;
  InputStream file(OpenForReading(path));
  if (!file) {
    cause = LastCause();
    return false;
  }
  bytes.clear();
  char chunk[8192];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.append(chunk, got);
    if (bytes.size() > limit) {
      cause = "larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get())) {
    cause = LastCause();
    return false;
  }
  return true;
}

std::string OutputProblem(const std::string& path) {
  if (path == "-") return {};
  if (path.empty()) return "an empty file name";
  std::string cause;
  switch (KindOf(path, cause)) {
    case Kind::kRegular:
      return {};
    case Kind::kLink:
      return "a symbolic link; refusing to replace it";
    case Kind::kDirectory:
      return "a directory, not a regular file";
    case Kind::kOther:
      return "not a regular file; refusing to replace it";
    case Kind::kUnreadable:
      return cause;
    case Kind::kMissing:
      break;
  }
  const fs::path parent = PathOf(path).parent_path();
  boost::system::error_code ec;
  if (!parent.empty() && !fs::is_directory(parent, ec)) return "its directory does not exist";
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  boost::system::error_code ec;
  const bool same = fs::equivalent(PathOf(a), PathOf(b), ec);
  return !ec && same;
}

namespace {

std::string Head(const std::string& path) {
  if (!InputProblem(path).empty()) return {};
  InputStream file(OpenForReading(path));
  if (!file) return {};
  std::string head(1u << 20, '\0');
  head.resize(std::fread(&head[0], 1, head.size(), file.get()));
  return head;
}

}  // namespace

bool HoldsPemKey(const std::string& path) {
  const std::string head = Head(path);
  return head.find("-----BEGIN ") != std::string::npos && head.find("KEY-----") != std::string::npos;
}

bool IsInside(const std::string& dir, const std::string& base) {
  boost::system::error_code ec;
  const fs::path inner = fs::weakly_canonical(fs::absolute(PathOf(dir)), ec);
  if (ec) return false;
  const fs::path outer = fs::weakly_canonical(fs::absolute(PathOf(base)), ec);
  if (ec) return false;
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A trailing "." stands for the directory itself.
    if (*o == "." && std::next(o) == outer.end()) break;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// ---- Temporaries removed on interruption -------------------------------------

namespace {

// The handler may only touch these: fixed buffers filled before a slot is
// marked used, and cleared marks before a buffer is reused.
constexpr int kSlots = 8;
constexpr std::size_t kSlotChars = 4096;
#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
NativeChar g_temporaries[kSlots][kSlotChars];
volatile std::sig_atomic_t g_slotUsed[kSlots];
volatile std::sig_atomic_t g_slotIsFolder[kSlots];

#if defined(__linux__)
struct LinuxDirent64 {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Removes a folder tree from a signal handler: only system calls, no
// allocation, since the interrupted code may hold the allocator's lock.
void RemoveTreeAt(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT || depth > 64) return;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buffer[4096];
  // Removing entries while reading the listing may hide some of them from
  // this pass: read again from the start until a pass removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    lseek(fd, 0, SEEK_SET);
    for (long got; (got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
        at += entry->length;
        if (IsDotOrDotDot(entry->name)) continue;
        RemoveTreeAt(fd, entry->name, depth + 1);
        removed = true;
      }
    }
  }
  close(fd);
  unlinkat(parent, name, AT_REMOVEDIR);
}
#endif

int Register(const std::string& temporary, bool folder = false) {
#ifdef _WIN32
  const std::wstring name = Widen(temporary);
#else
  const std::string& name = temporary;
#endif
  if (name.empty() || name.size() >= kSlotChars) return -1;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (g_slotUsed[slot]) continue;
    std::copy(name.begin(), name.end(), g_temporaries[slot]);
    g_temporaries[slot][name.size()] = 0;
    g_slotIsFolder[slot] = folder;
    g_slotUsed[slot] = 1;
    return slot;
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) g_slotUsed[slot] = 0;
}

extern "C" void RemoveTemporariesAndDie(int signalNumber) {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!g_slotUsed[slot]) continue;
#ifdef _WIN32
    // Windows runs this handler on a thread of its own: the interrupted
    // code holds no lock of this thread's.
    boost::system::error_code ignored;
    if (g_slotIsFolder[slot]) fs::remove_all(fs::path(g_temporaries[slot]), ignored);
    _wunlink(g_temporaries[slot]);
#elif defined(__linux__)
    if (g_slotIsFolder[slot]) {
      RemoveTreeAt(AT_FDCWD, g_temporaries[slot], 0);
    } else {
      unlink(g_temporaries[slot]);
    }
#else
    if (!g_slotIsFolder[slot]) unlink(g_temporaries[slot]);
#endif
  }
  // Ends the process by the signal itself, so the caller sees what happened.
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

#ifndef _WIN32
// Makes a rename in dir survive a power failure along with the file.
void SyncDirectory(const fs::path& dir) {
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}
#endif

}  // namespace

bool CopyToStandardOutput(const std::string& path, std::string& cause) {
  InputStream in(OpenForReading(path));
  if (!in) {
    cause = LastCause();
    return false;
  }
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  char chunk[65536];
  for (std::size_t got = sizeof chunk; got == sizeof chunk;) {
    got = std::fread(chunk, 1, sizeof chunk, in.get());
    if (std::ferror(in.get()) || std::fwrite(chunk, 1, got, stdout) != got) {
      cause = LastCause();
      return false;
    }
  }
  if (std::fflush(stdout) != 0) {
    cause = LastCause();
    return false;
  }
  return true;
}

bool RemoveFile(const std::string& path) {
#ifdef _WIN32
  const std::wstring wide = Widen(path);
  return !wide.empty() && _wunlink(wide.c_str()) == 0;
#else
  return unlink(path.c_str()) == 0;
#endif
}

void RemoveTemporariesOnInterrupt() {
  std::signal(SIGINT, RemoveTemporariesAndDie);
  std::signal(SIGTERM, RemoveTemporariesAndDie);
}

// ---- Outputs -------------------------------------------------------------------

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& path, bool ownerOnly, std::string& cause) {
  Discard();
  path_ = path;
  completed_ = false;
  if (toStandardOutput()) {
#ifdef _WIN32
    // A package written to standard output must reach it byte for byte.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    stream_ = stdout;
    return true;
  }
  const fs::path target = PathOf(path);
  temporary_ = Utf8Of(target.parent_path() / PathOf("." + Utf8Of(target.filename()) + ".tmp-" + RandomSuffix()));
  // Registered before it exists: there is no moment at which an
  // interruption could leave it behind.
  slot_ = Register(temporary_);
#ifdef _WIN32
  const std::wstring wide = Widen(temporary_);
  const int fd = wide.empty() ? -1
                              : _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                       _S_IREAD | _S_IWRITE);
  // Windows gives the file the directory's inherited access rights; the
  // owner-only mode of POSIX has no direct counterpart here.
  (void)ownerOnly;
#else
  const int fd = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
  // The umask may only narrow the mode; this makes a private key's file
  // owner-only before a byte of it is written, whatever the umask.
  if (fd >= 0 && ownerOnly && fchmod(fd, 0600) != 0) {
    cause = LastCause();
    close(fd);
    Discard();
    return false;
  }
#endif
  if (fd < 0) {
    cause = LastCause();
    Unregister(slot_);
    slot_ = -1;
    temporary_.clear();
    return false;
  }
#ifdef _WIN32
  stream_ = _fdopen(fd, "wb");
#else
  stream_ = fdopen(fd, "wb");
#endif
  if (!stream_) {
    cause = LastCause();
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    Discard();
    return false;
  }
  return true;
}

bool OutputFile::Write(const std::string& bytes) {
  return stream_ && std::fwrite(bytes.data(), 1, bytes.size(), stream_) == bytes.size();
}

bool OutputFile::Complete(std::string& cause) {
  if (completed_) return true;
  if (!stream_) {
    cause = "not open";
    return false;
  }
  std::FILE* stream = stream_;
  stream_ = nullptr;
  if (toStandardOutput()) {
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
      cause = LastCause();
      return false;
    }
    completed_ = true;
    return true;
  }
  bool ok = std::fflush(stream) == 0 && !std::ferror(stream);
#ifdef _WIN32
  ok = ok && _commit(_fileno(stream)) == 0;
#else
  ok = ok && fsync(fileno(stream)) == 0;
#endif
  if (!ok) cause = LastCause();
  if (std::fclose(stream) != 0 && ok) {
    ok = false;
    cause = LastCause();
  }
  if (!ok) {
    Discard();
    return false;
  }
  completed_ = true;
  return true;
}

bool OutputFile::Commit(Replace replace, std::string& cause) {
  if (!Complete(cause)) return false;
  if (toStandardOutput()) return true;
  // The name may have become a link or a directory since the command
  // looked at it.
  cause = OutputProblem(path_);
  bool ok = cause.empty();
  if (ok) {
#ifdef _WIN32
    const std::wstring from = Widen(temporary_), to = Widen(path_);
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (replace == Replace::kExisting) flags |= MOVEFILE_REPLACE_EXISTING;
    ok = MoveFileExW(from.c_str(), to.c_str(), flags) != 0;
    if (!ok) cause = CauseOfWindows(GetLastError());
#else
    if (replace == Replace::kExisting) {
      ok = rename(temporary_.c_str(), path_.c_str()) == 0;
    } else {
      // link() refuses an existing name atomically; the temporary's own
      // name goes away below.
      ok = link(temporary_.c_str(), path_.c_str()) == 0;
      if (!ok && errno != EEXIST && access(path_.c_str(), F_OK) != 0 && errno == ENOENT) {
        // Hard links are not available here (FAT, some network shares).
        ok = rename(temporary_.c_str(), path_.c_str()) == 0;
      }
    }
    if (!ok) cause = LastCause();
    if (ok) SyncDirectory(PathOf(path_).parent_path());
#endif
  }
  completed_ = false;
  Discard();
  return ok;
}

void OutputFile::Discard() {
  if (stream_ && !toStandardOutput()) std::fclose(stream_);
  stream_ = nullptr;
  completed_ = false;
  if (!temporary_.empty()) RemoveFile(temporary_);
  temporary_.clear();
  Unregister(slot_);
  slot_ = -1;
}

// ---- Scratch -------------------------------------------------------------------

ScratchDirectory::ScratchDirectory() {
  boost::system::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path candidate = base / ("tessaline-publish-" + RandomSuffix());
    // Registered before it exists, as the output temporaries are.
    const int slot = Register(Utf8Of(candidate), true);
    if (fs::create_directory(candidate, ec) && !ec) {
      fs::permissions(candidate, fs::owner_all, ec);
      path_ = Utf8Of(candidate);
      slot_ = slot;
      return;
    }
    Unregister(slot);
  }
}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  boost::system::error_code ec;
  fs::remove_all(PathOf(path_), ec);
  Unregister(slot_);
}

}  // namespace publish
