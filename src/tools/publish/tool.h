// What every command of tessaline-publish shares: its console lines and the
// table of commands the entry point dispatches on.
#pragma once

#include "tools/publish/core.h"
#include "tools/publish/package.h"
#include "update/settings.h"

#include <cstdio>
#include <string>
#include <vector>

namespace publish {

constexpr const char kToolName[] = "tessaline-publish";
// The tool ships with the updater built beside it: one version, the
// project's, for both.
inline const char* const kToolVersion = updaterVersion();

// A line on standard output; on standard error when standard output carries
// a command's product ("-").
void Say(const std::string& line);
void SayOnStandardError(bool toStandardError);
// Where Say writes now.
std::FILE* SayStream();
// One line on standard error, "tessaline-publish COMMAND: cause: file", and kFailed.
int Fail(const std::string& command, const std::string& cause, const std::string& file = {});
int Fail(const std::string& command, const Problem& problem);
// One line on standard error pointing at the command's help, and kUsage.
int UsageError(const std::string& command, const std::string& problem);

struct Command {
  const char* name;
  const char* synopsis;  // the arguments, after the command's name
  const char* help;      // what follows the usage line
  std::vector<OptionRule> options;
  std::size_t minArguments;
  std::size_t maxArguments;
  int (*run)(const ParsedArguments& args);
};

int RunKeygen(const ParsedArguments& args);
int RunPubkey(const ParsedArguments& args);
int RunPack(const ParsedArguments& args);
int RunSign(const ParsedArguments& args);
int RunVerify(const ParsedArguments& args);
int RunRelease(const ParsedArguments& args);
int RunCheckLive(const ParsedArguments& args);

extern const char kKeygenHelp[];
extern const char kPubkeyHelp[];
extern const char kPackHelp[];
extern const char kSignHelp[];
extern const char kVerifyHelp[];
extern const char kReleaseHelp[];
extern const char kCheckLiveHelp[];

struct PackOptions {
  bool list = false;           // every packed file printed with its size and MD5
  bool includeHidden = false;  // version-control folders and .env files packed too
};
PackOptions PackOptionsOf(const ParsedArguments& args);

// "Tessaline-X.Y.Z.manifest.txt": every packed file with its size and MD5,
// written beside the package for the publisher's records, never uploaded.
std::string ManifestName(const ReleaseVersion& version);

// Steps a command shares with `release`. Each prints its own lines and
// returns an exit code.
int PackInto(const std::string& command, const std::string& buildDir, const ReleaseVersion& version,
             const std::string& outDir, const PackOptions& options, std::string& packagePath);
int SignInto(const std::string& command, const std::string& package, const ReleaseVersion& version,
             const std::string& privateKey, const std::string& output, const std::vector<ReleaseVersion>& previous);

}  // namespace publish
