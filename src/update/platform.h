// What the updater needs from the operating system: the version resource of
// an executable, starting a command line, and ending the process. Windows
// answers with its own functions; elsewhere this layer gives the same steps
// and outcomes (the version resource is read from the PE file itself).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FixedFileVersion {
  std::uint32_t fileVersionMS = 0;
  std::uint32_t fileVersionLS = 0;
};

// Size of fileName's version resource; 0 when it is missing, not an
// executable or has none. A bare name is looked up in the updater's own
// directory first, then in the current directory.
std::uint32_t VersionResourceSize(const std::string& fileName);
// The version resource into block (resized to size); false on failure.
bool ReadVersionResource(const std::string& fileName, std::uint32_t size, std::vector<unsigned char>& block);
// The fixed file information at the root of a version resource; false when
// the block is damaged or carries none.
bool QueryFixedFileInfo(const std::vector<unsigned char>& block, FixedFileVersion& out);

inline constexpr int kShowHide = 0;

// Starts commandLine without waiting for it, as Windows' WinExec does:
// greater than 31 when started, a small error code otherwise.
unsigned RunCommandLine(const std::string& commandLine, int showCommand);

// Splits a command line by Windows' rules (quotes, backslashes before quotes).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Full path of the running executable, UTF-8.
std::string RunningExecutablePath();

// Flushes the standard streams and ends the process at once with code,
// without running destructors that other threads may still depend on.
[[noreturn]] void ExitProcessNow(int code);
