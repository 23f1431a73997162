// The updater's installation pipeline, timed by bench/run.sh: the package
// download, then the installation sequence (digest check, extraction, removal
// of the archive, copy over the installation, removal of the unpacked folder).
// Reports the process's peak resident memory on standard error.
//
// Usage: tessaline-bench-pipeline PACKAGE_URL INSTALL_DIR FILE_NAME
// The version file, CA and key come from the TESSALINE_* overrides.
#include "update/network.h"
#include "update/paths.h"
#include "update/update.h"

#include <wx/init.h>

#include <cstdio>
#include <string>
#include <sys/resource.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PACKAGE_URL INSTALL_DIR FILE_NAME\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string installDir = argv[2];
  const std::string fileName = argv[3];

  // The archive and file streams need the library's base services only. A
  // failure would want a message box, which this windowless run cannot show:
  // run.sh checks the server with curl before it starts this.
  wxInitializer initializer;
  if (!initializer.IsOk()) return 1;

  HttpClient client;
  if (client.DownloadFile(url, installDir + kPathSeparator + fileName).empty()) {
    std::fprintf(stderr, "download failed: %s\n", url.c_str());
    return 1;
  }
  if (!InstallPackageIn(installDir, fileName)) {
    std::fprintf(stderr, "the package failed the digest check\n");
    return 1;
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "peak_rss_kib %ld\n", usage.ru_maxrss);
  return 0;
}
