// The portability layer on Linux: the running executable found through /proc,
// and the process ended with _exit. Its version resources, starting programs
// and the installation's part have files of their own.
#include "update/platform_posix.h"

#include "update/platform.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string BesideUpdater(const std::string& name) {
  const std::string self = RunningExecutablePath();
  if (self.empty()) return {};
  const std::string beside = DirectoryOf(self) + "/" + name;
  return IsRegularFile(beside) ? beside : std::string();
}

std::string RunningExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t got = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) return {};
    if (static_cast<std::size_t>(got) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(got));
    buffer.resize(buffer.size() * 2);
  }
}

namespace {
void (*exitObserver)(int) = nullptr;
}  // namespace

void SetExitObserver(void (*observer)(int code)) { exitObserver = observer; }

void ExitProcessNow(int code) {
  if (exitObserver) exitObserver(code);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
