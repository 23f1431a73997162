// Process entry: the library's release-build entry with our own start-up.
#include "update/app.h"
#include "update/log.h"
#include "update/network.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/runcopy.h"
#include "update/settings.h"

#include <wx/log.h>

#ifdef _WIN32
#include <shellapi.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

wxIMPLEMENT_APP_NO_MAIN(MyApp);

namespace {
void PrepareLibrary() {
  wxSetAssertHandler(nullptr);  // no assertion reports in front of users
  UseUtf8PathNames();
  IgnoreOpenSslConfigurationFiles();
  wxLog::SetLogLevel(wxLOG_Info);
}

// The windowed build's console lines are seen by nobody; the log keeps them
// for the publisher to ask for. Without it the updater runs all the same.
// arguments: only the ones the updater knows, as it gave them; a command
// line it ignores has no place in the log either.
void StartRunLog(const std::string& arguments) {
  if (StartLog(DefaultLogDirectory()))
    LogLine("Started: " + UserAgent() + (arguments.empty() ? std::string() : " " + arguments));
}

std::string exitRecord;

void RecordExit(int code) {
  if (File file = OpenUtf8File(exitRecord, "ab")) {
    const std::string self = RunningExecutablePath();
    const std::string line = std::to_string(CurrentProcessId()) + " " + self.substr(self.find_last_of("/\\") + 1) +
                             " " + std::to_string(static_cast<unsigned>(code)) + "\n";
    std::fwrite(line.data(), 1, line.size(), file.get());
  }
}

// The arguments the updater gives the copies it starts; the application
// starts it with none, and every other command line is ignored.
RunArguments TakeArguments(const std::vector<std::string>& arguments) {
  const RunArguments run = ParseRunArguments(arguments);
  SetRunArguments(run);
  exitRecord = exitRecordForTests();
  if (!exitRecord.empty()) SetExitObserver(RecordExit);
  return run;
}

#ifdef _WIN32
bool LeadsSomewhere(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Started from cmd or PowerShell, the console lines show there; started by
// the application, which has no console, nothing changes. Streams already
// redirected to a file or a pipe stay where they are.
void UseParentConsole() {
  if (LeadsSomewhere(GetStdHandle(STD_OUTPUT_HANDLE)) && LeadsSomewhere(GetStdHandle(STD_ERROR_HANDLE))) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!LeadsSomewhere(GetStdHandle(STD_OUTPUT_HANDLE))) std::freopen("CONOUT$", "w", stdout);
  if (!LeadsSomewhere(GetStdHandle(STD_ERROR_HANDLE))) std::freopen("CONOUT$", "w", stderr);
}
#endif
}  // namespace

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  UseParentConsole();
  std::vector<std::string> arguments;
  int count = 0;
  // The wide command line: a folder named in any language reaches the copy whole.
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) arguments.push_back(Narrow(wide[i]));
    LocalFree(wide);
  }
  StartRunLog(CommandLineOf(TakeArguments(arguments)));
  PrepareLibrary();
  return wxEntry(instance, previous, commandLine, show);
}
#else
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  StartRunLog(CommandLineOf(TakeArguments(arguments)));
  PrepareLibrary();
  // The updater takes no arguments. Only the program name reaches the
  // toolkit, which would otherwise act on options such as --display.
  int toolkitArgc = 1;
  char* toolkitArgv[] = {argv[0], nullptr};
  wxEntry(toolkitArgc, toolkitArgv);
  // Every ending of a run leaves the process from inside the toolkit, so a
  // return here means the toolkit could not start: no display to show on.
  // Nothing was done, and a start-up script must not take that for an error.
  const char* display = std::getenv("DISPLAY");
  PrintLine(stderr, std::string("The updater needs a graphical display and could not open one (DISPLAY=") +
                        (display ? display : "") + "); nothing was updated.");
  return 0;
}
#endif
