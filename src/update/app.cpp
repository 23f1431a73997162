#include "update/app.h"

#include "update/elevation.h"
#include "update/fileops.h"
#include "update/files.h"
#include "update/guicall.h"
#include "update/install.h"
#include "update/log.h"
#include "update/network.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/settings.h"

#include <wx/gauge.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

std::atomic<bool> networkOk{true};
std::atomic<bool> downloadFinished{false};

namespace {

// The hold at 99 sleeps on this until the worker is done. The worker raises
// downloadFinished before it takes the mutex to notify, and the waiter reads
// the flag under the mutex: a raise between the read and the wait cannot be
// missed.
std::mutex finishedMutex;
std::condition_variable finishedRaised;
constexpr std::chrono::seconds kApplicationEndWait{10};

RunArguments runArguments;
bool elevatedCopy = false;

}  // namespace

void NotifyDownloadFinished() {
  std::lock_guard<std::mutex> lock(finishedMutex);
  finishedRaised.notify_all();
}

void WaitForDownloadFinished() {
  std::unique_lock<std::mutex> lock(finishedMutex);
  finishedRaised.wait(lock, [] { return downloadFinished.load(); });
}

// ===========================================================================
// Application and start-up decision
// ===========================================================================

bool MyApp::OnInit() {
  // Error records (a package that did not extract) are diagnostics like the
  // console lines: the toolkit's log window would put a box of its own in
  // front of the user beside the worker's.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  new MyFrame();
  return true;
}

MyFrame::MyFrame()
    : wxFrame(nullptr, wxID_ANY, "Main Frame", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE,
              wxFrameNameStr) {
  if (runArguments.kind == RunArguments::Kind::Waiter) WaitForElevatedRun(runArguments);
  RunFromStart(ExecutableDirectory());
}

void SetRunArguments(const RunArguments& arguments) {
  runArguments = arguments;
  elevatedCopy = arguments.kind == RunArguments::Kind::Elevated;
}

bool IsElevatedCopy() { return elevatedCopy; }

void RunFromStart(const std::string& dir) {
  // Two updaters at once (the application started twice) would take each
  // other's installation apart: the second one leaves at once, touching
  // nothing.
  if (!dir.empty()) {
    switch (LockInstallation(dir)) {
      case LockOutcome::Taken:
        PrintLine(stdout, "Another updater is at work on this installation; this one ends.");
        ExitProcessNow(elevatedCopy ? kElevatedNothingToStart : 0);
      case LockOutcome::Unavailable:
        PrintLine(stderr, "The installation's updater lock cannot be taken; going on without it.");
        break;
      case LockOutcome::Held:
        break;
    }
  }
  if (elevatedCopy) PrintLine(stdout, "Running with an administrator's rights.");
  // Nothing may be ended, downloaded or recovered for an installation this
  // user cannot change: that is the elevated copy's work.
  const bool writable =
      dir.empty() || (CanWriteFolder(dir) && !(writableOnlyElevatedForTests() && !elevatedCopy));
  if (writable) {
    RemoveEarlierCopies(dir);
    // Recovery may put the updater's own file back: not from that file.
    if (InterruptedUpdatePending(dir)) GoOnInRunningCopy(dir, elevatedCopy, runArguments.waiter, false);
    if (!FinishInterruptedUpdate(dir)) EndProcess();
  }
  std::string published;
  // The run that started this copy asked the network already, and the
  // worker reads the published version again before it installs anything.
  const bool found = runArguments.updateDue && writable;
  if (found) PrintLine(stdout, "The run that started this copy of the updater found the update due.");
  const StartupDecision decision = found ? StartupDecision::Update : DecideAtStartup(&published);
  const bool interrupted = !writable && InterruptedUpdatePending(dir);
  if (decision != StartupDecision::Update && !(interrupted && !published.empty())) {
    if (elevatedCopy) ExitProcessNow(kElevatedNothingToStart);
    EndProcess();
  }
  if (!writable) UpdateThroughElevatedRun(dir, published);
  GoOnInRunningCopy(dir, elevatedCopy, runArguments.waiter, true);
  RunUpdate();
}

bool VersionRecordsDiffer(const std::optional<VersionInfo>& local, const VersionInfo& remote) {
  return !local || *local != remote;
}

StartupDecision DecideAtStartup(std::string* published) {
  if (!IsInternetAvailable()) {
    ShowMessageBoxOnGuiThread(wxString::FromUTF8("Network interruption detected！"), wxString::FromUTF8("错误提示"),
                              wxOK | wxCENTRE | wxICON_ERROR);
    return StartupDecision::NoNetwork;
  }
  PrintLine(stdout, "Internet is available.");
  const std::optional<VersionInfo> local = GetLocalVersion();
  std::string why;
  const std::optional<VersionInfo> remote = FetchPublishedVersion(why);
  // Without a published version there is nothing to compare with, and the
  // update run would close the user's application for nothing.
  if (!remote) {
    PrintLine(stderr, "No update: " + why + ".");
    return StartupDecision::VersionUnknown;
  }
  const std::string publishedText = remote->majorMinor + "." + remote->build;
  if (published) *published = publishedText;
  const bool differ = VersionRecordsDiffer(local, *remote);
  const std::string installed = local ? local->majorMinor + "." + local->build : std::string("unreadable");
  PrintLine(stdout, "Installed version " + installed + ", published version " + publishedText +
                        (differ ? ": the update runs." : ": up to date, nothing to do."));
  return differ ? StartupDecision::Update : StartupDecision::UpToDate;
}

// ===========================================================================
// Progress dialog
// ===========================================================================

MyProgressDialog::MyProgressDialog(const wxString& title, const wxPoint& pos, const wxSize& size)
    : wxDialog(nullptr, wxID_ANY, title, pos, size, wxDEFAULT_DIALOG_STYLE, wxDialogNameStr),
      progressGauge(nullptr),
      percentText(nullptr) {
  // The size is in logical pixels: on a screen at 150 % Windows gives the
  // per-monitor aware dialog its pixels unscaled, and 500 of them would be a
  // third smaller than meant (GTK counts logical pixels already).
  if (size != wxDefaultSize) SetSize(FromDIP(size));
#ifdef __WXMSW__
  // The resource script's first icon, the one Explorer shows for the file.
  SetIcon(wxIcon("wxICON_AAA"));
#endif
  Centre(wxBOTH);

  progressGauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL,
                              wxDefaultValidator, wxGaugeNameStr);
  progressGauge->SetRange(100);
  progressGauge->SetValue(0);

  percentText = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                 wxStaticTextNameStr);

  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  sizer->Add(progressGauge, 1, wxEXPAND, 0);
  sizer->Add(percentText, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_CENTER_HORIZONTAL | wxRIGHT, 40);
  SetSizer(sizer, true);

  Bind(wxEVT_CLOSE_WINDOW, &MyProgressDialog::OnClose, this);
}

void MyProgressDialog::SetProgress(int value) {
  percentText->SetLabel(wxString::Format("%d%%", value));
  progressGauge->SetValue(value);
}

void MyProgressDialog::OnClose(wxCloseEvent& event) {
  // Closing ends the run and with it the process; while the worker may be
  // replacing the installation's files that would leave it half updated.
  if (event.CanVeto() && !downloadFinished.load()) {
    event.Veto();
    return;
  }
  // The user's close, not the dialog's own end: the log tells the two apart.
  if (!endingByItself)
    PrintLine(stdout, "The progress dialog was closed at " + std::to_string(progressGauge->GetValue()) + "%.");
  event.Skip();  // the dialog's own handling ends the modal loop
}

void MyProgressDialog::CloseAtTheEnd() {
  endingByItself = true;
  Close(false);
}

// ===========================================================================
// Progress pacing
// ===========================================================================

std::chrono::milliseconds PacingPause(int value, bool workerFinished) {
  using std::chrono::milliseconds;
  if (workerFinished) return milliseconds(100);
  if (value <= 25) return milliseconds(200);
  if (value <= 74) return milliseconds(1000);
  return milliseconds(5000);
}

void RunPacing(const PacingHooks& hooks) {
  // Pauses run to deadlines rather than for durations, so the small lateness
  // of each wake-up does not add up over the 101 steps.
  PacingClock::time_point deadline = hooks.now();
  for (int value = 0; value <= 100; ++value) {
    if (!hooks.networkOk()) {
      hooks.reportFailure();
      return;
    }
    if (value == 99) {
      if (!hooks.downloadFinished()) hooks.waitForWorker();
      deadline = std::max(deadline, hooks.now());
    }
    deadline += PacingPause(value, hooks.downloadFinished());
    hooks.sleepUntil(deadline);
    hooks.show(value);
    if (value == 100) hooks.finish();
  }
}

void ShowDownloadFailedBox() {
  ShowMessageBoxOnGuiThread(wxString::FromUTF8("Update failed, network connection failed！"), "Error",
                            wxOK | wxICON_ERROR | wxCENTRE);
}

MyTimeThread::MyTimeThread(MyProgressDialog* dialog) : wxThread(wxTHREAD_DETACHED), progressDialog(dialog) {}

wxThread::ExitCode MyTimeThread::Entry() {
  MyProgressDialog* dialog = progressDialog;
  PacingHooks hooks;
  hooks.now = [] { return PacingClock::now(); };
  hooks.sleepUntil = [](PacingClock::time_point when) { std::this_thread::sleep_until(when); };
  hooks.networkOk = [] { return networkOk.load(); };
  hooks.downloadFinished = [] { return downloadFinished.load(); };
  hooks.waitForWorker = WaitForDownloadFinished;
  hooks.show = [dialog](int value) { dialog->CallAfter([dialog, value] { dialog->SetProgress(value); }); };
  hooks.finish = [dialog] {
    dialog->CallAfter([dialog] {
      dialog->Refresh(true);
      dialog->CloseAtTheEnd();
    });
  };
  hooks.reportFailure = [dialog] {
    dialog->CallAfter([] {
      ShowDownloadFailedBox();
      // The worker ended the application first: it runs again, the old one.
      EndRunAfterApplicationEnded(ExecutableDirectory());
    });
  };
  RunPacing(hooks);
  return nullptr;
}

// ===========================================================================
// Update worker
// ===========================================================================

namespace {

std::string Describe(const VersionInfo& record) {
  if (record.majorMinor.empty() && record.build.empty()) return "none";
  return record.majorMinor + "." + record.build;
}

bool UpdateDue(const std::optional<VersionInfo>& local, const VersionInfo& remote) {
  try {
    return PackageUpdateDue(local, remote);
  } catch (const std::logic_error& e) {  // std::stoi's invalid_argument and out_of_range
    throw std::runtime_error("the version numbers cannot be compared (installed " +
                             (local ? Describe(*local) : std::string("unreadable")) + ", published " +
                             Describe(remote) + "): " + e.what());
  }
}

void ReportWorkerFailure(const std::string& reason) {
  PrintLine(stderr, "The update stopped: " + reason);
  ShowMessageBoxOnGuiThread(wxString::FromUTF8("The update could not be completed！"), "Error",
                            wxOK | wxICON_ERROR | wxCENTRE);
}

}  // namespace

bool WaitForApplicationEnd() {
  // The kill only starts the application's end; its files may be in use
  // until it is over.
  if (WaitForProcessesToEnd(applicationExecutable(), kApplicationEndWait)) return true;
  PrintLine(stderr, std::string(applicationExecutable()) + " is still running.");
  return false;
}

std::string PackageFileName(const VersionInfo& remote) {
  return "Tessaline-" + remote.majorMinor + "." + remote.build + ".zip";
}

std::string PackageUrl(const VersionInfo& remote) {
  return packageUrlPrefix() + remote.majorMinor + "." + remote.build + ".zip";
}

void RunUpdateWorker(const WorkerRoutines& routines, std::atomic<bool>& ok, std::atomic<bool>& finished) {
  // Whatever goes wrong in here, finished must be raised: the dialog holds at
  // 99 until it is, and only then is the application started again.
  try {
    routines.killProcess(applicationExecutable());
    auto client = std::make_unique<HttpClient>();
    const std::optional<VersionInfo> local = routines.localVersion();
    const VersionInfo remote = routines.remoteVersion();
    // The version file may have gone bad since start-up: an error page or a
    // cut-off answer must not name a package.
    if (!IsPublishedVersion(remote))
      throw std::runtime_error("the published version is unknown (" + Describe(remote) + ")");
    const std::string exeDir = routines.executableDirectory();
    // An empty directory would put the package and the copy at the root.
    if (exeDir.empty()) throw std::runtime_error("the updater's own directory cannot be determined");
    if (UpdateDue(local, remote)) {
      const std::string fileName = PackageFileName(remote);
      if (!IsPlainPackageName(fileName))
        throw std::runtime_error("the published version " + Describe(remote) + " makes no plain package file name");
      const std::string localPath = exeDir + kPathSeparator + fileName;
      if (client->DownloadFile(PackageUrl(remote), localPath).empty()) {
        ok.store(false);
      } else if (!routines.waitForApplicationEnd()) {
        // Windows lets a running program's files be renamed: the moves would
        // succeed under the running application and leave files it holds.
        // Nothing is touched; the package goes, as after a failed download.
        boost::system::error_code ignored;
        boost::filesystem::remove(PathOf(localPath), ignored);
        throw std::runtime_error(std::string(applicationExecutable()) +
                                 " is still running, so nothing was installed; it is left running");
      } else {
        routines.installPackage(fileName);
      }
    }
  } catch (const std::exception& e) {
    ReportWorkerFailure(e.what());
  } catch (...) {
    ReportWorkerFailure("an unknown error");
  }
  finished.store(true);
}

MyThread::MyThread() : wxThread(wxTHREAD_DETACHED) {}

wxThread::ExitCode MyThread::Entry() {
  RunUpdateWorker(WorkerRoutines(), networkOk, downloadFinished);
  NotifyDownloadFinished();
  return nullptr;
}

// ===========================================================================
// Update run and restart
// ===========================================================================

namespace {

bool StartDetached(wxThread* thread) {
  if (thread->Create() == wxTHREAD_NO_ERROR && thread->Run() == wxTHREAD_NO_ERROR) return true;
  delete thread;  // a detached thread that never ran is not deleted by the library
  return false;
}

}  // namespace

std::string RestartCommandLine(const std::string& dir) {
  // Quoted: an installation below "Program Files" must not start a program
  // named after the first word of its path.
  return "\"" + dir + kPathSeparator + applicationExecutable() + "\"";
}

void RunUpdate() {
  auto* dialog = new MyProgressDialog("Progress", wxDefaultPosition, wxSize(500, 70));
  // The worker's message boxes go through the dialog's queue too, so they
  // keep their place among the pacing thread's calls.
  SetGuiCallTarget(dialog);

  if (!StartDetached(new MyThread())) {
    // Without a worker the dialog would hold at 99 for ever.
    PrintLine(stderr, "The update worker could not be started.");
    downloadFinished.store(true);
    NotifyDownloadFinished();
  }
  if (!StartDetached(new MyTimeThread(dialog))) PrintLine(stderr, "The progress thread could not be started.");

  dialog->ShowModal();
  EndRunAfterApplicationEnded(ExecutableDirectory());
}

void StartApplicationAgain(const std::string& dir) {
  // The kill may still be under way (the worker does not wait for it when
  // nothing is installed). An application that does not end at all ignored
  // it and is the old one, untouched: a second copy would only be in the
  // user's way.
  if (!WaitForProcessesToEnd(applicationExecutable(), kApplicationEndWait)) {
    PrintLine(stdout, std::string(applicationExecutable()) + " still runs; it is not started again.");
    return;
  }
  const unsigned result = RunCommandLine(RestartCommandLine(dir), kShowHide);
  if (result > 31)
    PrintLine(stdout, std::string(applicationExecutable()) + " was started again.");
  else
    PrintLine(stderr, std::string(applicationExecutable()) + " could not be started again (error " +
                          std::to_string(result) + ").");
}

void EndRunAfterApplicationEnded(const std::string& dir) {
  // The copy that asked for the rights starts it, with the user's own.
  PauseForTests("restarting");
  if (elevatedCopy) ExitProcessNow(kElevatedStartApplication);
  StartApplicationAgain(dir);
  EndProcess();
}

void EndProcess() { ExitProcessNow(0); }
