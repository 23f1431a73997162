// The publisher's settings. A release build returns the values compiled in;
// a build with TESSALINE_TEST_OVERRIDES lets environment variables of the same
// names (TESSALINE_VERSION_URL, ...) replace them, so tests and the demo can
// point the updater at a local server and key.
#pragma once

#include <cstdint>
#include <string>

std::string versionUrl();
std::string packageUrlPrefix();
std::string probeUrl();
std::string verificationKey();  // PEM text of the RSA public key
// The CA certificates servers are verified against, PEM text compiled in
// from TESSALINE_CA_FILE; empty: the system's certificate store.
const char* caCertificates();
// Test builds only: a CA file named by TESSALINE_CA_FILE at run time, which
// takes the place of the certificates compiled in; empty otherwise.
std::string caFileForTests();
long stallSeconds();            // a transfer receiving nothing this long is aborted
std::uint64_t maxPackageBytes(); // a larger package is a failed download
// The longest a read of the version file may take, connection included;
// past it the published version is unknown.
long versionFetchSeconds();

const char* cookieFile();
// Test builds may shorten these two (TESSALINE_DOWNLOAD_CONNECT_SECONDS,
// TESSALINE_PROBE_CONNECT_SECONDS) so a table of unreachable hosts runs fast.
long downloadConnectTimeoutSeconds();
long probeConnectTimeoutSeconds();
const char* applicationExecutable();  // "Tessaline.exe"
const char* updaterVersion();         // this program's own version, "1.0.0"
// Test builds only: the file operation of the installation at which the
// process ends as if it crashed (TESSALINE_TEST_CRASH_AT_OPERATION); 0 never.
long crashAtFileOperation();
// Test builds only: the named point of a run (a journal phase just written,
// "recovery" or "restarting") at which it waits while the file
// TESSALINE_TEST_PAUSE_FILE exists, so that a test can act at that moment
// (TESSALINE_TEST_PAUSE_AT); empty: nowhere.
std::string pausePointForTests();
std::string pauseFileForTests();
// Test builds only: the elevation prompt is answered with a refusal without
// being shown (TESSALINE_TEST_REFUSE_ELEVATION=1), as a user who says no.
bool refuseElevationForTests();
// Test builds only: the installation counts as one only an elevated run can
// write (TESSALINE_TEST_WRITABLE_ONLY_ELEVATED=1). Where the test system's
// elevation gives no more rights than the user has, the elevated run then
// takes its way to a real update.
bool writableOnlyElevatedForTests();
// Test builds only: no copy of the updater can be started
// (TESSALINE_TEST_NO_RUNNING_COPY=1), as on a full disk.
bool noRunningCopyForTests();
// Test builds only: a file each ending process adds its id, file name and
// exit code to (TESSALINE_TEST_EXIT_RECORD); empty for none. A copy of the
// updater has no parent to read its exit code.
std::string exitRecordForTests();
