// tessaline-publish: the publisher's side of an update. It makes the signing
// key pair, packs a release build into the archive the updater installs,
// signs the package into the version file the updater reads, runs the
// updater's own checks on the result, and checks what a server offers.
#include "tools/publish/files.h"
#include "tools/publish/this_build.h"
#include "tools/publish/tool.h"

#include "update/network.h"

#include <wx/init.h>

#include <boost/filesystem/exception.hpp>

#include <cstdio>
#include <cstring>
#include <exception>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#endif

using namespace publish;

namespace {

// Goes to standard output for --help, -h and a bare help, and to standard error when no command is
// given; each command's own text is in its Command entry.
const char kToolHelp[] =
    "Usage: tessaline-publish COMMAND [ARGUMENTS]\n"
    "\n"
    "Makes and checks what the Tessaline updater downloads.\n"
    "\n"
    "Commands:\n"
    "  keygen [--force] PRIVATE_OUT PUBLIC_OUT   a new signing key pair\n"
    "  pubkey PRIVATE [PUBLIC_OUT]               the public key of a private key\n"
    "  pack BUILD_DIR VERSION OUT_DIR            the package of a release build\n"
    "  sign PACKAGE VERSION PRIVATE OUT_FILE     the version file for a package\n"
    "  verify VERSION_FILE PACKAGE PUBLIC_KEY    the updater's check of a release\n"
    "  release BUILD_DIR VERSION PRIVATE OUT_DIR pack, sign and verify in one go\n"
    "  check-live [VERSION_URL PACKAGE_URL_PREFIX [PUBLIC_KEY]]\n"
    "                                            what the server offers, as the updater sees it\n"
    "  help COMMAND                              the details of a command (= COMMAND --help)\n"
    "\n"
    "A release: keygen once; then for each version 'release', upload the package,\n"
    "then the version file, and run check-live. VERSION is MAJOR.MINOR.BUILD, three\n"
    "decimal numbers from 0 to 65535. '-' as an output file means standard output.\n"
    "sign, verify and release hold a release to the updater this tool was built\n"
    "with: its verification key (unless --key-for-other-build) and its package cap;\n"
    "check-live checks that build's addresses with its key unless told others.\n"
    "\n"
    "Options: --help, --version.\n"
    "Exit status: 0 success; 1 a check failed or a file could not be used; 2 a\n"
    "usage error (unknown command or option, wrong number of arguments).\n";

// The bool beside each option is true for --previous and --ca-file, the options the synopses show
// taking a value.
const std::vector<OptionRule> kPrevious = {{"--previous", true}};
const std::vector<OptionRule> kPreviousAndKey = {{"--previous", true}, {kKeyForOtherBuild, false}};
const std::vector<OptionRule> kPacking = {{"--list", false}, {"--include-hidden", false}};
const std::vector<OptionRule> kRelease = {
    {"--previous", true}, {kKeyForOtherBuild, false}, {"--list", false}, {"--include-hidden", false}};

// Each entry gives the name, synopsis, help, accepted options, the least and the most positional
// arguments, and the function to run. Run checks the count before calling that function, so pubkey
// takes 1 or 2 arguments and check-live 0 to 3.
const Command kCommands[] = {
    {"keygen", "[--force] PRIVATE_OUT PUBLIC_OUT", kKeygenHelp, {{"--force", false}}, 2, 2, RunKeygen},
    {"pubkey", "PRIVATE [PUBLIC_OUT]", kPubkeyHelp, {}, 1, 2, RunPubkey},
    {"pack", "BUILD_DIR VERSION OUT_DIR [--list] [--include-hidden]", kPackHelp, kPacking, 3, 3, RunPack},
    {"sign", "PACKAGE VERSION PRIVATE_KEY OUT_VERSION_FILE [--previous X.Y.Z[.N]]... [--key-for-other-build]",
     kSignHelp, kPreviousAndKey, 4, 4, RunSign},
    {"verify", "VERSION_FILE PACKAGE PUBLIC_KEY [--previous X.Y.Z[.N]]... [--key-for-other-build]", kVerifyHelp,
     kPreviousAndKey, 3, 3, RunVerify},
    {"release",
     "BUILD_DIR VERSION PRIVATE_KEY OUT_DIR [--previous X.Y.Z[.N]]... [--key-for-other-build] [--list] "
     "[--include-hidden]",
     kReleaseHelp, kRelease, 4, 4, RunRelease},
    {"check-live", "[VERSION_URL PACKAGE_URL_PREFIX [PUBLIC_KEY]] [--ca-file FILE]", kCheckLiveHelp,
     {{"--ca-file", true}}, 0, 3, RunCheckLive},
};

// Exact, case-sensitive match over the table; null for an unknown name.
const Command* Find(const std::string& name) {
  for (const Command& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

void PrintHelp(const Command& command) {
  // The command's help text ends its own lines; the shortened exit-status line follows it.
  std::printf("Usage: %s %s %s\n\n%s", kToolName, command.name, command.synopsis, command.help);
  std::printf("\nExit status: 0 success; 1 a check failed or a file could not be used; 2 a usage error.\n");
}

// The words of the command line as UTF-8. Windows hands narrow arguments
// over in the ANSI code page; the wide ones hold every name as typed.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> words;
  int count = 0;
  // The split covers the whole command line, program name included, so words[0] matches argv[0]. A
  // failed call gives no words, and Run then prints the usage.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 0; wide && i < count; ++i) words.push_back(Utf8Of(boost::filesystem::path(wide[i])));
  if (wide) LocalFree(wide);
  return words;
#else
  // Elsewhere the bytes pass through unchanged.
  return std::vector<std::string>(argv, argv + argc);
#endif
}

int Run(const std::vector<std::string>& words) {
  // words[0] is the program; without a command, the overview goes to standard error with the usage
  // status.
  if (words.size() < 2) {
    std::fputs(kToolHelp, stderr);
    return kUsage;
  }
  const std::string& name = words[1];
  if (name == "--help" || name == "-h") {
    std::fputs(kToolHelp, stdout);
    return kOk;
  }
  if (name == "--version") {
    std::printf("%s %s\n", kToolName, kToolVersion);
    return kOk;
  }
  if (name == "help") {
    if (words.size() == 2) {
      std::fputs(kToolHelp, stdout);
      return kOk;
    }
    // The name is checked before the extra-argument count, so "help nope x" reports the unknown
    // command.
    const Command* command = Find(words[2]);
    if (!command) return UsageError("", "unknown command '" + words[2] + "'");
    if (words.size() > 3) return UsageError("help", "expects one COMMAND");
    PrintHelp(*command);
    return kOk;
  }
  const Command* command = Find(name);
  if (!command) return UsageError("", "unknown command '" + name + "'");

  // Options and positionals are sorted from the words after the command, against only that
  // command's option rules.
  const ParsedArguments args =
      ParseArguments(std::vector<std::string>(words.begin() + 2, words.end()), command->options);
  // args.help is checked before args.error and the argument count, so a help request exits 0 even
  // when the rest would be refused.
  if (args.help) {
    PrintHelp(*command);
    return kOk;
  }
  if (!args.error.empty()) return UsageError(command->name, args.error);
  // pubkey given three positionals is over its maximum of 2 and exits with the usage status.
  if (args.positional.size() < command->minArguments || args.positional.size() > command->maxArguments)
    return UsageError(command->name, std::string("expects ") + command->synopsis);

  // Only a command that will actually run installs the handlers; help and usage errors return
  // before this.
  RemoveTemporariesOnInterrupt();
  // The archive streams need the library's base services; no display is used.
  wxInitializer initializer;
  // The initializer must stay alive across command->run; its destructor shuts the library down
  // after the command returns or throws.
  if (!initializer.IsOk()) return Fail(command->name, "cannot start wxWidgets");
  // A filesystem_error is reported with the path it failed on, any other exception with its text
  // alone; both go through Fail under the command's name.
  try {
    return command->run(args);
  } catch (const boost::filesystem::filesystem_error& error) {
    return Fail(command->name, CauseOf(error.code()), Utf8Of(error.path1()));
  } catch (const std::exception& error) {
    return Fail(command->name, error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Called first, before the arguments are read and before any command runs.
  IgnoreOpenSslConfigurationFiles();
  return Run(Arguments(argc, argv));
}
