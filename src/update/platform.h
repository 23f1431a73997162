// What the updater needs from the operating system: the version resource of
// an executable, starting a command line, the user's proxy setting, and
// ending the process. Windows
// answers with its own functions; elsewhere this layer gives the same steps
// and outcomes (the version resource is read from the PE file itself).
// Names and command lines are UTF-8 on every system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct FixedFileVersion {
  std::uint32_t fileVersionMS = 0;
  std::uint32_t fileVersionLS = 0;
};

// Size of fileName's version resource; 0 when it is missing, not an
// executable or has none. A bare name is looked up in the updater's own
// directory first, then in the current directory; a name with a directory
// is used as it stands.
std::uint32_t VersionResourceSize(const std::string& fileName);
// The version resource into block (resized to size); false on failure.
bool ReadVersionResource(const std::string& fileName, std::uint32_t size, std::vector<unsigned char>& block);
// The fixed file information at the root of a version resource; false when
// the block is damaged or carries none.
bool QueryFixedFileInfo(const std::vector<unsigned char>& block, FixedFileVersion& out);

inline constexpr int kShowHide = 0;

// Results of RunCommandLine besides "started", as Windows' WinExec gives them.
inline constexpr unsigned kRunOutOfResources = 0;
inline constexpr unsigned kRunFileNotFound = 2;
inline constexpr unsigned kRunPathNotFound = 3;
inline constexpr unsigned kRunAccessDenied = 5;
inline constexpr unsigned kRunBadFormat = 11;
inline constexpr unsigned kRunStarted = 33;

// Starts commandLine without waiting for it, as Windows' WinExec does:
// greater than 31 when started, a small error code otherwise. Elsewhere the
// program is looked up in the updater's own directory, then on PATH (a name
// with a directory is used as it stands), runs detached with its standard
// streams on /dev/null, and a Windows image is run through `wine` from PATH.
unsigned RunCommandLine(const std::string& commandLine, int showCommand);

// Splits a command line by Windows' rules: the program name ends at the first
// blank outside quotes; the arguments follow the C run-time's rules for
// quotes and backslashes before quotes. Empty for a blank line.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Ids of the running processes, of every user, whose image name is
// imageName (compared without regard to case); dead processes not yet reaped
// are not counted.
std::vector<unsigned long> ProcessIdsNamed(const std::string& imageName);
// Waits until no process named imageName runs; false when one still ran
// after timeout.
bool WaitForProcessesToEnd(const std::string& imageName, std::chrono::milliseconds timeout);

// Creates or truncates path, writes bytes and has them on the disk before it
// returns; false on any failure.
bool WriteFileToDisk(const std::string& path, const std::string& bytes);
// Has the data and attributes of the existing file path on the disk; false
// on failure.
bool SyncFile(const std::string& path);
// Has the names in dir (a rename into it or out of it) on the disk; false
// when dir cannot be opened or flushed. On Windows, where every move is
// written through, a folder the file system does not let flush counts as
// flushed.
bool SyncDirectory(const std::string& dir);
// Renames the file from to to, over a file there when replace is true and
// failing when one is there otherwise: 0, or the system's error code (errno,
// GetLastError). On Windows the move is on the disk when it returns
// (MOVEFILE_WRITE_THROUGH); elsewhere SyncDirectory on both folders makes it so.
int MoveFileOnDisk(const std::string& from, const std::string& to, bool replace);
// Sets volume to an identifier of the volume (device) that holds path, links
// followed; false when it cannot be told.
bool VolumeOf(const std::string& path, std::uint64_t& volume);
// Whether a file operation's system error code means another program holds
// the file for a moment (worth a retry) rather than a lasting refusal.
bool IsBusyFileError(int systemErrorCode);

// The proxy setting the system applies to url for the current user, in the
// form of Windows' Internet Settings (see ChooseProxy in proxy.h): the
// setting's proxy and bypass lists, or, when automatic detection or a PAC
// script is set and answers, the proxy it chose for url. Both lists empty
// for a direct connection, and on systems without such a setting, where
// libcurl reads the proxy environment variables itself.
struct SystemProxySetting {
  std::string proxyList;
  std::string bypassList;
};
SystemProxySetting SystemProxySettingFor(const std::string& url);

// Full path of the running executable, UTF-8; empty when it cannot be told.
std::string RunningExecutablePath();

#ifdef _WIN32
// UTF-8 to UTF-16, for the wide functions of Windows; empty for text that is
// not valid UTF-8, so a damaged name names no file at all rather than another.
std::wstring Widen(const std::string& text);
// UTF-16 to UTF-8; empty when it cannot be converted.
std::string Narrow(const std::wstring& wide);
#endif

// ---- One updater per installation, and the elevated copy --------------------

enum class LockOutcome { Held, Taken, Unavailable };
// Takes the updater lock of the installation in installDir, held until
// UnlockInstallation or the end of the process (a crash releases it too):
// Taken when another updater of any user holds it, Unavailable when no lock
// can be made. It names no file: a user who cannot write the installation
// takes it all the same.
LockOutcome LockInstallation(const std::string& installDir);
// Lets the next updater take the lock; called on the thread that took it.
void UnlockInstallation();

enum class ElevationOutcome { Finished, Declined, Unavailable };
// Runs program (the updater's file) with an administrator's rights, with
// arguments as its command line, and waits for its end: Finished with its
// exit code, Declined when the user refused the prompt, Unavailable when the
// system has no such prompt or the program could not be started.
ElevationOutcome RunElevatedCopy(const std::string& program, const std::string& arguments, unsigned long& exitCode);

// ---- Running from a copy -----------------------------------------------------
//
// Windows renames a running program's file but never replaces or removes it,
// and the updater's own file must name a file at every moment: the next start
// runs it to finish or undo an interrupted update. So the process that will
// change the installation runs from a copy of the updater, and none runs from
// its file. POSIX replaces a running program's file like any other; there
// nothing is copied and StartCopyOfThisProgram reports false.

// This process's id.
unsigned long CurrentProcessId();
// Copies this program's file to copyPath and starts it with arguments and
// this process's standard streams, not waiting for it. beforeItRuns is
// called once it is started but before it runs its first instruction. When
// handTo is not 0, that process receives a handle to the copy's process
// (enough to wait for it and read its exit code), whose value there is put
// in handed; the copy is not started when handTo cannot be reached. False,
// with no copy left, when nothing was started.
bool StartCopyOfThisProgram(const std::string& copyPath, const std::string& arguments, unsigned long handTo,
                            std::uint32_t& handed, const std::function<void()>& beforeItRuns);
// Waits for the process of a handle that StartCopyOfThisProgram handed to
// this process and gives its exit code; false when handle is none.
bool WaitForHandedProcess(std::uint32_t handle, unsigned long& exitCode);

// Flushes the standard streams and ends the process at once with code,
// without running destructors that other threads may still depend on. The
// observer, when set, hears the code first (test builds record it: a copy's
// end is seen by no parent).
[[noreturn]] void ExitProcessNow(int code);
void SetExitObserver(void (*observer)(int code));
