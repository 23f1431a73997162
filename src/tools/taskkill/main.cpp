// Stand-in for Windows' taskkill where there is none: `taskkill /F /IM NAME`
// force-terminates this user's processes of that image name, with the Windows
// command's lines and exit codes. Switches are read case-insensitively, with
// "/" or "-"; /IM may be given more than once.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The kernel keeps at most 15 bytes of a process name (TASK_COMM_LEN - 1).
constexpr std::size_t kCommLength = 15;

struct Options {
  bool force = false;
  std::vector<std::string> imageNames;
};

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

bool IsSwitch(const std::string& arg, const char* name) {
  return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && SameName(arg.substr(1), name);
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& bad) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (IsSwitch(arg, "F")) {
      options.force = true;
    } else if (IsSwitch(arg, "IM")) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        bad = arg;
        return false;
      }
      options.imageNames.push_back(argv[++i]);
    } else {
      bad = arg;
      return false;
    }
  }
  if (options.imageNames.empty()) {
    bad = argc > 1 ? argv[argc - 1] : "";
    return false;
  }
  return true;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wine gives its processes Windows paths: a backslash separates there too.
std::string Basename(const std::string& path, const char* separators = "/") {
  const auto slash = path.find_last_of(separators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Process {
  pid_t pid;
  std::string comm;     // the kernel's name, cut to 15 bytes
  std::string exeName;  // file name of the executable; empty when unknown
  std::vector<std::string> startNames;  // file names of argv[0] and argv[1]
};

bool ReadProcess(pid_t pid, Process& process) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || st.st_uid != getuid()) return false;
  // A zombie is already dead; Windows lists no such process either.
  const std::string status = ReadSmallFile(dir + "/stat");
  const auto nameEnd = status.rfind(')');  // the name in parentheses may hold anything
  if (nameEnd == std::string::npos || nameEnd + 2 >= status.size() || status[nameEnd + 2] == 'Z') return false;
  process.pid = pid;
  process.comm = ReadSmallFile(dir + "/comm");
  if (!process.comm.empty() && process.comm.back() == '\n') process.comm.pop_back();
  char target[4096];
  const ssize_t got = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  std::string exe = got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string();
  static const std::string deleted = " (deleted)";  // replaced or removed since it started
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.erase(exe.size() - deleted.size());
  process.exeName = exe.empty() ? std::string() : Basename(exe);
  // An interpreter (a shell, wine) has the program as its first argument.
  const std::string cmdline = ReadSmallFile(dir + "/cmdline");
  std::size_t start = 0;
  for (int i = 0; i < 2 && start < cmdline.size(); ++i) {
    const std::size_t end = std::min(cmdline.find('\0', start), cmdline.size());
    process.startNames.push_back(Basename(cmdline.substr(start, end - start), "/\\"));
    start = end + 1;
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

std::vector<Process> ListProcesses() {
  std::vector<Process> processes;
  DIR* proc = opendir("/proc");
  if (!proc) return processes;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    Process process;
    if (ReadProcess(static_cast<pid_t>(pid), process)) processes.push_back(process);
  }
  closedir(proc);
  return processes;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string bad;
  if (!ParseOptions(argc, argv, options, bad)) {
    std::printf("ERROR: Invalid argument/option - '%s'.\n", bad.c_str());
    std::printf("Type \"TASKKILL /?\" for usage.\n");
    return 1;
  }

  const std::vector<Process> processes = ListProcesses();
  int exitCode = 0;
  for (const std::string& imageName : options.imageNames) {
    bool found = false;
    for (const Process& process : processes) {
      if (!Matches(process, imageName)) continue;
      found = true;
      if (kill(process.pid, options.force ? SIGKILL : SIGTERM) == 0) {
        if (options.force)
          std::printf("SUCCESS: The process \"%s\" with PID %d has been terminated.\n", imageName.c_str(),
                      static_cast<int>(process.pid));
        else
          std::printf("SUCCESS: Sent termination signal to the process \"%s\" with PID %d.\n", imageName.c_str(),
                      static_cast<int>(process.pid));
      } else if (errno != ESRCH) {
        std::printf("ERROR: The process \"%s\" with PID %d could not be terminated.\nReason: %s.\n",
                    imageName.c_str(), static_cast<int>(process.pid), std::strerror(errno));
        exitCode = 1;
      }
    }
    if (!found) {
      std::printf("ERROR: The process \"%s\" not found.\n", imageName.c_str());
      exitCode = 128;
    }
  }
  return exitCode;
}
