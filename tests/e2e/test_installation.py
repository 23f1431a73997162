"""An installation is always wholly old or wholly new, through the real
TessalineUpdater against a local HTTPS publisher: a full disk while the
package is extracted and while it is installed, a file that cannot be
replaced, a signed package with a damaged entry, the application still running
when the installation starts, a package that carries the updater itself, and
a crash at every file operation of the installation followed by the next
start's recovery."""

import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import e2e_support as e2e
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


class InstallationTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="tsl-e2e-install-")
        cls.ca = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        cls.mounts = []

    @classmethod
    def tearDownClass(cls):
        for mount in cls.mounts:
            e2e.unmount(mount)
        shutil.rmtree(cls.base, ignore_errors=True)

    # ---- helpers ---------------------------------------------------------------

    @classmethod
    def mount_tmpfs(cls, path):
        if not e2e.mount_tmpfs(path, 64 << 20):
            raise AssertionError("cannot mount a tmpfs at %s" % path)
        cls.mounts.append(path)

    @classmethod
    def publish(cls, work, files):
        root = os.path.join(work, "server")
        return root, cls.publisher.publish(root, VERSION, files)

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
            dict(name="disk full while installing", tmpfs="inodes",
                 files={"zz/a/late.dll": "needs new folders last"}, copy_started=True),
            dict(name="installed file cannot be replaced", immutable="resources/profile.json", copy_started=True),
            dict(name="signed package with a damaged entry", damaged="resources/profile.json", copy_started=False),
            # On Windows the second name would be written over the first.
            dict(name="signed package with names Windows takes for one", clash="TESSALINE.EXE",
                 copy_started=False, stderr="PACKAGE ENTRY NAME REFUSED: Tessaline-1.2.4/TESSALINE.EXE"),
        ]
        results = e2e.run_table(rows, self.run_failure_row)
        for row in rows:
            with self.subTest(row["name"]):
                result = results[row["name"]]
                if isinstance(result, unittest.SkipTest):
                    continue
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

    def test_installation_waits_for_a_lingering_application(self):
        if not is_root():
            self.skipTest("starting a process as another user needs root")
        work = tempfile.mkdtemp(prefix="row-", dir=self.base)
        root, _ = self.publish(work, NEW_FILES)
        install = e2e.make_installation(work, "1.2.3.0", OLD_FILES)
        # Beside the application the updater kills, a second Tessaline.exe of
        # another user: taskkill does not reach it, and it ends by itself
        # three seconds later, writing when.
        shared = tempfile.mkdtemp(prefix="tsl-lingering-")
        try:
            os.chmod(shared, 0o755)
            program = os.path.join(shared, "Tessaline.exe")
            with open(program, "w") as f:
                f.write("#!/bin/sh\nsleep 3\ndate +%s.%N\n")
            os.chmod(program, 0o755)
            ended_log = os.path.join(work, "lingering.out")
            run = self.update(install, root, work, lingering=dict(path=program, uid=NOBODY, stdout=ended_log))
            with open(ended_log) as f:
                ended_at = float(f.read().strip())
        finally:
            shutil.rmtree(shared, ignore_errors=True)
        why = run.describe()
        self.assertEqual(run.exit_code, 0, why)
        self.assertEqual(run.boxes, [], why)
        self.assertEqual(e2e.snapshot(install)["resources/profile.json"], b"new profile", why)
        # A rename sets the file's change time: the new file went in only
        # after the lingering process had ended.
        moved_at = os.stat(os.path.join(install, "resources/profile.json")).st_ctime
        self.assertGreaterEqual(moved_at, ended_at - 0.05, why)
        self.assertNotIn("is still running", run.stderr, why)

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

    def test_a_crash_at_any_file_operation_is_finished_at_the_next_start(self):
        work = tempfile.mkdtemp(prefix="crash-", dir=self.base)
        root, package = self.publish(work, NEW_FILES)
        template = e2e.make_installation(os.path.join(work, "template"), "1.2.3.0", OLD_FILES)
        old = e2e.snapshot(template)
        new = dict(old)
        new.update(package_files(package))

        def crash_at(operation):
            row_work = os.path.join(work, "op-%d" % operation)
            install = e2e.make_installation(row_work, "1.2.3.0", OLD_FILES)
            first = self.update(install, root, row_work, name="crashing",
                                extra_env={"TESSALINE_TEST_CRASH_AT_OPERATION": str(operation)})
            # The next start, offline: the recovery runs before the probe.
            second = self.update(install, root, row_work, name="next-start", probe_ok=False, app=False)
            return first, second, e2e.snapshot(install), leftovers(install)

        outcomes = {}
        operation = 1
        while True:
            batch = [dict(name=str(n), n=n) for n in range(operation, operation + 6)]
            results = e2e.run_table(batch, lambda row: crash_at(row["n"]))
            for row in batch:
                if isinstance(results[row["name"]], Exception):
                    raise results[row["name"]]
            outcomes.update({row["n"]: results[row["name"]] for row in batch})
            if any(results[row["name"]][0].exit_code == 0 for row in batch):
                break
            operation += 6
            self.assertLess(operation, 100, "the installation never came to its end")

        seen = set()
        for n in sorted(outcomes):
            first, second, installed, left = outcomes[n]
            with self.subTest(operation=n):
                why = "first run:\n%s\nnext start:\n%s" % (first.describe(), second.describe())
                self.assertEqual(left, [], why)
                self.assertEqual(second.exit_code, 0, why)
                self.assertEqual(second.boxes, ["错误提示"], why)
                if first.exit_code == 0:
                    self.assertEqual(installed, new, why)
                    self.assertNotIn("interrupted", second.stdout, why)
                    seen.add("end")
                    continue
                self.assertEqual(first.exit_code, CRASH_EXIT, why)
                self.assertEqual(first.starts, [], why)
                lines = second.stdout.splitlines()
                if ROLLED_BACK in lines:
                    self.assertEqual(installed, old, why)
                    seen.add("old")
                else:
                    self.assertIn(COMPLETED, lines, why)
                    self.assertEqual(installed, new, why)
                    seen.add("new")
        self.assertEqual(seen, {"old", "new", "end"})


if __name__ == "__main__":
    unittest.main()
