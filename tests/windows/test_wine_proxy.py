"""The real TessalineUpdater.exe under Wine behind a proxy set only where
Windows users set it: the Internet Settings in the prefix's registry (the
ProxyEnable, ProxyServer, ProxyOverride and AutoConfigURL values, and the
Connections\\DefaultConnectionSettings blob, as Windows writes them), read
through WinHTTP. The proxy is a real tinyproxy on 127.0.0.1 with a
configuration of the test's own; its log must show every request of the run:
the probe (plain HTTP through the proxy) and each HTTPS transfer (the version
file at start-up and again in the worker, the package, the digest fetch) as a
tunnel of its own. The rows run side by side, each in a prefix of its own
(the shared one and copies of it); every prefix's registry is restored after
the rows, as the prefixes are kept for the next run and the shared one is
shared by the Windows tests.
"""

import os
import shutil
import struct
import tempfile
import unittest

import e2e_support as e2e
import testserver
import wine_support as wine
from forward_proxy import ForwardProxy

OLD_FILES = {"resources/profile.json": "old profile"}
NEW_FILES = {"resources/profile.json": "new profile"}
OLD_VERSION = "1.2.3.0"
NEW_VERSION = "1.2.4.0"
INTERNET_SETTINGS = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
PAC_SCRIPT = """function FindProxyForURL(url, host) {
  if (shExpMatch(host, "127.0.0.1")) return "PROXY 127.0.0.1:%d";
  return "DIRECT";
}
"""
PROXY_USER = ("tessaline", "not-the-windows-password")
# Rows at a time: most of a row is the progress dialog's clock.
SESSIONS = 3
SIGN_IN_REFUSED = "No connection: the proxy 127.0.0.1:%d asked for a sign-in that could not be given (HTTP 407)."

# Each row: setting ("manual": a proxy typed into the settings, one entry per
# scheme; "pac": a PAC script at AutoConfigURL that chooses the proxy),
# bypass (the ProxyOverride list), env (proxy variables beside the setting),
# sign_in (the proxy asks for a password the updater does not have).
# Then: proxied (whether the run went through the proxy), boxes, result
# ("new" or "old").
ROWS = [
    dict(name="a proxy typed into the settings", setting="manual", bypass="<local>", proxied=True, boxes=[],
         result="new"),
    dict(name="a PAC script choosing the proxy", setting="pac", proxied=True, boxes=[], result="new"),
    dict(name="the servers on the bypass list", setting="manual", bypass="<local>;*.example.com 127.0.0.*",
         proxied=False, boxes=[], result="new"),
    # Whoever set a proxy variable chose the proxy for this program: libcurl
    # follows it, and the system's setting is not asked.
    dict(name="a proxy variable takes precedence", setting="manual", env={"no_proxy": "127.0.0.1"},
         proxied=False, boxes=[], result="new"),
    # Only Negotiate and NTLM with the user's own account are offered: a
    # proxy that wants a typed password keeps the updater off the network.
    dict(name="a proxy that asks for a password", setting="manual", sign_in=True, proxied=True,
         boxes=["错误提示"], result="old"),
]


def connection_settings(flags, proxy="", bypass="", script=""):
    """The DefaultConnectionSettings blob as Windows writes it: the version
    (0x46), a change counter, the flags (1 direct, 2 proxy, 4 PAC script,
    8 automatic detection), the three strings each after its length, and
    the block of detection state that follows them."""
    blob = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy, bypass, script):
        data = text.encode("ascii")
        blob += struct.pack("<I", len(data)) + data
    return blob + bytes(32)


def reg_file(values):
    """A registry file for `reg import`: {key: {name: value}}, with int for
    DWORD, bytes for binary and str for string values."""
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key, named in values.items():
        lines.append("[%s]" % key)
        for name, value in named.items():
            if isinstance(value, int):
                text = "dword:%08x" % value
            elif isinstance(value, bytes):
                text = "hex:" + ",".join("%02x" % b for b in value)
            else:
                text = '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')
            lines.append('"%s"=%s' % (name, text))
        lines.append("")
    return "\r\n".join(lines) + "\r\n"


class WindowsProxyTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sessions = wine.start_sessions(SESSIONS)
        cls.base = tempfile.mkdtemp(prefix="tsl-wine-proxy-")
        cls.tls = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        cls.saved_settings = {}
        try:
            for n, session in enumerate(cls.sessions):
                cls.saved_settings[session] = cls.save_internet_settings(session, n)
            cls.results = wine.run_rows_in_sessions(cls.sessions, ROWS, cls.run_row)
        finally:
            for session, saved in cls.saved_settings.items():
                cls.restore_internet_settings(session, saved)

    @classmethod
    def stop_sessions(cls):
        for session in cls.sessions:
            session.stop()

    @classmethod
    def tearDownClass(cls):
        cls.stop_sessions()
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def reg(cls, session, *args):
        result = session.run("reg", list(args), answer_boxes=False, timeout=180)
        return result.exit_code == 0

    @classmethod
    def save_internet_settings(cls, session, n):
        """The Internet Settings key as session's prefix had it (None when it
        had none), exported with every subkey."""
        path = os.path.join(cls.base, "internet-settings-%d.reg" % n)
        return path if cls.reg(session, "export", INTERNET_SETTINGS, wine.winpath(path), "/y") else None

    @classmethod
    def restore_internet_settings(cls, session, saved):
        cls.reg(session, "delete", INTERNET_SETTINGS, "/f")
        if saved and not cls.reg(session, "import", wine.winpath(saved)):
            raise AssertionError("the prefix's Internet Settings could not be restored")

    @classmethod
    def write_setting(cls, session, row, proxy_port, script_url, work):
        if row["setting"] == "manual":
            servers = "http=127.0.0.1:%d;https=127.0.0.1:%d" % (proxy_port, proxy_port)
            bypass = row.get("bypass", "")
            settings = {"ProxyEnable": 1, "ProxyServer": servers, "ProxyOverride": bypass}
            blob = connection_settings(0x3, servers, bypass)
        else:
            settings = {"ProxyEnable": 0, "AutoConfigURL": script_url}
            blob = connection_settings(0x5, script=script_url)
        path = os.path.join(work, "setting.reg")
        e2e.write_file(path, reg_file({INTERNET_SETTINGS: settings,
                                       INTERNET_SETTINGS + "\\Connections": {"DefaultConnectionSettings": blob}}))
        cls.restore_internet_settings(session, cls.saved_settings[session])
        if not cls.reg(session, "import", wine.winpath(path)):
            raise AssertionError("reg import of the proxy setting failed")

    @classmethod
    def run_row(cls, row, session):
        work = tempfile.mkdtemp(prefix="row-", dir=cls.base)
        install = wine.make_installation(work, OLD_VERSION, OLD_FILES)
        updater = os.path.join(install, "TessalineUpdater.exe")
        root = os.path.join(work, "server")
        files = dict(NEW_FILES, **{"Tessaline.exe": wine.standin_bytes(NEW_VERSION)})
        cls.publisher.publish(root, "1.2.4", files)
        script_root = os.path.join(work, "script")

        proxy = ForwardProxy(work, basic_auth=PROXY_USER if row.get("sign_in") else None)
        try:
            e2e.write_file(os.path.join(script_root, "proxy.pac"), PAC_SCRIPT % proxy.port)
            with testserver.start(root, tls=cls.tls, log=os.path.join(work, "server.log")) as server, \
                    testserver.start(root, log=os.path.join(work, "probe.log")) as probe, \
                    testserver.start(script_root, log=os.path.join(work, "script.log")) as script:
                cls.write_setting(session, row, proxy.port, script.url("proxy.pac"), work)
                env = wine.updater_env(server, probe.url(""), cls.publisher.public_key,
                                       os.path.join(work, "starts.log"))
                env["TESSALINE_CA_FILE"] = wine.winpath(cls.tls["ca"])
                env.update(row.get("env", {}))
                before = e2e.snapshot(install)
                log = wine.UpdaterLog(session.prefix)
                run = session.run(updater, env=env, cwd=work, timeout=300)
                run.log = log.read()
                run.before = before
                run.after = e2e.snapshot(install)
                run.files = files
                run.server = server
                run.probe_url = probe.url("")
                run.requests = server.requests()
                run.probe_requests = probe.requests()
                run.script_requests = script.requests()
        finally:
            proxy.stop()
        run.proxy_port = proxy.port
        run.proxy_requests = proxy.requests()
        return run

    def test_rows(self):
        for row in ROWS:
            with self.subTest(row["name"]):
                run = self.results[row["name"]]
                if isinstance(run, Exception):
                    raise run
                why = "%s\nlog:\n%s\nproxy saw: %r\nserver saw: %r" % (run.describe(), run.log, run.proxy_requests,
                                                                       run.requests)
                self.assertFalse(run.timed_out, why)
                self.assertEqual(run.exit_code, 0, why)
                self.assertEqual(run.boxes, row["boxes"], why)
                expected = dict(run.before)
                if row["result"] == "new":
                    expected.update({relative: data if isinstance(data, bytes) else data.encode("utf-8")
                                     for relative, data in run.files.items()})
                self.assertEqual(run.after, expected, why)
                self.check_route(row, run, why)

    def check_route(self, row, run, why):
        probe_request = "HEAD " + run.probe_url
        proxied_lines = [line for line in run.log.splitlines() if "Using the proxy 127.0.0.1:%d for " % run.proxy_port
                         in line]
        if row.get("sign_in"):
            # The probe's request reached the proxy and no further.
            self.assertEqual(run.proxy_requests, [probe_request], why)
            self.assertEqual(run.probe_requests, [], why)
            self.assertIn(SIGN_IN_REFUSED % run.proxy_port, run.log, why)
            self.assertNotIn(PROXY_USER[1], run.log, why)
            return
        # Version file at start-up and in the worker, package, digest.
        self.assertEqual(len(run.requests), 4, why)
        self.assertEqual(len(run.probe_requests), 1, why)
        if not row["proxied"]:
            self.assertEqual(run.proxy_requests, [], why)
            self.assertEqual(proxied_lines, [], why)
            return
        tunnel = "CONNECT 127.0.0.1:%d" % run.server.port
        self.assertEqual(run.proxy_requests, [probe_request] + [tunnel] * len(run.requests), why)
        self.assertEqual(len(proxied_lines), 1 + len(run.requests), why)
        if row["setting"] == "pac":
            self.assertTrue(run.script_requests, "the PAC script was never fetched: " + why)


if __name__ == "__main__":
    unittest.main()
