"""Whole update runs through the real TessalineUpdater: the progress dialog,
the worker and the restart, against a local HTTPS publisher whose packages
and version files tessaline-publish made. Every row checks the exit code, the
installation's files, the boxes by caption and what was started again."""

import os
import re
import shutil
import struct
import tempfile
import unittest

import e2e_support as e2e
import testserver

OLD_FILES = {"resources/profile.json": "old profile", "keep.txt": "not in the package"}
NEW_FILES = {"resources/profile.json": "new profile", "plugins/新插件.dll": "plugin"}
PACKAGE = "Tessaline-1.2.4.zip"

# Each row: the situation, then what must come of it.
#   installed: Tessaline.exe's file version (None: missing); version_file:
#   "signed" (the one tessaline-publish wrote) or a text of our own (a version
#   file that cannot be read ends the run before this table's dialog: see
#   test_misbehaving_server.py);
#   package: "good" or "tampered"; version_host / package_host: "trusted",
#   "untrusted" (a certificate of another CA), "refusing", "stalling";
#   dialog_action: see e2e.run_updater.
#   result: "new" (the package is installed, nothing of it left behind) or
#   "old" (the installation as it was, plus leftovers); boxes: captions in
#   order; restarted: the application was started again.
SCENARIOS = [
    dict(name="full update", lang="C.UTF-8", boxes=[], result="new", restarted=True, package_fetched=True,
         second_run_silent=True, screenshot="progress-dialog.png",
         stdout_lines=["Installed version 1.2.3, published version 1.2.4: the update runs.",
                       "The package Tessaline-1.2.4.zip passed its check.",
                       "Installed 3 files of Tessaline-1.2.4; the installed version is now 1.2.4.0.",
                       "Tessaline.exe was started again."]),
    dict(name="full update, C locale", lang="C", boxes=[], result="new", restarted=True, package_fetched=True,
         second_run_silent=True),
    dict(name="installed executable missing: repaired", installed=None, boxes=[], result="new", restarted=True,
         package_fetched=True, second_run_silent=True),
    dict(name="tampered package", package="tampered", boxes=["Message"], result="old", restarted=True,
         package_fetched=True, stdout_has="The package Tessaline-1.2.4.zip failed its check (its MD5 digest "),
    # The worker ended the application before the download failed: it runs again.
    dict(name="package host refuses the connection", package_host="refusing", boxes=["标题", "Error"],
         result="old", restarted=True, package_fetched=False),
    dict(name="same numbers, other text", version_file="1.2.03\n", boxes=[], result="old", restarted=True,
         package_fetched=False, restart_after=10.0),
    dict(name="closed after the worker finished", version_file="1.2.03\n", dialog_action="close", boxes=[],
         result="old", restarted=True, package_fetched=False, closed_early=True),
    dict(name="untrusted package host", package_host="untrusted", boxes=["标题", "Message"], result="old",
         restarted=True, package_fetched=False),
    dict(name="close box while the worker runs", package_host="stalling", dialog_action="close-early",
         boxes=["标题", "Message"], result="old", restarted=True, package_fetched=True),
]


def titles(captions):
    """The window titles the boxes with these captions show. The library
    leaves its own default caption, "Message", off the title bar of GTK's
    message boxes; the in-process tests check that caption itself."""
    return ["" if caption == "Message" else caption for caption in captions]


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", header[16:24])


class UpdateFlowTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="tsl-e2e-update-")
        cls.trusted = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.untrusted = testserver.make_ca(os.path.join(cls.base, "other-ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        cls.results = e2e.run_table(SCENARIOS, cls.run_row)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def run_row(cls, row):
        work = tempfile.mkdtemp(prefix="row-", dir=cls.base)
        install = e2e.make_installation(work, row.get("installed", "1.2.3.0"), OLD_FILES)
        root = os.path.join(work, "server")
        package = cls.publisher.publish(root, "1.2.4", NEW_FILES)
        if row.get("package") == "tampered":
            with open(package, "ab") as f:
                f.write(b"appended after signing")
        if "version_file" in row:
            e2e.write_file(os.path.join(root, "Tessaline", "version"), row["version_file"])

        log = os.path.join(work, "server.log")
        version_tls = cls.untrusted if row.get("version_host") == "untrusted" else cls.trusted
        with testserver.start(root, tls=version_tls, log=log) as server, \
                testserver.start(root, tls=cls.untrusted, log=log) as untrusted, \
                testserver.start(root) as probe:
            package_host = row.get("package_host", "trusted")
            prefix = {
                "trusted": server.url("Tessaline/Tessaline-"),
                "untrusted": untrusted.url("Tessaline/Tessaline-"),
                "refusing": "https://127.0.0.1:%d/Tessaline/Tessaline-" % testserver.closed_port(),
                "stalling": server.url("stall/Tessaline/Tessaline-"),
            }[package_host]
            env = {
                "LANG": row.get("lang", "C.UTF-8"),
                "TESSALINE_PROBE_URL": probe.url(""),
                "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
                "TESSALINE_PACKAGE_URL_PREFIX": prefix,
                "TESSALINE_CA_FILE": cls.trusted["ca"],
                "TESSALINE_VERIFICATION_KEY_FILE": cls.publisher.public_key,
                "TESSALINE_STALL_SECONDS": "3",
            }
            before = e2e.snapshot(install)
            run = e2e.run_updater(install, env, os.path.join(work, "run"), app_dir=os.path.join(work, "app"),
                                  dialog_action=row.get("dialog_action"), screenshot_name=row.get("screenshot"))
            run.install = install
            run.before = before
            run.after = e2e.snapshot(install)
            run.requests = server.requests()
            run.second = None
            if row.get("second_run_silent"):
                run.second = e2e.run_updater(install, env, os.path.join(work, "second-run"),
                                             app_dir=os.path.join(work, "app"))
        return run

    def test_scenarios(self):
        for row in SCENARIOS:
            with self.subTest(row["name"]):
                run, why = e2e.finished_run(self, self.results, row)
                self.assertEqual(run.boxes, titles(row["boxes"]), why)
                self.assertIsNotNone(run.dialog, why)
                self.assertEqual(run.app, "killed", why)

                executable = os.path.join(run.install, "Tessaline.exe")
                expected_starts = [[executable]] if row["restarted"] else []
                self.assertEqual([s["args"] for s in run.starts], expected_starts, why)

                self.check_installation(row, run)

                package_requests = [r for r in run.requests if r.endswith(".zip")]
                self.assertEqual(bool(package_requests), row["package_fetched"], run.requests)
                if "stderr_has" in row:
                    self.assertIn(row["stderr_has"], run.stderr, why)
                if "stdout_has" in row:
                    self.assertIn(row["stdout_has"], run.stdout, why)
                # The console lines are the log's: what a publisher reads there.
                lines = run.stdout.splitlines()
                positions = [lines.index(line) if line in lines else -1 for line in row.get("stdout_lines", [])]
                self.assertNotIn(-1, positions, why)
                self.assertEqual(positions, sorted(positions), why)
                if "restart_after" in row:
                    self.assertGreaterEqual(run.starts[0]["time"] - run.started_at, row["restart_after"], why)
                if row.get("closed_early"):
                    # The close request ended the dialog before its own end at 100 %.
                    closed = re.search(r"The progress dialog was closed at (\d+)%\.", run.stdout)
                    self.assertIsNotNone(closed, why)
                    self.assertLess(int(closed.group(1)), 100, why)
                elif row.get("dialog_action") != "close":
                    # The dialog's own end, or a close it refused, is no user's close.
                    self.assertNotIn("The progress dialog was closed at", run.stdout, why)
                if row.get("dialog_action") == "close-early":
                    self.assertTrue(run.dialog_survived_close, why)
                if row.get("second_run_silent"):
                    second = run.second
                    self.assertEqual(second.exit_code, 0, second.describe())
                    self.assertEqual(second.boxes, [], second.describe())
                    self.assertIsNone(second.dialog, second.describe())
                    self.assertEqual(second.starts, [], second.describe())
                    self.assertEqual(second.app, "running", second.describe())
                    self.assertIn("Internet is available.", second.stdout.splitlines(), second.describe())
                if row.get("screenshot"):
                    self.check_dialog_picture(run)

    def check_installation(self, row, run):
        after = dict(run.after)
        for name in row.get("leftovers", []):
            self.assertIn(name, after, sorted(after))
            del after[name]
        expected = dict(run.before)
        if row["result"] == "new":
            expected.update({relative: text.encode("utf-8") for relative, text in NEW_FILES.items()})
            # The new executable is the package's, whatever the old one was.
            self.assertIn("Tessaline.exe", after)
            self.assertNotEqual(after["Tessaline.exe"], run.before.get("Tessaline.exe"))
            expected["Tessaline.exe"] = after["Tessaline.exe"]
        self.assertEqual(sorted(after), sorted(expected))
        for relative in expected:
            self.assertEqual(after[relative], expected[relative], relative)

    def check_dialog_picture(self, run):
        width, height = e2e.DIALOG_SIZE
        screen_width, screen_height = e2e.SCREEN
        self.assertEqual(run.dialog, {"x": (screen_width - width) // 2, "y": (screen_height - height) // 2,
                                      "width": width, "height": height})
        self.assertIsNotNone(run.screenshot, "no screenshot of the dialog")
        self.assertEqual(png_size(run.screenshot), (width, height))


if __name__ == "__main__":
    unittest.main()
