// Test entry: a real wxWidgets GUI application (under Xvfb) whose asserts
// throw, so an unexpected dialog or misuse fails the test instead of hanging.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/log.h>

#include <cstring>
#include <stdexcept>

namespace {

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

void ThrowingAssertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                           const wxString& msg) {
  throw std::logic_error(wxString::Format("wx assert %s:%d %s: %s %s", file, line, func, cond, msg).ToStdString(wxConvUTF8));
}

bool OnlyListing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  return false;
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(TestApp);

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (OnlyListing(argc, argv)) return RUN_ALL_TESTS();

  wxSetAssertHandler(ThrowingAssertHandler);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "cannot start wxWidgets: is DISPLAY set (run under xvfb-run)?\n");
    return 2;
  }
  wxTheApp->CallOnInit();
  wxLog::SetLogLevel(wxLOG_Info);
  delete wxLog::SetActiveTarget(new wxLogStderr);  // as the updater has it
  return RUN_ALL_TESTS();
}
