// Starting command lines as Windows' WinExec does: the splitting, the
// program lookup, the detached start, Windows images through wine, the
// results; and KillProcess on top of it.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "unit/platform_fixtures.h"
#include "update/platform.h"
#include "update/processes.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace platform_test;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

TEST(PlatformCommandLine, SplitsAsWindowsDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"prog", {"prog"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      {R"("C:\Program Files\Tessaline\Tessaline.exe")", {R"(C:\Program Files\Tessaline\Tessaline.exe)"}},
      {R"("/opt/My Apps/run" x)", {"/opt/My Apps/run", "x"}},
      // The program name is a path: quotes group anywhere, backslashes stay.
      {R"(C:\"Program Files"\x.exe arg)", {R"(C:\Program Files\x.exe)", "arg"}},
      {R"("a\\" b)", {R"(a\\)", "b"}},
      {R"("" x)", {"", "x"}},
      // The arguments follow the C run-time's rules.
      {R"(p "abc" d e)", {"p", "abc", "d", "e"}},
      {R"(p a\\b d"e f"g h)", {"p", R"(a\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
      {R"(p "a\"b")", {"p", R"(a"b)"}},
      {R"(p "")", {"p", ""}},
      {R"(p "" "")", {"p", "", ""}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {R"(p trailing\)", {"p", R"(trailing\)"}},
      {R"(p \\server\share)", {"p", R"(\\server\share)"}},
      {"\"C:\\测试 目录\\程序.exe\" 参数 \"两 个\"", {"C:\\测试 目录\\程序.exe", "参数", "两 个"}},
      {"taskkill /F /IM Tessaline.exe", {"taskkill", "/F", "/IM", "Tessaline.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
}

// A script that writes its pid and then each argument in brackets, one a
// line, to out (renamed into place, so a reader never sees half of it).
std::string RecorderScript(const std::string& out) {
  return "#!/bin/sh\n"
         "{ echo \"$$\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" + out + ".tmp'\n"
         "mv '" + out + ".tmp' '" + out + "'\n";
}

struct Recorded {
  pid_t pid = 0;
  std::vector<std::string> args;
};

// Waits for a recorder's output file; the pid and the arguments it saw.
Recorded WaitForRecord(const std::string& out) {
  Recorded record;
  if (!WaitFor([&] { return FileExists(out); })) {
    ADD_FAILURE() << "nothing was started: " << out << " never appeared";
    return record;
  }
  std::vector<std::string> lines = Lines(ReadFile(out));
  if (lines.empty()) return record;
  record.pid = static_cast<pid_t>(std::stol(lines[0]));
  for (std::size_t i = 1; i < lines.size(); ++i) record.args.push_back(lines[i].substr(1, lines[i].size() - 2));
  return record;
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

TEST(PlatformRun, StartsAProgramInAPathWithBlanksAndForeignLetters) {
  TempDir dir("run");
  // Shell syntax in the path must stay plain characters of the name.
  const std::string programDir = dir / "Program Files/Tessaline 测试 $(touch pwned); `touch pwned2`";
  const std::string program = programDir + "/run me.sh";
  WriteExecutable(program, RecorderScript(dir / "args"));
  ScopedCwd cwd(dir.str());

  const unsigned result =
      RunCommandLine(Quoted(program) + R"( plain "two words" "quote\"inside" back\\slash "" 'single' 参数)", kShowHide);
  EXPECT_GT(result, 31u);
  const Recorded record = WaitForRecord(dir / "args");
  EXPECT_EQ(record.args, (std::vector<std::string>{"plain", "two words", "quote\"inside", R"(back\\slash)", "",
                                                   "'single'", "参数"}));
  EXPECT_FALSE(FileExists(dir / "pwned"));
  EXPECT_FALSE(FileExists(dir / "pwned2"));
}

// The started program outlives the updater on its own: not our child (so
// never our zombie), in a session of its own, with /dev/null for its
// standard streams and none of our descriptors, so whoever reads our output
// sees its end when we end.
TEST(PlatformRun, StartsTheProgramDetached) {
  TempDir dir("detach");
  const std::string out = dir / "facts";
  const std::string fifo = dir / "never-written";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The script lingers blocked opening the FIFO, under its own name.
  WriteExecutable(dir / "linger.sh",
                  "#!/bin/sh\n"
                  "in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)\n"
                  "printf '%s\\n' $$ \"$in\" \"$out\" \"$err\" > '" +
                      out + ".tmp'\n"
                      "mv '" + out + ".tmp' '" + out + "'\n"
                      "read line < '" + fifo + "'\n");
  int ours[2];
  ASSERT_EQ(pipe(ours), 0);  // inheritable on purpose
  KillOnExit cleanup;

  EXPECT_EQ(RunCommandLine(Quoted(dir / "linger.sh"), kShowHide), kRunStarted);
  ASSERT_TRUE(WaitFor([&] { return FileExists(out); }));
  const std::vector<std::string> facts = Lines(ReadFile(out));
  ASSERT_EQ(facts.size(), 4u);
  const pid_t pid = static_cast<pid_t>(std::stol(facts[0]));
  cleanup.Add(pid);
  EXPECT_EQ(facts[1], "/dev/null");
  EXPECT_EQ(facts[2], "/dev/null");
  EXPECT_EQ(facts[3], "/dev/null");

  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(getsid(pid), getsid(0));

  close(ours[1]);
  pollfd readable{ours[0], POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 10000), 1) << "the started program holds our pipe open";
  char byte;
  EXPECT_EQ(read(ours[0], &byte, 1), 0);
  close(ours[0]);
  EXPECT_TRUE(ProcessRuns(pid)) << "the program must go on by itself";
}

TEST(PlatformRun, FailuresGiveWinExecResults) {
  TempDir dir("fail");
  TempDir emptyPath("emptypath");
  WriteFile(dir / "text.txt", "not a program\n");
  WriteExecutable(dir / "garbage", std::string("\x01\x02\x03 not an executable format\n"));
  WriteExecutable(dir / "badinterp.sh", "#!/no/such/interpreter\n");
  MakePe(dir / "Tessaline.exe", "1.2.3.0");
  ScopedEnv path("PATH", emptyPath.str());  // no wine, no programs
  struct Case {
    std::string line;
    unsigned result;
  };
  const Case cases[] = {
      {"", kRunFileNotFound},
      {"   ", kRunFileNotFound},
      {"\"\" arg", kRunFileNotFound},
      {"no-such-program-" + std::to_string(getpid()), kRunFileNotFound},
      {Quoted(dir / "missing"), kRunFileNotFound},
      {Quoted(dir / "no such dir/missing"), kRunPathNotFound},
      {Quoted(dir / "text.txt/below"), kRunPathNotFound},
      {Quoted(dir / "text.txt"), kRunAccessDenied},
      {Quoted(dir.str()), kRunAccessDenied},
      {Quoted(dir / "garbage"), kRunBadFormat},
      {Quoted(dir / "badinterp.sh"), kRunFileNotFound},
      {Quoted(dir / "Tessaline.exe"), kRunBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RunCommandLine(c.line, kShowHide), c.result);
  }
}

TEST(PlatformRun, WindowsImagesRunThroughWineFromPath) {
  TempDir dir("wine");
  TempDir bin("winebin");
  WriteExecutable(bin / "wine", RecorderScript(dir / "wine-args"));
  ScopedEnv path("PATH", bin.str() + ":/usr/bin:/bin");
  const std::string image = dir / "Program Files/Tessaline 测试/Tessaline.exe";
  boost::filesystem::create_directories(dir / "Program Files/Tessaline 测试");
  MakePe(image, "1.2.3.0");

  EXPECT_EQ(RunCommandLine(Quoted(image) + R"( --flag "two words")", kShowHide), kRunStarted);
  EXPECT_EQ(WaitForRecord(dir / "wine-args").args, (std::vector<std::string>{image, "--flag", "two words"}));

  // Marked executable or not, an image the system cannot run goes to wine.
  unlink((dir / "wine-args").c_str());
  chmod(image.c_str(), 0755);
  EXPECT_EQ(RunCommandLine(Quoted(image), kShowHide), kRunStarted);
  EXPECT_EQ(WaitForRecord(dir / "wine-args").args, (std::vector<std::string>{image}));
}

// Removes a file when it goes out of scope, also when the test fails.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { unlink(path.c_str()); }
};

TEST(PlatformRun, BareNamesAreFoundBesideTheExecutableThenOnPath) {
  const std::string self = RunningExecutablePath();
  const std::string ownDir = self.substr(0, self.rfind('/'));
  const std::string name = "platform-run-" + std::to_string(getpid());
  TempDir dir("lookup");
  TempDir bin("lookupbin");
  WriteExecutable(bin / name, RecorderScript(dir / "from-path"));
  ScopedEnv path("PATH", bin.str() + ":/usr/bin:/bin");

  {
    RemoveOnExit beside{ownDir + "/" + name};
    WriteExecutable(beside.path, RecorderScript(dir / "from-beside"));
    EXPECT_EQ(RunCommandLine(name + " 1", kShowHide), kRunStarted);
    EXPECT_EQ(WaitForRecord(dir / "from-beside").args, std::vector<std::string>{"1"});
  }
  EXPECT_EQ(RunCommandLine(name + " 2", kShowHide), kRunStarted);
  EXPECT_EQ(WaitForRecord(dir / "from-path").args, std::vector<std::string>{"2"});

  // A name with a directory is not searched for, and the current directory
  // is not searched for a bare name.
  WriteExecutable(dir / "here", RecorderScript(dir / "from-cwd"));
  ScopedCwd cwd(dir.str());
  EXPECT_EQ(RunCommandLine("here", kShowHide), kRunFileNotFound);
  EXPECT_EQ(RunCommandLine("./here 3", kShowHide), kRunStarted);
  EXPECT_EQ(WaitForRecord(dir / "from-cwd").args, std::vector<std::string>{"3"});
}

TEST(PlatformRun, RunningExecutablePathIsThisProgram) {
  const std::string self = RunningExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.substr(self.rfind('/') + 1), "unit_tests");
  struct stat a, b;
  ASSERT_EQ(stat(self.c_str(), &a), 0);
  ASSERT_EQ(stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// ---- KillProcess ------------------------------------------------------------------

// The worker goes on while taskkill runs: a taskkill that waits for the test
// to let it go would deadlock a KillProcess that waited for it.
TEST(PlatformKillProcess, StartsTaskkillWithoutWaitingForIt) {
  TempDir dir("kp");
  TempDir bin("kpbin");
  const std::string go = dir / "go";
  WriteExecutable(bin / "taskkill",
                  "#!/bin/sh\n"
                  "i=0\n"
                  "while [ ! -e '" + go + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n" +
                      RecorderScript(dir / "args").substr(std::string("#!/bin/sh\n").size()));
  ScopedEnv path("PATH", bin.str() + ":/usr/bin:/bin");

  StdoutCapture capture;
  EXPECT_TRUE(KillProcess("Tessaline.exe"));
  EXPECT_EQ(capture.Text(), "外部程序已成功杀死。\n");
  EXPECT_FALSE(FileExists(dir / "args"));
  WriteFile(go, "");
  EXPECT_EQ(WaitForRecord(dir / "args").args, (std::vector<std::string>{"/F", "/IM", "Tessaline.exe"}));
}

TEST(PlatformKillProcess, ReportsWhenTaskkillCannotBeStarted) {
  TempDir emptyPath("kpempty");
  ScopedEnv path("PATH", emptyPath.str());
  StdoutCapture capture;
  EXPECT_FALSE(KillProcess("Tessaline.exe"));
  EXPECT_EQ(capture.Text(), "无法杀死外部程序。\n");
}

}  // namespace
