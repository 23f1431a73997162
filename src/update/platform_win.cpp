// The portability layer on Windows: the system's own version functions,
// process creation, the user's proxy setting through WinHTTP and the module
// file name. Every name reaches Windows
// through the wide functions, converted from UTF-8 here, so no text depends
// on the ANSI code page (the manifest's UTF-8 code page is honoured only
// from Windows 10 1903 on). Its sections follow the POSIX half's files, in
// the same order.
#include "update/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
constexpr UINT kFixedFileInfoSize = 13 * 4;

}  // namespace

std::wstring Widen(const std::string& text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], length, nullptr, nullptr);
  return text;
}

// ---- Version resources (platform_posix_version.cpp) -------------------------

std::uint32_t VersionResourceSize(const std::string& fileName) {
  const std::wstring name = Widen(fileName);
  if (name.empty()) return 0;
  DWORD ignored = 0;
  return GetFileVersionInfoSizeW(name.c_str(), &ignored);
}

bool ReadVersionResource(const std::string& fileName, std::uint32_t size, std::vector<unsigned char>& block) {
  const std::wstring name = Widen(fileName);
  if (name.empty() || size == 0) return false;
  block.assign(size, 0);
  return GetFileVersionInfoW(name.c_str(), 0, size, block.data()) != FALSE;
}

bool QueryFixedFileInfo(const std::vector<unsigned char>& block, FixedFileVersion& out) {
  if (block.empty()) return false;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", &value, &length) || !value) return false;
  // VerQueryValueW hands back whatever the root value holds: a short one or
  // one without the signature is no fixed file information, as elsewhere.
  if (length < kFixedFileInfoSize) return false;
  std::uint32_t fields[4];
  std::memcpy(fields, value, sizeof fields);
  if (fields[0] != kFixedFileInfoSignature) return false;
  out.fileVersionMS = fields[2];
  out.fileVersionLS = fields[3];
  return true;
}

// ---- Starting programs (platform_posix_exec.cpp) ----------------------------

// WinExec with a wide command line: the same search for the program, the
// same wait for a started GUI program to become idle and the same results
// (33 when started; otherwise the system's error code when it is below 32,
// else 11) as WinExec, which takes the command line in the ANSI code page.
namespace {

// CreateProcessW finds no program whose path passes MAX_PATH, long-path
// setting or not: an application installed that deep would never be started
// again. Its short (8.3) name, where the volume keeps them, is within reach.
// Empty when the line's program is not a quoted long path or has no shorter
// name.
std::wstring WithShortProgramName(const std::wstring& line) {
  if (line.empty() || line[0] != L'"') return {};
  const std::wstring::size_type close = line.find(L'"', 1);
  if (close == std::wstring::npos) return {};
  const std::wstring program = line.substr(1, close - 1);
  if (program.size() < MAX_PATH) return {};
  const std::wstring prefix = L"\\\\?\\";
  const std::wstring longForm = program.compare(0, prefix.size(), prefix) == 0 ? program : prefix + program;
  DWORD length = GetShortPathNameW(longForm.c_str(), nullptr, 0);
  if (length == 0) return {};
  std::wstring shortName(length, L'\0');
  length = GetShortPathNameW(longForm.c_str(), &shortName[0], length);
  if (length == 0 || length >= shortName.size()) return {};
  shortName.resize(length);
  if (shortName.compare(0, prefix.size(), prefix) == 0) shortName.erase(0, prefix.size());
  if (shortName.size() >= MAX_PATH) return {};
  return L"\"" + shortName + L"\"" + line.substr(close + 1);
}

}  // namespace

unsigned RunCommandLine(const std::string& commandLine, int showCommand) {
  std::wstring line = Widen(commandLine);
  if (line.empty()) return commandLine.empty() ? kRunFileNotFound : kRunPathNotFound;
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(showCommand);
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  // CreateProcessW may write into the command line, hence the copy it gets.
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    DWORD error = GetLastError();
    std::wstring shorter = WithShortProgramName(Widen(commandLine));
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && !shorter.empty()) {
      if (CreateProcessW(nullptr, &shorter[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        error = ERROR_SUCCESS;
      else
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) return error < 32 ? static_cast<unsigned>(error) : kRunBadFormat;
  }
  WaitForInputIdle(process.hProcess, 30000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return kRunStarted;
}

// ---- Processes by name, durable writes (platform_posix_install.cpp) ---------

std::vector<unsigned long> ProcessIdsNamed(const std::string& imageName) {
  std::vector<unsigned long> ids;
  const std::wstring name = Widen(imageName);
  if (name.empty()) return ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != self &&
        CompareStringOrdinal(entry.szExeFile, -1, name.c_str(), -1, TRUE) == CSTR_EQUAL)
      ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

bool WaitForProcessesToEnd(const std::string& imageName, std::chrono::milliseconds timeout) {
  // Terminating only starts the end of a process: its handle is signalled
  // when it is over and its files are free.
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<unsigned long> ids = ProcessIdsNamed(imageName);
    if (ids.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= giveUp) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now).count();
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, ids.front());
    if (process) {
      WaitForSingleObject(process, static_cast<DWORD>(left));
      CloseHandle(process);
    } else {
      Sleep(20);  // gone meanwhile, or not ours to wait on: look again
    }
  }
}

bool WriteFileToDisk(const std::string& path, const std::string& bytes) {
  const std::wstring name = Widen(path);
  if (name.empty()) return false;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    ok = WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr) && wrote > 0;
    done += wrote;
  }
  ok = ok && FlushFileBuffers(file);
  return CloseHandle(file) && ok;
}

bool SyncFile(const std::string& path) {
  const std::wstring name = Widen(path);
  if (name.empty()) return false;
  // FlushFileBuffers needs a handle that may write; the file's content stays.
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = FlushFileBuffers(file) != FALSE;
  return CloseHandle(file) && ok;
}

bool SyncDirectory(const std::string& dir) {
  const std::wstring name = Widen(dir);
  if (name.empty()) return false;
  // Only a handle opened for backup semantics reaches a folder, and only one
  // that may write can be flushed; NTFS takes it as a flush of the folder's
  // names. Every move is already written through (MoveFileOnDisk), so a
  // folder this user may not open so, or a file system that flushes no
  // folders, has its names on the disk all the same.
  HANDLE folder = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED;
  bool ok = FlushFileBuffers(folder) != FALSE;
  if (!ok) {
    const DWORD error = GetLastError();
    ok = error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
         error == ERROR_NOT_SUPPORTED;
  }
  return CloseHandle(folder) && ok;
}

int MoveFileOnDisk(const std::string& from, const std::string& to, bool replace) {
  const std::wstring source = Widen(from);
  const std::wstring target = Widen(to);
  if (source.empty() || target.empty()) return ERROR_INVALID_NAME;
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  return MoveFileExW(source.c_str(), target.c_str(), flags) ? 0 : static_cast<int>(GetLastError());
}

bool VolumeOf(const std::string& path, std::uint64_t& volume) {
  const std::wstring name = Widen(path);
  if (name.empty()) return false;
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT: a junction or a mount
  // point is followed to the volume it leads to.
  HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  const bool ok = GetFileInformationByHandle(handle, &information) != FALSE;
  CloseHandle(handle);
  if (ok) volume = information.dwVolumeSerialNumber;
  return ok;
}

bool IsBusyFileError(int systemErrorCode) {
  return systemErrorCode == ERROR_SHARING_VIOLATION || systemErrorCode == ERROR_LOCK_VIOLATION ||
         systemErrorCode == ERROR_ACCESS_DENIED;
}

// ---- The user's proxy setting (platform_posix_proxy.cpp) -------------------

namespace {

// WinHTTP allocates the strings it returns for GlobalFree: each is copied
// and freed as soon as the call that returned it is done.
std::wstring Take(LPWSTR text) {
  if (!text) return {};
  std::wstring copy(text);
  GlobalFree(text);
  return copy;
}

struct InternetHandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};

// What automatic detection or the PAC script at scriptUrl chooses for url;
// nullopt when neither gives an answer (no script found, none could be
// fetched or run).
std::optional<SystemProxySetting> ScriptChoice(const std::wstring& url, bool autoDetect,
                                               const std::wstring& scriptUrl) {
  std::unique_ptr<void, InternetHandleCloser> session(
      WinHttpOpen(L"TessalineUpdater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options;
  std::memset(&options, 0, sizeof options);
  if (autoDetect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!scriptUrl.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptUrl.c_str();
  }
  // A script on a company's intranet server may ask for the user's sign-in.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info;
  std::memset(&info, 0, sizeof info);
  if (!WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) return std::nullopt;
  SystemProxySetting chosen{Narrow(Take(info.lpszProxy)), Narrow(Take(info.lpszProxyBypass))};
  // The script said DIRECT.
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return SystemProxySetting{};
  return chosen;
}

}  // namespace

SystemProxySetting SystemProxySettingFor(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
  std::memset(&config, 0, sizeof config);
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  const std::wstring scriptUrl = Take(config.lpszAutoConfigUrl);
  const SystemProxySetting manual{Narrow(Take(config.lpszProxy)), Narrow(Take(config.lpszProxyBypass))};
  // As Windows does: automatic detection and the script first, the proxy
  // typed into the settings when they give no answer.
  const std::wstring wideUrl = Widen(url);
  if ((config.fAutoDetect || !scriptUrl.empty()) && !wideUrl.empty()) {
    if (std::optional<SystemProxySetting> chosen = ScriptChoice(wideUrl, config.fAutoDetect, scriptUrl))
      return *chosen;
  }
  return manual;
}

// ---- The running executable (platform_posix.cpp) ----------------------------

std::string RunningExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (got == 0) return {};
    if (got < path.size()) {
      path.resize(got);
      return Narrow(path);
    }
    // A long path (\\?\ or a long-path-aware system) was cut: try a larger buffer.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

namespace {
void (*exitObserver)(int) = nullptr;
}  // namespace

void SetExitObserver(void (*observer)(int code)) { exitObserver = observer; }

void ExitProcessNow(int code) {
  if (exitObserver) exitObserver(code);
  std::fflush(stdout);
  std::fflush(stderr);
  // TerminateProcess, unlike ExitProcess, runs no DLL detach code that could
  // wait on the threads still running.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));
}
