// The HTTP client of the updater and its tools: every transfer's caps,
// redirects, time-outs and proxy; the probe of the Internet, and the
// User-Agent every request carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef void CURL;

// Keeps OpenSSL from reading any configuration file. On Windows the library
// looks for one in the folder its build named (a path like \var\...), which
// any user may create on the drive, and such a file can change how servers
// are checked. Called once at start, before anything uses OpenSSL; Linux
// keeps the system's own file, which only its administrator writes.
void IgnoreOpenSslConfigurationFiles();

// The largest answer FetchText keeps: a version file is a few lines, and an
// endless one must not fill the memory.
inline constexpr std::size_t kMaxFetchBytes = 64 * 1024;

// Every transfer follows at most 5 redirects (an https address only to
// https), gives up on a connection not made, TLS included, within its
// connect time-out and on an answer that stalls, and counts only a 2xx
// status as an answer: an error page is never taken for the file. It goes
// through the proxy the proxy environment variables name (libcurl reads
// them); without them, through the one the system's setting chooses for its
// address (SystemProxySettingFor), signing in there with the user's Windows
// account on Windows. A proxy that asks for a sign-in that cannot be given
// (HTTP 407) fails the transfer as a network failure would. Servers are
// verified against the CA certificates compiled in, or the system's store
// when there are none (a test build may name a CA file instead); a refused
// certificate's failure says which.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Body of a GET of url, a small file like the version file, which must
  // arrive whole within versionFetchSeconds(); empty without a handle, after
  // a status other than 2xx, a body longer than maxBytes and a time-out;
  // after another failed transfer, the bytes that arrived before the failure.
  std::string FetchText(const std::string& url, std::size_t maxBytes = kMaxFetchBytes);
  // localPath, or empty when the file cannot be created or the download gave
  // no package: the transfer failed to connect, send or receive (codes 7,
  // 55, 56), the status was not 2xx, the package is larger than
  // maxPackageBytes() or could not be written. No file is left behind then.
  // No overall time limit: a large package on a slow line takes long, and
  // the stall guard ends one that stops. Console lines say where it starts,
  // and its size and time, or its failure, at its end.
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
  // A CA bundle for this client's transfers in place of the CA certificates
  // compiled in (the publisher's tool checks a server against a CA of its
  // own); its certificates are then the only ones trusted.
  void setCaFile(const std::string& path) { caFile_ = path; }
  // Another User-Agent for this client's requests than an installation's
  // (the publisher's tool has no installation to name).
  void setUserAgent(const std::string& agent) { userAgent_ = agent; }
  // Why the last transfer failed, as a console line can say it; empty after
  // a transfer that succeeded.
  const std::string& lastFailure() const { return lastFailure_; }

 private:
  // Records the outcome of the transfer just run on handle.
  void Finish(int code);

  CURL* handle;
  std::int32_t lastResult_ = 0;
  std::string caFile_;
  std::string userAgent_;
  std::string trust_;  // what the last transfer's server was checked against, as a failure names it
  std::string lastFailure_;
  std::string proxy_;  // "host:port" the last transfer was sent through; empty: direct or the environment's
};

// libcurl write callback of FetchText; returns size * count, or 0 (which
// stops the transfer) when the body would grow past FetchText's limit.
std::size_t WriteResponseChunk(char* data, std::size_t size, std::size_t count, void* userData);

// False when the probe transfer failed; true when the site answered or no
// handle could be made.
bool IsInternetAvailable();

// The system a User-Agent names: "Windows", or the kernel's name elsewhere.
std::string UserAgentSystem();
// "TessalineUpdater/<version> (<system>; Tessaline <installed version>)",
// sent with every request so the publisher's server logs tell which versions
// are out there; "unknown" stands for an installed version that cannot be read.
std::string UserAgent();
