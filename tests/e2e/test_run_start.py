"""The start of a run through the real TessalineUpdater: one updater at a
time for an installation, and an installation the user cannot write (no
elevation exists here: nothing is ended, nothing downloaded, the application
keeps running)."""

import os
import shutil
import tempfile
import threading
import unittest

import e2e_support as e2e
import testserver

VERSION = "1.2.4"
NEW_FILES = {"resources/profile.json": "new profile"}
SECOND_UPDATER = "Another updater is at work on this installation; this one ends."


def log_of(run_dir):
    path = os.path.join(run_dir, ".local", "state", "tessaline", "TessalineUpdater.log")
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class RunStartTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="tsl-e2e-start-")
        os.chmod(cls.base, 0o755)
        cls.ca = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def environment(self, server, probe):
        return {
            "LANG": "C.UTF-8",
            "TESSALINE_PROBE_URL": probe.url(""),
            "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
            "TESSALINE_PACKAGE_URL_PREFIX": server.url("Tessaline/Tessaline-"),
            "TESSALINE_CA_FILE": self.ca["ca"],
            "TESSALINE_VERIFICATION_KEY_FILE": self.publisher.public_key,
        }

    def test_a_second_updater_ends_at_once_and_touches_nothing(self):
        work = tempfile.mkdtemp(prefix="two-", dir=self.base)
        install = e2e.make_installation(work)
        root = os.path.join(work, "server")
        self.publisher.publish(root, VERSION, NEW_FILES)
        with testserver.start(root, tls=self.ca) as server, testserver.start(root) as probe:
            env = self.environment(server, probe)
            first_dir = os.path.join(work, "first")
            first = {}
            thread = threading.Thread(target=lambda: first.setdefault("run", e2e.run_updater(
                install, env, first_dir, app_dir=os.path.join(work, "app-first"))))
            thread.start()
            try:
                # The first one holds the installation from before its
                # decision to its end; its dialog runs for ten seconds at least.
                stdout = os.path.join(first_dir, "stdout.txt")
                self.assertTrue(e2e.wait_until(lambda: os.path.exists(stdout) and
                                               "the update runs." in open(stdout, encoding="utf-8").read(), 60),
                                "the first updater never decided to update")
                requests_before = len(server.requests())
                second = e2e.run_updater(install, env, os.path.join(work, "second"),
                                         app_dir=os.path.join(work, "app-second"))
                requests_by_second = server.requests()[requests_before:]
            finally:
                thread.join()
        why = second.describe()
        self.assertFalse(second.timed_out, why)
        self.assertEqual(second.exit_code, 0, why)
        self.assertEqual(second.boxes, [], why)
        self.assertIsNone(second.dialog, why)
        self.assertEqual(second.app, "running", why)  # no taskkill
        self.assertEqual(second.starts, [], why)
        self.assertEqual(second.stdout.splitlines(), [SECOND_UPDATER], why)
        self.assertNotIn("GET /Tessaline/version", "\n".join(requests_by_second), why)

        run = first["run"]
        why = run.describe()
        self.assertEqual(run.exit_code, 0, why)
        self.assertEqual(run.boxes, [], why)
        self.assertEqual(e2e.snapshot(install)["resources/profile.json"], b"new profile", why)
        self.assertEqual([s["args"] for s in run.starts], [[os.path.join(install, "Tessaline.exe")]], why)

    def test_an_installation_the_user_cannot_write_is_left_alone(self):
        uid = e2e.test_user()
        work = tempfile.mkdtemp(prefix="unwritable-", dir=self.base)
        os.chmod(work, 0o755)
        install = e2e.make_installation(work)
        root = os.path.join(work, "server")
        self.publisher.publish(root, VERSION, NEW_FILES)
        # The user's own folders: the log's and the application's. The
        # installation stays root's, as Program Files is the system's.
        run_dir = os.path.join(work, "run")
        app_dir = os.path.join(work, "app")
        for folder in (run_dir, app_dir):
            os.makedirs(folder)
            e2e.give_to(folder, uid)
        before = e2e.snapshot(install)
        with testserver.start(root, tls=self.ca) as server, testserver.start(root) as probe:
            run = e2e.run_updater(install, self.environment(server, probe), run_dir, app_dir=app_dir, uid=uid)
            requests = server.requests()
        why = run.describe()
        self.assertFalse(run.timed_out, why)
        self.assertEqual(run.exit_code, 0, why)
        self.assertEqual(run.boxes, [], why)
        self.assertIsNone(run.dialog, why)
        self.assertEqual(run.app, "running", why)
        self.assertEqual(run.starts, [], why)
        self.assertEqual(e2e.snapshot(install), before, why)
        self.assertFalse([r for r in requests if r.endswith(".zip")], requests)
        log = log_of(run_dir)
        for line in ("Installed version 1.2.3, published version 1.2.4: the update runs.",
                     "cannot be written with this user's rights: asking for an administrator's.",
                     "No update: the installation cannot be written and no administrator's rights can be "
                     "asked for."):
            self.assertIn(line, log, why)


if __name__ == "__main__":
    unittest.main()
