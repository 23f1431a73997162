#include "update/app.h"

#include "update/guicall.h"
#include "update/platform.h"
#include "update/update.h"

#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

std::atomic<bool> networkOk{true};
std::atomic<bool> downloadFinished{false};

bool MyApp::OnInit() {
  new MyFrame();
  return true;
}

MyFrame::MyFrame() : wxFrame(nullptr, wxID_ANY, "Main Frame") { EndProcess(); }

MyProgressDialog::MyProgressDialog(const wxString& title, const wxPoint& pos, const wxSize& size)
    : wxDialog(nullptr, wxID_ANY, title, pos, size), progressGauge(nullptr), percentText(nullptr) {}
void MyProgressDialog::SetProgress(int) {}

MyThread::MyThread() : wxThread(wxTHREAD_DETACHED) {}
wxThread::ExitCode MyThread::Entry() { return nullptr; }

MyTimeThread::MyTimeThread(MyProgressDialog* dialog) : wxThread(wxTHREAD_DETACHED), progressDialog(dialog) {}
wxThread::ExitCode MyTimeThread::Entry() { return nullptr; }

void EndProcess() { ExitProcessNow(0); }
