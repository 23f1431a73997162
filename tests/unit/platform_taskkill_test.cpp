// The taskkill stand-in: which processes it kills by image name, its lines
// and exit codes; and KillProcess stopping a running application with it.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "unit/platform_fixtures.h"
#include "update/platform.h"
#include "update/processes.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace platform_test;
using testing_support::BinaryPath;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;

namespace {

struct TaskkillRun {
  int status;
  std::string output;
};

TaskkillRun RunTaskkill(const std::vector<std::string>& args, const std::string& program = BinaryPath("taskkill")) {
  TempDir dir("tkout");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = RunCommand(argv, dir / "out");
  return {status, ReadFile(dir / "out")};
}

// Image names of our own, so tests running beside this one (which may start
// a Tessaline.exe of their own) never see their processes killed.
std::string UniqueName(const std::string& stem) { return stem + std::to_string(getpid()) + ".exe"; }

// A copy of sleep under another name, started and waited for until the
// kernel knows it by that name.
class NamedSleeper {
 public:
  NamedSleeper(const TempDir& dir, const std::string& name)
      : path_(dir / name), child_((Copy(path_), std::vector<std::string>{path_, "60"})) {
    const std::string comm = name.substr(0, 15);
    EXPECT_TRUE(WaitFor([&] { return Comm(child_.pid()) == comm; })) << name << " did not start";
  }
  pid_t pid() const { return child_.pid(); }
  Child& child() { return child_; }

 private:
  static void Copy(const std::string& path) {
    boost::filesystem::copy_file("/bin/sleep", path, boost::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
  }
  std::string path_;
  Child child_;
};

std::string SuccessLine(const std::string& name, pid_t pid) {
  return "SUCCESS: The process \"" + name + "\" with PID " + std::to_string(pid) + " has been terminated.";
}

TEST(PlatformTaskkill, KillsProcessesOfThatImageNameOnly) {
  TempDir dir("tk");
  const std::string name = UniqueName("tk");
  NamedSleeper first(dir, name);
  TempDir second_dir("tk2");
  NamedSleeper second(second_dir, name);
  NamedSleeper prefix(dir, name.substr(0, name.size() - 1));   // "tkNNN.ex"
  NamedSleeper longer(dir, name + ".bak");
  Child unrelated({"/bin/sleep", "60"});

  const TaskkillRun run = RunTaskkill({"/F", "/IM", name});
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> lines = Lines(run.output);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{SuccessLine(name, first.pid()), SuccessLine(name, second.pid())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);

  EXPECT_EQ(first.child().WaitForSignal(), SIGKILL);
  EXPECT_EQ(second.child().WaitForSignal(), SIGKILL);
  EXPECT_TRUE(ProcessRuns(prefix.pid()));
  EXPECT_TRUE(ProcessRuns(longer.pid()));
  EXPECT_TRUE(ProcessRuns(unrelated.pid()));
}

TEST(PlatformWaitForProcesses, ReturnsOnceNoProcessOfThatNameRuns) {
  TempDir dir("wait");
  const std::string name = UniqueName("wait");
  EXPECT_TRUE(WaitForProcessesToEnd(name, std::chrono::milliseconds(0)));
  NamedSleeper sleeper(dir, name);
  EXPECT_EQ(ProcessIdsNamed(name), std::vector<unsigned long>{static_cast<unsigned long>(sleeper.pid())});
  EXPECT_FALSE(WaitForProcessesToEnd(name, std::chrono::milliseconds(100)));
  ASSERT_EQ(0, kill(sleeper.pid(), SIGKILL));
  // Killed but not reaped yet by this test, its parent: over all the same.
  EXPECT_TRUE(WaitForProcessesToEnd(name, std::chrono::seconds(30)));
  EXPECT_EQ(sleeper.child().WaitForSignal(), SIGKILL);
}

TEST(PlatformTaskkill, AcceptsTheSwitchesAsWindowsDoes) {
  TempDir dir("tksw");
  const std::string name = UniqueName("tks");
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"/F", "/IM", name}}, {{"-f", "-im", name}}, {{"/f", "/Im", name}},
      {{"/IM", name, "/F"}}, {{"/F", "/IM", upper}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    NamedSleeper sleeper(dir, name);
    const TaskkillRun run = RunTaskkill(c.args);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(sleeper.child().WaitForSignal(), SIGKILL);
  }
}

// The kernel keeps 15 bytes of a process name: two long names that agree in
// those are told apart by the executable.
TEST(PlatformTaskkill, TellsLongNamesApartBeyondTheKernelsFifteenBytes) {
  TempDir dir("tklong");
  const std::string target = "T" + std::to_string(getpid()) + "-LongNameOfTheApp.exe";
  const std::string other = "T" + std::to_string(getpid()) + "-LongNameOfAnother.exe";
  ASSERT_EQ(target.substr(0, 15), other.substr(0, 15));
  NamedSleeper victim(dir, target);
  NamedSleeper bystander(dir, other);

  const TaskkillRun run = RunTaskkill({"/F", "/IM", target});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, SuccessLine(target, victim.pid()) + "\n");
  EXPECT_EQ(victim.child().WaitForSignal(), SIGKILL);
  EXPECT_TRUE(ProcessRuns(bystander.pid()));

  const TaskkillRun cut = RunTaskkill({"/F", "/IM", target.substr(0, 15)});
  EXPECT_EQ(cut.status, 128) << "a cut name is no image name: " << cut.output;
  EXPECT_TRUE(ProcessRuns(bystander.pid()));
}

// A program run by an interpreter (a script, or an image under wine) shows
// its name only as the process name; the executable is the interpreter's.
TEST(PlatformTaskkill, KillsByProcessNameWhenTheExecutableIsAnInterpreter) {
  TempDir dir("tkscript");
  const std::string name = UniqueName("tkx");
  const std::string fifo = dir / "never-written";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The shell blocks opening the FIFO: no child of its own outlives it.
  WriteExecutable(dir / name, "#!/bin/sh\nread line < '" + fifo + "'\n");
  Child script({dir / name});
  ASSERT_TRUE(WaitFor([&] { return Comm(script.pid()) == name; }));

  const TaskkillRun run = RunTaskkill({"/F", "/IM", name});
  EXPECT_EQ(run.output, SuccessLine(name, script.pid()) + "\n");
  EXPECT_EQ(script.WaitForSignal(), SIGKILL);
}

TEST(PlatformTaskkill, ReportsWhenNoProcessHasThatName) {
  TempDir dir("tknone");
  const std::string name = UniqueName("tkn");
  const TaskkillRun run = RunTaskkill({"/F", "/IM", name});
  EXPECT_EQ(run.status, 128);
  EXPECT_EQ(run.output, "ERROR: The process \"" + name + "\" not found.\n");

  // A killed process not yet reaped by its parent is gone, not found again.
  NamedSleeper sleeper(dir, name);
  EXPECT_EQ(RunTaskkill({"/F", "/IM", name}).status, 0);
  ASSERT_TRUE(WaitFor([&] { return !ProcessRuns(sleeper.pid()); }));
  EXPECT_EQ(RunTaskkill({"/F", "/IM", name}).status, 128);
}

TEST(PlatformTaskkill, ProcessesEndingDuringTheScanCountAsEnded) {
  // Every /proc/PID/cmdline read fails as it does for a process that ends
  // between the open and the read: each such process is passed over as
  // gone, and taskkill answers as usual instead of dying of it.
  TempDir dir("tkgone");
  const std::string name = UniqueName("tkg");
  NamedSleeper sleeper(dir, name);
  TaskkillRun run;
  {
    testing_support::ScopedEnv preload("LD_PRELOAD", TESSALINE_PROC_READ_FAILS);
    run = RunTaskkill({"/F", "/IM", name});
  }
  EXPECT_EQ(run.status, 128) << run.output;
  EXPECT_EQ(run.output, "ERROR: The process \"" + name + "\" not found.\n");
  EXPECT_TRUE(ProcessRuns(sleeper.pid()));
}

TEST(PlatformTaskkill, NeverKillsItself) {
  TempDir dir("tkself");
  const std::string name = "tkself" + std::to_string(getpid());
  boost::filesystem::copy_file(BinaryPath("taskkill"), dir / name);
  chmod((dir / name).c_str(), 0755);
  const TaskkillRun run = RunTaskkill({"/F", "/IM", name}, dir / name);
  EXPECT_EQ(run.status, 128);
  EXPECT_EQ(run.output, "ERROR: The process \"" + name + "\" not found.\n");
}

TEST(PlatformTaskkill, RejectsBadUsage) {
  const std::vector<std::string> cases[] = {
      {}, {"/F"}, {"/F", "/IM"}, {"/IM", ""}, {"/X", "/IM", "a.exe"}, {"IM", "a.exe"}, {"/F", "/IM", "a.exe", "b.exe"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const TaskkillRun run = RunTaskkill(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output.rfind("ERROR: Invalid argument/option", 0), 0u) << run.output;
  }
}

TEST(PlatformKillProcess, StopsTheRunningApplication) {
  TempDir dir("kpreal");
  const std::string name = UniqueName("kp");
  NamedSleeper application(dir, name);
  Child unrelated({"/bin/sleep", "60"});
  const std::string buildDir = BinaryPath("taskkill").substr(0, BinaryPath("taskkill").rfind('/'));
  ScopedEnv path("PATH", buildDir + ":/usr/bin:/bin");

  StdoutCapture capture;
  EXPECT_TRUE(KillProcess(name));
  EXPECT_EQ(capture.Text(), "外部程序已成功杀死。\n");
  EXPECT_EQ(application.child().WaitForSignal(), SIGKILL);
  EXPECT_TRUE(ProcessRuns(unrelated.pid()));
}

}  // namespace
