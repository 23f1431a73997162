// Process entry: the library's release-build entry with our own start-up.
#include "update/app.h"
#include "update/log.h"
#include "update/network.h"
#include "update/paths.h"

#include <wx/log.h>

#include <cstdlib>
#include <string>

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
void StartRunLog() {
  if (StartLog(DefaultLogDirectory()))
    LogLine("Started: " + UserAgent() + (IsElevatedCopy() ? std::string(" ") + kElevatedArgument : std::string()));
}

// The one argument the updater knows is its own, given to the copy it starts
// with an administrator's rights; every other command line is ignored.
bool IsElevatedArgument(const char* arguments) {
  std::string text = arguments ? arguments : "";
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  return text == kElevatedArgument;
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
  SetElevatedCopy(IsElevatedArgument(commandLine));
  StartRunLog();
  PrepareLibrary();
  return wxEntry(instance, previous, commandLine, show);
}
#else
int main(int argc, char** argv) {
  SetElevatedCopy(argc == 2 && IsElevatedArgument(argv[1]));
  StartRunLog();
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
