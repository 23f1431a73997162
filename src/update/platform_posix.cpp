#include "update/platform.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

std::uint32_t VersionResourceSize(const std::string&) { return 0; }
bool ReadVersionResource(const std::string&, std::uint32_t, std::vector<unsigned char>&) { return false; }
bool QueryFixedFileInfo(const std::vector<unsigned char>&, FixedFileVersion&) { return false; }
unsigned RunCommandLine(const std::string&, int) { return 2; }
std::vector<std::string> SplitCommandLine(const std::string&) { return {}; }
std::string RunningExecutablePath() { return {}; }

void ExitProcessNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
