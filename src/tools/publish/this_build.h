// The updater this tool was built with: the key it checks packages with, the
// largest package it downloads, and who is asking when the tool fetches. A
// release that passes here is one that build installs.
#pragma once

#include "update/handles.h"

#include <string>

namespace publish {

// The option of sign, verify and release that lets a key other than this
// build's sign or check a release meant for another build of the updater.
constexpr const char kKeyForOtherBuild[] = "--key-for-other-build";

// The key this build's updater holds (in a test build, the one the file
// TESSALINE_VERIFICATION_KEY_FILE names), and its PEM text; null with the
// cause.
Pkey ThisBuildKey(std::string& pem, std::string& cause);

// kOk when key (read from keyPath) is this build's key, or its public half
// is; otherwise, unless otherBuild, one line on standard error with both
// fingerprints and kFailed. With otherBuild a foreign key passes with one
// line saying the release is for another build.
int CheckKeyOfThisBuild(const std::string& command, EVP_PKEY* key, const std::string& keyPath, bool otherBuild);

// Empty when a package of bytes bytes is one this build's updater downloads;
// otherwise the cause, naming the size and the cap.
std::string OversizeProblem(unsigned long long bytes);

// The User-Agent of the tool's requests, "tessaline-publish/<version>
// (<system>)": a publisher's server log tells its checks from installations.
std::string ToolUserAgent();

}  // namespace publish
