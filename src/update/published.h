// The version file on the publisher's server, fetched afresh: the published
// version, and the digest field that carries the package's signature.
#pragma once

#include <optional>
#include <string>

struct VersionInfo;

// The published version; empty fields when the version file was not fetched.
VersionInfo GetRemoteVersion();
// The published version when the version file was fetched and its first line
// is one (IsPublishedVersion); otherwise nullopt, and why says which.
std::optional<VersionInfo> FetchPublishedVersion(std::string& why);
// DigestFieldOf a fresh fetch of the version file.
std::string GetRemoteDigest();
