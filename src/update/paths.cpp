#include "update/paths.h"

#include "update/platform.h"

#ifdef _WIN32
#include <wx/string.h>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#endif

#include <locale>

namespace {

// The C library's default buffer is one disk block: a package of hundreds of
// megabytes would cost a system call every 4 KiB, which dominates its
// download and digest check. The buffer must outlive the stream.
constexpr std::size_t kBulkStreamBufferBytes = 256 * 1024;

}  // namespace

void UseUtf8PathNames() {
#ifdef _WIN32
  boost::filesystem::path::imbue(std::locale(std::locale::classic(), new boost::filesystem::detail::utf8_codecvt_facet));
#endif
}

boost::filesystem::path PathOf(const std::string& utf8) {
#ifdef _WIN32
  return boost::filesystem::path(Widen(utf8));
#else
  return boost::filesystem::path(utf8);
#endif
}

std::string Utf8Of(const boost::filesystem::path& path) {
#ifdef _WIN32
  return Narrow(path.wstring());
#else
  return path.string();
#endif
}

File OpenUtf8File(const std::string& path, const char* mode) {
#ifdef _WIN32
  // The narrow C runtime would read the name in the ANSI code page.
  return File(_wfopen(wxString::FromUTF8(path).wc_str(), wxString::FromUTF8(mode).wc_str()));
#else
  return File(std::fopen(path.c_str(), mode));
#endif
}

void UseBulkBuffer(std::FILE* file, std::vector<char>& buffer) {
  buffer.resize(kBulkStreamBufferBytes);
  // Only speed depends on it: a refusal leaves the default buffer.
  (void)std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
}
