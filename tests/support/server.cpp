#include "support/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(5);

// The interpreter's full path, found before fork(): the child of a threaded
// process should do no more than dup2 and exec.
std::string FindPython() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("python3 not found on PATH");
}

std::string ServerScript() { return SourcePath("tests/support/testserver.py"); }

TlsFiles MakeCa(const TempDir& dir) {
  const std::string outPath = dir / "openssl.out";
  const std::string caDir = dir / "ca";
  if (RunCommand({FindPython(), ServerScript(), "--make-ca", caDir}, outPath) != 0)
    throw std::runtime_error("making the test CA failed: " + ReadFile(outPath));
  return TlsFiles{caDir + "/ca.pem", caDir + "/cert.pem", caDir + "/key.pem"};
}

void WaitOrKill(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

const TlsFiles& TestCa::Get() {
  static TempDir dir("tsl-ca");
  static const TlsFiles files = MakeCa(dir);
  return files;
}

const TlsFiles& TestCa::Untrusted() {
  static TempDir dir("tsl-ca-untrusted");
  static const TlsFiles files = MakeCa(dir);
  return files;
}

TestServer::TestServer(const std::string& root, bool https) : scratch_("tsl-server") {
  Start(root, https ? &TestCa::Get() : nullptr);
}

TestServer::TestServer(const std::string& root, const TlsFiles& tls) : scratch_("tsl-server") {
  Start(root, &tls);
}

TestServer::~TestServer() { Stop(); }

void TestServer::Start(const std::string& root, const TlsFiles* tls) {
  scheme_ = tls ? "https" : "http";
  std::vector<std::string> args = {FindPython(), ServerScript(), "--root", root,
                                   "--log", scratch_ / "requests.log", "--watch-stdin"};
  if (tls) {
    args.insert(args.end(), {"--tls-cert", tls->cert, "--tls-key", tls->key});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec so that no other child of this process holds the server's
  // stdin open, which would keep it alive after the test process is gone.
  int toServer[2];
  int fromServer[2];
  if (pipe2(toServer, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(fromServer, O_CLOEXEC) != 0) {
    close(toServer[0]);
    close(toServer[1]);
    throw std::runtime_error("pipe2 failed");
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(toServer[0], 0);
    dup2(fromServer[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(toServer[0]);
  close(fromServer[1]);
  stdinFd_ = toServer[1];
  if (pid_ < 0) {
    close(fromServer[0]);
    close(stdinFd_);
    stdinFd_ = -1;
    throw std::runtime_error("fork failed");
  }

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  bool ended = false;
  while (line.find('\n') == std::string::npos && !ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fromServer[0], POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[256];
    ssize_t got = read(fromServer[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ended = true;
    else line.append(buf, static_cast<std::size_t>(got));
  }
  close(fromServer[0]);

  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  if (port_ <= 0) {
    Stop();
    throw std::runtime_error("test server did not start (said: \"" + line + "\")");
  }
}

void TestServer::Stop() {
  if (stdinFd_ >= 0) {
    close(stdinFd_);
    stdinFd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    WaitOrKill(pid_);
    pid_ = -1;
  }
}

std::string TestServer::Url(const std::string& path) const {
  std::string rest = path;
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + rest;
}

namespace {

std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A port on 127.0.0.1 held by this process for its whole life; listening or
// not, as asked.
int ReservePort(bool listening) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot reserve a port");
  }
  if (listening && listen(fd, 64) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on a reserved port");
  }
  return static_cast<int>(ntohs(addr.sin_port));  // fd stays open for the process's life
}

}  // namespace

std::vector<std::string> TestServer::Requests() const { return LinesOf(scratch_ / "requests.log"); }

std::vector<std::string> TestServer::UserAgents() const { return LinesOf(scratch_ / "requests.log.agents"); }

int ClosedPort() {
  static const int port = ReservePort(false);
  return port;
}

int MutePort() {
  static const int port = ReservePort(true);
  return port;
}

}  // namespace testing_support
