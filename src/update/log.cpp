#include "update/log.h"

#include "update/paths.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = boost::filesystem;

namespace {

// Lines come from the GUI thread and the worker at once.
std::mutex logMutex;
File logFile;
fs::path logPath;
std::uint64_t logSize = 0;

// Opens logPath for appending and learns its size; the caller holds the lock.
bool OpenLocked() {
  logFile = OpenUtf8File(Utf8Of(logPath), "ab");
  if (!logFile) return false;
  boost::system::error_code ec;
  const std::uintmax_t size = fs::file_size(logPath, ec);
  logSize = ec ? 0 : static_cast<std::uint64_t>(size);
  return true;
}

// The current log becomes "<name>.1"; a rename that fails leaves the log
// growing for this run rather than losing lines.
void RotateLocked() {
  logFile.reset();
  fs::path previous = logPath;
  previous += ".1";
  boost::system::error_code ec;
  fs::rename(logPath, previous, ec);
  OpenLocked();
}

}  // namespace

unsigned long ProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

std::string DefaultLogDirectory() {
#ifdef _WIN32
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (!local || !*local) return {};
  return Utf8Of(fs::path(local) / L"Tessaline");
#else
  // XDG: a relative XDG_STATE_HOME is invalid and must be ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return (fs::path(state) / "tessaline").string();
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return (fs::path(home) / ".local" / "state" / "tessaline").string();
#endif
}

bool StartLog(const std::string& directory) {
  std::lock_guard<std::mutex> lock(logMutex);
  logFile.reset();
  if (directory.empty()) return false;
  const fs::path dir = PathOf(directory);
  boost::system::error_code ec;
  fs::create_directories(dir, ec);
  logPath = dir / kLogFileName;
  return OpenLocked();
}

void StopLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  logFile.reset();
}

void LogLine(const std::string& line) {
  const std::string text = FormatLogLine(std::chrono::system_clock::now(), ProcessId(), line) + "\n";
  std::lock_guard<std::mutex> lock(logMutex);
  if (!logFile) return;
  if (logSize > 0 && logSize + text.size() >= kLogRotateBytes) {
    RotateLocked();
    if (!logFile) return;
  }
  // Another run may append to the same file: each line goes out whole.
  if (std::fwrite(text.data(), 1, text.size(), logFile.get()) == text.size() && std::fflush(logFile.get()) == 0)
    logSize += text.size();
  else
    std::clearerr(logFile.get());
}

void PrintLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  LogLine(line);
}

std::string UtcText(std::time_t seconds, const char* format) {
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[64];
  return std::strftime(text, sizeof text, format, &utc) > 0 ? text : "";
}

std::string FormatLogLine(std::chrono::system_clock::time_point when, unsigned long pid, const std::string& line) {
  const auto sinceEpoch = when.time_since_epoch();
  const std::time_t seconds = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
  const long milliseconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
  char rest[48];
  std::snprintf(rest, sizeof rest, ".%03ldZ [%lu] ", milliseconds < 0 ? 0L : milliseconds, pid);
  return UtcText(seconds, "%Y-%m-%dT%H:%M:%S") + rest + line;
}
