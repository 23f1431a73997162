// Shared by the application tests: an expectation for wx/testing.h that
// checks a message box's text, caption and style exactly before dismissing it.
#pragma once

#include <gtest/gtest.h>

#include <wx/msgdlg.h>
#include <wx/testing.h>

class ExpectMessageBox : public wxExpectModalBase<wxMessageDialog, ExpectMessageBox> {
 public:
  // style: the buttons and icon the box must carry (wxOK | wxICON_ERROR ...).
  ExpectMessageBox(const char* utf8Text, const char* utf8Caption, long style)
      : text_(wxString::FromUTF8(utf8Text)), caption_(wxString::FromUTF8(utf8Caption)), style_(style) {}

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    EXPECT_EQ(dialog->GetMessage().utf8_string(), text_.utf8_string());
    EXPECT_EQ(dialog->GetCaption().utf8_string(), caption_.utf8_string());
    const long checked = wxOK | wxCANCEL | wxYES_NO | wxICON_MASK | wxCENTRE;
    EXPECT_EQ(dialog->GetMessageDialogStyle() & checked, style_) << "style of \"" << text_.utf8_string() << "\"";
    return wxID_OK;
  }

  wxString GetDefaultDescription() const override { return "message box \"" + text_ + "\" / \"" + caption_ + "\""; }

 private:
  wxString text_;
  wxString caption_;
  long style_;
};

#include <wx/modalhook.h>

#include <string>
#include <vector>

// A message box as the user would have seen it.
struct SeenBox {
  std::string text;
  std::string caption;
  long style;
  bool operator==(const SeenBox& other) const {
    return text == other.text && caption == other.caption && style == other.style;
  }
};

inline std::ostream& operator<<(std::ostream& out, const SeenBox& box) {
  return out << "\"" << box.text << "\" / \"" << box.caption << "\" style 0x" << std::hex << box.style << std::dec;
}

// While it exists, every modal dialog is recorded and dismissed with OK
// instead of waiting for a user, whichever thread asked for it: a test with
// any number of boxes, or an unexpected one, never hangs.
class BoxRecorder : public wxModalDialogHook {
 public:
  BoxRecorder() { Register(); }
  ~BoxRecorder() override { Unregister(); }

  const std::vector<SeenBox>& boxes() const { return boxes_; }

 protected:
  int Enter(wxDialog* dialog) override {
    const long checked = wxOK | wxCANCEL | wxYES_NO | wxICON_MASK | wxCENTRE;
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog))
      boxes_.push_back({box->GetMessage().utf8_string(), box->GetCaption().utf8_string(),
                        box->GetMessageDialogStyle() & checked});
    else
      boxes_.push_back({"(not a message box) " + dialog->GetTitle().utf8_string(), "", 0});
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}

 private:
  std::vector<SeenBox> boxes_;
};
