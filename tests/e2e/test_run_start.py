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

    # The moments of a first run at which a second one starts: its dialog
    # (downloading), each journal phase just on the disk, its recovery of a
    # run that crashed once the plan was prepared, and its end, before the
    # application is started again. pause: the first run's test pause point.
    PHASES = [
        dict(name="the dialog", pause=None),
        dict(name="extracting", pause="extracting"),
        dict(name="prepared", pause="prepared"),
        dict(name="committed", pause="committed"),
        dict(name="restarting", pause="restarting"),
        dict(name="recovery", pause="recovery", crashed_at="prepared"),
    ]

    def second_updater_during(self, row):
        """Runs a first updater to the row's moment and a second one there.
        Returns dict(first, second, before and after: the installation's tree
        around the second, requests: the second's, install, installed: the
        tree the first left, new: the whole new tree)."""
        work = tempfile.mkdtemp(prefix="two-%s-" % (row["pause"] or "dialog"), dir=self.base)
        install = e2e.make_installation(work)
        old = e2e.tree(install)
        root = os.path.join(work, "server")
        new = e2e.installed_package(old, self.publisher.publish(root, VERSION, NEW_FILES))
        pause_file = os.path.join(work, "paused")
        # The second run asks servers of its own, so that a request of its
        # own is told from the first's.
        logs = [os.path.join(work, name + ".log") for name in ("second-server", "second-probe")]
        with testserver.start(root, tls=self.ca) as server, testserver.start(root) as probe, \
                testserver.start(root, tls=self.ca, log=logs[0]) as second_server, \
                testserver.start(root, log=logs[1]) as second_probe:
            env = self.environment(server, probe)
            if row.get("crashed_at"):
                # The run that leaves its journal behind, ended as a crash
                # would once its plan is on the disk.
                crashing = {}
                thread = threading.Thread(target=lambda: crashing.setdefault("run", e2e.run_updater(
                    install, dict(env, TESSALINE_TEST_PAUSE_AT=row["crashed_at"],
                                  TESSALINE_TEST_PAUSE_FILE=pause_file),
                    os.path.join(work, "crashing"), app_dir=os.path.join(work, "app-crashing"))))
                thread.start()
                try:
                    self.assertTrue(e2e.wait_until(lambda: os.path.exists(pause_file), 90),
                                    "the crashing run never paused")
                    e2e.write_file(pause_file, "crash")
                finally:
                    thread.join()
                self.assertNotEqual(crashing["run"].exit_code, 0, crashing["run"].describe())
                os.remove(pause_file)
            first_dir = os.path.join(work, "first")
            first = {}
            if row["pause"]:
                env_first = dict(env, TESSALINE_TEST_PAUSE_AT=row["pause"], TESSALINE_TEST_PAUSE_FILE=pause_file)

                def reached():
                    return os.path.exists(pause_file)
            else:
                # The first one holds the installation from before its
                # decision to its end; its dialog runs for ten seconds at
                # least.
                env_first = env
                stdout = os.path.join(first_dir, "stdout.txt")

                def reached():
                    return os.path.exists(stdout) and "the update runs." in open(stdout, encoding="utf-8").read()
            thread = threading.Thread(target=lambda: first.setdefault("run", e2e.run_updater(
                install, env_first, first_dir, app_dir=os.path.join(work, "app-first"))))
            thread.start()
            try:
                self.assertTrue(e2e.wait_until(reached, 90), "the first updater never reached " + row["name"])
                before = e2e.tree(install)
                second = e2e.run_updater(install, self.environment(second_server, second_probe),
                                         os.path.join(work, "second"), app_dir=os.path.join(work, "app-second"))
                after = e2e.tree(install)
                requests_by_second = second_server.requests() + second_probe.requests()
            finally:
                if os.path.exists(pause_file):
                    os.remove(pause_file)
                thread.join()
        return dict(first=first["run"], second=second, before=before, after=after, requests=requests_by_second,
                    install=install, installed=e2e.tree(install), new=new)

    def test_a_second_updater_at_any_moment_of_a_first_ends_at_once_and_touches_nothing(self):
        results = e2e.run_table(self.PHASES, self.second_updater_during)
        for row in self.PHASES:
            with self.subTest(moment=row["name"]):
                result = results[row["name"]]
                if isinstance(result, Exception):
                    raise result
                first, second = result["first"], result["second"]
                why = "second:\n%s\nfirst:\n%s" % (second.describe(), first.describe())
                self.assertFalse(second.timed_out, why)
                self.assertEqual(second.exit_code, 0, why)
                self.assertEqual(second.boxes, [], why)
                self.assertIsNone(second.dialog, why)
                self.assertEqual(second.app, "running", why)  # no taskkill
                self.assertEqual(second.starts, [], why)
                self.assertEqual(second.stdout.splitlines(), [SECOND_UPDATER], why)
                self.assertEqual(result["requests"], [], why)
                if row["pause"]:
                    # The first stood still meanwhile: whatever changed, the
                    # second changed.
                    self.assertEqual(e2e.tree_difference(result["before"], result["after"]), [], why)

                # And the first went on to its end: wholly new, the
                # application started again.
                self.assertEqual((first.exit_code, first.boxes), (0, []), why)
                self.assertEqual(e2e.tree_difference(result["new"], result["installed"]), [], why)
                self.assertEqual([s["args"] for s in first.starts],
                                 [[os.path.join(result["install"], "Tessaline.exe")]], why)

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
