// The portability layer on Windows for the run as a whole: the
// installation's updater lock is a named mutex, the elevated copy is started
// through the shell's "runas" verb (the UAC prompt), and the run goes on in a
// copy of the updater whose process can be handed to the one waiting for it.
#include "update/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

HANDLE installationMutex = nullptr;

// Windows compares names without regard to case and takes either slash: the
// same folder spelt another way must give the same lock.
std::wstring LockName(std::wstring folder) {
  std::replace(folder.begin(), folder.end(), L'/', L'\\');
  while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  CharUpperBuffW(&folder[0], static_cast<DWORD>(folder.size()));
  // A mutex name may not hold a backslash and is limited in length: a hash
  // of the folder stands for it (FNV-1a, 64 bits).
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t unit : folder) {
    hash ^= static_cast<std::uint16_t>(unit);
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  // Global: the updaters of every user session of the machine see it.
  std::swprintf(name, 64, L"Global\\TessalineUpdater-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

LockOutcome LockInstallation(const std::string& installDir) {
  const std::wstring folder = Widen(installDir);
  if (folder.empty()) return LockOutcome::Unavailable;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, LockName(folder).c_str());
  if (!mutex) {
    // An elevated updater's mutex is closed to the user's own rights: it is
    // held by another updater all the same.
    return GetLastError() == ERROR_ACCESS_DENIED ? LockOutcome::Taken : LockOutcome::Unavailable;
  }
  // WAIT_ABANDONED: its last owner ended without releasing it (a crash), and
  // the mutex is ours now.
  const DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    if (installationMutex) CloseHandle(installationMutex);
    installationMutex = mutex;
    return LockOutcome::Held;
  }
  CloseHandle(mutex);
  return waited == WAIT_TIMEOUT ? LockOutcome::Taken : LockOutcome::Unavailable;
}

void UnlockInstallation() {
  if (!installationMutex) return;
  ReleaseMutex(installationMutex);
  CloseHandle(installationMutex);
  installationMutex = nullptr;
}

ElevationOutcome RunElevatedCopy(const std::string& programPath, const std::string& arguments,
                                 unsigned long& exitCode) {
  exitCode = 0;
  const std::wstring program = Widen(programPath);
  const std::wstring parameters = Widen(arguments);
  if (program.empty()) return ElevationOutcome::Unavailable;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the call returns only once the copy runs or the prompt was
  // refused; FLAG_NO_UI: a failure is ours to report, not a shell box.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info))
    return GetLastError() == ERROR_CANCELLED ? ElevationOutcome::Declined : ElevationOutcome::Unavailable;
  if (!info.hProcess) return ElevationOutcome::Unavailable;
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL known = GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  if (!known) return ElevationOutcome::Unavailable;
  exitCode = code;
  return ElevationOutcome::Finished;
}

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A handle passed to another process travels in a 32-bit exit code: the
// values Windows gives are small multiples of four.
constexpr std::uintptr_t kLargestHandedHandle = 0x00FFFFFF;

}  // namespace

bool StartCopyOfThisProgram(const std::string& copyPath, const std::string& arguments, unsigned long handTo,
                            std::uint32_t& handed, const std::function<void()>& beforeItRuns) {
  handed = 0;
  const std::wstring self = Widen(RunningExecutablePath());
  const std::wstring copy = Widen(copyPath);
  if (self.empty() || copy.empty()) return false;
  // The waiting process first: a copy it cannot follow is never started.
  Handle receiver;
  if (handTo != 0) {
    receiver.reset(OpenProcess(PROCESS_DUP_HANDLE, FALSE, handTo));
    if (!receiver) return false;
  }
  if (!CopyFileW(self.c_str(), copy.c_str(), FALSE)) return false;
  std::wstring line = L"\"" + copy + L"\"" + (arguments.empty() ? L"" : L" " + Widen(arguments));
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  // The console lines go where this process's go (a console, a file or the
  // pipe of whoever started it).
  BOOL inherit = FALSE;
  HANDLE streams[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  if (streams[1] && streams[1] != INVALID_HANDLE_VALUE && streams[2] && streams[2] != INVALID_HANDLE_VALUE) {
    for (HANDLE stream : streams)
      if (stream && stream != INVALID_HANDLE_VALUE) SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams[0];
    startup.hStdOutput = streams[1];
    startup.hStdError = streams[2];
    inherit = TRUE;
  }
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  if (!CreateProcessW(copy.c_str(), &line[0], nullptr, nullptr, inherit, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                      &process)) {
    DeleteFileW(copy.c_str());
    return false;
  }
  Handle child(process.hProcess);
  Handle thread(process.hThread);
  if (receiver) {
    HANDLE there = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), child.get(), receiver.get(), &there,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0) ||
        reinterpret_cast<std::uintptr_t>(there) > kLargestHandedHandle) {
      if (there) DuplicateHandle(receiver.get(), there, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
      TerminateProcess(child.get(), 1);
      WaitForSingleObject(child.get(), INFINITE);
      DeleteFileW(copy.c_str());
      return false;
    }
    handed = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(there));
  }
  if (beforeItRuns) beforeItRuns();
  ResumeThread(thread.get());
  return true;
}

bool WaitForHandedProcess(std::uint32_t handle, unsigned long& exitCode) {
  exitCode = 0;
  HANDLE process = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
  if (!process || WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  const BOOL known = GetExitCodeProcess(process, &code);
  CloseHandle(process);
  if (!known) return false;
  exitCode = code;
  return true;
}
