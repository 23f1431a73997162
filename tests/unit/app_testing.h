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
