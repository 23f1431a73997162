#!/usr/bin/env python3
"""The publisher's web server as the tests need it: plain HTTP or HTTPS on
127.0.0.1, a free port, files from one directory, and the ways a real server
misbehaves (chunked bodies, error pages, redirects, stalls, broken and reset
connections).

Command line:
    python3 testserver.py --root DIR [--tls-cert C --tls-key K] [--log FILE]
                          [--watch-stdin]
prints "PORT <n>" on stdout once it accepts and then nothing more on stdout.
It ends on SIGTERM or SIGINT, and with --watch-stdin also when its standard
input reaches end of file, so a test process that dies cannot leave it behind.

    python3 testserver.py --make-ca DIR
writes DIR/ca.pem, DIR/cert.pem and DIR/key.pem (see make_ca) and ends.

Paths served (GET and HEAD; a query string is ignored):
    /<relpath>           the file below the root
    /chunked/<relpath>   the file in several chunks (Transfer-Encoding: chunked)
    /status/<code>       that status with a small HTML body
    /redirect/<relpath>  302 to /<relpath>
    /loop/<anything>     302 to itself, for ever
    /goto/<scheme>/<port>/<relpath>
                         302 to <scheme>://127.0.0.1:<port>/<relpath>
    /endless/<relpath>   200, chunked: the file's bytes (none when it names no
                         file), then filler without end until the client leaves
    /first/<n>/<relpath> the file for the first n requests of this path, 404
                         for every later one
    /trickle/<relpath>   the full Content-Length, then the body one byte at a
                         time, two bytes a second (fast enough for a stall
                         guard of one byte a second), until it is sent, the
                         client leaves or the server stops
    /slowafter/<n>/<relpath>
                         the file for the first n requests of this path, then
                         trickled as by /trickle/ for every later one
    /stall/<relpath>     the headers (full Content-Length), then nothing until
                         the client leaves or the server stops
    /silent/<anything>   no answer at all until the client leaves or the
                         server stops
    /break/<relpath>     the full Content-Length, half the body, then an
                         orderly close
    /reset/<relpath>     the full Content-Length, half the body, then a reset
                         (TCP RST) of the connection
A relpath that leaves the root, or names no file, answers 404. Status pages
are one line of HTML and a line feed:
    <html><head><title>404 Not Found</title></head><body><h1>Not Found</h1><p>The server answered 404 Not Found.</p></body></html>

With --log every request adds one line "METHOD PATH" (the path as sent) to
FILE, and its User-Agent header (or "-") as one line to FILE.agents, both
written and flushed before the answer starts.

Importable: start(root, tls=None, log=None) -> Server (.port, .url(path),
.requests(), .user_agents(), .stop()); make_ca(dir) -> dict(ca=..., cert=...,
key=...); closed_port() -> a port on 127.0.0.1 that refuses connections;
mute_port() -> a port on 127.0.0.1 that takes connections and never answers
(a TLS handshake there never completes).
"""

import argparse
import http.server
import os
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import urllib.parse

HOST = "127.0.0.1"

_STATUS_PAGE = (
    "<html><head><title>{code} {reason}</title></head><body><h1>{reason}</h1>"
    "<p>The server answered {code} {reason}.</p></body></html>\n"
)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TessalineTestServer/1"

    def log_message(self, format, *args):
        # The request log is written by _log_request; the default access log
        # on stderr would only bury test failures in noise.
        pass

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            # The handshake runs here, on the connection's own thread, so a
            # client that connects and never speaks TLS cannot block accept().
            self.connection.settimeout(30)
            self.connection.do_handshake()
            self.connection.settimeout(None)

    def handle(self):
        try:
            super().handle()
        except (OSError, ssl.SSLError, ValueError):
            # Clients that give up mid-answer (a stall aborted, a refused
            # certificate) are part of the tests, not server faults.
            self.close_connection = True

    def do_GET(self):
        self._answer(with_body=True)

    def do_HEAD(self):
        self._answer(with_body=False)

    def _log_request(self):
        log = self.server.request_log
        if log is None:
            return
        with self.server.log_lock:
            log.write("%s %s\n" % (self.command, self.path))
            log.flush()
            agents = self.server.agent_log
            agents.write("%s\n" % self.headers.get("User-Agent", "-"))
            agents.flush()

    def _answer(self, with_body):
        self._log_request()
        path = urllib.parse.urlsplit(self.path).path
        kind, _, rest = path.lstrip("/").partition("/")
        if kind == "status" and rest.isdigit() and len(rest) == 3:
            return self._send_status(int(rest), with_body)
        if kind == "redirect":
            return self._send_redirect("/" + rest, with_body)
        if kind == "loop":
            return self._send_redirect(path, with_body)
        if kind == "goto":
            scheme, _, rest = rest.partition("/")
            port, _, rest = rest.partition("/")
            return self._send_redirect("%s://%s:%s/%s" % (scheme, HOST, port, rest), with_body)
        if kind in ("first", "slowafter"):
            count, _, rest = rest.partition("/")
            with self.server.log_lock:
                seen = self.server.first_counts.get(path, 0) + 1
                self.server.first_counts[path] = seen
            if not count.isdigit():
                return self._send_status(404, with_body)
            if seen <= int(count):
                kind, path = "plain", rest
            elif kind == "first":
                return self._send_status(404, with_body)
            else:
                kind = "trickle"
        if kind == "endless":
            return self._send_endless(self._file_bytes(rest) or b"", with_body)
        if kind == "silent":
            return self._wait_for_client_to_leave()
        if kind in ("chunked", "stall", "break", "reset", "trickle"):
            body = self._file_bytes(rest)
        else:
            kind = "plain"
            body = self._file_bytes(path)
        if body is None:
            return self._send_status(404, with_body)

        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if kind == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        if not with_body:
            return
        if kind == "plain":
            self.wfile.write(body)
        elif kind == "chunked":
            self._send_chunks(body)
        elif kind == "stall":
            self._wait_for_client_to_leave()
        elif kind == "trickle":
            self._send_trickle(body)
        elif kind == "break":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self._close_orderly()
        elif kind == "reset":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self._close_with_reset()

    def _file_bytes(self, relpath):
        relpath = urllib.parse.unquote(relpath).lstrip("/")
        parts = relpath.split("/")
        if not relpath or any(p in ("", ".", "..") for p in parts) or "\\" in relpath:
            return None
        root = self.server.root
        full = os.path.realpath(os.path.join(root, *parts))
        if os.path.commonpath([root, full]) != root or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def _send_status(self, code, with_body):
        reason = self.responses.get(code, ("Status",))[0]
        body = _STATUS_PAGE.format(code=code, reason=reason).encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def _send_redirect(self, location, with_body):
        body = ('<html><body><a href="%s">moved</a></body></html>\n' % location).encode("utf-8")
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def _send_endless(self, start, with_body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        if not with_body:
            return
        filler = b"x" * 65536
        try:
            if start:
                self.wfile.write(b"%x\r\n" % len(start) + start + b"\r\n")
            while not self.server.stopping:
                self.wfile.write(b"%x\r\n" % len(filler) + filler + b"\r\n")
        except (OSError, ssl.SSLError, ValueError):
            pass
        self.close_connection = True

    def _send_chunks(self, body):
        # At least three chunks whenever the body has three bytes, each sent
        # and flushed on its own so the client meets real chunk boundaries.
        step = max(1, -(-len(body) // 4))
        for start in range(0, len(body), step):
            piece = body[start : start + step]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _send_trickle(self, body):
        # Paced by the clock, since pacing is the point; the stop pipe still
        # ends it at once.
        stop_fd = self.server.stop_read_fd
        for offset in range(len(body)):
            ready, _, _ = select.select([stop_fd], [], [], 0.5)
            if ready:
                break
            self.wfile.write(body[offset:offset + 1])
            self.wfile.flush()
        self.close_connection = True

    def _wait_for_client_to_leave(self):
        # Blocks on the connection and the server's stop pipe together: no
        # timer decides when a stall ends, only the client or stop() does.
        conn = self.connection
        stop_fd = self.server.stop_read_fd
        while True:
            ready, _, _ = select.select([conn, stop_fd], [], [])
            if stop_fd in ready:
                break
            try:
                conn.settimeout(0.2)
                if not conn.recv(4096):
                    break
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                break
        self.close_connection = True

    def _close_orderly(self):
        if isinstance(self.connection, ssl.SSLSocket):
            # A TLS close_notify first, so the client sees an ordinary end of
            # the stream (a short body), as over plain HTTP.
            try:
                self.connection.settimeout(2)
                self.connection.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass
        self.close_connection = True

    def _close_with_reset(self):
        # Linger 0 turns close() into an RST; the stream objects hold the
        # descriptor too, so they go first or nothing would be closed yet.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.rfile.close()
        self.wfile.close()
        self.connection.close()
        self.close_connection = True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, root, tls_context, request_log, agent_log):
        self.root = os.path.realpath(root)
        self.tls_context = tls_context
        self.request_log = request_log
        self.agent_log = agent_log
        self.first_counts = {}
        self.stopping = False
        self.log_lock = threading.Lock()
        self.stop_read_fd, self.stop_write_fd = os.pipe()
        super().__init__((HOST, 0), _Handler)

    def get_request(self):
        conn, addr = super().get_request()
        if self.tls_context is not None:
            conn = self.tls_context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr

    def handle_error(self, request, client_address):
        # Failed handshakes and vanished clients are expected in these tests.
        pass


class Server:
    """A running server; stop() ends it and wakes every stalled answer."""

    def __init__(self, root, tls=None, log=None):
        context = None
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls["cert"], tls["key"])
        self._log_path = log
        log_file = open(log, "a", encoding="utf-8") if log else None
        agent_file = open(log + ".agents", "a", encoding="utf-8") if log else None
        self._httpd = _Server(root, context, log_file, agent_file)
        self.port = self._httpd.server_address[1]
        self.scheme = "https" if context else "http"
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        self._stopped = False

    def url(self, path=""):
        return "%s://%s:%d/%s" % (self.scheme, HOST, self.port, path.lstrip("/"))

    def requests(self):
        """The logged request lines so far ("METHOD PATH"); [] without a log."""
        if not self._log_path or not os.path.exists(self._log_path):
            return []
        with open(self._log_path, encoding="utf-8") as f:
            return f.read().splitlines()

    def user_agents(self):
        """The User-Agent of each logged request, in the same order."""
        path = self._log_path + ".agents" if self._log_path else None
        if not path or not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        self._httpd.stopping = True
        os.write(self._httpd.stop_write_fd, b"x")
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()
        if self._httpd.request_log:
            self._httpd.request_log.close()
            self._httpd.agent_log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start(root, tls=None, log=None):
    """Starts a server for root in this process. tls: a dict with "cert" and
    "key" (make_ca's result) for HTTPS; log: a file for the request lines."""
    return Server(root, tls=tls, log=log)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(directory):
    """Makes a fresh CA and a server certificate for 127.0.0.1 and localhost
    signed by it, with the openssl command. Every call makes an unrelated CA,
    so a second call gives a certificate that the first CA does not trust.
    Returns dict(ca=..., cert=..., key=...) of PEM file paths."""
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca-key.pem", "-out", "ca.pem",
             "-days", "3650", "-subj", "/CN=Tessaline Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", "-new", *ec, "-keyout", "key.pem", "-out", "server.csr",
             "-subj", "/CN=127.0.0.1", cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
             "-CAcreateserial", "-days", "3650", "-sha256", "-extfile", "server.ext",
             "-out", "cert.pem", cwd=directory)
    return {"ca": os.path.join(directory, "ca.pem"),
            "cert": os.path.join(directory, "cert.pem"),
            "key": os.path.join(directory, "key.pem")}


# Bound but never listening: connections to their ports are refused, and no
# other program can take a port while this process holds it.
_closed_sockets = []


def closed_port():
    """A port on 127.0.0.1 that refuses every connection for the life of this
    process."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((HOST, 0))
    _closed_sockets.append(sock)
    return sock.getsockname()[1]


def mute_port():
    """A port on 127.0.0.1 whose connections the kernel completes (it
    listens) and nobody ever answers, for the life of this process: a TLS
    client there waits for a handshake that never comes."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((HOST, 0))
    sock.listen(64)
    _closed_sockets.append(sock)
    return sock.getsockname()[1]


def _main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--log")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="end when standard input reaches end of file")
    parser.add_argument("--make-ca", metavar="DIR")
    args = parser.parse_args(argv)

    if args.make_ca:
        make_ca(args.make_ca)
        return 0
    if not args.root or not os.path.isdir(args.root):
        parser.error("--root must name a directory")
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    wake_read, wake_write = os.pipe()

    def wake(*_):
        os.write(wake_write, b"x")

    signal.signal(signal.SIGTERM, wake)
    signal.signal(signal.SIGINT, wake)
    if args.watch_stdin:
        def watch():
            while sys.stdin.buffer.read1(4096):
                pass
            wake()
        threading.Thread(target=watch, daemon=True).start()

    tls = {"cert": args.tls_cert, "key": args.tls_key} if args.tls_cert else None
    server = start(args.root, tls=tls, log=args.log)
    sys.stdout.write("PORT %d\n" % server.port)
    sys.stdout.flush()
    os.read(wake_read, 1)
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
