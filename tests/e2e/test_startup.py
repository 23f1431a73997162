"""The start-up decision through the real TessalineUpdater: no network,
versions equal, versions different; installed in a path with blanks and
characters outside ASCII; under LANG=C and under a UTF-8 locale."""

import os
import shutil
import tempfile
import unittest

import e2e_support as e2e
import testserver

# Each row: the situation, then what must come of it.
#   probe: "ok" or "refused"; installed: Tessaline.exe's file version;
#   version_file: the published version file; args: the updater's arguments.
#   boxes: captions in order; dialog: the progress dialog showed;
#   app: the running application afterwards; restarted: Tessaline.exe was
#   started again; stdout_lines: lines that must be on stdout, in this order.
SCENARIOS = [
    dict(name="no network, C locale", lang="C", probe="refused", installed="1.2.3.0", version_file="1.2.4\n",
         boxes=["错误提示"], dialog=False, app="running", restarted=False, stdout_lines=[],
         stdout_lacks="Internet is available.", stderr_has="Curl error: ", version_fetched=False),
    dict(name="no network, UTF-8 locale", lang="C.UTF-8", probe="refused", installed="1.2.3.0",
         version_file="1.2.4\n", boxes=["错误提示"], dialog=False, app="running", restarted=False, stdout_lines=[],
         stdout_lacks="Internet is available.", stderr_has="Curl error: ", version_fetched=False),
    dict(name="versions equal, C locale", lang="C", installed="1.2.3.0", version_file="1.2.3\nmd5 x\n",
         boxes=[], dialog=False, app="running", restarted=False,
         stdout_lines=["Internet is available.", "版本号：1.2.3.0"]),
    dict(name="versions equal, UTF-8 locale, arguments ignored", lang="C.UTF-8", installed="1.2.3.0",
         version_file="1.2.3\r\n", args=["--display=:9999", "/S", "--help"], boxes=[], dialog=False,
         app="running", restarted=False, stdout_lines=["Internet is available.", "版本号：1.2.3.0"]),
    dict(name="revision not compared", lang="C.UTF-8", installed="1.2.3.9", version_file="1.2.3\n", boxes=[],
         dialog=False, app="running", restarted=False, stdout_lines=["Internet is available.", "版本号：1.2.3.9"]),
    # Different texts start the update run; an older published version then
    # downloads nothing, and the application that was stopped is started again.
    dict(name="versions differ, C locale", lang="C", installed="1.2.3.0", version_file="1.2.2\n", boxes=[],
         dialog=True, app="killed", restarted=True, stdout_lines=["Internet is available."], package_fetched=False),
    dict(name="versions differ, UTF-8 locale", lang="C.UTF-8", installed="1.2.3.0", version_file="1.2.2\n",
         boxes=[], dialog=True, app="killed", restarted=True, stdout_lines=["Internet is available."],
         package_fetched=False),
]


class StartupTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="tsl-e2e-startup-")
        cls.tls = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.results = e2e.run_table(SCENARIOS, cls.run_row)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def run_row(cls, row):
        work = tempfile.mkdtemp(prefix="row-", dir=cls.base)
        install = e2e.make_installation(work, row["installed"])
        root = os.path.join(work, "server")
        e2e.write_file(os.path.join(root, "Tessaline", "version"), row["version_file"])
        log = os.path.join(work, "server.log")
        with testserver.start(root, tls=cls.tls, log=log) as server, testserver.start(root) as probe:
            probe_url = probe.url("") if row.get("probe", "ok") == "ok" else \
                "http://127.0.0.1:%d/" % testserver.closed_port()
            env = {
                "LANG": row["lang"],
                "TESSALINE_PROBE_URL": probe_url,
                "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
                "TESSALINE_PACKAGE_URL_PREFIX": server.url("Tessaline/Tessaline-"),
                "TESSALINE_CA_FILE": cls.tls["ca"],
            }
            before = e2e.snapshot(install)
            run = e2e.run_updater(install, env, os.path.join(work, "run"), app_dir=os.path.join(work, "app"),
                                  args=row.get("args", ()))
            run.requests = server.requests()
            run.install_changed = e2e.snapshot(install) != before
            run.install = install
        return run

    def test_scenarios(self):
        for row in SCENARIOS:
            with self.subTest(row["name"]):
                run, why = e2e.finished_run(self, self.results, row)
                self.assertEqual(run.boxes, row["boxes"], why)
                self.assertEqual(run.dialog is not None, row["dialog"], why)
                self.assertEqual(run.app, row["app"], why)
                expected_starts = [[os.path.join(run.install, "Tessaline.exe")]] if row["restarted"] else []
                self.assertEqual([s["args"] for s in run.starts], expected_starts, why)
                self.assertFalse(run.install_changed, why)

                lines = run.stdout.splitlines()
                positions = [lines.index(line) if line in lines else -1 for line in row["stdout_lines"]]
                self.assertNotIn(-1, positions, why)
                self.assertEqual(positions, sorted(positions), why)
                if "stdout_lacks" in row:
                    self.assertNotIn(row["stdout_lacks"], run.stdout, why)
                if "stderr_has" in row:
                    self.assertIn(row["stderr_has"], run.stderr, why)
                fetched = "GET /Tessaline/version" in run.requests
                self.assertEqual(fetched, row.get("version_fetched", True), run.requests)
                if "package_fetched" in row:
                    self.assertEqual(any(".zip" in r for r in run.requests), row["package_fetched"], run.requests)
                if row["restarted"]:
                    # Started only when the progress dialog had run its course:
                    # 101 steps of 100 ms for a worker that had nothing to do.
                    self.assertGreaterEqual(run.starts[0]["time"] - run.started_at, 10.0, why)


if __name__ == "__main__":
    unittest.main()
