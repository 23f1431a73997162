"""An installation is always wholly old or wholly new, through the real
TessalineUpdater against a local HTTPS publisher: a full disk while the
package is extracted and while it is installed, a file that cannot be
replaced, a signed package with a damaged entry, a folder of the installation
on another volume, the application still running when the installation
starts (for a while, or for good), a package that carries the updater itself
and empty folders, a crash at every file operation of the installation (and
of the recovery after it) followed by the next start's recovery, and a power
cut at every point, replayed from the record of what reached the disk."""

import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import e2e_support as e2e
import powercut
import testserver

VERSION = "1.2.4"
STEM = "Tessaline-" + VERSION
OLD_FILES = {"resources/profile.json": "old profile", "keep.txt": "not in the package"}
NEW_FILES = {"resources/profile.json": "new profile", "plugins/新插件.dll": "plugin"}
CRASH_EXIT = 86
ROLLED_BACK = "An interrupted update was rolled back: the previous version is installed."
COMPLETED = "An interrupted update was completed: the new version is installed."
NOBODY = 65534


def is_root():
    return os.geteuid() == 0


def statvfs_used(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize, st.f_files - st.f_ffree


def package_files(package):
    """{relative path below the package's folder: bytes}."""
    with zipfile.ZipFile(package) as z:
        return {info.filename[len(STEM) + 1:]: z.read(info) for info in z.infolist()
                if not info.is_dir() and info.filename.startswith(STEM + "/")}


def spoil_crc(package, entry):
    """Changes the CRC the archive states for entry, in both headers."""
    with open(package, "rb") as f:
        data = bytearray(f.read())
    name = (STEM + "/" + entry).encode("utf-8")
    local = data.find(name)
    central = data.find(name, local + 1)
    data[local - 30 + 14] ^= 0x5A
    data[central - 46 + 16] ^= 0x5A
    with open(package, "wb") as f:
        f.write(bytes(data))


def leftovers(install):
    return sorted(name for name in os.listdir(install)
                  if name.startswith("~TessalineUpdater.") or name.startswith(STEM))


def updater_with_mark(mark):
    """The build's updater with bytes appended: it still runs, and its bytes
    tell it from the installed one."""
    with open(os.path.join(e2e.binary_dir(), "TessalineUpdater"), "rb") as f:
        return f.read() + mark


def crash_everywhere(crash_at):
    """crash_at(n) for n = 1, 2, ... in batches run side by side, until a run
    reaches its end without crashing: {n: its result}. Each result is a dict
    whose "crashed" tells."""
    outcomes = {}
    operation = 1
    while True:
        batch = [dict(name=str(n), n=n) for n in range(operation, operation + 6)]
        results = e2e.run_table(batch, lambda row: crash_at(row["n"]))
        for row in batch:
            if isinstance(results[row["name"]], Exception):
                raise results[row["name"]]
        outcomes.update({row["n"]: results[row["name"]] for row in batch})
        if any(not results[row["name"]]["crashed"] for row in batch):
            return outcomes
        operation += 6
        if operation > 200:
            raise AssertionError("the run never came to its end")


class InstallationTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="tsl-e2e-install-")
        cls.ca = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        cls.mounts = []
        cls.cleanups = []

    @classmethod
    def tearDownClass(cls):
        for mount in reversed(cls.mounts):
            e2e.unmount(mount)
        for folder in cls.cleanups:
            shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(cls.base, ignore_errors=True)

    # ---- helpers ---------------------------------------------------------------

    @classmethod
    def mount_tmpfs(cls, path):
        if not cls.try_mount_tmpfs(path):
            raise AssertionError("cannot mount a tmpfs at %s" % path)

    @classmethod
    def try_mount_tmpfs(cls, path):
        if not e2e.mount_tmpfs(path, 64 << 20):
            return False
        cls.mounts.append(path)
        return True

    @classmethod
    def other_volume(cls, work, kind):
        """A folder on another volume than work: /dev/shm when it is one,
        else a tmpfs mounted for the test; a SkipTest when neither can be."""
        if kind == "link" and os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(work).st_dev:
            folder = tempfile.mkdtemp(prefix="tsl-other-volume-", dir="/dev/shm")
            cls.cleanups.append(folder)
            return folder
        folder = os.path.join(work, "other-volume")
        if not cls.try_mount_tmpfs(folder):
            return unittest.SkipTest("another volume inside the installation needs a tmpfs, and this machine "
                                     "lets the tests mount none (mounting needs root)")
        return folder

    @classmethod
    def publish(cls, work, files):
        root = os.path.join(work, "server")
        return root, cls.publisher.publish(root, VERSION, files)

    @classmethod
    def publish_zip(cls, work, files, folders=()):
        """Packs with Info-ZIP's `zip -r`, which keeps empty folders, and
        signs with openssl; the publisher's tool packs files only."""
        top = os.path.join(work, "zip-build", STEM)
        e2e.make_pe(os.path.join(top, "Tessaline.exe"), VERSION + ".0")
        for relative, data in files.items():
            e2e.write_file(os.path.join(top, relative), data)
        for folder in folders:
            os.makedirs(os.path.join(top, folder))
        root = os.path.join(work, "server")
        os.makedirs(os.path.join(root, "Tessaline"))
        package = os.path.join(root, "Tessaline", STEM + ".zip")
        subprocess.run(["zip", "-qr", package, STEM], cwd=os.path.dirname(top), check=True, timeout=60)
        cls.publisher.sign_unchecked(package, VERSION)
        return root, package

    @classmethod
    def update(cls, install, root, work, name="run", probe_ok=True, extra_env=None, app=True, lingering=None):
        with testserver.start(root, tls=cls.ca) as server, testserver.start(root) as probe:
            env = {
                "LANG": "C.UTF-8",
                "TESSALINE_PROBE_URL": probe.url("") if probe_ok else
                "http://127.0.0.1:%d/" % testserver.closed_port(),
                "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
                "TESSALINE_PACKAGE_URL_PREFIX": server.url("Tessaline/Tessaline-"),
                "TESSALINE_CA_FILE": cls.ca["ca"],
                "TESSALINE_VERIFICATION_KEY_FILE": cls.publisher.public_key,
                "TESSALINE_STALL_SECONDS": "3",
            }
            env.update(extra_env or {})
            return e2e.run_updater(install, env, os.path.join(work, name),
                                   app_dir=os.path.join(work, "app") if app else None, lingering=lingering)

    def assert_failed_and_restored(self, run, before):
        why = run.describe()
        self.assertFalse(run.timed_out, why)
        self.assertEqual(run.exit_code, 0, why)
        self.assertEqual(run.boxes, ["Error"], why)
        self.assertIn("The update stopped: ", run.stderr, why)
        self.assertEqual([s["args"] for s in run.starts], [[os.path.join(run.install, "Tessaline.exe")]], why)
        after = e2e.snapshot(run.install)
        self.assertEqual(sorted(after), sorted(before), why)
        for relative in before:
            self.assertEqual(after[relative], before[relative], relative)

    # ---- failures leave the old installation -------------------------------------

    def test_failures_leave_the_installation_as_it_was(self):
        rows = [
            dict(name="disk full while extracting", tmpfs="bytes",
                 files={"resources/big.bin": os.urandom(4 << 20)}, copy_started=False),
            # Every folder is made before the first file moves: a disk without
            # room for one stops the installation before it changes anything.
            dict(name="disk full while installing", tmpfs="inodes",
                 files={"zz/a/late.dll": "needs new folders last"}, copy_started=False),
            dict(name="installed file cannot be replaced", immutable="resources/profile.json", copy_started=True),
            dict(name="signed package with a damaged entry", damaged="resources/profile.json", copy_started=False),
            # A move cannot leave the volume, and a copy in its stead could be
            # cut short: the folder the package's plugin goes to lies on
            # another volume, mounted there or linked to.
            dict(name="a folder of the installation is another volume's mount point", other_volume="mount",
                 copy_started=False, stderr="lies on another volume"),
            dict(name="a folder of the installation links to another volume", other_volume="link",
                 copy_started=False, stderr="lies on another volume"),
            # On Windows the second name would be written over the first.
            dict(name="signed package with names Windows takes for one", clash="TESSALINE.EXE",
                 copy_started=False, stderr="PACKAGE ENTRY NAME REFUSED: Tessaline-1.2.4/TESSALINE.EXE"),
        ]
        results = e2e.run_table(rows, self.run_failure_row)
        for row in rows:
            with self.subTest(row["name"]):
                result = results[row["name"]]
                if isinstance(result, unittest.SkipTest):
                    self.skipTest(str(result))
                if isinstance(result, Exception):
                    raise result
                run, before = result
                self.assert_failed_and_restored(run, before)
                self.assertEqual(leftovers(run.install), [], run.describe())
                self.assertEqual("源文件: " in run.stdout, row["copy_started"], run.describe())
                self.assertIn(row.get("stderr", ""), run.stderr, run.describe())

    @classmethod
    def run_failure_row(cls, row):
        work = tempfile.mkdtemp(prefix="row-", dir=cls.base)
        files = dict(NEW_FILES)
        files.update(row.get("files", {}))
        root, package = cls.publish(work, files)
        if "clash" in row:
            with zipfile.ZipFile(package, "a") as z:
                z.writestr(STEM + "/" + row["clash"], b"not the application")
            cls.publisher.sign_unchecked(package, VERSION)
        if "damaged" in row:
            spoil_crc(package, row["damaged"])
            # The publisher's tool refuses a package the updater's
            # extraction fails on.
            cls.publisher.sign_unchecked(package, VERSION)
        base = work
        if "tmpfs" in row:
            if not is_root():
                return unittest.SkipTest("mounting a tmpfs needs root")
            base = os.path.join(work, "mnt")
            cls.mount_tmpfs(base)
        install = e2e.make_installation(base, "1.2.3.0", OLD_FILES)
        before = e2e.snapshot(install)
        if row.get("tmpfs") == "bytes":
            # Room for the download and half of the big entry.
            used, _ = statvfs_used(base)
            size = used + os.path.getsize(package) + (2 << 20)
            subprocess.run(["mount", "-o", "remount,size=%d" % size, base], check=True)
        elif row.get("tmpfs") == "inodes":
            # Room for the download and the extracted folder (9 entries, the
            # archive removed after), the journal, the backup folder, the new
            # folder plugins and the backup's resources: the new folder zz,
            # needed last, finds the disk full.
            _, inodes = statvfs_used(base)
            subprocess.run(["mount", "-o", "remount,nr_inodes=%d" % (inodes + 13), base], check=True)
        if "other_volume" in row:
            other = cls.other_volume(work, row["other_volume"])
            if isinstance(other, unittest.SkipTest):
                return other
            plugins = os.path.join(install, "plugins")
            if row["other_volume"] == "link":
                os.symlink(other, plugins)
            else:
                # The tmpfs just made shows that mounting works: a bind
                # mount of it makes the folder of the installation.
                os.makedirs(plugins)
                subprocess.run(["mount", "--bind", other, plugins], check=True, timeout=60)
                cls.mounts.append(plugins)
            before = e2e.snapshot(install)
        locked = None
        if "immutable" in row:
            locked = os.path.join(install, row["immutable"])
            subprocess.run(["chattr", "+i", locked], check=True)
        try:
            run = cls.update(install, root, work)
        finally:
            if locked:
                subprocess.run(["chattr", "-i", locked], check=False)
        run.install = install
        return run, before

    # ---- the application still running ---------------------------------------------

    def test_the_installation_waits_for_the_application_and_never_runs_under_it(self):
        if not is_root():
            self.skipTest("starting a process as another user needs root")
        # Beside the application the updater kills, a second Tessaline.exe of
        # another user: taskkill does not reach it, and it ends by itself
        # after a while, writing when. The updater waits 10 s for it.
        rows = [
            dict(name="ends within the wait", lingers=3, result="new", boxes=[]),
            # Windows would let the files of the running program be renamed:
            # nothing is moved under it.
            dict(name="outlives the wait", lingers=20, result="old", boxes=["Error"]),
        ]
        shared = tempfile.mkdtemp(prefix="tsl-lingering-")
        try:
            os.chmod(shared, 0o755)
            results = e2e.run_table(rows, lambda row: self.run_lingering_row(row, shared))
        finally:
            shutil.rmtree(shared, ignore_errors=True)
        for row in rows:
            with self.subTest(row["name"]):
                run, why = e2e.finished_run(self, results, row)
                self.assertEqual(run.boxes, row["boxes"], why)
                if row["result"] == "old":
                    self.assertEqual(e2e.tree(run.install), run.before, why)
                    self.assertIn("Tessaline.exe is still running, so nothing was installed", run.stderr, why)
                    continue
                self.assertEqual(e2e.snapshot(run.install)["resources/profile.json"], b"new profile", why)
                # A rename sets the file's change time: the new file went in
                # only after the lingering process had ended.
                moved_at = os.stat(os.path.join(run.install, "resources/profile.json")).st_ctime
                self.assertGreaterEqual(moved_at, run.lingering_ended_at - 0.05, why)
                self.assertNotIn("is still running", run.stderr, why)

    def run_lingering_row(self, row, shared):
        work = tempfile.mkdtemp(prefix="row-", dir=self.base)
        root, _ = self.publish(work, NEW_FILES)
        install = e2e.make_installation(work, "1.2.3.0", OLD_FILES)
        before = e2e.tree(install)
        program = os.path.join(shared, "lingers-%d" % row["lingers"], "Tessaline.exe")
        os.makedirs(os.path.dirname(program), mode=0o755)
        with open(program, "w") as f:
            f.write("#!/bin/sh\nsleep %d\ndate +%%s.%%N\n" % row["lingers"])
        os.chmod(program, 0o755)
        ended_log = os.path.join(work, "lingering.out")
        run = self.update(install, root, work, lingering=dict(path=program, uid=NOBODY, stdout=ended_log))
        with open(ended_log) as f:
            run.lingering_ended_at = float(f.read().strip())
        run.install, run.before = install, before
        return run

    # ---- the updater replaces itself -------------------------------------------------

    def test_a_package_carrying_the_updater_replaces_it(self):
        work = tempfile.mkdtemp(prefix="row-", dir=self.base)
        with open(os.path.join(e2e.binary_dir(), "TessalineUpdater"), "rb") as f:
            new_updater = f.read() + b"\0a newer build"
        files = dict(NEW_FILES)
        files["TessalineUpdater"] = new_updater
        root, _ = self.publish(work, files)
        install = e2e.make_installation(work, "1.2.3.0", OLD_FILES)
        updater = os.path.join(install, "TessalineUpdater")
        run = self.update(install, root, work)
        why = run.describe()
        self.assertEqual(run.exit_code, 0, why)
        self.assertEqual(run.boxes, [], why)
        with open(updater, "rb") as f:
            self.assertEqual(f.read(), new_updater, why)
        self.assertEqual(leftovers(install), [], why)
        # The new updater, executable as the old one was, runs: versions now
        # agree, and it ends silently.
        second = self.update(install, root, work, name="second-run", app=False)
        self.assertEqual(second.exit_code, 0, second.describe())
        self.assertEqual(second.boxes, [], second.describe())
        self.assertIn("Internet is available.", second.stdout, second.describe())

    # ---- a crash at every step ------------------------------------------------------

    APP_FILE = "plugins/cache.bin"

    @classmethod
    def crash_fixture(cls, work):
        """The package of the crash and power-cut tests: a replaced file, a
        file in a new folder, an empty folder and the updater itself, whose
        mode must survive. Returns the server's root and the trees before
        and after."""
        files = dict(NEW_FILES, TessalineUpdater=updater_with_mark(b"\0the new updater"))
        root, package = cls.publish_zip(work, files, ["logs"])
        template = e2e.make_installation(os.path.join(work, "template"), "1.2.3.0", OLD_FILES)
        old = e2e.tree(template)
        return root, old, e2e.installed_package(old, package)

    @classmethod
    def run_crashing(cls, install, root, work, name, operation, app=True, probe_ok=True):
        return cls.update(install, root, work, name=name, app=app, probe_ok=probe_ok,
                          extra_env={"TESSALINE_TEST_CRASH_AT_OPERATION": str(operation)})

    @classmethod
    def next_start(cls, install, root, work, name="next-start"):
        """The next start, offline: the recovery runs before the probe."""
        return cls.update(install, root, work, name=name, probe_ok=False, app=False)

    @classmethod
    def app_writes(cls, install):
        """The application, started again after the crash, writes into the
        folder the update made for the package's plugin when it is there.
        Returns what it wrote."""
        folder = os.path.join(install, os.path.dirname(cls.APP_FILE))
        if not os.path.isdir(folder):
            return {}
        e2e.write_file(os.path.join(install, cls.APP_FILE), "written by the application")
        return {os.path.dirname(cls.APP_FILE): ("dir",),
                cls.APP_FILE: ("file", b"written by the application", False)}

    def assert_whole(self, installed, old, new, lines, why):
        """installed is old (rolled back, or never begun) or new (completed,
        or finished before the crash); "old" or "new"."""
        if ROLLED_BACK in lines or installed == old:
            self.assertEqual(e2e.tree_difference(old, installed), [], why)
            self.assertNotIn(COMPLETED, lines, why)
            return "old"
        self.assertEqual(e2e.tree_difference(new, installed), [], why)
        self.assertNotIn(ROLLED_BACK, lines, why)
        return "new"

    @classmethod
    def crash_outcomes(cls):
        """A crash at every file operation of a first run, each followed by
        the next start: {n: dict(first, second, installed, wrote, crashed)},
        made once for the tests that need it."""
        if getattr(cls, "_crash_outcomes", None) is None:
            work = tempfile.mkdtemp(prefix="crash-", dir=cls.base)
            root, old, new = cls.crash_fixture(work)

            def crash_at(operation):
                row_work = os.path.join(work, "op-%d" % operation)
                install = e2e.make_installation(row_work, "1.2.3.0", OLD_FILES)
                first = cls.run_crashing(install, root, row_work, "crashing", operation)
                wrote = cls.app_writes(install)
                second = cls.next_start(install, root, row_work)
                return dict(first=first, second=second, installed=e2e.tree(install), wrote=wrote,
                            crashed=first.exit_code == CRASH_EXIT)

            cls._crash_outcomes = (root, old, new, crash_everywhere(crash_at))
        return cls._crash_outcomes

    def test_a_crash_at_any_file_operation_is_finished_at_the_next_start(self):
        _, old, new, outcomes = self.crash_outcomes()
        seen = set()
        for n in sorted(outcomes):
            outcome = outcomes[n]
            first, second = outcome["first"], outcome["second"]
            with self.subTest(operation=n):
                why = "first run:\n%s\nnext start:\n%s" % (first.describe(), second.describe())
                self.assertEqual(second.exit_code, 0, why)
                self.assertEqual(second.boxes, ["错误提示"], why)
                if not outcome["crashed"]:
                    self.assertEqual(first.exit_code, 0, why)
                    self.assertEqual(e2e.tree_difference(dict(new, **outcome["wrote"]), outcome["installed"]), [], why)
                    self.assertNotIn("interrupted", second.stdout, why)
                    seen.add("end")
                    continue
                self.assertEqual(first.starts, [], why)
                installed = dict(outcome["installed"])
                # A crash before the journal is on the disk leaves the
                # downloaded package, as a crash during the download would:
                # the next download replaces it.
                if not second.stdout.strip():
                    installed.pop(STEM + ".zip", None)
                seen.add(self.assert_whole(installed, dict(old, **outcome["wrote"]), dict(new, **outcome["wrote"]),
                                           second.stdout.splitlines(), why))
        self.assertEqual(seen, {"old", "new", "end"})

    def test_a_crash_during_the_recovery_is_finished_at_the_start_after(self):
        """After a crash in the middle of the moves, and after one just past
        the commit, the recovery crashes at each of its own file operations
        in turn: the start after it still finds the journal and makes the
        installation whole."""
        root, old, new, outcomes = self.crash_outcomes()
        files = len(NEW_FILES) + 2  # and Tessaline.exe and the updater
        crashed = {n: outcome for n, outcome in outcomes.items() if outcome["crashed"]}
        mid_moves = [n for n, outcome in crashed.items()
                     if ROLLED_BACK in outcome["second"].stdout
                     and 0 < outcome["first"].stdout.count("源文件: ") < files]
        completed = [n for n, outcome in crashed.items() if COMPLETED in outcome["second"].stdout]
        self.assertTrue(mid_moves and completed, "no crash fell in the moves or after the commit")
        work = tempfile.mkdtemp(prefix="crash-recovery-", dir=self.base)
        for label, first_crash, expected in (("mid-moves", mid_moves[len(mid_moves) // 2], old),
                                             ("committed", min(completed), new)):
            def crash_at(operation, first_crash=first_crash, label=label):
                row_work = os.path.join(work, "%s-%d" % (label, operation))
                install = e2e.make_installation(row_work, "1.2.3.0", OLD_FILES)
                first = self.run_crashing(install, root, row_work, "crashing", first_crash, app=False)
                second = self.run_crashing(install, root, row_work, "recovery-crashing", operation, app=False,
                                           probe_ok=False)
                third = self.next_start(install, root, row_work, name="third-start")
                return dict(first=first, second=second, third=third, installed=e2e.tree(install),
                            crashed=second.exit_code == CRASH_EXIT)

            recoveries = crash_everywhere(crash_at)
            for n in sorted(recoveries):
                outcome = recoveries[n]
                with self.subTest(first=label, recovery_operation=n):
                    why = "\n".join("%s:\n%s" % (run, outcome[run].describe()) for run in ("first", "second", "third"))
                    self.assertEqual(outcome["first"].exit_code, CRASH_EXIT, why)
                    self.assertEqual((outcome["third"].exit_code, outcome["third"].boxes), (0, ["错误提示"]), why)
                    self.assertEqual(e2e.tree_difference(expected, outcome["installed"]), [], why)

    # ---- a power cut at every point ------------------------------------------------

    def test_a_power_cut_at_any_point_leaves_a_whole_installation(self):
        """The first run goes through with every change and flush recorded
        (the fs_trace shim); each state a power cut could leave on the disk
        is then rebuilt and started: the recovery must make it old or new."""
        library = os.environ.get("TESSALINE_FS_TRACE_LIBRARY", "")
        if not os.path.isfile(library):
            raise AssertionError("the fs_trace shim is not built (%r): build the tests first" % library)
        work = tempfile.mkdtemp(prefix="powercut-", dir=self.base)
        root, old, new = self.crash_fixture(work)
        install = os.path.realpath(e2e.make_installation(work, "1.2.3.0", OLD_FILES))
        baseline = powercut.Baseline(install)
        trace = os.path.join(work, "trace", "calls")
        os.makedirs(os.path.dirname(trace))
        run = self.update(install, root, work, name="recorded", extra_env={
            "LD_PRELOAD": library, "TESSALINE_FS_TRACE": trace, "TESSALINE_FS_TRACE_ROOT": install})
        why = run.describe()
        self.assertEqual((run.exit_code, run.boxes), (0, []), why)
        self.assertEqual(e2e.tree_difference(new, e2e.tree(install)), [], why)
        states = powercut.Replay(baseline, trace).states()
        # The journal three times, every file of the package and the folders.
        self.assertGreater(len(states), 8, states)

        def recover(row):
            row_work = os.path.join(work, "cut-%d" % row["index"])
            state_install = os.path.join(row_work, e2e.INSTALL_SUBDIR)
            row["state"].materialize(state_install)
            start = self.next_start(state_install, root, row_work)
            return start, e2e.tree(state_install)

        rows = [dict(name=str(index), index=index, state=state) for index, state in states]
        results = e2e.run_table(rows, recover)
        seen = set()
        for row in rows:
            with self.subTest(cut_after_call=row["index"]):
                result = results[row["name"]]
                if isinstance(result, Exception):
                    raise result
                start, installed = result
                why = "power cut after call %d of the record %s\nnext start:\n%s" % (row["index"], trace,
                                                                                    start.describe())
                self.assertEqual((start.exit_code, start.boxes), (0, ["错误提示"]), why)
                if not start.stdout.strip():
                    installed.pop(STEM + ".zip", None)
                seen.add(self.assert_whole(installed, old, new, start.stdout.splitlines(), why))
        self.assertEqual(seen, {"old", "new"})


if __name__ == "__main__":
    unittest.main()
