#include "tools/publish/outputs.h"

#include "tools/publish/files.h"
#include "update/platform.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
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

namespace {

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

#ifdef _WIN32
std::string LastWindowsCause() {
  return CauseOf(boost::system::error_code(static_cast<int>(GetLastError()), boost::system::system_category()));
}
#endif

}  // namespace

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
#ifdef _WIN32
// POSIX holds the signals back in the kernel. Windows has no such mask: its
// handler, on a thread of its own, notes the signal and waits while an
// InterruptsHeld lives.
volatile std::sig_atomic_t g_interruptsHeld = 0;
volatile std::sig_atomic_t g_interruptArrived = 0;
#else
sigset_t g_maskBeforeHold;
#endif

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
#ifdef _WIN32
  g_interruptArrived = signalNumber;
  while (g_interruptsHeld) Sleep(5);
#endif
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

InterruptsHeld::InterruptsHeld() {
#ifdef _WIN32
  g_interruptsHeld = 1;
#else
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &held, &g_maskBeforeHold);
#endif
}

InterruptsHeld::~InterruptsHeld() {
#ifdef _WIN32
  g_interruptsHeld = 0;
#else
  // A signal that arrived meanwhile is delivered here and ends the process.
  pthread_sigmask(SIG_SETMASK, &g_maskBeforeHold, nullptr);
#endif
}

bool InterruptsHeld::interrupted() const {
#ifdef _WIN32
  return g_interruptArrived != 0;
#else
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
#endif
}

bool MoveReplacing(const std::string& from, const std::string& to, std::string& cause) {
#ifdef _WIN32
  const std::wstring source = Widen(from), target = Widen(to);
  if (source.empty() || target.empty() ||
      !MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    cause = LastWindowsCause();
    return false;
  }
#else
  if (rename(from.c_str(), to.c_str()) != 0) {
    cause = LastCause();
    return false;
  }
  const fs::path into = PathOf(to).parent_path(), outOf = PathOf(from).parent_path();
  SyncDirectory(into);
  if (outOf != into) SyncDirectory(outOf);
#endif
  return true;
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
    if (!ok) cause = LastWindowsCause();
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
  if (!ec) Make(Utf8Of(base), "tessaline-publish-");
}

ScratchDirectory::ScratchDirectory(const std::string& parent, const std::string& prefix) { Make(parent, prefix); }

void ScratchDirectory::Make(const std::string& parent, const std::string& prefix) {
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path candidate = PathOf(parent) / PathOf(prefix + RandomSuffix());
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
