// The local publisher server (tests/support/testserver.py) run from C++ tests:
// HTTP or HTTPS on 127.0.0.1 with a CA made at test time. The paths it serves
// (/<file>, /chunked/, /status/<code>, /redirect/, /loop/, /goto/, /stall/,
// /silent/, /break/, /reset/, /endless/, /first/, /trickle/, /slowafter/) are
// described at the top of testserver.py.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "support/testing.h"

namespace testing_support {

// PEM files of a CA and of a server certificate for 127.0.0.1 it signed.
struct TlsFiles {
  std::string ca;
  std::string cert;
  std::string key;
};

class TestCa {
 public:
  // The CA of this test process, made on first use; throws std::runtime_error
  // when the openssl command fails.
  static const TlsFiles& Get();
  // A second CA with no relation to Get(): its server certificate is one a
  // client trusting Get().ca must refuse.
  static const TlsFiles& Untrusted();
};

// A server process serving the files below root. Construction returns once it
// accepts connections (throws std::runtime_error when it does not start
// within a deadline); destruction kills it by its pid and waits for it.
class TestServer {
 public:
  TestServer(const std::string& root, bool https);
  // HTTPS with the given certificate and key (for example TestCa::Untrusted()).
  TestServer(const std::string& root, const TlsFiles& tls);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port>/" followed by path (a leading "/" is dropped).
  std::string Url(const std::string& path) const;
  // One "METHOD PATH" line per request received so far.
  std::vector<std::string> Requests() const;
  // The User-Agent header of each of those requests ("-" when none was sent).
  std::vector<std::string> UserAgents() const;

 private:
  void Start(const std::string& root, const TlsFiles* tls);
  void Stop();

  TempDir scratch_;
  std::string scheme_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;  // its end of file tells the server that the test is gone
  int port_ = 0;
};

// A port on 127.0.0.1 that refuses every connection while this process runs
// (bound and never listening, so nothing else can take it).
int ClosedPort();
// A port on 127.0.0.1 that takes connections (the kernel completes them) and
// never answers: a TLS handshake there never completes.
int MutePort();

}  // namespace testing_support

using testing_support::ClosedPort;
using testing_support::MutePort;
using testing_support::ScopedEnv;
using testing_support::TestCa;
using testing_support::TestServer;
using testing_support::TlsFiles;
