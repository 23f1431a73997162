// Process entry: the library's release-build entry with our own start-up.
#include "update/app.h"

#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(MyApp);

namespace {
void PrepareLibrary() {
  wxSetAssertHandler(nullptr);  // no assertion reports in front of users
  wxLog::SetLogLevel(wxLOG_Info);
}
}  // namespace

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  PrepareLibrary();
  return wxEntry(instance, previous, commandLine, show);
}
#else
int main(int argc, char** argv) {
  (void)argc;
  PrepareLibrary();
  // The updater takes no arguments. Only the program name reaches the
  // toolkit, which would otherwise act on options such as --display.
  int toolkitArgc = 1;
  char* toolkitArgv[] = {argv[0], nullptr};
  return wxEntry(toolkitArgc, toolkitArgv);
}
#endif
