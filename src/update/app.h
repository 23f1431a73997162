// The application, its never-shown frame, the progress dialog and the two
// threads of an update run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/thread.h>

class wxGauge;
class wxStaticText;

// Shared by the worker (writer) and the pacing thread (reader). The worker
// clears networkOk, when it does, strictly before it raises downloadFinished:
// the pacing thread reads networkOk first on every step and relies on that
// order to report a failure instead of closing the dialog.
extern std::atomic<bool> networkOk;
extern std::atomic<bool> downloadFinished;

class MyApp : public wxApp {
 public:
  bool OnInit() override;
};

class MyFrame : public wxFrame {
 public:
  MyFrame();
};

class MyProgressDialog : public wxDialog {
 public:
  MyProgressDialog(const wxString& title, const wxPoint& pos, const wxSize& size);
  void SetProgress(int value);

 private:
  wxGauge* progressGauge;
  wxStaticText* percentText;
};

class MyThread : public wxThread {
 public:
  MyThread();

 protected:
  ExitCode Entry() override;
};

class MyTimeThread : public wxThread {
 public:
  explicit MyTimeThread(MyProgressDialog* dialog);

 protected:
  ExitCode Entry() override;

 private:
  MyProgressDialog* progressDialog;
};

// Ends the process with exit code 0, whatever other threads are doing.
[[noreturn]] void EndProcess();
