#include "update/update.h"

#include "update/digest.h"
#include "update/extract.h"
#include "update/files.h"
#include "update/guicall.h"
#include "update/install.h"
#include "update/log.h"
#include "update/paths.h"
#include "update/platform.h"
#include "update/published.h"
#include "update/settings.h"
#include "update/versions.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/string.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <stdexcept>
#include <utility>

// The package name is built from the published version line, which the
// signature does not cover. Anything but a plain name ending in ".zip" could
// steer the download, extraction, copy and removal to another directory (a
// stem of ".." would remove the installation's parent), so it never gets that far.
bool IsPlainPackageName(const std::string& fileName) {
  static const std::string kSuffix = ".zip";
  if (fileName.size() <= kSuffix.size()) return false;
  if (fileName.compare(fileName.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  if (fileName.find_first_of("/\\:") != std::string::npos) return false;
  const std::string stem = fileName.substr(0, fileName.size() - kSuffix.size());
  return stem != "." && stem != "..";
}

namespace {

// Removes a file or tree if it is there, without a console line; throws
// filesystem_error when it stays.
void RemoveQuietly(const std::string& path) { boost::filesystem::remove_all(boost::filesystem::path(path)); }

bool ReportDamagedPackage() {
  ShowMessageBoxOnGuiThread(wxGetTranslation(wxString::FromUTF8("The downloaded file has errors")),
                            wxString::FromUTF8("Message"), wxOK | wxCENTRE);
  return false;
}

}  // namespace

std::string ExecutableDirectory() {
  // Not wxStandardPaths: under the C locale it cannot convert a path with
  // non-ASCII characters and gives an empty one, which would put the package
  // and the restart at the file-system root.
  const std::string self = RunningExecutablePath();
  const std::string::size_type cut = self.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : self.substr(0, cut);
}

bool InstallPackageIn(const std::string& exeDir, std::string fileName) {
  const std::string dirPrefix = exeDir + kPathSeparator;
  if (!IsPlainPackageName(fileName)) return ReportDamagedPackage();

  const std::string signature = Base64Decode(GetRemoteDigest());
  const std::string message = RsaPublicDecrypt(reinterpret_cast<const unsigned char*>(signature.data()),
                                               static_cast<std::int32_t>(signature.size()), verificationKey());
  const std::string digestText = FileMd5Hex(dirPrefix + fileName);
  if (!DigestCheckPasses(message, digestText)) {
    const std::string why = digestText.empty() ? "the package cannot be read"
                            : message.empty()  ? "the signature cannot be checked with the publisher's key"
                                               : "its MD5 digest " + digestText + " is not the signed one";
    // A package that failed its check is of no use to anyone, and a full
    // disk needs the room; the next run downloads afresh.
    boost::system::error_code ignored;
    const boost::filesystem::path package = PathOf(dirPrefix + fileName);
    if (boost::filesystem::is_regular_file(package, ignored)) boost::filesystem::remove(package, ignored);
    PrintLine(stdout, "The package " + fileName + " failed its check (" + why + "); it was removed.");
    return ReportDamagedPackage();
  }
  PrintLine(stdout, "The package " + fileName + " passed its check.");

  const std::string stem = fileName.substr(0, fileName.size() - 4);
  // A folder of that name left from an earlier run would mix its files into
  // this package's.
  RemoveQuietly(dirPrefix + stem);
  BeginInstallation(exeDir, fileName, stem);
  const bool extracted = ExtractZipFiles(wxString::FromUTF8(dirPrefix + fileName), wxString::FromUTF8(dirPrefix),
                                         wxString::FromUTF8(stem));
  DeletePath(dirPrefix + fileName);
  if (!extracted) {
    // Nothing of a package that did not come out whole goes over the
    // installation. The archive goes too: it was signed, so another download
    // would bring the same bytes, and a full disk needs the room.
    AbandonInstallation(exeDir, fileName, stem);
    throw std::runtime_error("the package " + fileName + " could not be extracted whole; nothing was installed");
  }
  const unsigned installed = InstallExtractedFolder(exeDir, fileName, stem);
  const std::string version = InstalledFileVersion();
  PrintLine(stdout, "Installed " + std::to_string(installed) + " files of " + stem + "; the installed version is now " +
                        (version.empty() ? std::string("unreadable") : version) + ".");
  return true;
}

bool InstallPackage(std::string fileName) { return InstallPackageIn(ExecutableDirectory(), std::move(fileName)); }
