"""The real TessalineUpdater behind a real forward proxy (tinyproxy) named by
the proxy variables, the only proxy setting on Linux: every request of a
full update goes through it (the probe as plain HTTP, each HTTPS transfer as
a tunnel of its own), and a proxy that asks for a password the updater does
not have keeps it off the network, with a line saying so."""

import os
import shutil
import tempfile
import unittest

import e2e_support as e2e
import testserver
from forward_proxy import ForwardProxy

OLD_FILES = {"resources/profile.json": "old profile"}
NEW_FILES = {"resources/profile.json": "new profile"}
PROXY_USER = ("tessaline", "a-password-the-updater-lacks")

# Each row: sign_in (the proxy asks for PROXY_USER's password), then the
# outcome: boxes, app (the running application afterwards), updated.
ROWS = [
    dict(name="through the proxy", boxes=[], app="killed", updated=True),
    dict(name="a proxy that asks for a password", sign_in=True, boxes=["错误提示"], app="running", updated=False),
]


class ProxyVariablesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="tsl-e2e-proxy-")
        cls.tls = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        cls.results = e2e.run_table(ROWS, cls.run_row)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def run_row(cls, row):
        work = tempfile.mkdtemp(prefix="row-", dir=cls.base)
        install = e2e.make_installation(work, "1.2.3.0", OLD_FILES)
        root = os.path.join(work, "server")
        cls.publisher.publish(root, "1.2.4", NEW_FILES)
        with ForwardProxy(work, basic_auth=PROXY_USER if row.get("sign_in") else None) as proxy, \
                testserver.start(root, tls=cls.tls, log=os.path.join(work, "server.log")) as server, \
                testserver.start(root, log=os.path.join(work, "probe.log")) as probe:
            proxy_url = "http://127.0.0.1:%d" % proxy.port
            env = {
                "LANG": "C.UTF-8",
                "TESSALINE_PROBE_URL": probe.url(""),
                "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
                "TESSALINE_PACKAGE_URL_PREFIX": server.url("Tessaline/Tessaline-"),
                "TESSALINE_CA_FILE": cls.tls["ca"],
                "TESSALINE_VERIFICATION_KEY_FILE": cls.publisher.public_key,
                "http_proxy": proxy_url,
                "https_proxy": proxy_url,
            }
            run = e2e.run_updater(install, env, os.path.join(work, "run"), app_dir=os.path.join(work, "app"))
            run.requests = server.requests()
            run.probe_url = probe.url("")
            run.server_port = server.port
            run.after = e2e.snapshot(install)
        run.proxy_requests = proxy.requests()
        return run

    def test_rows(self):
        for row in ROWS:
            with self.subTest(row["name"]):
                run, why = e2e.finished_run(self, self.results, row)
                why += "\nproxy saw: %r\nserver saw: %r" % (run.proxy_requests, run.requests)
                self.assertEqual(run.boxes, row["boxes"], why)
                self.assertEqual(run.app, row["app"], why)
                self.assertEqual(run.after["resources/profile.json"],
                                 b"new profile" if row["updated"] else b"old profile", why)
                probe_request = "HEAD " + run.probe_url
                if row.get("sign_in"):
                    self.assertEqual(run.proxy_requests, [probe_request], why)
                    self.assertIn("No connection: the proxy asked for a sign-in that could not be given (HTTP 407).",
                                  run.stderr.splitlines(), why)
                    self.assertEqual(run.requests, [], why)
                else:
                    # The version file at start-up and in the worker, the
                    # package, the digest: each in a tunnel of its own.
                    self.assertEqual(len(run.requests), 4, why)
                    self.assertEqual(run.proxy_requests,
                                     [probe_request] + ["CONNECT 127.0.0.1:%d" % run.server_port] * 4, why)


if __name__ == "__main__":
    unittest.main()
