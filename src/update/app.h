// The application, its never-shown frame, the progress dialog and the two
// threads of an update run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/thread.h>

#include "update/processes.h"
#include "update/published.h"
#include "update/runcopy.h"
#include "update/update.h"
#include "update/versions.h"

class wxCloseEvent;
class wxGauge;
class wxStaticText;

// Shared by the worker (writer) and the pacing thread (reader). The worker
// clears networkOk, when it does, strictly before it raises downloadFinished:
// the pacing thread reads networkOk first on every step and relies on that
// order to report a failure instead of closing the dialog.
extern std::atomic<bool> networkOk;
extern std::atomic<bool> downloadFinished;

// Wakes the threads waiting for downloadFinished; called after raising it.
void NotifyDownloadFinished();
// Returns once downloadFinished is raised, without using the processor
// meanwhile.
void WaitForDownloadFinished();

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
  // The dialog's own end, once the progress is through.
  void CloseAtTheEnd();

 private:
  void OnClose(wxCloseEvent& event);

  wxGauge* progressGauge;
  wxStaticText* percentText;
  bool endingByItself = false;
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

// ---- The start of a run --------------------------------------------------------

// What the exit code of the copy started with an administrator's rights
// tells the process that waits for it (or kHandedOverTag, runcopy.h). Any
// other ending of the process is code 0.
inline constexpr int kElevatedNothingToStart = 0;
inline constexpr int kElevatedStartApplication = 3;

// What this process was started for (set from the command line before the
// toolkit starts).
void SetRunArguments(const RunArguments& arguments);
bool IsElevatedCopy();

// The run for the installation in dir, from the lock to the end of the
// process: the lock, the check that the folder can be written, the recovery
// of an interrupted update, the decision, and the update run (through an
// elevated copy when the folder cannot be written otherwise).
[[noreturn]] void RunFromStart(const std::string& dir);

// ---- Start-up decision ------------------------------------------------------

enum class StartupDecision { NoNetwork, VersionUnknown, UpToDate, Update };

// True when the records call for the update run. A local version that could
// not be read counts as different: the installation needs repair.
bool VersionRecordsDiffer(const std::optional<VersionInfo>& local, const VersionInfo& remote);
// Probes the network (showing the no-network box itself when it fails) and
// compares the installed and the published version; a version file that was
// not fetched or names no version gives VersionUnknown and a line on stderr.
// published, when given, receives the published version once it is known.
StartupDecision DecideAtStartup(std::string* published = nullptr);

// ---- Progress pacing ----------------------------------------------------------

using PacingClock = std::chrono::steady_clock;

// How long the step showing value waits before it is shown.
std::chrono::milliseconds PacingPause(int value, bool workerFinished);

// Everything the pacing loop touches, so tests can drive it with a clock of
// their own instead of real minutes.
struct PacingHooks {
  std::function<PacingClock::time_point()> now;
  std::function<void(PacingClock::time_point)> sleepUntil;
  std::function<bool()> networkOk;
  std::function<bool()> downloadFinished;
  std::function<void()> waitForWorker;      // returns once downloadFinished is true
  std::function<void(int)> show;            // the value reaches the dialog
  std::function<void()> finish;             // refresh and close request after 100
  std::function<void()> reportFailure;      // failure box, then the process ends
};

// Runs the 101 steps, or stops at the first step that finds networkOk cleared.
void RunPacing(const PacingHooks& hooks);

// The box the pacing thread has shown when the download failed; returns when
// the user closed it.
void ShowDownloadFailedBox();

// ---- Update worker ------------------------------------------------------------

// False when the application still ran after ten seconds' wait.
bool WaitForApplicationEnd();

// The routines the worker calls; the real ones by default. Tests replace those
// that would reach beyond their sandbox (killing processes by name across the
// machine, installing into the test program's own directory).
struct WorkerRoutines {
  std::function<bool(const std::string&)> killProcess = KillProcess;
  std::function<std::optional<VersionInfo>()> localVersion = GetLocalVersion;
  std::function<VersionInfo()> remoteVersion = GetRemoteVersion;
  std::function<std::string()> executableDirectory = ExecutableDirectory;
  std::function<bool(std::string)> installPackage = InstallPackage;
  // Until no process of the application runs any more, at most a few
  // seconds; false when one still runs, and then nothing is installed.
  std::function<bool()> waitForApplicationEnd = WaitForApplicationEnd;
};

// Package file name and address for a published version.
std::string PackageFileName(const VersionInfo& remote);
std::string PackageUrl(const VersionInfo& remote);

// One update: stop the application, decide, download, install. Whatever
// happens, finished is raised last; ok is cleared before it when the download
// gave no result. Never throws: a failure is reported on stderr and in a box.
// An application still running after the wait is such a failure: nothing is
// installed, and the stderr line says the application still runs.
void RunUpdateWorker(const WorkerRoutines& routines, std::atomic<bool>& ok, std::atomic<bool>& finished);

// ---- Update run ----------------------------------------------------------------

// The dialog, the two threads and the restart; ends the process.
[[noreturn]] void RunUpdate();
// Starts the application in dir unless it still runs, with a console line
// saying which.
void StartApplicationAgain(const std::string& dir);
// The end of every run that ended the application: it is started again (by
// the copy without an administrator's rights), and the process ends.
[[noreturn]] void EndRunAfterApplicationEnded(const std::string& dir);
// The command line that starts the application in dir.
std::string RestartCommandLine(const std::string& dir);

// Ends the process with exit code 0, whatever other threads are doing.
[[noreturn]] void EndProcess();
