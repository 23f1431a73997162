/*
 * Console output shared by every command. Say writes to stdout or stderr according to one
 * process-wide flag that SayOnStandardError sets. Fail and UsageError always write to stderr and
 * return kFailed and kUsage.
 */
#include "tools/publish/tool.h"

#include "update/log.h"

#include <cstdio>

namespace publish {

namespace {
// False by default, so Say writes to stdout until a command whose product goes to "-" sets it.
bool g_sayOnStandardError = false;
}

void SayOnStandardError(bool toStandardError) { g_sayOnStandardError = toStandardError; }

std::FILE* SayStream() { return g_sayOnStandardError ? stderr : stdout; }

void Say(const std::string& line) { PrintLine(SayStream(), line); }

int Fail(const std::string& command, const std::string& cause, const std::string& file) {
  PrintLine(stderr, std::string(kToolName) + " " + command + ": " + cause + (file.empty() ? "" : ": " + file));
  return kFailed;
}

int Fail(const std::string& command, const Problem& problem) { return Fail(command, problem.cause, problem.file); }

int UsageError(const std::string& command, const std::string& problem) {
  // An empty command names the tool alone, giving "tessaline-publish: problem (see
  // 'tessaline-publish --help')".
  const std::string where = command.empty() ? std::string(kToolName) : std::string(kToolName) + " " + command;
  PrintLine(stderr, where + ": " + problem + " (see '" + where + " --help')");
  return kUsage;
}

}  // namespace publish
