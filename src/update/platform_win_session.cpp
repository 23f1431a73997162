// The portability layer on Windows for the run as a whole: the
// installation's updater lock is a named mutex, and the elevated copy is
// started through the shell's "runas" verb (the UAC prompt).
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
#include <cwchar>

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

ElevationOutcome RunElevatedCopy(const std::string& argument, unsigned long& exitCode) {
  exitCode = 0;
  const std::wstring program = Widen(RunningExecutablePath());
  const std::wstring parameters = Widen(argument);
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
