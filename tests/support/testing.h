// Small helpers shared by the unit tests: scratch directories, files, child
// commands and running code on a worker thread while the GUI thread pumps.
#pragma once

#include <functional>
#include <vector>
#include <string>

#include <boost/filesystem/path.hpp>

namespace testing_support {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& hint = "tsl");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const boost::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  boost::filesystem::path path_;
};

std::string SourcePath(const std::string& relative);  // below the source tree
std::string BinaryPath(const std::string& relative);  // below the build tree

std::string ReadFile(const std::string& path);  // empty when missing
// The lines of text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
void WriteFile(const std::string& path, const std::string& bytes);  // makes parents

// Sets an environment variable (a settings override such as
// TESSALINE_VERSION_URL, or PATH) for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string oldValue_;
};

// Runs argv (no shell) and returns its exit status; output goes to outPath
// when given.
int RunCommand(const std::vector<std::string>& argv, const std::string& outPath = "");

// Runs work on a new thread and keeps the GUI thread's events flowing until
// it returns, so work may show message boxes through the GUI thread.
void RunOnWorker(const std::function<void()>& work);

}  // namespace testing_support
