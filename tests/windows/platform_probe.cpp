// Prints what the portability layer answers, one line per question, so that
// the Windows half (under Wine) and the POSIX half can be given the same
// files and command lines and their answers compared.
//
//   platform_probe version FILE...  "size=N read=0|1 fixed=0|1 version=A.B.C.D"
//   platform_probe run LINE...      "layer=N", and on Windows " winexec=N" for
//                                   what the system's own WinExec answers
//                                   ("winexec=-" for a line outside ASCII,
//                                   which WinExec would read in the ANSI code page)
// Arguments are UTF-8 on both systems.
#include "update/platform.h"

#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 0; wide && i < count; ++i) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &text[0], length, nullptr, nullptr);
    text.resize(text.size() - 1);
    args.push_back(text);
  }
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

void Version(const std::string& file) {
  const std::uint32_t size = VersionResourceSize(file);
  std::vector<unsigned char> block;
  const bool read = size > 0 && ReadVersionResource(file, size, block);
  FixedFileVersion fixed;
  const bool query = read && QueryFixedFileInfo(block, fixed);
  std::printf("size=%u read=%d fixed=%d", static_cast<unsigned>(size), read ? 1 : 0, query ? 1 : 0);
  if (query)
    std::printf(" version=%u.%u.%u.%u", fixed.fileVersionMS >> 16, fixed.fileVersionMS & 0xFFFF,
                fixed.fileVersionLS >> 16, fixed.fileVersionLS & 0xFFFF);
  std::printf("\n");
}

void Run(const std::string& line) {
  std::printf("layer=%u", RunCommandLine(line, kShowHide));
#ifdef _WIN32
  bool ascii = true;
  for (unsigned char c : line) ascii = ascii && c < 0x80;
  if (ascii)
    std::printf(" winexec=%u", WinExec(line.c_str(), kShowHide));
  else
    std::printf(" winexec=-");
#endif
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = Arguments(argc, argv);
  if (args.size() < 2 || (args[1] != "version" && args[1] != "run")) {
    std::fprintf(stderr, "usage: platform_probe version FILE... | run LINE...\n");
    return 2;
  }
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[1] == "version")
      Version(args[i]);
    else
      Run(args[i]);
    std::fflush(stdout);
  }
  return 0;
}
