// Helpers of the portability-layer tests: captured console output, scoped
// environment and working directory, waiting on events with a deadline, PE
// files from make_pe.py, and children started and killed by pid.
#pragma once

#include "support/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform_test {

// Everything written to standard output between construction and Text().
class StdoutCapture {
 public:
  StdoutCapture() : path_(dir_ / "stdout") {
    std::fflush(stdout);
    saved_ = dup(1);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() { Restore(); }
  std::string Text() {
    Restore();
    return testing_support::ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  testing_support::TempDir dir_{"capture"};
  std::string path_;
  int saved_ = -1;
};

using testing_support::ScopedEnv;

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buffer[4096];
    old_ = getcwd(buffer, sizeof buffer) ? buffer : "/";
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
  }
  ~ScopedCwd() {
    if (chdir(old_.c_str()) != 0) std::abort();
  }

 private:
  std::string old_;
};

// Polls condition until it holds or the deadline passes; returns its last value.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Alive and not a zombie (a killed child of ours stays one until reaped).
inline bool ProcessRuns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto nameEnd = text.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] != 'Z';
}

inline std::string Comm(pid_t pid) {
  std::string comm = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

inline void WriteExecutable(const std::string& path, const std::string& text) {
  testing_support::WriteFile(path, text);
  chmod(path.c_str(), 0755);
}

using testing_support::Lines;

// The system's interpreter where there is one: a version manager's shim in
// front of it costs a second a start, and make_pe.py needs only the stdlib.
inline std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs make_pe.py; the offsets of the file's parts by name.
inline std::map<std::string, std::uint64_t> MakePe(const std::string& path, const std::string& version,
                                                   const std::string& machine = "amd64") {
  const std::string layoutPath = path + ".layout";
  const int status = testing_support::RunCommand({Python(), testing_support::SourcePath("tests/support/make_pe.py"),
                                                  path, "--file-version", version, "--machine", machine,
                                                  "--layout", layoutPath});
  EXPECT_EQ(status, 0) << "make_pe.py failed";
  std::map<std::string, std::uint64_t> layout;
  std::istringstream in(testing_support::ReadFile(layoutPath));
  std::string name;
  std::uint64_t offset;
  while (in >> name >> offset) layout[name] = offset;
  unlink(layoutPath.c_str());
  return layout;
}

// A child we start ourselves (argv, no shell), killed and reaped by pid when
// the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int devNull = open("/dev/null", O_RDWR);
      dup2(devNull, 0);
      dup2(devNull, 1);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end by a signal; the signal, or 0 when it did not.
  int WaitForSignal() {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return 0;
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

// Kills by pid a process that is not our child (started detached), when the
// object goes.
class KillOnExit {
 public:
  void Add(pid_t pid) { pids_.push_back(pid); }
  ~KillOnExit() {
    for (pid_t pid : pids_)
      if (pid > 0) kill(pid, SIGKILL);
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace platform_test
