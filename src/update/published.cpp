#include "update/published.h"

#include "update/digest.h"
#include "update/network.h"
#include "update/settings.h"
#include "update/versions.h"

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

std::string GetRemoteDigest() {
  HttpClient client;
  return DigestFieldOf(client.FetchText(versionUrl()));
}
