// The portability layer on Linux, for the installation: finding running
// processes by image name through /proc, and writes that reach the disk.
#include "update/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The kernel keeps at most 15 bytes of a process name (TASK_COMM_LEN - 1).
constexpr std::size_t kCommLength = 15;
constexpr std::chrono::milliseconds kProcessPollInterval{20};

// False when the file cannot be read to its end. A process that ends
// between the open and the read makes the read fail (ESRCH), which a stream
// would turn into an exception that ends the program.
bool ReadSmallFile(const std::string& path, std::string& content) {
  content.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return true;
}

// Wine gives its processes Windows paths: a backslash separates there too.
std::string Basename(const std::string& path, const char* separators = "/") {
  const auto slash = path.find_last_of(separators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Process {
  std::string comm;                     // the kernel's name, cut to 15 bytes
  std::string exeName;                  // file name of the executable; empty when unknown
  std::vector<std::string> startNames;  // file names of argv[0] and argv[1]
};

bool ReadProcess(const std::string& dir, Process& process) {
  // A zombie is already dead; Windows lists no such process either. One
  // that ends while it is being read is passed over the same way.
  std::string status;
  if (!ReadSmallFile(dir + "/stat", status)) return false;
  const auto nameEnd = status.rfind(')');  // the name in parentheses may hold anything
  if (nameEnd == std::string::npos || nameEnd + 2 >= status.size() || status[nameEnd + 2] == 'Z') return false;
  if (!ReadSmallFile(dir + "/comm", process.comm)) return false;
  if (!process.comm.empty() && process.comm.back() == '\n') process.comm.pop_back();
  char target[4096];
  const ssize_t got = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  std::string exe = got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string();
  static const std::string deleted = " (deleted)";  // replaced or removed since it started
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.erase(exe.size() - deleted.size());
  process.exeName = exe.empty() ? std::string() : Basename(exe);
  // An interpreter (a shell, wine) has the program as its first argument.
  std::string cmdline;
  if (!ReadSmallFile(dir + "/cmdline", cmdline)) return false;
  std::size_t start = 0;
  for (int i = 0; i < 2 && start < cmdline.size(); ++i) {
    const std::size_t end = std::min(cmdline.find('\0', start), cmdline.size());
    process.startNames.push_back(Basename(cmdline.substr(start, end - start), "/\\"));
    start = end + 1;
  }
  return true;
}

// Windows compares image names without regard to case.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool Matches(const Process& process, const std::string& imageName) {
  if (SameName(process.exeName, imageName)) return true;
  // The process name tells when the executable is an interpreter (a script,
  // an image under wine). A name shorter than the kernel keeps is whole in
  // it; a longer one is cut there and could be any program that shares the
  // first 15 bytes, so the name it was started by must agree as well.
  if (imageName.size() < kCommLength) return SameName(process.comm, imageName);
  if (!SameName(process.comm, imageName.substr(0, kCommLength))) return false;
  for (const std::string& name : process.startNames)
    if (SameName(name, imageName)) return true;
  return false;
}

}  // namespace

std::vector<unsigned long> ProcessIdsNamed(const std::string& imageName) {
  std::vector<unsigned long> ids;
  DIR* proc = opendir("/proc");
  if (!proc) return ids;
  const long self = static_cast<long>(getpid());
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    Process process;
    if (ReadProcess(std::string("/proc/") + entry->d_name, process) && Matches(process, imageName))
      ids.push_back(static_cast<unsigned long>(pid));
  }
  closedir(proc);
  return ids;
}

bool WaitForProcessesToEnd(const std::string& imageName, std::chrono::milliseconds timeout) {
  // The kill only starts the end of a process: /proc tells when it is over.
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (!ProcessIdsNamed(imageName).empty()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(kProcessPollInterval);
  }
  return true;
}

bool WriteFileToDisk(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<std::size_t>(wrote);
  }
  ok = ok && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

bool SyncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

int MoveFileOnDisk(const std::string& from, const std::string& to, bool replace) {
  if (replace) return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: nothing else writes to the installation
  // while the updater holds it, so a look first does the same.
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool VolumeOf(const std::string& path, std::uint64_t& volume) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  volume = static_cast<std::uint64_t>(status.st_dev);
  return true;
}

// A rename or removal here never waits for a reader of the file.
bool IsBusyFileError(int) { return false; }
