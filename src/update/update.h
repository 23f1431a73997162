// The updater's routines: network, versions, verification, installation.
// Narrow text (std::string) is UTF-8 everywhere, paths included.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class wxString;
typedef void CURL;

// The separator this platform joins directory and file names with.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Writes one console line followed by a newline and flushes the stream.
void PrintLine(std::FILE* stream, const std::string& line);

// Makes Boost's paths take and give narrow names as UTF-8, as the rest of the
// program does. Windows would read them in the ANSI code page otherwise.
// Called once at start, before any path is made.
void UseUtf8PathNames();

// A path from UTF-8 text, and back; on Windows through UTF-16, whatever the
// code page and whether UseUtf8PathNames ran yet.
boost::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const boost::filesystem::path& path);

// Keeps OpenSSL from reading any configuration file. On Windows the library
// looks for one in the folder its build named (a path like \var\...), which
// any user may create on the drive, and such a file can change how servers
// are checked. Called once at start, before anything uses OpenSSL; Linux
// keeps the system's own file, which only its administrator writes.
void IgnoreOpenSslConfigurationFiles();

// ---- Network ---------------------------------------------------------------

// The largest answer FetchText keeps: a version file is a few lines, and an
// endless one must not fill the memory.
inline constexpr std::size_t kMaxFetchBytes = 64 * 1024;

// Every transfer follows at most 5 redirects (an https address only to
// https), gives up on a connection not made, TLS included, within its
// connect time-out and on an answer that stalls, and counts only a 2xx
// status as an answer: an error page is never taken for the file.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Body of a GET of url; empty without a handle, after a status other than
  // 2xx and after a body longer than maxBytes; after another failed
  // transfer, the bytes that arrived before the failure.
  std::string FetchText(const std::string& url, std::size_t maxBytes = kMaxFetchBytes);
  // localPath, or empty when the file cannot be created or the download gave
  // no package: the transfer failed to connect, send or receive (codes 7,
  // 55, 56), the status was not 2xx, the package is larger than
  // maxPackageBytes() or could not be written. No file is left behind then.
  std::string DownloadFile(const std::string& url, const std::string& localPath);

  std::int32_t lastResult() const { return lastResult_; }
  // The HTTP status of the last transfer's answer; 0 when none arrived.
  long lastStatus() const;
  // The address a redirect of the last answer pointed to when it was not
  // followed; empty otherwise.
  std::string lastRedirect() const;
  // The address the last transfer ended at, and how many redirects it
  // followed to get there.
  std::string lastUrl() const;
  long lastRedirectCount() const;
  // A CA bundle for this client's transfers in place of the setting (the
  // publisher's tool checks a server against a CA of its own).
  void setCaFile(const std::string& path) { caFile_ = path; }
  // Why the last transfer failed, as a console line can say it; empty after
  // a transfer that succeeded.
  const std::string& lastFailure() const { return lastFailure_; }

 private:
  // Runs the transfer set up on handle and records its outcome.
  void Finish(int code);

  CURL* handle;
  std::int32_t lastResult_ = 0;
  std::string caFile_;
  std::string lastFailure_;
};

// libcurl write callback of FetchText; returns size * count, or 0 (which
// stops the transfer) when the body would grow past FetchText's limit.
std::size_t WriteResponseChunk(char* data, std::size_t size, std::size_t count, void* userData);

// False when the probe transfer failed; true when the site answered or no
// handle could be made.
bool IsInternetAvailable();

// "TessalineUpdater/<version> (<system>; Tessaline <installed version>)",
// sent with every request so the publisher's server logs tell which versions
// are out there; "unknown" stands for an installed version that cannot be read.
std::string UserAgent();

// ---- Versions --------------------------------------------------------------

struct VersionInfo {
  std::string majorMinor;
  std::string build;
};

bool operator==(const VersionInfo& a, const VersionInfo& b);
inline bool operator!=(const VersionInfo& a, const VersionInfo& b) { return !(a == b); }

// Splits the first line of a version file; empty fields when the line is empty
// or holds no ".".
VersionInfo ParseVersionLine(const std::string& versionFileText);
// Whether a published record is three decimal numbers, each one a file
// version can hold (0 to 65535), as "1.2" and "4".
bool IsPublishedVersion(const VersionInfo& remote);
// The installed Tessaline.exe's file version as "1.2.3.0", without a console
// line; empty when it cannot be read.
std::string InstalledFileVersion();
// The installed Tessaline.exe's version; nullopt (and a console line) when it
// cannot be read.
std::optional<VersionInfo> GetLocalVersion();
// The published version; empty fields when the version file was not fetched.
VersionInfo GetRemoteVersion();
// The published version when the version file was fetched and its first line
// is one (IsPublishedVersion); otherwise nullopt, and why says which.
std::optional<VersionInfo> FetchPublishedVersion(std::string& why);

// Whether the published version calls for a package. A missing local version
// counts as older than anything. Throws std::invalid_argument or
// std::out_of_range when a field does not start with a number that fits.
bool PackageUpdateDue(const std::optional<VersionInfo>& local, const VersionInfo& remote);

// ---- Verification ------------------------------------------------------------

// The digest field of a version file's text: everything after "md5" and its
// one separator character; the whole text when there is no "md5".
std::string DigestFieldOf(const std::string& versionFileText);
// DigestFieldOf a fresh fetch of the version file.
std::string GetRemoteDigest();
// Bytes decoded up to the end, the first "=" or the first foreign character.
std::string Base64Decode(const std::string& text);
// The message recovered from a PKCS #1 v1.5 signature, zero-filled to the key
// size; empty (and a console line) on failure.
std::string RsaPublicDecrypt(const unsigned char* data, std::int32_t length, const std::string& pemKey);
// 32 lowercase hex digits of the file's MD5; empty when it cannot be opened.
std::string FileMd5Hex(const std::string& path);
// True when digestText is non-empty and occurs in message.
bool DigestCheckPasses(const std::string& message, const std::string& digestText);

// ---- Installation ------------------------------------------------------------

// True only when every entry was written whole: false (after an error
// record) when the archive cannot be opened or read to its end, an entry's
// name is no UTF-8, or an output file cannot be made, written, checked
// against the stated length and CRC, or closed. Entries that would land
// outside targetDir are passed over.
bool ExtractZipFiles(const wxString& zipPath, const wxString& targetDir);
// The same for a package: an entry outside the top folder `folder` fails the
// extraction as well. An empty folder allows any entry.
bool ExtractZipFiles(const wxString& zipPath, const wxString& targetDir, const wxString& folder);

// Files below dir whose names fully match the wildcard. Throws
// boost::xpressive::regex_error for a wildcard that is no valid expression,
// boost::filesystem::filesystem_error when the walk fails.
std::vector<boost::filesystem::path> FindFiles(const boost::filesystem::path& dir, const std::string& pattern);
// The regular expression text a wildcard stands for.
std::string WildcardToRegex(const std::string& pattern);
// Number of files copied; throws boost::filesystem::filesystem_error.
unsigned CopyFiles(const boost::filesystem::path& fromDir, const std::string& toDir, const std::string& pattern);
// True when the path existed and was removed; throws filesystem_error.
bool DeletePath(std::string path);

// Whether fileName is a bare "<stem>.zip" that stays in the directory it is
// joined to.
bool IsPlainPackageName(const std::string& fileName);
// The running updater's directory, without a separator at its end.
std::string ExecutableDirectory();
// False when the package fails the digest check (after the user closed the
// box). Throws std::runtime_error when the package cannot be extracted or
// installed whole: the installation is then as it was, and neither the
// archive nor the extracted folder stays.
bool InstallPackage(std::string fileName);
// InstallPackage for the installation in exeDir (no separator at its end).
bool InstallPackageIn(const std::string& exeDir, std::string fileName);

// Force-terminates the running copies of imageName; false when the command
// could not be started.
bool KillProcess(const std::string& imageName);
