// check-live: what the server offers, fetched and checked as an installation
// will fetch and check it.
#include "tools/publish/files.h"
#include "tools/publish/keys.h"
#include "tools/publish/this_build.h"
#include "tools/publish/tool.h"
#include "tools/publish/verification.h"

#include "update/network.h"
#include "update/settings.h"

#include <curl/curl.h>

namespace publish {

const char kCheckLiveHelp[] =
    "Fetches the version file at VERSION_URL and the package it announces, at\n"
    "PACKAGE_URL_PREFIX followed by X.Y.Z.zip, with the updater's own HTTP client,\n"
    "and reports for each the HTTP status and any redirect (from where to where);\n"
    "then the version, the signature and digest check against PUBLIC_KEY, and the\n"
    "package checks of 'sign --help'. --ca-file FILE verifies the server against the\n"
    "CA certificates in FILE instead of the ones this build uses.\n"
    "\n"
    "Without arguments it checks the addresses this build of the updater uses\n"
    "(TESSALINE_VERSION_URL and TESSALINE_PACKAGE_URL_PREFIX) with the key it\n"
    "holds; with the two addresses and no PUBLIC_KEY, that key too. Its requests\n"
    "say they come from tessaline-publish, not from an installation.\n"
    "\n"
    "Exit status 0 only when an installation would install what is live.\n";

namespace {

// One line on how a transfer went; empty when its answer can be used. The
// client follows redirects as an installation does; an error status is a
// failed transfer.
std::string TransferProblem(const HttpClient& client, const std::string& what) {
  const long status = client.lastStatus();
  if (client.lastResult() == CURLE_OK) return {};
  if (client.lastResult() == CURLE_HTTP_RETURNED_ERROR)
    return "the server answered HTTP " + std::to_string(status) + " for the " + what;
  return "cannot fetch the " + what + " (" + client.lastFailure() +
         (status ? ", HTTP " + std::to_string(status) : std::string()) + ")";
}

void Report(const HttpClient& client, const std::string& url, const std::string& what) {
  Say(what + ": " + url);
  std::string line = "  HTTP " + std::to_string(client.lastStatus());
  if (client.lastRedirectCount() > 0)
    line += " after " + std::to_string(client.lastRedirectCount()) + " redirect(s), from " + url + " to " +
            client.lastUrl();
  const std::string redirect = client.lastRedirect();
  if (!redirect.empty()) line += ", redirect to " + redirect + " not followed";
  Say(line);
}

}  // namespace

int RunCheckLive(const ParsedArguments& args) {
  const std::vector<std::string>& given = args.positional;
  if (given.size() == 1)
    return UsageError("check-live", "expects both VERSION_URL and PACKAGE_URL_PREFIX, or neither");
  const bool ownAddresses = given.empty();
  const std::string versionUrl = ownAddresses ? ::versionUrl() : given[0];
  const std::string prefix = ownAddresses ? packageUrlPrefix() : given[1];
  const bool ownKey = given.size() < 3;
  // Named in messages about the key: the file, or where the build's key is.
  const std::string keyPath = ownKey ? "the verification key of this build" : given[2];
  const std::vector<std::string>& caFiles = args.values("--ca-file");
  if (caFiles.size() > 1) return UsageError("check-live", "--ca-file is given more than once");
  const std::string caFile = caFiles.empty() ? std::string() : caFiles[0];

  std::string pem, cause;
  Pkey key = ownKey ? ThisBuildKey(pem, cause) : LoadPublicKey(keyPath, pem, cause);
  if (!key) return Fail("check-live", cause, keyPath);
  if (!caFile.empty()) {
    cause = InputProblem(caFile);
    if (!cause.empty()) return Fail("check-live", cause, caFile);
  }
  if (ownAddresses) Say("Checking the addresses this build of the updater uses");
  Say("Checking with the key of SHA-256 fingerprint " + Fingerprint(key.get()) +
      (ownKey ? " (the one this build of the updater holds)" : ""));

  HttpClient versionClient;
  versionClient.setUserAgent(ToolUserAgent());
  if (!caFile.empty()) versionClient.setCaFile(caFile);
  const std::string text = versionClient.FetchText(versionUrl);
  Report(versionClient, versionUrl, "Version file");
  cause = TransferProblem(versionClient, "version file");
  if (!cause.empty()) return Fail("check-live", cause, versionUrl);

  const std::optional<ReleaseVersion> version = PublishedVersion(text);
  if (!version)
    return Fail("check-live", "the first line '" + FirstLine(text) + "' is not MAJOR.MINOR.BUILD with numbers 0..65535",
                versionUrl);
  Say("  version " + ToText(*version));

  ScratchDirectory scratch;
  if (!scratch.ok()) return Fail("check-live", "cannot make a scratch folder in the temporary directory");
  const std::string packageUrl = prefix + ToText(*version) + ".zip";
  const std::string localPath = Utf8Of(PathOf(scratch.path()) / PathOf(PackageName(*version)));
  HttpClient packageClient;
  packageClient.setUserAgent(ToolUserAgent());
  if (!caFile.empty()) packageClient.setCaFile(caFile);
  const bool downloaded = !packageClient.DownloadFile(packageUrl, localPath).empty();
  Report(packageClient, packageUrl, "Package");
  cause = TransferProblem(packageClient, "package");
  if (!downloaded && cause.empty()) cause = "cannot download the package";
  if (!cause.empty()) return Fail("check-live", cause, packageUrl);

  ReleaseFacts facts;
  if (Problem problem = CheckRelease(text, versionUrl, localPath, pem, keyPath, {}, facts))
    return Fail("check-live", "FAIL: " + problem.cause, problem.file == localPath ? packageUrl : problem.file);
  Say("PASS: an installation would install " + ToText(*version) + " from " + packageUrl + " (md5 " + facts.md5 + ")");
  Say(InstallationsThatTake(*version));
  return kOk;
}

}  // namespace publish
