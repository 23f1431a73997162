#include "update/runcopy.h"

#include "update/fileops.h"
#include "update/log.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/settings.h"
#include "update/windowsnames.h"

#include <boost/filesystem.hpp>

#include <cctype>

namespace fs = boost::filesystem;

namespace {

#ifdef _WIN32
constexpr bool kRunsFromCopy = true;
#else
constexpr bool kRunsFromCopy = false;
#endif

const std::string kRunningCopyPrefix = std::string(kUpdaterStatePrefix) + "running-";
const std::string kWaitingCopyPrefix = std::string(kUpdaterStatePrefix) + "waiting-";
const char kCopySuffix[] = ".exe";

bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool IsCopyName(const std::string& name) {
  const std::string suffix = kCopySuffix;
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (const std::string& prefix : {kRunningCopyPrefix, kWaitingCopyPrefix}) {
    if (StartsWith(name, prefix) && AllDigits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())))
      return true;
  }
  return false;
}

}  // namespace

RunArguments ParseRunArguments(const std::vector<std::string>& arguments) {
  RunArguments run;
  if (arguments.size() == 4 && arguments[0] == kWaitForElevatedArgument &&
      (arguments[2] == "0" || arguments[2] == "1") && !arguments[3].empty()) {
    run.kind = RunArguments::Kind::Waiter;
    run.published = arguments[1];
    run.applicationRan = arguments[2] == "1";
    run.installDir = arguments[3];
    return run;
  }
  std::size_t next = 0;
  if (next < arguments.size() && arguments[next] == kElevatedArgument) {
    run.kind = RunArguments::Kind::Elevated;
    ++next;
    // A process id is 32 bits on Windows.
    if (next < arguments.size() && AllDigits(arguments[next])) {
      const unsigned long long id = std::stoull(arguments[next++]);
      if (id > 0xFFFFFFFFull) return RunArguments();
      run.waiter = static_cast<unsigned long>(id);
    }
  }
  if (next < arguments.size() && arguments[next] == kUpdateDueArgument) {
    run.updateDue = true;
    ++next;
  }
  // Anything else is a command line the updater does not know: all of it
  // is ignored.
  return next == arguments.size() ? run : RunArguments();
}

std::string QuoteArgument(const std::string& text) {
  // Backslashes count only before a quote: doubled there, and before the
  // closing one, so that a folder's trailing backslash does not swallow it.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string CommandLineOf(const RunArguments& run) {
  if (run.kind == RunArguments::Kind::Waiter) return WaiterArguments(run.published, run.applicationRan, run.installDir);
  std::string line;
  if (run.kind == RunArguments::Kind::Elevated) {
    line = kElevatedArgument;
    if (run.waiter) line += " " + std::to_string(run.waiter);
  }
  if (run.updateDue) line += std::string(line.empty() ? "" : " ") + kUpdateDueArgument;
  return line;
}

std::string ElevatedArguments(unsigned long waiter) {
  RunArguments run;
  run.kind = RunArguments::Kind::Elevated;
  run.waiter = waiter;
  return CommandLineOf(run);
}

std::string WaiterArguments(const std::string& published, bool applicationRan, const std::string& installDir) {
  return std::string(kWaitForElevatedArgument) + " " + QuoteArgument(published) + " " + (applicationRan ? "1" : "0") +
         " " + QuoteArgument(installDir);
}

bool IsHandedOverCode(unsigned long code, std::uint32_t& handle) {
  handle = 0;
  if ((code & kHandedOverMask) != kHandedOverTag) return false;
  handle = static_cast<std::uint32_t>(code & ~kHandedOverMask);
  return handle != 0;
}

std::string RunningCopyName(unsigned long processId) {
  return kRunningCopyPrefix + std::to_string(processId) + kCopySuffix;
}

std::string WaitingCopyName(unsigned long processId) {
  return kWaitingCopyPrefix + std::to_string(processId) + kCopySuffix;
}

void RemoveEarlierCopies(const std::string& folder) {
  boost::system::error_code error;
  for (fs::directory_iterator entry(PathOf(folder), error), end; !error && entry != end; entry.increment(error)) {
    if (!IsCopyName(Utf8Of(entry->path().filename()))) continue;
    // Windows refuses to remove the file of a copy that still runs.
    boost::system::error_code stillRunning;
    fs::remove(entry->path(), stillRunning);
  }
}

bool RunsFromUpdaterFileIn(const std::string& installDir) {
  return RunsFromFile(PathIn(installDir, kUpdaterFileName));
}

void GoOnInRunningCopy(const std::string& installDir, bool elevated, unsigned long waiter, bool updateDue) {
  if (!kRunsFromCopy || !RunsFromUpdaterFileIn(installDir)) return;
  // An elevated run no process waits for keeps the run: its own exit code
  // is the only report of the outcome anyone could read.
  if (elevated && waiter == 0) return;
  RemoveEarlierCopies(installDir);
  const std::string copy = installDir + kPathSeparator + RunningCopyName(CurrentProcessId());
  RunArguments copyRun;
  copyRun.kind = elevated ? RunArguments::Kind::Elevated : RunArguments::Kind::Plain;
  copyRun.updateDue = updateDue;
  std::uint32_t handed = 0;
  // The copy takes the lock itself; this process lets it go before the copy
  // runs, and an updater started in between is welcome to the run.
  if (noRunningCopyForTests() ||
      !StartCopyOfThisProgram(copy, CommandLineOf(copyRun), waiter, handed, [] { UnlockInstallation(); })) {
    PrintLine(stderr, "No copy of the updater could be started in " + installDir +
                          "; this run goes on from the updater's own file.");
    return;
  }
  PrintLine(stdout, "The run goes on in " + copy + ".");
  ExitProcessNow(elevated ? static_cast<int>(kHandedOverTag | handed) : 0);
}

bool HandWaitToCopy(const std::string& installDir, const std::string& published, bool applicationRan) {
  if (!kRunsFromCopy || !RunsFromUpdaterFileIn(installDir)) return false;
  boost::system::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return false;
  RemoveEarlierCopies(Utf8Of(temporary));
  const std::string copy = Utf8Of(temporary / PathOf(WaitingCopyName(CurrentProcessId())));
  std::uint32_t handed = 0;
  if (!StartCopyOfThisProgram(copy, WaiterArguments(published, applicationRan, installDir), 0, handed, nullptr))
    return false;
  PrintLine(stdout, "The wait for the administrator's run goes on in " + copy + ".");
  return true;
}
