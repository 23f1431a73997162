// Process entry: the library's release-build entry with our own start-up.
#include "update/app.h"
#include "update/log.h"
#include "update/network.h"
#include "update/paths.h"

#include <wx/log.h>

#include <cstdlib>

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
  if (StartLog(DefaultLogDirectory())) LogLine("Started: " + UserAgent());
}
}  // namespace

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  StartRunLog();
  PrepareLibrary();
  return wxEntry(instance, previous, commandLine, show);
}
#else
int main(int argc, char** argv) {
  (void)argc;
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
