// The publisher's tool and its files: inputs read with the real cause of a
// failure, outputs that never replace what they must not and never appear
// half-written. Names are UTF-8 on every system ("-" is standard output).
#pragma once

#include <cstdio>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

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

enum class Replace { kNever, kExisting };

// One output file, written under a temporary name beside its final one and
// given that name only when complete. Until then the temporary is removed on
// failure, when the object goes away, and on SIGINT or SIGTERM. "-" writes
// straight to standard output.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // ownerOnly: readable by the owner alone from the first byte on.
  bool Open(const std::string& path, bool ownerOnly, std::string& cause);
  std::FILE* stream() const { return stream_; }
  bool Write(const std::string& bytes);
  // Flushes the file to the disk and closes it, still under its temporary
  // name. Commit does this itself when it has not been done.
  bool Complete(std::string& cause);
  // Gives the completed file its name. kNever fails with "already exists"
  // rather than replace a file that appeared meanwhile.
  bool Commit(Replace replace, std::string& cause);
  void Discard();
  const std::string& path() const { return path_; }
  // Where the bytes are until Commit; empty for standard output.
  const std::string& temporaryPath() const { return temporary_; }
  bool toStandardOutput() const { return path_ == "-"; }

 private:
  std::string path_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
  bool completed_ = false;
  int slot_ = -1;
};

// A private directory below the system's temporary one, removed with all it
// holds when the object goes away, and on SIGINT or SIGTERM.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int slot_ = -1;
};

// Makes SIGINT and SIGTERM remove the temporaries of open OutputFiles before
// the process ends by the signal.
void RemoveTemporariesOnInterrupt();

}  // namespace publish
