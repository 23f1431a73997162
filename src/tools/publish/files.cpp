#include "tools/publish/files.h"

#include "update/platform.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstring>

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

}  // namespace publish
