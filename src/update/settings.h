// The publisher's settings. A release build returns the values compiled in;
// a build with TESSALINE_TEST_OVERRIDES lets environment variables of the same
// names (TESSALINE_VERSION_URL, ...) replace them, so tests and the demo can
// point the updater at a local server and key.
#pragma once

#include <string>

std::string versionUrl();
std::string packageUrlPrefix();
std::string probeUrl();
std::string verificationKey();  // PEM text of the RSA public key
std::string caFile();           // empty: libcurl's default CA store
long stallSeconds();            // a transfer receiving nothing this long is aborted

const char* cookieFile();
long downloadConnectTimeoutSeconds();
long probeConnectTimeoutSeconds();
const char* applicationExecutable();  // "Tessaline.exe"
// Test builds only: the file operation of the installation at which the
// process ends as if it crashed (TESSALINE_TEST_CRASH_AT_OPERATION); 0 never.
long crashAtFileOperation();
