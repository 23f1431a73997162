// The HTTP client and the connectivity probe against a real local server.
#include <gtest/gtest.h>

#include "support/server.h"
#include "support/testing.h"
#include "update/network.h"
#include "update/versions.h"

#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <curl/curl.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace testing_support;
namespace fs = boost::filesystem;

namespace {

const std::string kCaption = "标题";
const std::string kFopenBox = "fopen() failed";
const std::string kTransferBox = "curl_easy_perform() failed:";
const std::string kFetchFailedLine = "curl_easy_perform() failed: ";
// The server's status page for /status/404 (see testserver.py).
const std::string kNotFoundPage =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
    "<p>The server answered 404 Not Found.</p></body></html>\n";

bool HasLine(const std::string& output, const std::string& line) {
  const auto lines = Lines(output);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string TransferFailedLine(CURLcode code) { return kFetchFailedLine + curl_easy_strerror(code); }

// Whether this process still holds a descriptor on path: a download must
// close its file on every way out.
bool OpenInThisProcess(const std::string& path) {
  const fs::path wanted = fs::canonical(path);
  for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) {
    boost::system::error_code ec;
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (!ec && target == wanted) return true;
  }
  return false;
}

// Answers a message box with OK after checking its text, caption and style,
// and counts it, so a test can tell whether the caller waited for it.
class MessageBoxIs : public wxExpectModalBase<wxMessageDialog, MessageBoxIs> {
 public:
  MessageBoxIs(const std::string& text, const std::string& caption, std::atomic<int>* shown)
      : text_(text), caption_(caption), shown_(shown) {}

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    EXPECT_EQ(std::string(dialog->GetMessage().ToUTF8()), text_);
    EXPECT_EQ(std::string(dialog->GetCaption().ToUTF8()), caption_);
    EXPECT_TRUE(dialog->GetMessageDialogStyle() & wxOK);
    EXPECT_TRUE(dialog->GetMessageDialogStyle() & wxCENTRE);
    ++*shown_;
    return wxID_OK;
  }
  wxString GetDefaultDescription() const override { return wxString::FromUTF8("message box \"" + text_ + "\""); }

 private:
  std::string text_;
  std::string caption_;
  std::atomic<int>* shown_;
};

struct DownloadRun {
  std::string result;
  std::int32_t lastResult = -1;
  std::string errors;            // standard error while it ran
  int boxesShown = 0;
  int boxesBeforeReturn = -1;    // boxes handled when DownloadFile returned
};

// DownloadFile on a worker thread, as the updater runs it, with the GUI
// thread showing its boxes. expectedBox empty: any box fails the test.
DownloadRun DownloadOnWorker(const std::string& url, const std::string& localPath, const std::string& expectedBox) {
  DownloadRun run;
  std::atomic<int> shown{0};
  const std::function<void()> work = [&] {
    HttpClient client;
    run.result = client.DownloadFile(url, localPath);
    run.boxesBeforeReturn = shown.load();
    run.lastResult = client.lastResult();
  };
  ::testing::internal::CaptureStderr();
  if (expectedBox.empty()) {
    wxTestingModalHook noBoxes(__FILE__, __LINE__, "DownloadOnWorker");
    RunOnWorker(work);
    noBoxes.CheckUnmetExpectations();
  } else {
    wxTEST_DIALOG(RunOnWorker(work), MessageBoxIs(expectedBox, kCaption, &shown));
  }
  run.errors = ::testing::internal::GetCapturedStderr();
  run.boxesShown = shown.load();
  return run;
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    versionText_ = "1.2.4\r\nmd5:c2lnbmF0dXJl\n";
    nulText_ = std::string("a\0b\0\0c\0", 7);
    // Large enough for libcurl to hand over in many pieces, with every byte
    // value in it.
    for (int i = 0; i < 200000; ++i) blob_.push_back(static_cast<char>((i * 7919 + i / 251) & 0xff));
    WriteFile(root_ / "version", versionText_);
    WriteFile(root_ / "nul.txt", nulText_);
    WriteFile(root_ / "blob.bin", blob_);
  }

  std::string RefusedUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/" + path;
  }

  TempDir root_{"tsl-net-root"};
  TempDir out_{"tsl-net-out"};
  std::string versionText_;
  std::string nulText_;
  std::string blob_;
};

// ---- FetchText ------------------------------------------------------------------

TEST_F(NetworkTest, FetchTextReturnsEveryByteOfTheBody) {
  TestServer http(root_.str(), false);
  TestServer https(root_.str(), true);
  ScopedEnv ca("TESSALINE_CA_FILE", TestCa::Get().ca);
  struct Case {
    const char* path;
    bool overHttps;
    const std::string& body;
  } cases[] = {
      {"version", false, versionText_},
      {"chunked/version", false, versionText_},
      {"nul.txt", false, nulText_},
      {"chunked/nul.txt", false, nulText_},
      {"chunked/blob.bin", false, blob_},
      {"blob.bin", true, blob_},
      {"chunked/version", true, versionText_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.overHttps ? " over HTTPS" : " over HTTP"));
    HttpClient client;
    ::testing::internal::CaptureStdout();
    const std::string body =
        client.FetchText((c.overHttps ? https : http).Url(c.path), std::max(kMaxFetchBytes, c.body.size()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(client.lastResult(), CURLE_OK);
    EXPECT_EQ(body.size(), c.body.size());
    EXPECT_TRUE(body == c.body);
  }
}

TEST_F(NetworkTest, EachFetchReturnsOnlyItsOwnBody) {
  TestServer server(root_.str(), false);
  HttpClient first;
  EXPECT_EQ(first.FetchText(server.Url("version")), versionText_);
  HttpClient second;
  EXPECT_TRUE(second.FetchText(server.Url("nul.txt")) == nulText_);

  // A fetch that fails before any byte arrives gives nothing, not the
  // previous body.
  HttpClient third;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(third.FetchText(RefusedUrl("version")), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kFetchFailedLine + "\n");
  EXPECT_EQ(third.lastResult(), CURLE_COULDNT_CONNECT);
}

TEST_F(NetworkTest, FetchTextTakesNoErrorPageForTheFile) {
  TestServer server(root_.str(), false);
  struct Case {
    const char* path;
    long status;
  } cases[] = {{"Tessaline/version", 404}, {"status/500", 500}, {"redirect/status/503", 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient client;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(client.FetchText(server.Url(c.path)), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kFetchFailedLine + "\n");
    EXPECT_EQ(client.lastResult(), CURLE_HTTP_RETURNED_ERROR);
    EXPECT_EQ(client.lastStatus(), c.status);
    EXPECT_EQ(client.lastFailure(), "the server answered with HTTP status " + std::to_string(c.status));
  }
}

TEST_F(NetworkTest, FetchTextFollowsUpToFiveRedirectsNeverDownToHttp) {
  TestServer http(root_.str(), false);
  TestServer https(root_.str(), true);
  TestServer downThere(root_.str(), false);
  ScopedEnv ca("TESSALINE_CA_FILE", TestCa::Get().ca);
  const std::string toHttp = "goto/http/" + std::to_string(downThere.port()) + "/version";
  const std::string toHttps = "goto/https/" + std::to_string(https.port()) + "/version";
  struct Case {
    const char* name;
    std::string url;
    CURLcode code;
  } cases[] = {
      {"one redirect", http.Url("redirect/version"), CURLE_OK},
      {"five redirects", https.Url("redirect/redirect/redirect/redirect/redirect/version"), CURLE_OK},
      {"six redirects", https.Url("redirect/redirect/redirect/redirect/redirect/redirect/version"),
       CURLE_TOO_MANY_REDIRECTS},
      {"a loop", https.Url("loop/version"), CURLE_TOO_MANY_REDIRECTS},
      {"from http up to https", http.Url(toHttps), CURLE_OK},
      {"from https down to http", https.Url(toHttp), CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client;
    ::testing::internal::CaptureStdout();
    const std::string body = client.FetchText(c.url);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(client.lastResult(), c.code) << client.lastFailure();
    EXPECT_EQ(body, c.code == CURLE_OK ? versionText_ : "");
  }
  // The way down to plain http was never taken.
  EXPECT_EQ(downThere.Requests(), std::vector<std::string>{});
}

TEST_F(NetworkTest, FetchTextStopsAtItsLimit) {
  TestServer server(root_.str(), false);
  const std::size_t limit = 1000;
  WriteFile(root_ / "at-limit", std::string(limit, 'a'));
  WriteFile(root_ / "beyond-limit", std::string(limit + 1, 'b'));
  struct Case {
    const char* path;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {"at-limit", limit, true},
      {"chunked/at-limit", limit, true},
      {"beyond-limit", limit, false},           // refused on its announced length
      {"chunked/beyond-limit", limit, false},   // refused while it arrives
      {"endless/version", kMaxFetchBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient client;
    ::testing::internal::CaptureStdout();
    const std::string body = client.FetchText(server.Url(c.path), c.limit);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.fits) {
      EXPECT_EQ(body.size(), limit);
      EXPECT_EQ(client.lastResult(), CURLE_OK);
    } else {
      EXPECT_EQ(body, "");
      EXPECT_NE(client.lastResult(), CURLE_OK);
      EXPECT_EQ(client.lastFailure(), "the answer is larger than " + std::to_string(c.limit) + " bytes");
      EXPECT_EQ(out, kFetchFailedLine + "\n");
    }
  }
}

TEST_F(NetworkTest, ConnectTimeOutsCoverAHandshakeThatNeverCompletes) {
  // The port takes the connection and never answers the TLS hello; without a
  // connect time-out libcurl would wait 300 s there.
  const std::string url = "https://127.0.0.1:" + std::to_string(MutePort()) + "/Tessaline/version";
  ScopedEnv stall("TESSALINE_STALL_SECONDS", "1");
  ScopedEnv download("TESSALINE_DOWNLOAD_CONNECT_SECONDS", "1");
  ScopedEnv probeTimeOut("TESSALINE_PROBE_CONNECT_SECONDS", "1");
  ScopedEnv probe("TESSALINE_PROBE_URL", url);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
  };

  auto start = Clock::now();
  HttpClient fetch;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(fetch.FetchText(url), "");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fetch.lastResult(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(seconds(start), 9);

  start = Clock::now();
  const std::string target = out_ / "Tessaline-1.2.4.zip";
  const DownloadRun run = DownloadOnWorker(url, target, kTransferBox);
  EXPECT_EQ(run.lastResult, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(seconds(start), 9);

  start = Clock::now();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(IsInternetAvailable());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(HasLine(errors, std::string("Curl error: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))) << errors;
  EXPECT_LT(seconds(start), 9);
}

TEST_F(NetworkTest, FailedFetchesReturnWhatArrivedAndSayTheyFailed) {
  TestServer http(root_.str(), false);
  TestServer untrusted(root_.str(), TestCa::Untrusted());
  ScopedEnv ca("TESSALINE_CA_FILE", TestCa::Get().ca);
  struct Case {
    const char* name;
    std::string url;
    bool stallGuardOfOneSecond;
    std::string body;
    CURLcode code;
  } cases[] = {
      {"connection refused", RefusedUrl("version"), false, "", CURLE_COULDNT_CONNECT},
      {"closed mid-body", http.Url("break/blob.bin"), false, blob_.substr(0, blob_.size() / 2), CURLE_PARTIAL_FILE},
      {"stalled after the headers", http.Url("stall/version"), true, "", CURLE_OPERATION_TIMEDOUT},
      {"no answer at all", http.Url("silent/version"), true, "", CURLE_OPERATION_TIMEDOUT},
      {"certificate of another CA", untrusted.Url("version"), false, "", CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> stall;
    if (c.stallGuardOfOneSecond) stall.emplace("TESSALINE_STALL_SECONDS", "1");
    HttpClient client;
    ::testing::internal::CaptureStdout();
    const std::string body = client.FetchText(c.url, blob_.size());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kFetchFailedLine + "\n");
    EXPECT_EQ(client.lastResult(), c.code);
    EXPECT_EQ(body.size(), c.body.size());
    EXPECT_TRUE(body == c.body);
  }
  // The refused certificate ended the connection before any request was sent.
  EXPECT_EQ(untrusted.Requests(), std::vector<std::string>{});
}

TEST_F(NetworkTest, FetchTextGivesUpOnAFileThatDoesNotArriveWithinItsTimeLimit) {
  // Two bytes a second pass the stall guard; the version file would take
  // minutes. What did arrive is no version file.
  TestServer server(root_.str(), true);
  ScopedEnv ca("TESSALINE_CA_FILE", TestCa::Get().ca);
  ScopedEnv limit("TESSALINE_VERSION_FETCH_SECONDS", "2");
  HttpClient client;
  ::testing::internal::CaptureStdout();
  const std::string body = client.FetchText(server.Url("trickle/version"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(body, "");
  EXPECT_EQ(client.lastResult(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(client.lastFailure(), "it did not arrive whole within 2 s");
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET /trickle/version"});
}

// ---- DownloadFile -----------------------------------------------------------------

TEST_F(NetworkTest, DownloadFileWritesThePackageByteForByteOverHttps) {
  TestServer server(root_.str(), true);
  ScopedEnv ca("TESSALINE_CA_FILE", TestCa::Get().ca);
  const std::string target = out_ / "Tessaline-1.2.4.zip";
  const DownloadRun run = DownloadOnWorker(server.Url("blob.bin"), target, "");
  EXPECT_EQ(run.result, target);
  EXPECT_EQ(run.lastResult, CURLE_OK);
  EXPECT_EQ(run.errors.find(kFetchFailedLine), std::string::npos) << run.errors;
  const std::string written = ReadFile(target);
  EXPECT_EQ(written.size(), blob_.size());
  EXPECT_TRUE(written == blob_);
  EXPECT_FALSE(OpenInThisProcess(target));
}

TEST_F(NetworkTest, DownloadFileWritesOverAnExistingFile) {
  TestServer server(root_.str(), false);
  const std::string target = out_ / "Tessaline-1.2.4.zip";
  WriteFile(target, blob_);  // longer than what comes: nothing of it may stay
  const DownloadRun run = DownloadOnWorker(server.Url("chunked/version"), target, "");
  EXPECT_EQ(run.result, target);
  EXPECT_EQ(ReadFile(target), versionText_);
}

TEST_F(NetworkTest, DownloadFileIntoAMissingDirectoryMakesNoRequest) {
  TestServer server(root_.str(), false);
  const std::string target = out_ / "no-such-directory/Tessaline-1.2.4.zip";
  const DownloadRun run = DownloadOnWorker(server.Url("blob.bin"), target, kFopenBox);
  EXPECT_EQ(run.result, "");
  EXPECT_EQ(run.boxesBeforeReturn, 1);
  EXPECT_TRUE(HasLine(run.errors, "fopen() failed")) << run.errors;
  EXPECT_EQ(run.errors.find(kFetchFailedLine), std::string::npos) << run.errors;
  EXPECT_EQ(server.Requests(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(NetworkTest, DownloadFileNetworkFailuresGiveNoResult) {
  TestServer server(root_.str(), false);
  struct Case {
    const char* name;
    std::string url;
    CURLcode code;
  } cases[] = {
      {"connection refused", RefusedUrl("blob.bin"), CURLE_COULDNT_CONNECT},
      {"connection reset mid-body", server.Url("reset/blob.bin"), CURLE_RECV_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = out_ / "Tessaline-1.2.4.zip";
    const DownloadRun run = DownloadOnWorker(c.url, target, kTransferBox);
    EXPECT_EQ(run.result, "");
    EXPECT_EQ(run.lastResult, c.code);
    EXPECT_EQ(run.boxesBeforeReturn, 1);
    EXPECT_TRUE(HasLine(run.errors, TransferFailedLine(c.code))) << run.errors;
    EXPECT_FALSE(fs::exists(target)) << "a failed download left its file";
  }
}

namespace {

// Files this process writes may not grow beyond the limit while it exists:
// writes past it fail with EFBIG, as they fail on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

}  // namespace

TEST_F(NetworkTest, DownloadFileKeepsNoErrorPageNoOversizedAndNoUnwritablePackage) {
  TestServer server(root_.str(), false);
  const std::string oneMib(1024 * 1024, 'p');
  WriteFile(root_ / "one-mib.zip", oneMib);
  WriteFile(root_ / "beyond.zip", oneMib + "p");
  ScopedEnv cap("TESSALINE_MAX_PACKAGE_MIB", "1");
  struct Case {
    const char* path;
    CURLcode code;
    const char* why;
    bool fullDisk;
  } cases[] = {
      {"Tessaline/Tessaline-1.2.4.zip", CURLE_HTTP_RETURNED_ERROR, nullptr, false},
      {"status/500", CURLE_HTTP_RETURNED_ERROR, nullptr, false},
      {"redirect/status/404", CURLE_HTTP_RETURNED_ERROR, nullptr, false},
      {"beyond.zip", CURLE_FILESIZE_EXCEEDED, "the package is larger than 1 MiB", false},
      {"chunked/beyond.zip", CURLE_WRITE_ERROR, "the package is larger than 1 MiB", false},
      {"endless/blob.bin", CURLE_WRITE_ERROR, "the package is larger than 1 MiB", false},
      {"blob.bin", CURLE_WRITE_ERROR, "the package could not be written: File too large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string target = out_ / "Tessaline-1.2.4.zip";
    DownloadRun run;
    {
      std::optional<FileSizeLimit> full;
      if (c.fullDisk) full.emplace(64 * 1024);
      run = DownloadOnWorker(server.Url(c.path), target, kTransferBox);
    }
    EXPECT_EQ(run.result, "");
    EXPECT_EQ(run.lastResult, c.code);
    EXPECT_EQ(run.boxesBeforeReturn, 1);
    EXPECT_TRUE(HasLine(run.errors, TransferFailedLine(c.code))) << run.errors;
    if (c.why) EXPECT_TRUE(HasLine(run.errors, std::string("No package was downloaded: ") + c.why + ".")) << run.errors;
    EXPECT_FALSE(fs::exists(target)) << "a download that gave no package left its file";
  }

  // A package of exactly the cap is whole.
  const std::string target = out_ / "Tessaline-1.2.4.zip";
  const DownloadRun run = DownloadOnWorker(server.Url("chunked/one-mib.zip"), target, "");
  EXPECT_EQ(run.result, target);
  EXPECT_TRUE(ReadFile(target) == oneMib);
}

TEST_F(NetworkTest, EveryRequestNamesTheUpdaterAndTheInstalledVersion) {
  TestServer server(root_.str(), false);
  ScopedEnv probe("TESSALINE_PROBE_URL", server.Url(""));
  EXPECT_TRUE(IsInternetAvailable());
  HttpClient fetch;
  fetch.FetchText(server.Url("redirect/version"));
  EXPECT_FALSE(DownloadOnWorker(server.Url("blob.bin"), out_ / "p.zip", "").result.empty());

  const std::vector<std::string> agents = server.UserAgents();
  ASSERT_EQ(agents.size(), 4u);  // the probe, the redirect and its target, the download
  const std::string installed = InstalledFileVersion();
  const std::string expected = "TessalineUpdater/1.0.0 (Linux; Tessaline " +
                               (installed.empty() ? std::string("unknown") : installed) + ")";
  for (const std::string& agent : agents) EXPECT_EQ(agent, expected);
}

TEST_F(NetworkTest, DownloadFileOtherFailuresKeepTheLocalPath) {
  TestServer http(root_.str(), false);
  TestServer untrusted(root_.str(), TestCa::Untrusted());
  ScopedEnv ca("TESSALINE_CA_FILE", TestCa::Get().ca);
  struct Case {
    const char* name;
    std::string url;
    bool stallGuardOfOneSecond;
    std::string fileAfter;
    CURLcode code;
  } cases[] = {
      {"stalled after the headers", http.Url("stall/blob.bin"), true, "", CURLE_OPERATION_TIMEDOUT},
      {"closed mid-body", http.Url("break/blob.bin"), false, blob_.substr(0, blob_.size() / 2), CURLE_PARTIAL_FILE},
      {"certificate of another CA", untrusted.Url("blob.bin"), false, "", CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> stall;
    if (c.stallGuardOfOneSecond) stall.emplace("TESSALINE_STALL_SECONDS", "1");
    const std::string target = out_ / "Tessaline-1.2.4.zip";
    const DownloadRun run = DownloadOnWorker(c.url, target, kTransferBox);
    EXPECT_EQ(run.result, target);
    EXPECT_EQ(run.lastResult, c.code);
    EXPECT_EQ(run.boxesBeforeReturn, 1);
    EXPECT_TRUE(HasLine(run.errors, TransferFailedLine(c.code))) << run.errors;
    EXPECT_TRUE(ReadFile(target) == c.fileAfter);
    EXPECT_FALSE(OpenInThisProcess(target));
  }
  EXPECT_EQ(untrusted.Requests(), std::vector<std::string>{});
}

// ---- IsInternetAvailable ------------------------------------------------------------

TEST_F(NetworkTest, ProbeCountsARedirectAsAnAnswer) {
  TestServer server(root_.str(), false);
  ScopedEnv probe("TESSALINE_PROBE_URL", server.Url("redirect/"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(IsInternetAvailable());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("Curl error: "), std::string::npos) << errors;
  // One HEAD request, and the redirect not followed.
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"HEAD /redirect/"});
}

TEST_F(NetworkTest, ProbeFailsWhenNoAnswerComes) {
  TestServer server(root_.str(), false);
  struct Case {
    const char* name;
    std::string url;
    CURLcode code;
  } cases[] = {
      {"connection refused", RefusedUrl(""), CURLE_COULDNT_CONNECT},
      {"no answer at all", server.Url("silent/"), CURLE_OPERATION_TIMEDOUT},
  };
  ScopedEnv stall("TESSALINE_STALL_SECONDS", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv probe("TESSALINE_PROBE_URL", c.url);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(IsInternetAvailable());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(HasLine(errors, std::string("Curl error: ") + curl_easy_strerror(c.code))) << errors;
  }
}

}  // namespace
