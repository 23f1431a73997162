// A version file as the publisher's server (or anything in its place) sends
// it: the version line, the digest field and its base64, and the signature
// check they feed.
#include "update/digest.h"
#include "update/settings.h"
#include "update/versions.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// The compiled-in key is RSA-2048.
constexpr std::size_t kKeyBytes = 256;

bool Contains(const std::string& text, char c) { return text.find(c) != std::string::npos; }

void CheckVersionLine(const VersionInfo& record) {
  if (record.majorMinor.empty() && record.build.empty()) return;
  // The record is the first line split at its last ".": no line break and
  // no further "." in the build field.
  if (Contains(record.build, '.') || Contains(record.build, '\n') || Contains(record.majorMinor, '\n')) std::abort();
}

void Decide(const std::optional<VersionInfo>& local, const VersionInfo& remote) {
  // The two exceptions the decision is documented to throw; anything else,
  // or a crash, is a fault.
  try {
    PackageUpdateDue(local, remote);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each failed signature check writes a console line; millions of them
  // would only slow the run.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const VersionInfo remote = ParseVersionLine(text);
  CheckVersionLine(remote);
  // A record that passes as a published version is one the decision can
  // always read, and it never calls for its own package again.
  if (IsPublishedVersion(remote) && (!PackageUpdateDue(std::nullopt, remote) || PackageUpdateDue(remote, remote)))
    std::abort();
  Decide(std::nullopt, remote);
  // The text's second half stands for the installed version, so the
  // comparison meets two arbitrary records.
  const VersionInfo local = ParseVersionLine(text.substr(size / 2));
  Decide(local, remote);

  const std::string field = DigestFieldOf(text);
  if (field.size() > text.size() || text.compare(text.size() - field.size(), field.size(), field) != 0) std::abort();
  const std::string signature = Base64Decode(field);
  // Four characters make at most three bytes.
  if (signature.size() > field.size() / 4 * 3 + 2) std::abort();

  // Reading the key costs milliseconds; only a signature of the key's size
  // gets past the library's first length check, so only those are tried.
  if (signature.size() == kKeyBytes) {
    const std::string message = RsaPublicDecrypt(reinterpret_cast<const unsigned char*>(signature.data()),
                                                 static_cast<std::int32_t>(signature.size()), verificationKey());
    if (!message.empty() && message.size() != kKeyBytes) std::abort();
    DigestCheckPasses(message, text.substr(0, 32));
  }
  return 0;
}
