// The progress dialog as the user sees it, built and run modally for real
// under the test's X server.
#include <gtest/gtest.h>

#include "unit/app_testing.h"
#include "update/app.h"

#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <functional>

namespace {

class ProgressDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    networkOk = true;
    downloadFinished = false;
  }
  void TearDown() override {
    networkOk = true;
    downloadFinished = false;
  }

  static wxGauge* GaugeOf(wxWindow* dialog) {
    return dynamic_cast<wxGauge*>(wxWindow::FindWindowByName("gauge", dialog));
  }
  static wxStaticText* LabelOf(wxWindow* dialog) {
    return dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("staticText", dialog));
  }

  // Runs the dialog's real modal loop with inLoop queued on it; a guard ends
  // the loop with wxID_ABORT should the code under test fail to.
  static int ShowModalWith(MyProgressDialog& dialog, std::function<void()> inLoop) {
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      ADD_FAILURE() << "the modal loop did not end";
      dialog.EndModal(wxID_ABORT);
    });
    guard.StartOnce(20000);
    dialog.CallAfter(std::move(inLoop));
    return dialog.ShowModal();
  }
};

}  // namespace

TEST_F(ProgressDialogTest, BuiltHiddenAtItsSizeWithEmptyLabelAndBar) {
  MyProgressDialog dialog("Progress", wxDefaultPosition, wxSize(500, 70));

  EXPECT_EQ(dialog.GetParent(), nullptr);
  EXPECT_FALSE(dialog.IsShown());
  EXPECT_EQ(dialog.GetTitle(), "Progress");
  EXPECT_EQ(dialog.GetSize(), wxSize(500, 70));
  EXPECT_EQ(dialog.GetWindowStyleFlag() & (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER),
            wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);

  const wxRect screen = wxDisplay(&dialog).GetClientArea();
  EXPECT_EQ(dialog.GetPosition(),
            wxPoint(screen.x + (screen.width - 500) / 2, screen.y + (screen.height - 70) / 2));

  wxGauge* gauge = GaugeOf(&dialog);
  wxStaticText* label = LabelOf(&dialog);
  ASSERT_NE(gauge, nullptr);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(gauge->GetRange(), 100);
  EXPECT_EQ(gauge->GetValue(), 0);
  EXPECT_FALSE(gauge->IsVertical());
  EXPECT_EQ(label->GetLabel(), "");
}

TEST_F(ProgressDialogTest, SetProgressShowsPercentAndBar) {
  MyProgressDialog dialog("Progress", wxDefaultPosition, wxSize(500, 70));
  wxGauge* gauge = GaugeOf(&dialog);
  wxStaticText* label = LabelOf(&dialog);
  ASSERT_NE(gauge, nullptr);
  ASSERT_NE(label, nullptr);

  struct Row {
    int value;
    const char* label;
  };
  const Row rows[] = {{0, "0%"}, {7, "7%"}, {42, "42%"}, {99, "99%"}, {100, "100%"}, {0, "0%"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    dialog.SetProgress(row.value);
    EXPECT_EQ(label->GetLabel(), row.label);
    EXPECT_EQ(gauge->GetValue(), row.value);
  }
}

TEST_F(ProgressDialogTest, BarFillsTheLeftWithTheLabelBeforeAFortyPixelGap) {
  MyProgressDialog dialog("Progress", wxDefaultPosition, wxSize(500, 70));
  dialog.SetProgress(100);
  dialog.Layout();
  const wxSize client = dialog.GetClientSize();
  const wxRect bar = GaugeOf(&dialog)->GetRect();
  const wxRect label = LabelOf(&dialog)->GetRect();

  EXPECT_EQ(bar.x, 0);
  EXPECT_EQ(bar.y, 0);
  EXPECT_EQ(bar.height, client.y);
  EXPECT_EQ(label.x, bar.GetRight() + 1);
  EXPECT_EQ(label.GetRight() + 1 + 40, client.x);
  EXPECT_NEAR(label.y + label.height / 2, client.y / 2, 1);
}

TEST_F(ProgressDialogTest, CloseAfterHundredEndsTheModalLoopWithCancel) {
  downloadFinished = true;
  MyProgressDialog dialog("Progress", wxDefaultPosition, wxSize(500, 70));
  bool wasModal = false;
  wxPoint shownAt;
  const int result = ShowModalWith(dialog, [&] {
    wasModal = dialog.IsModal();
    shownAt = dialog.GetScreenPosition();
    dialog.SetProgress(100);
    dialog.Refresh(true);
    dialog.Close(false);
  });

  EXPECT_TRUE(wasModal);
  EXPECT_EQ(result, wxID_CANCEL);
  EXPECT_FALSE(dialog.IsShown());
  const wxRect screen = wxDisplay(&dialog).GetClientArea();
  EXPECT_EQ(shownAt, wxPoint(screen.x + (screen.width - 500) / 2, screen.y + (screen.height - 70) / 2));
}

TEST_F(ProgressDialogTest, CloseBoxRefusedUntilTheWorkerHasFinished) {
  MyProgressDialog dialog("Progress", wxDefaultPosition, wxSize(500, 70));
  bool closedEarly = true;
  bool modalAfterRefusal = false;
  bool closedLate = false;
  const int result = ShowModalWith(dialog, [&] {
    // A close request that may be vetoed is what the caption's close box and
    // the window manager's close send.
    closedEarly = dialog.Close(false);
    modalAfterRefusal = dialog.IsModal() && dialog.IsShown();
    downloadFinished = true;
    closedLate = dialog.Close(false);
  });

  EXPECT_FALSE(closedEarly);
  EXPECT_TRUE(modalAfterRefusal);
  EXPECT_TRUE(closedLate);
  EXPECT_EQ(result, wxID_CANCEL);
}

TEST_F(ProgressDialogTest, DownloadFailureBoxText) {
  wxTEST_DIALOG(ShowDownloadFailedBox(),
                ExpectMessageBox("Update failed, network connection failed！", "Error", wxOK | wxICON_ERROR | wxCENTRE));
}
