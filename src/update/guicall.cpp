#include "update/guicall.h"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>

namespace {
std::atomic<wxEvtHandler*> guiCallTarget{nullptr};
}  // namespace

void SetGuiCallTarget(wxEvtHandler* target) { guiCallTarget.store(target); }

wxEvtHandler* GuiCallTarget() {
  wxEvtHandler* target = guiCallTarget.load();
  return target ? target : wxAppConsole::GetInstance();
}

int ShowMessageBoxOnGuiThread(const wxString& text, const wxString& caption, long style) {
  // A program without windows (the publisher's tool, the benchmark) has no
  // one to show a box to, and the toolkit is not set up for one; the
  // routines' own console lines say what went wrong.
  // Asked of the console base: there wxTheApp would be a downcast to wxApp
  // of an object that is none.
  const wxAppConsole* app = wxAppConsole::GetInstance();
  if (!app || !app->IsGUI()) return wxOK;
  if (wxThread::IsMain()) return wxMessageBox(text, caption, style);

  // Deep copies: the strings are read on the GUI thread while this one waits.
  const wxString ownText = text.Clone();
  const wxString ownCaption = caption.Clone();
  int result = 0;
  wxSemaphore closed(0, 1);
  GuiCallTarget()->CallAfter([&] {
    result = wxMessageBox(ownText, ownCaption, style);
    closed.Post();
  });
  closed.Wait();
  return result;
}
