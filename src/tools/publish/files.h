// The publisher's tool and its files: inputs read with the real cause of a
// failure, and what stands at a path an output would take (outputs.h writes
// them). Names are UTF-8 on every system ("-" is standard output).
#pragma once

#include <cstdio>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "tools/publish/outputs.h"
#include "update/paths.h"  // PathOf, Utf8Of

namespace publish {

// "permission denied", "not found", ...: the cause of a failed call, short
// and in lower case, for one-line messages.
std::string CauseOf(int error);
// The same for an error of Boost.Filesystem (a Windows error code there).
std::string CauseOf(const boost::system::error_code& error);
// The cause of the last system call's failure (errno, or GetLastError for the
// Windows calls made here).
std::string LastCause();

// Empty when path is a regular file that can be opened for reading;
// otherwise the cause ("not found", "not a regular file", "a symbolic link to
// a missing file", "permission denied").
std::string InputProblem(const std::string& path);
// The whole of a regular file, at most limit bytes; false with the cause.
bool ReadInputFile(const std::string& path, std::string& bytes, std::string& cause,
                   std::size_t limit = 16u << 20);
// Empty when an output may be written at path: it does not exist yet, or is
// a regular file (not a symbolic link, a directory or a device), and its
// directory exists. Otherwise the cause.
std::string OutputProblem(const std::string& path);
// Copies a regular file to standard output, as bytes on every system.
bool CopyToStandardOutput(const std::string& path, std::string& cause);
// Removes a file; false when it could not.
bool RemoveFile(const std::string& path);
// Whether both name one existing file (through links and other spellings).
bool SameFile(const std::string& a, const std::string& b);
// Whether an existing file holds a PEM key of any kind (see secrets.h for
// private keys in every form).
bool HoldsPemKey(const std::string& path);
// Whether dir is base or lies below it, once both are made absolute and
// their links resolved.
bool IsInside(const std::string& dir, const std::string& base);

}  // namespace publish
