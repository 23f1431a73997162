// The publisher's tool and its outputs: files that appear whole under their
// name or not at all, scratch folders, and what SIGINT and SIGTERM leave
// behind (nothing of either).
#pragma once

#include <cstdio>
#include <string>

namespace publish {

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
  // The same in parent, named prefix followed by random letters: files made
  // there can be renamed into parent's folders without a copy.
  ScratchDirectory(const std::string& parent, const std::string& prefix);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  void Make(const std::string& parent, const std::string& prefix);

  std::string path_;
  int slot_ = -1;
};

// Makes SIGINT and SIGTERM remove the temporaries of open OutputFiles before
// the process ends by the signal.
void RemoveTemporariesOnInterrupt();

// Holds SIGINT and SIGTERM back while it lives: a few renames that must not
// be cut in two run under it, look at interrupted() between them and undo
// what they did when it says so. The held signal then ends the process as
// it would have, once the object goes away.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
  bool interrupted() const;
};

// Renames from to to, replacing a file there, durably where the system
// allows (the folder flushed on POSIX, write-through on Windows); false with
// the cause.
bool MoveReplacing(const std::string& from, const std::string& to, std::string& cause);

}  // namespace publish
