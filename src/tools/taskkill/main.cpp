// Stand-in for Windows' taskkill where there is none: `taskkill /F /IM NAME`
// force-terminates this user's processes of that image name, with the Windows
// command's lines and exit codes. Switches are read case-insensitively, with
// "/" or "-"; /IM may be given more than once.
#include "update/platform.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
  bool force = false;
  std::vector<std::string> imageNames;
};

// Windows reads its switches without regard to case.
bool IsSwitch(const std::string& arg, const char* name) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-') || arg.size() - 1 != std::strlen(name)) return false;
  for (std::size_t i = 1; i < arg.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(arg[i])) != name[i - 1]) return false;
  return true;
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

// Like the Windows command run without elevation, only this user's processes.
bool OwnedByThisUser(unsigned long pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == getuid();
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

  int exitCode = 0;
  for (const std::string& imageName : options.imageNames) {
    bool found = false;
    for (const unsigned long id : ProcessIdsNamed(imageName)) {
      if (!OwnedByThisUser(id)) continue;
      found = true;
      const pid_t pid = static_cast<pid_t>(id);
      // One that ended since the scan is as ended as the caller wanted it.
      if (kill(pid, options.force ? SIGKILL : SIGTERM) == 0 || errno == ESRCH) {
        if (options.force)
          std::printf("SUCCESS: The process \"%s\" with PID %d has been terminated.\n", imageName.c_str(),
                      static_cast<int>(pid));
        else
          std::printf("SUCCESS: Sent termination signal to the process \"%s\" with PID %d.\n", imageName.c_str(),
                      static_cast<int>(pid));
      } else {
        std::printf("ERROR: The process \"%s\" with PID %d could not be terminated.\nReason: %s.\n",
                    imageName.c_str(), static_cast<int>(pid), std::strerror(errno));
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
