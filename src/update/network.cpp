#include "update/network.h"

#include "update/guicall.h"
#include "update/log.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/proxy.h"
#include "update/settings.h"
#include "update/versions.h"

#include <wx/msgdlg.h>
#include <wx/string.h>

#include <boost/filesystem.hpp>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

void IgnoreOpenSslConfigurationFiles() {
#ifdef _WIN32
  // Once initialised without its configuration, the library ignores later
  // requests to load one, libcurl's included.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
}

namespace {

// Body of the FetchText in progress. Only one FetchText runs at a time (the
// GUI thread's before the worker starts, then the worker's), so no lock.
std::string responseBuffer;

constexpr long kMaxRedirects = 5;

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Keeps the first failure of a run of curl_easy_setopt calls. A setting that
// did not take (an old URL left on the handle, no stall guard, the default CA
// store instead of ours) must not turn into a transfer that looks ordinary.
class OptionResult {
 public:
  void operator+=(CURLcode code) {
    if (first_ == CURLE_OK) first_ = code;
  }
  CURLcode first() const { return first_; }

 private:
  CURLcode first_ = CURLE_OK;
};

bool StartsWithHttps(const std::string& url) {
  static const char kScheme[] = "https:";
  if (url.size() < sizeof kScheme - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof kScheme; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

// Set on every transfer after the options of the operation itself.
void ApplyGuardOptions(CURL* handle, OptionResult& set, long connectTimeoutSeconds) {
  // Without a connect time-out libcurl waits 300 s for a server that accepts
  // and never finishes the TLS handshake; the time-out covers both.
  set += curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
  // A server that sends headers and then nothing would otherwise hold the
  // updater for ever: libcurl sets no overall time limit of its own.
  set += curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set += curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds());
  const std::string agent = UserAgent();
  set += curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
}

// Chooses what servers are verified against: a CA file (the client's own,
// or a test build's TESSALINE_CA_FILE), else the certificates compiled in,
// else the system's store. Returns how a failed check names that choice.
std::string ApplyTrustOptions(CURL* handle, OptionResult& set, const std::string& clientCaFile) {
  const std::string file = clientCaFile.empty() ? caFileForTests() : clientCaFile;
  const char* compiled = caCertificates();
  if (!file.empty() || *compiled) {
    // The certificates given are the only trust anchors: Debian's libcurl
    // would add every CA of its CA path (/etc/ssl/certs) to them.
    set += curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (!file.empty()) {
    set += curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, static_cast<curl_blob*>(nullptr));
    set += curl_easy_setopt(handle, CURLOPT_CAINFO, file.c_str());
    return "checked against the CA file " + file;
  }
  if (*compiled) {
    curl_blob blob{const_cast<char*>(compiled), std::strlen(compiled), CURL_BLOB_COPY};
    set += curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    return "checked against the CA certificates compiled in";
  }
#ifdef _WIN32
  // OpenSSL brings no trust store on Windows: the system's is the one
  // every other program there trusts.
  set += curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  return "checked against the system's certificate store";
}

// The variables libcurl reads for its proxy. Whoever set one of them chose
// the proxy for this program: the system's setting is not asked then.
bool ProxyEnvironmentSet() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// Sends the transfer to url through the proxy the system's setting chooses
// for it; returns that proxy's "host:port", empty for a direct connection
// or the environment's proxy.
std::string ApplyProxyOptions(CURL* handle, OptionResult& set, const std::string& url) {
  std::string proxy;
  if (!ProxyEnvironmentSet()) {
    const SystemProxySetting setting = SystemProxySettingFor(url);
    proxy = ChooseProxy(setting.proxyList, setting.bypassList, url);
  }
  // A handle keeps its options from one transfer to the next: the proxy of
  // the last one must not carry over to an address the setting sends direct.
  const std::string proxyUrl = "http://" + proxy;
  set += curl_easy_setopt(handle, CURLOPT_PROXY, proxy.empty() ? nullptr : proxyUrl.c_str());
  if (proxy.empty()) return proxy;
#ifdef _WIN32
  // Company proxies sign their users in with their Windows account: through
  // SSPI, the empty name and password stand for the logged-on user's
  // credentials, for Negotiate (Kerberos) and NTLM alike.
  set += curl_easy_setopt(handle, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE | CURLAUTH_NTLM);
  set += curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
#endif
  PrintLine(stdout, "Using the proxy " + proxy + " for " + url);
  return proxy;
}

// Whether a proxy refused the last transfer for want of a sign-in: a 407
// answer to the tunnel (https) or to the request itself (http).
bool ProxyRefusedSignIn(CURL* handle) {
  long code = 0;
  if (curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK && code == 407) return true;
  return curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 407;
}

// Says which proxy, never with what credentials.
std::string ProxyRefusal(const std::string& proxy) {
  return "the proxy " + (proxy.empty() ? std::string() : proxy + " ") +
         "asked for a sign-in that could not be given (HTTP 407)";
}

std::string SecondsText(std::chrono::steady_clock::duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(elapsed).count());
  return text;
}

// The version file and the package: redirects followed, but never from https
// down to plain http, where anyone on the way could answer instead; an error
// status ends the transfer before its page reaches the caller.
void ApplyFileOptions(CURL* handle, OptionResult& set, const std::string& url) {
  set += curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set += curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  set += curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  set += curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, StartsWithHttps(url) ? "https" : "http,https");
  set += curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
}

// A failed setting counts as the transfer's failure; the transfer is not run.
CURLcode Perform(CURL* handle, const OptionResult& set) {
  if (set.first() != CURLE_OK) return set.first();
  return curl_easy_perform(handle);
}

// Connecting, sending and receiving failures mean the network let the
// download down; any other failure leaves a file for the digest check.
bool IsNetworkFailure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
}

// Releases libcurl's global state the probe took, after its handle.
class GlobalCurlState {
 public:
  GlobalCurlState() { curl_global_init(CURL_GLOBAL_ALL); }
  ~GlobalCurlState() { curl_global_cleanup(); }
  GlobalCurlState(const GlobalCurlState&) = delete;
  GlobalCurlState& operator=(const GlobalCurlState&) = delete;
};

// What the write callbacks tell the transfer's end about why they stopped it.
struct WriteLimit {
  std::uint64_t maxBytes;
  std::uint64_t written = 0;
  bool exceeded = false;

  // Whether bytes more stay within the limit; counts them when they do.
  bool Admit(std::size_t bytes) {
    if (bytes > maxBytes - written) {
      exceeded = true;
      return false;
    }
    written += bytes;
    return true;
  }
};

struct PackageSink {
  std::FILE* file;
  WriteLimit limit;
  int writeError = 0;  // errno of a failed write
};

std::size_t WritePackageChunk(char* data, std::size_t size, std::size_t count, void* userData) {
  auto* sink = static_cast<PackageSink*>(userData);
  const std::size_t bytes = size * count;
  if (!sink->limit.Admit(bytes)) return 0;
  errno = 0;
  if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
    sink->writeError = errno ? errno : EIO;
    return 0;
  }
  return bytes;
}

std::string MibText(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

void RemovePartialFile(const std::string& path) {
  boost::system::error_code ignored;
#ifdef _WIN32
  boost::filesystem::remove(boost::filesystem::path(wxString::FromUTF8(path).ToStdWstring()), ignored);
#else
  boost::filesystem::remove(boost::filesystem::path(path), ignored);
#endif
}

}  // namespace

HttpClient::HttpClient() : handle(curl_easy_init()) {}

HttpClient::~HttpClient() {
  if (handle) curl_easy_cleanup(handle);
}

void HttpClient::Finish(int code) {
  lastResult_ = code;
  const long status = lastStatus();
  // An answer that is neither an error nor a success (a redirect without a
  // place to go, an interim answer) brings no file either.
  if (lastResult_ == CURLE_OK && (status < 200 || status > 299)) lastResult_ = CURLE_HTTP_RETURNED_ERROR;
  if (handle && ProxyRefusedSignIn(handle)) {
    // The publisher's server was never reached: the network let the
    // transfer down, whatever libcurl made of the proxy's answer.
    lastResult_ = CURLE_COULDNT_CONNECT;
    lastFailure_ = ProxyRefusal(proxy_);
    PrintLine(stderr, "No connection: " + lastFailure_ + ".");
  } else if (lastResult_ == CURLE_OK) {
    lastFailure_.clear();
  } else if (lastResult_ == CURLE_HTTP_RETURNED_ERROR) {
    lastFailure_ = "the server answered with HTTP status " + std::to_string(status);
  } else {
    lastFailure_ = curl_easy_strerror(static_cast<CURLcode>(lastResult_));
    // A certificate refused reads the same whatever it was checked against;
    // a build with the wrong CA compiled in is told apart only here.
    if (lastResult_ == CURLE_PEER_FAILED_VERIFICATION || lastResult_ == CURLE_SSL_CACERT_BADFILE)
      lastFailure_ += " (" + trust_ + ")";
  }
}

std::string HttpClient::FetchText(const std::string& url, std::size_t maxBytes) {
  responseBuffer.clear();
  if (!handle) {
    PrintLine(stdout, "curl easy initialization failed.");
    lastFailure_ = "no transfer handle";
    return responseBuffer;
  }
  WriteLimit limit{maxBytes};
  const long timeLimit = versionFetchSeconds();
  OptionResult set;
  set += curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  set += curl_easy_setopt(handle, CURLOPT_COOKIEFILE, cookieFile());
  set += curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteResponseChunk);
  set += curl_easy_setopt(handle, CURLOPT_WRITEDATA, &limit);
  set += curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  // A server that trickles a few bytes a second passes the stall guard and
  // would hold the start-up, and later the application it ended, for
  // minutes: a few lines have their whole time limit.
  set += curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeLimit);
  ApplyFileOptions(handle, set, url);
  ApplyGuardOptions(handle, set, stallSeconds());
  if (!userAgent_.empty()) set += curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent_.c_str());
  trust_ = ApplyTrustOptions(handle, set, caFile_);
  proxy_ = ApplyProxyOptions(handle, set, url);

  const auto started = std::chrono::steady_clock::now();
  Finish(Perform(handle, set));
  if (limit.exceeded || lastResult_ == CURLE_FILESIZE_EXCEEDED)
    lastFailure_ = "the answer is larger than " + std::to_string(maxBytes) + " bytes";
  if (lastResult_ == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() - started >= std::chrono::seconds(timeLimit))
    lastFailure_ = "it did not arrive whole within " + std::to_string(timeLimit) + " s";
  if (lastResult_ != CURLE_OK) PrintLine(stdout, "curl_easy_perform() failed: ");
  // Only the bytes of a failed transfer come back, never an error page, the
  // start of an answer cut off at the limit nor the first lines of a file
  // that did not arrive in time.
  if (lastResult_ == CURLE_HTTP_RETURNED_ERROR || lastResult_ == CURLE_OPERATION_TIMEDOUT || limit.exceeded)
    responseBuffer.clear();
  return responseBuffer;
}

std::string HttpClient::DownloadFile(const std::string& url, const std::string& localPath) {
  PrintLine(stdout, "Downloading " + url);
  const auto started = std::chrono::steady_clock::now();
  // Without a handle every call below fails with CURLE_BAD_FUNCTION_ARGUMENT,
  // which ends as an ordinary failed transfer.
  const std::uint64_t maxBytes = maxPackageBytes();
  OptionResult set;
  set += curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  set += curl_easy_setopt(handle, CURLOPT_COOKIEFILE, cookieFile());

  std::vector<char> fileBuffer;
  File file = OpenUtf8File(localPath, "wb");
  if (file) UseBulkBuffer(file.get(), fileBuffer);
  if (!file) {
    ShowMessageBoxOnGuiThread(wxString::FromUTF8("fopen() failed"), wxString::FromUTF8("标题"), wxOK | wxCENTRE);
    PrintLine(stderr, "fopen() failed");
    lastFailure_ = "the package file cannot be created";
    PrintLine(stderr, "Download failed: " + lastFailure_ + ".");
    return {};
  }
  PackageSink sink{file.get(), WriteLimit{maxBytes}};
  set += curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WritePackageChunk);
  set += curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  set += curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  // The version file's time limit must not carry over from an earlier fetch
  // on this handle.
  set += curl_easy_setopt(handle, CURLOPT_TIMEOUT, 0L);
  ApplyFileOptions(handle, set, url);
  ApplyGuardOptions(handle, set, downloadConnectTimeoutSeconds());
  if (!userAgent_.empty()) set += curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent_.c_str());
  trust_ = ApplyTrustOptions(handle, set, caFile_);
  proxy_ = ApplyProxyOptions(handle, set, url);

  Finish(Perform(handle, set));
  // The last buffered bytes reach the disk only now: a full disk may show
  // itself here first.
  errno = 0;
  const bool closed = std::fclose(file.release()) == 0;
  const std::string seconds = SecondsText(std::chrono::steady_clock::now() - started);
  if (!closed && sink.writeError == 0) sink.writeError = errno ? errno : EIO;
  bool noPackage = false;
  if (sink.limit.exceeded || lastResult_ == CURLE_FILESIZE_EXCEEDED) {
    lastFailure_ = "the package is larger than " + MibText(maxBytes);
    noPackage = true;
  } else if (sink.writeError != 0) {
    lastFailure_ = "the package could not be written: " + std::string(std::strerror(sink.writeError));
    noPackage = true;
    if (lastResult_ == CURLE_OK) lastResult_ = CURLE_WRITE_ERROR;
  } else if (lastResult_ == CURLE_HTTP_RETURNED_ERROR || IsNetworkFailure(static_cast<CURLcode>(lastResult_))) {
    noPackage = true;
  }

  if (lastResult_ == CURLE_OK) {
    PrintLine(stdout, "Downloaded " + std::to_string(sink.limit.written) + " bytes in " + seconds + " s");
  } else {
    PrintLine(stderr, "Download failed after " + seconds + " s: " + lastFailure_ + ".");
    ShowMessageBoxOnGuiThread(wxString::FromUTF8("curl_easy_perform() failed:"), wxString::FromUTF8("标题"),
                              wxOK | wxCENTRE);
    PrintLine(stderr, std::string("curl_easy_perform() failed: ") +
                          curl_easy_strerror(static_cast<CURLcode>(lastResult_)));
    if (noPackage) PrintLine(stderr, "No package was downloaded: " + lastFailure_ + ".");
  }
  if (noPackage) {
    // A partial package, an error page or whatever fit on the disk is junk
    // in the installation directory.
    RemovePartialFile(localPath);
    return {};
  }
  return localPath;
}

long HttpClient::lastStatus() const {
  long status = 0;
  if (!handle || curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  return status;
}

std::string HttpClient::lastRedirect() const {
  char* url = nullptr;
  if (!handle || curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &url) != CURLE_OK || !url) return {};
  return url;
}

std::string HttpClient::lastUrl() const {
  char* url = nullptr;
  if (!handle || curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return {};
  return url;
}

long HttpClient::lastRedirectCount() const {
  long count = 0;
  if (!handle || curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &count) != CURLE_OK) return 0;
  return count;
}

std::size_t WriteResponseChunk(char* data, std::size_t size, std::size_t count, void* userData) {
  const std::size_t bytes = size * count;
  auto* limit = static_cast<WriteLimit*>(userData);
  if (limit && !limit->Admit(bytes)) return 0;
  responseBuffer.append(data, bytes);
  return bytes;
}

bool IsInternetAvailable() {
  GlobalCurlState global;
  std::unique_ptr<CURL, EasyHandleDeleter> probe(curl_easy_init());
  if (!probe) return true;

  OptionResult set;
  const std::string url = probeUrl();
  set += curl_easy_setopt(probe.get(), CURLOPT_URL, url.c_str());
  set += curl_easy_setopt(probe.get(), CURLOPT_NOBODY, 1L);
  // Any answer proves the network, so a redirect is not followed: the public
  // site's move to https would only put its certificate to the test against
  // the publisher's CA bundle.
  ApplyGuardOptions(probe.get(), set, probeConnectTimeoutSeconds());
  ApplyTrustOptions(probe.get(), set, {});
  const std::string proxy = ApplyProxyOptions(probe.get(), set, url);

  const CURLcode result = Perform(probe.get(), set);
  // Behind a proxy that wants a sign-in nothing gets further than it: the
  // answer is the proxy's, not the site's.
  if (ProxyRefusedSignIn(probe.get())) {
    PrintLine(stderr, "No connection: " + ProxyRefusal(proxy) + ".");
    return false;
  }
  if (result != CURLE_OK) {
    PrintLine(stderr, std::string("Curl error: ") + curl_easy_strerror(result));
    return false;
  }
  return true;
}

std::string UserAgentSystem() {
#ifdef _WIN32
  return "Windows";
#else
  utsname names;
  if (uname(&names) != 0) return "unknown";
  return names.sysname;
#endif
}

std::string UserAgent() {
  // Read once: the installed version does not change before the last request
  // of a run, the digest fetch, which comes before the copy.
  static const std::string agent = [] {
    const std::string installed = InstalledFileVersion();
    return std::string("TessalineUpdater/") + updaterVersion() + " (" + UserAgentSystem() + "; Tessaline " +
           (installed.empty() ? std::string("unknown") : installed) + ")";
  }();
  return agent;
}
