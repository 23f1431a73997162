// The updater's command line, and the run handed over to a copy of the
// updater, so that no process runs from the updater's own file while the
// installation changes (see StartCopyOfThisProgram in platform.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The updater's own file, beside the application's.
#ifdef _WIN32
inline constexpr char kUpdaterFileName[] = "TessalineUpdater.exe";
#else
inline constexpr char kUpdaterFileName[] = "TessalineUpdater";
#endif

// The arguments the updater gives itself. Started by the application it has
// none; any command line it does not know is ignored.
inline constexpr char kElevatedArgument[] = "--elevated";
inline constexpr char kWaitForElevatedArgument[] = "--wait-for-elevated";
inline constexpr char kUpdateDueArgument[] = "--update-due";

struct RunArguments {
  enum class Kind { Plain, Elevated, Waiter };
  Kind kind = Kind::Plain;
  // Elevated: the process that waits for this one's end, to receive the
  // copy's process when the run goes on in one; 0 when none waits.
  unsigned long waiter = 0;
  // Plain or Elevated: a copy started by a run that found the update due,
  // which does not ask the network again.
  bool updateDue = false;
  // Waiter: what the unelevated run knew when it asked for the rights.
  std::string published;
  bool applicationRan = false;
  std::string installDir;
};

// The arguments after the program's name.
RunArguments ParseRunArguments(const std::vector<std::string>& arguments);
// The command line (after the program's name) that ParseRunArguments reads
// back as run; empty for a plain run.
std::string CommandLineOf(const RunArguments& run);
// The elevated run a waiter starts, and the waiter.
std::string ElevatedArguments(unsigned long waiter);
std::string WaiterArguments(const std::string& published, bool applicationRan, const std::string& installDir);
// text as one argument of a Windows command line, read back whole by the C
// run-time's rules.
std::string QuoteArgument(const std::string& text);

// An elevated run that went on in a copy ends with this code, the copy's
// process handle in the waiter's hands in its low bits.
inline constexpr std::uint32_t kHandedOverTag = 0x54000000;
inline constexpr std::uint32_t kHandedOverMask = 0xFF000000;
// Whether an elevated run's exit code says it was handed over, and then the
// handle.
bool IsHandedOverCode(unsigned long code, std::uint32_t& handle);

// The file names of the copies: in the installation for the run that
// changes it, in the user's temporary folder for the one that waits for the
// elevated run.
std::string RunningCopyName(unsigned long processId);
std::string WaitingCopyName(unsigned long processId);
// Removes the copies earlier runs left in folder; one still running stays.
void RemoveEarlierCopies(const std::string& folder);

// Whether this process runs from the updater's file in installDir.
bool RunsFromUpdaterFileIn(const std::string& installDir);

// Goes on in a copy of the updater in installDir when this process runs
// from the updater's own file there, and ends; the elevated run hands the
// copy to waiter, and updateDue tells the copy what this run found. Returns
// when this process is to do the work itself: it runs from a copy already,
// or POSIX (which needs none), or no copy could be started (a line says so).
void GoOnInRunningCopy(const std::string& installDir, bool elevated, unsigned long waiter, bool updateDue);
// The unelevated run that asks for the rights hands the wait to a copy in
// the user's temporary folder and ends. False when it must wait itself.
bool HandWaitToCopy(const std::string& installDir, const std::string& published, bool applicationRan);
