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
  PrepareLibrary();
  return wxEntry(argc, argv);
}
#endif
