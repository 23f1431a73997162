// The portability layer on Linux, for starting programs: WinExec becomes a
// detached fork and exec, and Windows images go through wine.
#include "update/platform.h"

#include "update/platform_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsExecutableFile(const std::string& path) { return IsRegularFile(path) && access(path.c_str(), X_OK) == 0; }

// A Windows image the system cannot run itself; wine can.
bool IsWindowsImage(const std::string& path) {
  FileReader file(path);
  unsigned char magic[2];
  return file.ok() && file.Read(0, magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// A program on PATH; empty entries are passed over, so the current directory
// is never searched by accident.
std::string SearchPath(const std::string& name, bool acceptWindowsImage) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) {
      const std::string candidate = list.substr(start, end - start) + "/" + name;
      if (IsExecutableFile(candidate) || (acceptWindowsImage && IsWindowsImage(candidate)))
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

// The file a program name of a command line stands for; empty when it is
// nowhere to be found.
std::string LocateProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string beside = BesideUpdater(name);
  return beside.empty() ? SearchPath(name, true) : beside;
}

unsigned ExecErrorToResult(int error, const std::string& program) {
  switch (error) {
    case ENOENT: {
      struct stat st;
      const bool dirExists = stat(DirectoryOf(program).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      return dirExists ? kRunFileNotFound : kRunPathNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kRunPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kRunAccessDenied;
    case ENOMEM:
    case EAGAIN:
    case E2BIG:
    case EMFILE:
    case ENFILE:
      return kRunOutOfResources;
    default:
      return kRunBadFormat;
  }
}

// Marks every descriptor from 3 up close-on-exec: the started program must
// not hold our pipes or sockets open (a reader waiting for the updater's
// output to end would otherwise wait for the application too). Only
// async-signal-safe calls: this runs in a child of a threaded process.
void CloseDescriptorsOnExec() {
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

void WriteError(int fd, int error) {
  while (write(fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
}

// Runs program with argv in a grandchild that init adopts, so it outlives us
// and never lingers as our zombie. The grandchild reports a failed exec
// through a close-on-exec pipe; end of file on it means the exec happened.
unsigned StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is made before fork: after it, in a
  // threaded process, only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* path = program.c_str();

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return kRunOutOfResources;
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return kRunOutOfResources;
  }
  if (child == 0) {
    close(report[0]);
    setsid();  // out of our session and process group: signals to us do not reach it
    const pid_t grandchild = fork();
    if (grandchild < 0) {
      WriteError(report[1], errno);
      _exit(1);
    }
    if (grandchild > 0) _exit(0);

    struct sigaction defaults;
    std::memset(&defaults, 0, sizeof defaults);
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Windows gives the program no handles of ours, and a hidden window
    // shows nothing: its standard streams go nowhere.
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) {
      WriteError(report[1], errno);
      _exit(127);
    }
    for (int fd = 0; fd <= 2; ++fd) dup2(devNull, fd);
    if (devNull > 2) close(devNull);
    CloseDescriptorsOnExec();
    execv(path, argv.data());
    WriteError(report[1], errno);
    _exit(127);
  }

  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return ExecErrorToResult(error, program);
  if (got != 0) return kRunOutOfResources;
  return kRunStarted;
}

}  // namespace

// ---- Command lines --------------------------------------------------------------

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return args;

  // The program name is a path: quotes group, backslashes are plain.
  std::string program;
  bool quoted = false;
  for (; i < n; ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(line[i])) {
      break;
    } else {
      program += line[i];
    }
  }
  args.push_back(program);

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    std::string arg;
    bool inQuotes = false;
    while (i < n && (inQuotes || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t count = 0;
        while (i < n && line[i] == '\\') ++count, ++i;
        if (i < n && line[i] == '"') {
          // 2n backslashes and a quote: n backslashes, the quote delimits;
          // 2n+1: n backslashes and a literal quote.
          arg.append(count / 2, '\\');
          if (count % 2 == 1) arg += '"', ++i;
        } else {
          arg.append(count, '\\');
        }
      } else if (line[i] == '"') {
        if (inQuotes && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote, still quoted
          i += 2;
        } else {
          inQuotes = !inQuotes;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

unsigned RunCommandLine(const std::string& commandLine, int) {
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty() || args[0].empty()) return kRunFileNotFound;
  const std::string program = LocateProgram(args[0]);
  if (program.empty()) return kRunFileNotFound;
  if (IsWindowsImage(program)) {
    const std::string wine = SearchPath("wine", false);
    if (wine.empty()) return kRunBadFormat;
    args.insert(args.begin(), "wine");
    args[1] = program;
    return StartDetached(wine, args);
  }
  return StartDetached(program, args);
}
