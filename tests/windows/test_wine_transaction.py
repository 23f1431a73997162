"""The installation transaction of the real Windows TessalineUpdater.exe
under Wine, where its Windows half runs: moves written through to the disk,
folders flushed through handles opened for backup semantics, volumes told by
their serial numbers, and the updater's own file replaced while no process
runs from it. An application whose process no taskkill can end leaves the
installation wholly old and running; a crash at any file operation of a
package that carries the updater itself is rolled back or completed at the
next start, each run going on in a copy of the updater so that its own file
is replaced by one rename.
"""

import os
import shutil
import tempfile
import unittest

import e2e_support as e2e
import testserver
import wine_support as wine

OLD_FILES = {"resources/profile.json": "old profile", "keep.txt": "not in the package"}
NEW_FILES = {"resources/profile.json": "new profile", "plugins/新插件.dll": "plugin"}
OLD_VERSION = "1.2.3.0"
NEW_VERSION = "1.2.4.0"
CRASH_EXIT = 86
ROLLED_BACK = "An interrupted update was rolled back: the previous version is installed."
COMPLETED = "An interrupted update was completed: the new version is installed."
NO_NETWORK_BOX = "错误提示"
# Crash rows at a time, each in a prefix and under an X server of its own: a
# row is two short runs that mostly wait, not compute.
SESSIONS = 3


class WindowsTransactionTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sessions = wine.start_sessions(SESSIONS)
        cls.session = cls.sessions[0]
        cls.base = tempfile.mkdtemp(prefix="tsl-wine-transaction-")
        cls.ca = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        with open(wine.windows_program("TessalineUpdater.exe"), "rb") as f:
            cls.old_updater = f.read()
        cls.new_updater = cls.old_updater + wine.NEW_UPDATER_MARK
        cls.files = dict(NEW_FILES, **{"Tessaline.exe": wine.standin_bytes(NEW_VERSION),
                                       "TessalineUpdater.exe": cls.new_updater})
        cls.root = os.path.join(cls.base, "server")
        cls.publisher.publish(cls.root, "1.2.4", cls.files)

    @classmethod
    def stop_sessions(cls):
        for session in cls.sessions:
            session.stop()

    @classmethod
    def tearDownClass(cls):
        cls.stop_sessions()
        shutil.rmtree(cls.base, ignore_errors=True)

    def tearDown(self):
        for session in self.sessions:
            session.reset()

    def installation(self, name, refuses_termination=False):
        install = os.path.join(tempfile.mkdtemp(prefix=name + "-", dir=self.base), e2e.INSTALL_SUBDIR)
        os.makedirs(install)
        shutil.copy2(wine.windows_program("TessalineUpdater.exe"), os.path.join(install, "TessalineUpdater.exe"))
        shutil.copy2(wine.standin_app(OLD_VERSION, refuses_termination), os.path.join(install, "Tessaline.exe"))
        for relative, text in OLD_FILES.items():
            e2e.write_file(os.path.join(install, relative), text)
        return install

    def expected_new(self, old):
        new = dict(old)
        for relative, data in self.files.items():
            data = data if isinstance(data, bytes) else data.encode("utf-8")
            new[relative] = ("file", data, old.get(relative, ("file", b"", False))[2])
            parent = os.path.dirname(relative)
            while parent:
                new[parent] = ("dir",)
                parent = os.path.dirname(parent)
        return new

    def run_updater(self, install, server, probe, starts_log, crash_at=None, online=True, session=None):
        env = {
            "TESSALINE_PROBE_URL": probe.url("") if online else "http://127.0.0.1:%d/" % testserver.closed_port(),
            "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
            "TESSALINE_PACKAGE_URL_PREFIX": server.url("Tessaline/Tessaline-"),
            "TESSALINE_VERIFICATION_KEY_FILE": wine.winpath(self.publisher.public_key),
            "TESSALINE_CA_FILE": wine.winpath(self.ca["ca"]),
            "TESSALINE_STALL_SECONDS": "10",
            "TESSALINE_STANDIN_LOG": wine.winpath(starts_log),
        }
        if crash_at is not None:
            env["TESSALINE_TEST_CRASH_AT_OPERATION"] = str(crash_at)
        return (session or self.session).run(os.path.join(install, "TessalineUpdater.exe"), env=env,
                                             cwd=os.path.dirname(install), timeout=300)

    def test_an_application_that_cannot_be_ended_keeps_its_installation(self):
        install = self.installation("refuses-termination", refuses_termination=True)
        starts_log = os.path.join(os.path.dirname(install), "starts.log")
        with testserver.start(self.root, tls=self.ca) as server, testserver.start(self.root) as probe:
            app = self.session.start(os.path.join(install, "Tessaline.exe"),
                                     env={"TESSALINE_STANDIN_LOG": wine.winpath(starts_log)})
            if not wine.wait_for(lambda: wine.read_starts(starts_log), 180):
                raise AssertionError("the application did not start under Wine")
            before = e2e.tree(install)
            run = self.run_updater(install, server, probe, starts_log)
        why = run.describe()
        self.assertEqual((run.exit_code, run.timed_out), (0, False), why)
        self.assertEqual(run.boxes, ["Error"], why)
        # Nothing moved under the running application, and the package went.
        self.assertEqual(e2e.tree_difference(before, e2e.tree(install)), [], why)
        self.assertIsNone(app.poll(), "the application that refuses to end has ended after all")
        self.assertNotIn(NEW_VERSION, [version for version, _ in wine.read_starts(starts_log)], why)

    def test_a_crash_at_any_file_operation_is_finished_at_the_next_start(self):
        outcomes = {}
        seen = set()
        without_updater = []
        with testserver.start(self.root, tls=self.ca) as server, testserver.start(self.root) as probe:
            def crash_at(row, session):
                install = self.installation("crash-%d" % row["operation"])
                starts_log = os.path.join(os.path.dirname(install), "starts.log")
                old = e2e.tree(install)
                first = self.run_updater(install, server, probe, starts_log, crash_at=row["operation"],
                                         session=session)
                session.reset()
                if not os.path.exists(os.path.join(install, "TessalineUpdater.exe")):
                    # Nothing could start the next run.
                    return old, first, None, install
                second = self.run_updater(install, server, probe, starts_log, online=False, session=session)
                return old, first, second, e2e.tree(install)

            # Batches of operations side by side until one reaches its end
            # without crashing: the operations past it are whole updates.
            operation = 1
            while operation < 120:
                batch = [dict(name=str(n), operation=n) for n in range(operation, operation + len(self.sessions))]
                results = wine.run_rows_in_sessions(self.sessions, batch, crash_at)
                for row in batch:
                    if isinstance(results[row["name"]], Exception):
                        raise results[row["name"]]
                    old, first, second, installed = results[row["name"]]
                    if second is None:
                        without_updater.append((row["operation"], installed, first))
                    else:
                        outcomes[row["operation"]] = results[row["name"]]
                if any(results[row["name"]][1].exit_code != CRASH_EXIT for row in batch):
                    break
                operation += len(batch)
        for operation, (old, first, second, installed) in sorted(outcomes.items()):
            with self.subTest(operation=operation):
                why = "first run:\n%s\nnext start:\n%s" % (first.describe(), second.describe())
                self.assertFalse(first.timed_out or second.timed_out, why)
                self.assertEqual((second.exit_code, second.boxes), (0, [NO_NETWORK_BOX]), why)
                # A crash before the journal is on the disk leaves the
                # downloaded package; the next download replaces it.
                installed = dict(installed)
                if first.exit_code == CRASH_EXIT and ROLLED_BACK not in second.stdout:
                    installed.pop("Tessaline-1.2.4.zip", None)
                if installed == old:
                    self.assertNotIn(COMPLETED, second.stdout, why)
                    seen.add("old")
                else:
                    self.assertEqual(e2e.tree_difference(self.expected_new(old), installed), [], why)
                    self.assertNotIn(ROLLED_BACK, second.stdout, why)
                    seen.add("new")
        self.assertEqual(seen, {"old", "new"}, "the crashes fell on one side of the commit only")
        self.assertEqual(outcomes[max(outcomes)][1].exit_code, 0, "the installation never came to its end")
        # Windows renames a running program's file but never replaces it: the
        # runs that change the installation go on in a copy of the updater,
        # so its own file is replaced by one rename and names a file at every
        # operation.
        self.assertEqual([operation for operation, _, _ in without_updater], [],
                         "\n".join(first.describe() for _, _, first in without_updater))
        self.assertTrue(all(first.copies for _, first, _, _ in outcomes.values()), "a run went on from its own file")


if __name__ == "__main__":
    unittest.main()
