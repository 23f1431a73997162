// Paths and files named in UTF-8: paths made from UTF-8 text and back, files
// opened by such names. Narrow text (std::string) is UTF-8 everywhere, paths
// included.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// The separator this platform joins directory and file names with.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Makes Boost's paths take and give narrow names as UTF-8, as the rest of the
// program does. Windows would read them in the ANSI code page otherwise.
// Called once at start, before any path is made.
void UseUtf8PathNames();

// A path from UTF-8 text, and back; on Windows through UTF-16, whatever the
// code page and whether UseUtf8PathNames ran yet.
boost::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const boost::filesystem::path& path);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file named in UTF-8 with a C runtime mode ("rb", "wb"); null on failure.
File OpenUtf8File(const std::string& path, const char* mode);

// Gives file a large buffer, held in buffer (which must outlive the stream),
// so that a package is read or written in few system calls.
void UseBulkBuffer(std::FILE* file, std::vector<char>& buffer);
