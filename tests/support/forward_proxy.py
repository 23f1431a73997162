"""A real forward proxy for the tests: Debian's tinyproxy on 127.0.0.1, run
by the test's own process in the foreground with a configuration of its own,
logging every request it is sent.

    with ForwardProxy(work_dir) as proxy:            # proxy.port
        ...
    proxy.requests()  # ["HEAD http://127.0.0.1:4242/", "CONNECT 127.0.0.1:4343", ...]

ForwardProxy(work_dir, basic_auth=("user", "password")) asks every client for
that password (HTTP 407 with a Basic challenge).
"""

import os
import re
import socket
import subprocess
import time

HOST = "127.0.0.1"
START_SECONDS = 60


def _free_port():
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


class ForwardProxy:

    def __init__(self, work, basic_auth=None):
        self.log = os.path.join(work, "tinyproxy.log")
        self.process = None
        config = os.path.join(work, "tinyproxy.conf")
        # tinyproxy takes its port from the configuration: a free one is
        # picked, and another when something took it meanwhile.
        for _ in range(5):
            self.port = _free_port()
            lines = ["Port %d" % self.port, "Listen %s" % HOST, "Allow %s" % HOST, "Timeout 60", "MaxClients 20",
                     'LogFile "%s"' % self.log, "LogLevel Connect", "DisableViaHeader Yes"]
            if basic_auth:
                lines.append("BasicAuth %s %s" % basic_auth)
            with open(config, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            try:
                self.process = subprocess.Popen(["tinyproxy", "-d", "-c", config], stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except FileNotFoundError:
                raise AssertionError("tinyproxy is not installed (scripts/install-deps.sh installs it)")
            if self._wait_until_it_accepts():
                return
            self.stop()
        raise AssertionError("tinyproxy did not start; its log:\n" + self._log_text())

    def _wait_until_it_accepts(self):
        deadline = time.monotonic() + START_SECONDS
        while self.process.poll() is None and time.monotonic() < deadline:
            try:
                with socket.create_connection((HOST, self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def requests(self):
        """The request lines it was sent, in order: "HEAD http://..." for
        plain HTTP, "CONNECT host:port" for a tunnel."""
        return re.findall(r"Request \(file descriptor \d+\): (\S+ \S+) HTTP/1\.\d", self._log_text())

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
