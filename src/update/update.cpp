#include "update/update.h"

#include "update/guicall.h"
#include "update/handles.h"
#include "update/install.h"
#include "update/log.h"
#include "update/platform.h"
#include "update/settings.h"
#include "update/zipnames.h"

#include <wx/file.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/string.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#ifdef _WIN32
#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#endif
#include <boost/xpressive/xpressive_dynamic.hpp>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <locale>
#include <memory>
#include <stdexcept>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

void PrintLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  LogLine(line);
}

void UseUtf8PathNames() {
#ifdef _WIN32
  boost::filesystem::path::imbue(std::locale(std::locale::classic(), new boost::filesystem::detail::utf8_codecvt_facet));
#endif
}

void IgnoreOpenSslConfigurationFiles() {
#ifdef _WIN32
  // Once initialised without its configuration, the library ignores later
  // requests to load one, libcurl's included.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
}

boost::filesystem::path PathOf(const std::string& utf8) {
#ifdef _WIN32
  return boost::filesystem::path(Widen(utf8));
#else
  return boost::filesystem::path(utf8);
#endif
}

std::string Utf8Of(const boost::filesystem::path& path) {
#ifdef _WIN32
  return Narrow(path.wstring());
#else
  return path.string();
#endif
}

File OpenUtf8File(const std::string& path, const char* mode) {
#ifdef _WIN32
  // The narrow C runtime would read the name in the ANSI code page.
  return File(_wfopen(wxString::FromUTF8(path).wc_str(), wxString::FromUTF8(mode).wc_str()));
#else
  return File(std::fopen(path.c_str(), mode));
#endif
}

namespace {

// The C library's default buffer is one disk block: a package of hundreds of
// megabytes would cost a system call every 4 KiB, which dominates its
// download and digest check. The buffer must outlive the stream.
constexpr std::size_t kBulkStreamBufferBytes = 256 * 1024;

void UseBulkBuffer(std::FILE* file, std::vector<char>& buffer) {
  buffer.resize(kBulkStreamBufferBytes);
  // Only speed depends on it: a refusal leaves the default buffer.
  (void)std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
}

}  // namespace

// ===========================================================================
// Network
// ===========================================================================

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
  const std::string ca = caFile();
  if (!ca.empty()) {
    set += curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
  } else {
#ifdef _WIN32
    // OpenSSL brings no trust store on Windows: the system's is the one
    // every other program there trusts.
    set += curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  const std::string agent = UserAgent();
  set += curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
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
  if (lastResult_ == CURLE_OK)
    lastFailure_.clear();
  else if (lastResult_ == CURLE_HTTP_RETURNED_ERROR)
    lastFailure_ = "the server answered with HTTP status " + std::to_string(status);
  else
    lastFailure_ = curl_easy_strerror(static_cast<CURLcode>(lastResult_));
}

std::string HttpClient::FetchText(const std::string& url, std::size_t maxBytes) {
  responseBuffer.clear();
  if (!handle) {
    PrintLine(stdout, "curl easy initialization failed.");
    lastFailure_ = "no transfer handle";
    return responseBuffer;
  }
  WriteLimit limit{maxBytes};
  OptionResult set;
  set += curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  set += curl_easy_setopt(handle, CURLOPT_COOKIEFILE, cookieFile());
  set += curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteResponseChunk);
  set += curl_easy_setopt(handle, CURLOPT_WRITEDATA, &limit);
  set += curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  ApplyFileOptions(handle, set, url);
  ApplyGuardOptions(handle, set, stallSeconds());
  if (!caFile_.empty()) set += curl_easy_setopt(handle, CURLOPT_CAINFO, caFile_.c_str());

  Finish(Perform(handle, set));
  if (limit.exceeded || lastResult_ == CURLE_FILESIZE_EXCEEDED)
    lastFailure_ = "the answer is larger than " + std::to_string(maxBytes) + " bytes";
  if (lastResult_ != CURLE_OK) PrintLine(stdout, "curl_easy_perform() failed: ");
  // Only the bytes of a failed transfer come back, never an error page nor
  // the start of an answer cut off at the limit.
  if (lastResult_ == CURLE_HTTP_RETURNED_ERROR || limit.exceeded) responseBuffer.clear();
  return responseBuffer;
}

std::string HttpClient::DownloadFile(const std::string& url, const std::string& localPath) {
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
    return {};
  }
  PackageSink sink{file.get(), WriteLimit{maxBytes}};
  set += curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WritePackageChunk);
  set += curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  set += curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  ApplyFileOptions(handle, set, url);
  ApplyGuardOptions(handle, set, downloadConnectTimeoutSeconds());
  if (!caFile_.empty()) set += curl_easy_setopt(handle, CURLOPT_CAINFO, caFile_.c_str());

  Finish(Perform(handle, set));
  // The last buffered bytes reach the disk only now: a full disk may show
  // itself here first.
  errno = 0;
  const bool closed = std::fclose(file.release()) == 0;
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

  if (lastResult_ != CURLE_OK) {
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

  const CURLcode result = Perform(probe.get(), set);
  if (result != CURLE_OK) {
    PrintLine(stderr, std::string("Curl error: ") + curl_easy_strerror(result));
    return false;
  }
  return true;
}

namespace {

std::string SystemName() {
#ifdef _WIN32
  return "Windows";
#else
  utsname names;
  if (uname(&names) != 0) return "unknown";
  return names.sysname;
#endif
}

}  // namespace

std::string UserAgent() {
  // Read once: the installed version does not change before the last request
  // of a run, the digest fetch, which comes before the copy.
  static const std::string agent = [] {
    const std::string installed = InstalledFileVersion();
    return std::string("TessalineUpdater/") + updaterVersion() + " (" + SystemName() + "; Tessaline " +
           (installed.empty() ? std::string("unknown") : installed) + ")";
  }();
  return agent;
}

// ===========================================================================
// Versions
// ===========================================================================

bool operator==(const VersionInfo& a, const VersionInfo& b) {
  return a.majorMinor == b.majorMinor && a.build == b.build;
}

VersionInfo ParseVersionLine(const std::string& versionFileText) {
  VersionInfo record;
  std::string line = versionFileText;
  const std::size_t lineFeed = line.find('\n');
  if (lineFeed != std::string::npos) {
    line.erase(lineFeed);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  }
  // A line without "." is no version at all (often an error page): it gives
  // the record of a version file that was not read.
  const std::size_t dot = line.rfind('.');
  if (line.empty() || dot == std::string::npos) return record;
  record.majorMinor = line.substr(0, dot);
  record.build = line.substr(dot + 1);
  return record;
}

namespace {

// The four numbers of the installed executable's file version, or nullopt
// with the console line that says why (not written here).
std::optional<std::array<unsigned, 4>> ReadFileVersion(std::string& failureLine) {
  const std::string fileName = applicationExecutable();
  const std::uint32_t size = VersionResourceSize(fileName);
  std::vector<unsigned char> block;
  if (size == 0 || !ReadVersionResource(fileName, size, block)) {
    failureLine = "无法获取文件版本信息";
    return std::nullopt;
  }
  FixedFileVersion fixed;
  if (!QueryFixedFileInfo(block, fixed)) {
    failureLine = "Unable to obtain the file version number";
    return std::nullopt;
  }
  return std::array<unsigned, 4>{fixed.fileVersionMS >> 16, fixed.fileVersionMS & 0xFFFFu,
                                 fixed.fileVersionLS >> 16, fixed.fileVersionLS & 0xFFFFu};
}

std::string Dotted(const std::array<unsigned, 4>& numbers) {
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) + "." +
         std::to_string(numbers[3]);
}

// One or more decimal digits whose value fits a 16-bit part of a file version.
bool IsVersionNumber(const std::string& text) {
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

std::optional<VersionInfo> GetLocalVersion() {
  std::string failureLine;
  const std::optional<std::array<unsigned, 4>> numbers = ReadFileVersion(failureLine);
  if (!numbers) {
    PrintLine(stdout, failureLine);
    return std::nullopt;
  }
  PrintLine(stdout, "版本号：" + Dotted(*numbers));
  return VersionInfo{std::to_string((*numbers)[0]) + "." + std::to_string((*numbers)[1]),
                     std::to_string((*numbers)[2])};
}

std::string InstalledFileVersion() {
  std::string ignored;
  const std::optional<std::array<unsigned, 4>> numbers = ReadFileVersion(ignored);
  return numbers ? Dotted(*numbers) : std::string();
}

bool IsPublishedVersion(const VersionInfo& remote) {
  const std::size_t dot = remote.majorMinor.find('.');
  if (dot == std::string::npos) return false;
  return IsVersionNumber(remote.majorMinor.substr(0, dot)) && IsVersionNumber(remote.majorMinor.substr(dot + 1)) &&
         IsVersionNumber(remote.build);
}

VersionInfo GetRemoteVersion() {
  HttpClient client;
  return ParseVersionLine(client.FetchText(versionUrl()));
}

std::optional<VersionInfo> FetchPublishedVersion(std::string& why) {
  HttpClient client;
  const std::string text = client.FetchText(versionUrl());
  if (client.lastResult() != 0 || text.empty()) {
    why = "the version file could not be read: " +
          (client.lastFailure().empty() ? std::string("it is empty") : client.lastFailure());
    return std::nullopt;
  }
  const VersionInfo record = ParseVersionLine(text);
  if (!IsPublishedVersion(record)) {
    why = "the first line of the version file is not a version";
    return std::nullopt;
  }
  return record;
}

bool PackageUpdateDue(const std::optional<VersionInfo>& local, const VersionInfo& remote) {
  if (!local) {
    // Nothing installed can be read, so any published version is newer; the
    // published one must still be a number, as it is below.
    std::stoi(remote.majorMinor);
    std::stoi(remote.build);
    return true;
  }
  // Only the leading number of majorMinor counts: the minor number takes no
  // part in the decision.
  if (std::stoi(remote.majorMinor) > std::stoi(local->majorMinor)) return true;
  return std::stoi(remote.build) > std::stoi(local->build);
}

// ===========================================================================
// Verification
// ===========================================================================

namespace {

constexpr std::size_t kMd5ChunkBytes = 4096;

// -1 for "=" and for every character outside the standard alphabet: both end
// the value, so a line break or a URL-safe "-" cuts the signature short.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string DigestFieldOf(const std::string& text) {
  const std::size_t key = text.find("md5");
  if (key == std::string::npos) return text;
  const std::size_t value = key + 4;  // the key and its one separator character
  if (value >= text.size()) return {};
  return text.substr(value);
}

std::string GetRemoteDigest() {
  HttpClient client;
  return DigestFieldOf(client.FetchText(versionUrl()));
}

std::string Base64Decode(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    const int value = Base64Value(static_cast<unsigned char>(c));
    if (value < 0) break;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
      bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
      bytes.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    bytes.push_back(static_cast<char>((group >> 4) & 0xFF));
  } else if (count == 3) {
    bytes.push_back(static_cast<char>((group >> 10) & 0xFF));
    bytes.push_back(static_cast<char>((group >> 2) & 0xFF));
  }
  return bytes;
}

std::string RsaPublicDecrypt(const unsigned char* data, std::int32_t length, const std::string& pemKey) {
  Bio bio(BIO_new_mem_buf(pemKey.c_str(), -1));
  if (!bio) {
    PrintLine(stdout, "BIO_new_mem_buf failed");
    return {};
  }
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  bio.reset();
  // Only an RSA key may vouch for a package: another key type in the same PEM
  // wrapper is as unusable as no key at all.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    PrintLine(stdout, "PEM_read_bio_RSA_PUBKEY failed");
    return {};
  }

  const int modulusBytes = EVP_PKEY_get_size(key.get());
  std::string message(modulusBytes > 0 ? static_cast<std::size_t>(modulusBytes) : 0, '\0');
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t recovered = message.size();
  const bool ok = modulusBytes > 0 && length >= 0 && (data || length == 0) && ctx &&
                  EVP_PKEY_verify_recover_init(ctx.get()) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(&message[0]), &recovered,
                                          data, static_cast<std::size_t>(length)) > 0;
  if (!ok) {
    ERR_clear_error();
    PrintLine(stdout, "RSA_public_decrypt failed");
    return {};
  }
  // The digest search relies on zero bytes after the message, whatever the
  // provider left in the rest of the buffer.
  if (recovered < message.size()) std::fill(message.begin() + static_cast<std::ptrdiff_t>(recovered), message.end(), '\0');
  return message;
}

std::string FileMd5Hex(const std::string& path) {
  std::vector<char> fileBuffer;
  File file = OpenUtf8File(path, "rb");
  if (!file) return {};
  UseBulkBuffer(file.get(), fileBuffer);
  DigestCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) <= 0) return {};

  // One fixed buffer, so a package of any size is hashed in constant memory.
  std::array<unsigned char, kMd5ChunkBytes> chunk;
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (got == chunk.size()) {
      if (EVP_DigestUpdate(ctx.get(), chunk.data(), got) <= 0) return {};
      continue;
    }
    // A read error (a directory opened as a file, a failing disk) must not
    // pass off the digest of the bytes before it as the file's digest.
    if (!std::feof(file.get())) return {};
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), got) <= 0) return {};
    break;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) <= 0) return {};
  static const char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digestLength * 2);
  for (unsigned int i = 0; i < digestLength; ++i) {
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 0x0F]);
  }
  return hex;
}

bool DigestCheckPasses(const std::string& message, const std::string& digestText) {
  return !digestText.empty() && message.find(digestText) != std::string::npos;
}

// ===========================================================================
// Extraction
// ===========================================================================

namespace {

constexpr std::size_t kExtractChunkBytes = 256 * 1024;

bool IsSeparator(wxUniChar c) { return c == '/' || c == '\\'; }

// Windows trims trailing dots and blanks from every path component, so ".. "
// or "..." reaches the parent as ".." does; a component of blanks alone names
// nothing at all.
bool IsParentLike(const wxString& component) {
  if (component.empty() || component == wxS(".")) return false;
  for (wxUniChar c : component)
    if (c != '.' && c != ' ') return false;
  return true;
}

// A hostile or careless archive may name entries like ../x, /etc/x, C:\x or
// \\server\share\x. Such a name is read with both separators, because Windows
// honours either: nothing may land outside the target.
bool EntryStaysInsideTarget(const wxString& storedName) {
  if (storedName.empty()) return true;
  if (IsSeparator(storedName[0])) return false;
  std::size_t componentStart = 0;
  for (std::size_t i = 0; i <= storedName.length(); ++i) {
    if (i < storedName.length() && !IsSeparator(storedName[i])) continue;
    const wxString component = storedName.Mid(componentStart, i - componentStart);
    if (IsParentLike(component)) return false;
    // A drive (C:) or volume prefix only ever stands in the first component.
    if (componentStart == 0 && component.Find(':') != wxNOT_FOUND) return false;
    componentStart = i + 1;
  }
  return true;
}

// The archive reader's own form of a stored name (its GetInternalName):
// leading separators and "./" dropped, a directory's trailing separator too.
wxString ReaderFormOf(wxString name) {
  if (!name.empty() && IsSeparator(name.Last())) name.RemoveLast();
  while (!name.empty() && IsSeparator(name[0])) name.erase(0, 1);
  while (name.length() >= 2 && name[0] == '.' && IsSeparator(name[1])) name.erase(0, 2);
  if (name == wxS(".") || name == wxS("..")) name.clear();
  return name;
}

boost::filesystem::path NativePathOf(const wxString& text) {
#ifdef _WIN32
  return boost::filesystem::path(text.ToStdWstring());
#else
  return boost::filesystem::path(std::string(text.ToUTF8().data()));
#endif
}

wxString OutputFailureText(const wxString& prefix, const wxString& name) {
  return wxS("CREATE OUTPUT FILE") + prefix + name + wxS("ERROR !");
}

// Copies the current entry into outputPath; false unless every byte arrived,
// the archive's length and CRC agree and the file closed.
bool WriteEntry(wxZipInputStream& zip, const wxString& outputPath, std::vector<char>& chunk) {
  // The file is ours, not a stream's: a stream that owns its file forces it
  // to disk when it closes, thousands of waits for the disk in a package of
  // thousands of files.
  wxLogNull quiet;
  wxFile file;
  bool ok = file.Open(outputPath, wxFile::write);
  while (ok) {
    const std::size_t got = zip.Read(chunk.data(), chunk.size()).LastRead();
    if (got == 0) break;
    ok = file.Write(chunk.data(), got) == got;
  }
  // The reader sets end-of-file only when the entry's length and CRC match
  // what the archive states; a damaged or cut entry ends in a read error.
  ok = ok && zip.GetLastError() == wxSTREAM_EOF;
  ok = file.Close() && ok;
  return ok;
}

}  // namespace

bool ExtractZipFiles(const wxString& zipPath, const wxString& targetDir) {
  return ExtractZipFiles(zipPath, targetDir, wxString());
}

bool ExtractZipFiles(const wxString& zipPath, const wxString& targetDir, const wxString& folder) {
  const wxUniChar separator = wxFileName::GetPathSeparator();
  wxString prefix = targetDir;
  if (prefix.empty() || prefix.Last() != separator) prefix += separator;

  // The library's own "cannot open" records would double ours; one record per
  // failure is what the log shows.
  std::unique_ptr<wxFileInputStream> archive;
  {
    wxLogNull quiet;
    archive.reset(new wxFileInputStream(zipPath));
  }
  if (!archive->IsOk()) {
    wxLogError("%s", wxS("open ZIP FILE") + zipPath + wxS("ERROR!"));
    return false;
  }
  // Names are read as UTF-8 so they come out the same whatever the locale;
  // the stored bytes beside them say what the reader made of them.
  wxZipInputStream zip(*archive, wxConvUTF8);
  CentralDirectoryNames stored(zipPath);
  std::vector<char> chunk(kExtractChunkBytes);

  for (std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry()); entry; entry.reset(zip.GetNextEntry())) {
    const wxString name = entry->GetName(wxPATH_NATIVE);
    StoredEntryName storedName;
    // A name that is no UTF-8 would be written under a name other than the
    // package's, or not at all; so would one whose stored form the reader
    // read differently.
    if (!stored.Next(storedName) || !IsValidUtf8(storedName.bytes) ||
        ReaderFormOf(wxString::FromUTF8(storedName.bytes.data(), storedName.bytes.size())) !=
            entry->GetInternalName()) {
      wxLogError("%s", OutputFailureText(prefix, name));
      return false;
    }
    const wxString storedText = wxString::FromUTF8(storedName.bytes.data(), storedName.bytes.size());
    if (!EntryStaysInsideTarget(storedText)) continue;
    const wxString internal = entry->GetInternalName();
    if (!folder.empty() && internal != folder && !internal.StartsWith(folder + wxS("/"))) {
      wxLogError("%s", wxS("PACKAGE ENTRY OUTSIDE ") + folder + wxS(": ") + internal);
      return false;
    }

    const wxString directory = prefix + wxFileName(name).GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
    if (!wxFileName::DirExists(directory)) {
      wxLogNull quiet;
      wxFileName::Mkdir(directory, 0777, wxPATH_MKDIR_FULL);
    }
    const wxString outputPath = prefix + name;
    if (!wxFileName::DirExists(directory) || boost::filesystem::is_directory(NativePathOf(outputPath))) {
      // A folder that could not be made loses the package's files as surely
      // as a file that could not be written.
      if (!entry->IsDir() && !wxFileName::DirExists(directory)) {
        wxLogError("%s", OutputFailureText(prefix, name));
        return false;
      }
      continue;
    }
    if (entry->IsDir()) continue;
    if (!WriteEntry(zip, outputPath, chunk)) {
      wxLogError("%s", OutputFailureText(prefix, name));
      return false;
    }
  }
  // The reader stops at a damaged directory as it stops at the end of one.
  if (zip.GetLastError() != wxSTREAM_EOF) {
    wxLogError("%s", wxS("open ZIP FILE") + zipPath + wxS("ERROR!"));
    return false;
  }
  return true;
}

// ===========================================================================
// Files
// ===========================================================================

namespace {

// Compiled wildcards, kept for the life of the process so each is translated
// once. The function-local static makes concurrent first calls safe; later
// lookups rely on FindFiles being called from one thread at a time.
boost::xpressive::sregex_compiler& WildcardCache() {
  static boost::xpressive::sregex_compiler compiler;
  return compiler;
}

}  // namespace

std::string WildcardToRegex(const std::string& pattern) {
  std::string expression = pattern;
  boost::algorithm::replace_all(expression, ".", "\\.");
  boost::algorithm::replace_all(expression, "*", ".*");
  return expression;
}

std::vector<boost::filesystem::path> FindFiles(const boost::filesystem::path& dir, const std::string& pattern) {
  namespace fs = boost::filesystem;
  std::vector<fs::path> found;
  // No file has an empty name, and the cache cannot hold an unnamed entry.
  if (pattern.empty()) return found;

  boost::xpressive::sregex_compiler& cache = WildcardCache();
  boost::xpressive::sregex& expression = cache[pattern];
  // An empty slot is a wildcard not compiled yet, or one whose compilation
  // threw last time: either way, try again.
  if (expression.regex_id() == 0) expression = cache.compile(WildcardToRegex(pattern));

  if (!fs::exists(dir) || !fs::is_directory(dir)) return found;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    if (fs::is_directory(it->status())) continue;
    if (boost::xpressive::regex_match(it->path().filename().string(), expression)) found.push_back(it->path());
  }
  return found;
}

unsigned CopyFiles(const boost::filesystem::path& fromDir, const std::string& toDir, const std::string& pattern) {
  namespace fs = boost::filesystem;
  if (!fs::is_directory(fromDir)) {
    PrintLine(stdout, "The original file cannot be a file");
    return 0;
  }
  const std::vector<fs::path> files = FindFiles(fromDir, pattern);
  if (files.empty()) {
    PrintLine(stdout, "目录中没有文件,自动跳过拷贝");
    return 0;
  }

  const std::size_t fromLength = fromDir.string().size();
  for (const fs::path& file : files) {
    const std::string source = file.string();
    fs::path destination(toDir);
    destination /= fs::path(source.substr(fromLength));
    const fs::path parent = destination.parent_path();
    if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
    PrintLine(stdout, "源文件: " + source + " 拷贝到: " + toDir);
    if (fs::exists(destination)) fs::remove(destination);
    fs::copy_file(file, destination);
  }
  PrintLine(stdout, "拷贝总文件数: " + std::to_string(files.size()));
  return static_cast<unsigned>(files.size());
}

bool DeletePath(std::string path) {
  const boost::filesystem::path target(path);
  if (!boost::filesystem::exists(target)) {
    PrintLine(stdout, "File not found.");
    return false;
  }
  boost::filesystem::remove_all(target);
  PrintLine(stdout, "File deleted successfully.");
  return true;
}

// ===========================================================================
// Installation
// ===========================================================================

// The package name is built from the published version line, which the
// signature does not cover. Anything but a plain name ending in ".zip" could
// steer the download, extraction, copy and removal to another directory (a
// stem of ".." would remove the installation's parent), so it never gets that far.
bool IsPlainPackageName(const std::string& fileName) {
  static const std::string kSuffix = ".zip";
  if (fileName.size() <= kSuffix.size()) return false;
  if (fileName.compare(fileName.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  if (fileName.find_first_of("/\\:") != std::string::npos) return false;
  const std::string stem = fileName.substr(0, fileName.size() - kSuffix.size());
  return stem != "." && stem != "..";
}

namespace {

// Removes a file or tree if it is there, without a console line; throws
// filesystem_error when it stays.
void RemoveQuietly(const std::string& path) { boost::filesystem::remove_all(boost::filesystem::path(path)); }

bool ReportDamagedPackage() {
  ShowMessageBoxOnGuiThread(wxGetTranslation(wxString::FromUTF8("The downloaded file has errors")),
                            wxString::FromUTF8("Message"), wxOK | wxCENTRE);
  return false;
}

}  // namespace

std::string ExecutableDirectory() {
  // Not wxStandardPaths: under the C locale it cannot convert a path with
  // non-ASCII characters and gives an empty one, which would put the package
  // and the restart at the file-system root.
  const std::string self = RunningExecutablePath();
  const std::string::size_type cut = self.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : self.substr(0, cut);
}

bool InstallPackageIn(const std::string& exeDir, std::string fileName) {
  const std::string dirPrefix = exeDir + kPathSeparator;
  if (!IsPlainPackageName(fileName)) return ReportDamagedPackage();

  const std::string signature = Base64Decode(GetRemoteDigest());
  const std::string message = RsaPublicDecrypt(reinterpret_cast<const unsigned char*>(signature.data()),
                                               static_cast<std::int32_t>(signature.size()), verificationKey());
  const std::string digestText = FileMd5Hex(dirPrefix + fileName);
  if (!DigestCheckPasses(message, digestText)) return ReportDamagedPackage();

  const std::string stem = fileName.substr(0, fileName.size() - 4);
  // A folder of that name left from an earlier run would mix its files into
  // this package's.
  RemoveQuietly(dirPrefix + stem);
  BeginInstallation(exeDir, fileName, stem);
  const bool extracted = ExtractZipFiles(wxString::FromUTF8(dirPrefix + fileName), wxString::FromUTF8(dirPrefix),
                                         wxString::FromUTF8(stem));
  DeletePath(dirPrefix + fileName);
  if (!extracted) {
    // Nothing of a package that did not come out whole goes over the
    // installation. The archive goes too: it was signed, so another download
    // would bring the same bytes, and a full disk needs the room.
    AbandonInstallation(exeDir, fileName, stem);
    throw std::runtime_error("the package " + fileName + " could not be extracted whole; nothing was installed");
  }
  InstallExtractedFolder(exeDir, fileName, stem);
  return true;
}

bool InstallPackage(std::string fileName) { return InstallPackageIn(ExecutableDirectory(), std::move(fileName)); }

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
