// Command-line splitting by Windows' rules, checked against its inverse:
// arguments quoted as the C run-time expects them must come back unchanged.
#include "update/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The standard quoting for the C run-time's argument rules: backslashes are
// doubled only where a quote follows them.
std::string QuoteArgument(const std::string& arg) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = SplitCommandLine(line);

  bool blankOnly = true;
  for (char c : line) blankOnly = blankOnly && IsBlank(c);
  if (args.empty() != blankOnly) std::abort();
  if (args.empty()) return 0;
  // Quotes only ever group in a program name; they are never part of it.
  if (args[0].find('"') != std::string::npos) std::abort();

  // The program name cannot hold a quote, so only the arguments go round.
  std::string rebuilt = "\"" + args[0] + "\"";
  for (std::size_t i = 1; i < args.size(); ++i) rebuilt += " " + QuoteArgument(args[i]);
  if (SplitCommandLine(rebuilt) != args) std::abort();
  return 0;
}
