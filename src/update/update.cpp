#include "update/update.h"

#include "update/guicall.h"
#include "update/platform.h"
#include "update/settings.h"

#include <wx/string.h>

#include <boost/filesystem.hpp>

#include <curl/curl.h>

#include <stdexcept>

void PrintLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// ===========================================================================
// Network
// ===========================================================================

HttpClient::HttpClient() : handle(curl_easy_init()) {}
HttpClient::~HttpClient() {
  if (handle) curl_easy_cleanup(handle);
}
void HttpClient::ApplyCommonOptions() {}
std::string HttpClient::FetchText(const std::string&) { return {}; }
std::string HttpClient::DownloadFile(const std::string&, const std::string&) { return {}; }
std::size_t WriteResponseChunk(char*, std::size_t size, std::size_t count, void*) { return size * count; }
bool IsInternetAvailable() { return true; }

// ===========================================================================
// Versions
// ===========================================================================

bool operator==(const VersionInfo& a, const VersionInfo& b) {
  return a.majorMinor == b.majorMinor && a.build == b.build;
}
VersionInfo ParseVersionLine(const std::string&) { return {}; }
std::optional<VersionInfo> GetLocalVersion() {
  const std::string fileName = applicationExecutable();
  const std::uint32_t size = VersionResourceSize(fileName);
  if (size == 0) {
    PrintLine(stdout, "无法获取文件版本信息");
    return std::nullopt;
  }
  std::vector<unsigned char> block;
  if (!ReadVersionResource(fileName, size, block)) {
    PrintLine(stdout, "无法获取文件版本信息");
    return std::nullopt;
  }
  FixedFileVersion fixed;
  if (!QueryFixedFileInfo(block, fixed)) {
    PrintLine(stdout, "Unable to obtain the file version number");
    return std::nullopt;
  }
  const unsigned major = fixed.fileVersionMS >> 16;
  const unsigned minor = fixed.fileVersionMS & 0xFFFFu;
  const unsigned build = fixed.fileVersionLS >> 16;
  const unsigned revision = fixed.fileVersionLS & 0xFFFFu;
  PrintLine(stdout, "版本号：" + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) +
                        "." + std::to_string(revision));
  return VersionInfo{std::to_string(major) + "." + std::to_string(minor), std::to_string(build)};
}
VersionInfo GetRemoteVersion() { return {}; }
bool PackageUpdateDue(const std::optional<VersionInfo>&, const VersionInfo&) { return false; }

// ===========================================================================
// Verification
// ===========================================================================

std::string DigestFieldOf(const std::string& text) { return text; }
std::string GetRemoteDigest() { return {}; }
std::string Base64Decode(const std::string&) { return {}; }
std::string RsaPublicDecrypt(const unsigned char*, std::int32_t, const std::string&) { return {}; }
std::string FileMd5Hex(const std::string&) { return {}; }
bool DigestCheckPasses(const std::string&, const std::string&) { return false; }

// ===========================================================================
// Extraction
// ===========================================================================

bool ExtractZipFiles(const wxString&, const wxString&) { return false; }

// ===========================================================================
// Files
// ===========================================================================

std::vector<boost::filesystem::path> FindFiles(const boost::filesystem::path&, const std::string&) { return {}; }
std::string WildcardToRegex(const std::string& pattern) { return pattern; }
unsigned CopyFiles(const boost::filesystem::path&, const std::string&, const std::string&) { return 0; }
bool DeletePath(std::string) { return false; }

// ===========================================================================
// Installation
// ===========================================================================

std::string ExecutableDirectory() { return {}; }
bool InstallPackage(std::string) { return false; }

// ===========================================================================
// Processes
// ===========================================================================

bool KillProcess(const std::string& imageName) {
  // The command is only started: the processes die while the worker goes on.
  if (RunCommandLine("taskkill /F /IM " + imageName, kShowHide) > 31) {
    PrintLine(stdout, "外部程序已成功杀死。");
    return true;
  }
  PrintLine(stdout, "无法杀死外部程序。");
  return false;
}
