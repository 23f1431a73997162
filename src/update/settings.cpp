#include "update/settings.h"

#include "settings_values.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// Empty when overrides are compiled out or the variable is unset.
std::string Override(const char* name) {
  if constexpr (!tessaline::compiled::testOverrides) {
    (void)name;
    return {};
  } else {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  }
}

std::string Pick(const char* name, const char* compiledValue) {
  std::string value = Override(name);
  return value.empty() ? std::string(compiledValue) : value;
}

// An override that is not a positive whole number keeps the compiled value.
long PickPositive(const char* name, long compiledValue) {
  const std::string value = Override(name);
  if (!value.empty()) {
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (end && *end == '\0' && number > 0) return number;
  }
  return compiledValue;
}

}  // namespace

std::string versionUrl() {
  return Pick("TESSALINE_VERSION_URL", tessaline::compiled::versionUrl);
}

std::string packageUrlPrefix() {
  return Pick("TESSALINE_PACKAGE_URL_PREFIX", tessaline::compiled::packageUrlPrefix);
}

std::string probeUrl() {
  return Pick("TESSALINE_PROBE_URL", tessaline::compiled::probeUrl);
}

std::string verificationKey() {
  // The override names a PEM file, as the build setting does.
  std::string path = Override("TESSALINE_VERIFICATION_KEY_FILE");
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (in) return std::string(std::istreambuf_iterator<char>(in), {});
  }
  return tessaline::compiled::verificationKey;
}

const char* caCertificates() { return tessaline::compiled::caCertificates; }

std::string caFileForTests() { return Override("TESSALINE_CA_FILE"); }

long stallSeconds() { return PickPositive("TESSALINE_STALL_SECONDS", tessaline::compiled::stallSeconds); }

std::uint64_t maxPackageBytes() {
  const long mib = PickPositive("TESSALINE_MAX_PACKAGE_MIB", tessaline::compiled::maxPackageMib);
  return static_cast<std::uint64_t>(mib) * 1024 * 1024;
}

long versionFetchSeconds() {
  return PickPositive("TESSALINE_VERSION_FETCH_SECONDS", tessaline::compiled::versionFetchSeconds);
}

const char* cookieFile() { return tessaline::compiled::cookieFile; }

long downloadConnectTimeoutSeconds() {
  return PickPositive("TESSALINE_DOWNLOAD_CONNECT_SECONDS", tessaline::compiled::downloadConnectTimeoutSeconds);
}

long probeConnectTimeoutSeconds() {
  return PickPositive("TESSALINE_PROBE_CONNECT_SECONDS", tessaline::compiled::probeConnectTimeoutSeconds);
}

const char* applicationExecutable() { return tessaline::compiled::applicationExecutable; }
const char* updaterVersion() { return tessaline::compiled::updaterVersion; }

long crashAtFileOperation() { return PickPositive("TESSALINE_TEST_CRASH_AT_OPERATION", 0); }

std::string pausePointForTests() { return Override("TESSALINE_TEST_PAUSE_AT"); }

std::string pauseFileForTests() { return Override("TESSALINE_TEST_PAUSE_FILE"); }

bool refuseElevationForTests() { return Override("TESSALINE_TEST_REFUSE_ELEVATION") == "1"; }

bool writableOnlyElevatedForTests() { return Override("TESSALINE_TEST_WRITABLE_ONLY_ELEVATED") == "1"; }

bool noRunningCopyForTests() { return Override("TESSALINE_TEST_NO_RUNNING_COPY") == "1"; }

std::string exitRecordForTests() { return Override("TESSALINE_TEST_EXIT_RECORD"); }
