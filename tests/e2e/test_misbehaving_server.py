"""A publisher's server that misbehaves in one phase at a time, through the
real TessalineUpdater: the version file at start-up, the version file read
again by the worker, the package and the digest fetch. Every row also checks
the log file and the User-Agent the server saw."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import e2e_support as e2e
import testserver

OLD_FILES = {"resources/profile.json": "old profile", "keep.txt": "not in the package"}
NEW_FILES = {"resources/profile.json": "new profile", "plugins/new.dll": "plugin"}
PACKAGE = "Tessaline-1.2.4.zip"
STALL_SECONDS = 2
# The version file's time limit in the rows that trickle it: at two bytes a
# second (above the stall guard) the file takes about three minutes.
FETCH_SECONDS = 5
# Far below libcurl's own 300 s connect time-out and the trickled file's
# three minutes, far above a slow run.
HANG_SECONDS = 90
AGENT = "TessalineUpdater/1.0.0 (Linux; Tessaline 1.2.3.0)"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] (.*)$")
DOWNLOADED_LINE = re.compile(r"^Downloaded (\d+) bytes in \d+\.\d s$")
DOWNLOAD_FAILED_LINE = re.compile(r"^Download failed after \d+\.\d s: .+\.$")

# Each row: where the version file and the package are fetched from (paths on
# the publisher's HTTPS server, or "mute": a port whose TLS handshake never
# completes; "untrusted": a server whose certificate another CA signed;
# "downgrade": a redirect from https to plain http), the version file's time
# limit when the row sets one, then the outcome:
#   "unknown": the run ends at start-up, exit 0, nothing shown, the running
#       application left alone, nothing downloaded;
#   "updated": the package is installed and the application started again;
#   "worker refused": the worker's error box, nothing downloaded, the
#       application started again;
#   "download failed": the download box and the failed-download box, the
#       application not started again, no package file left;
#   "damaged": the damaged-package box, nothing installed, the application
#       started again.
SCENARIOS = [
    dict(name="start-up: version file 404", version="status/404", outcome="unknown"),
    dict(name="start-up: version file 500", version="status/500", outcome="unknown"),
    dict(name="start-up: redirect to the version file", version="redirect/Tessaline/version", outcome="updated"),
    dict(name="start-up: redirect loop", version="loop/Tessaline/version", outcome="unknown"),
    dict(name="start-up: redirect down to http", version="downgrade", outcome="unknown"),
    dict(name="start-up: TLS handshake never completes", version="mute", outcome="unknown"),
    dict(name="start-up: certificate of another CA", version="untrusted", outcome="unknown"),
    dict(name="start-up: endless version file", version="endless/Tessaline/version", outcome="unknown"),
    dict(name="start-up: trickling version file", version="trickle/Tessaline/version", fetch_seconds=FETCH_SECONDS,
         outcome="unknown", stderr_has="No update: the version file could not be read: it did not arrive whole "
                                       "within %d s." % FETCH_SECONDS),
    dict(name="start-up: first line is no version", version="Tessaline/version",
         version_text="<p>Moved to example.org</p>\n1.2.4\n", outcome="unknown"),
    dict(name="worker: version file gone", version="first/1/Tessaline/version", outcome="worker refused",
         stderr_has="The update stopped: the published version is unknown (none)"),
    # Its first lines arrive before the limit: they must not name a package.
    dict(name="worker: trickling version file", version="slowafter/1/Tessaline/version",
         fetch_seconds=FETCH_SECONDS, outcome="worker refused",
         stderr_has="The update stopped: the published version is unknown (none)"),
    dict(name="package: 404", package="Tessaline/missing-", outcome="download failed",
         stderr_has="curl_easy_perform() failed: HTTP response code said error"),
    dict(name="package: endless beyond the cap", package="endless/Tessaline/Tessaline-", max_package_mib="1",
         outcome="download failed", stderr_has="No package was downloaded: the package is larger than 1 MiB."),
    dict(name="package: disk full", disk_full=True, outcome="download failed",
         stderr_has="No package was downloaded: the package could not be written: No space left on device."),
    dict(name="digest fetch: 404", version="first/2/Tessaline/version", outcome="damaged"),
    dict(name="digest fetch: trickling version file", version="slowafter/2/Tessaline/version",
         fetch_seconds=FETCH_SECONDS, outcome="damaged"),
]

BOXES = {"unknown": [], "updated": [], "worker refused": ["Error"], "download failed": ["标题", "Error"],
         # GTK's boxes leave the library's default caption "Message" off the title bar.
         "damaged": [""]}


class MisbehavingServerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="tsl-e2e-misbehave-")
        cls.tls = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.untrusted = testserver.make_ca(os.path.join(cls.base, "other-ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        cls.mounts = []
        cls.results = e2e.run_table(SCENARIOS, cls.run_row)

    @classmethod
    def tearDownClass(cls):
        for path in cls.mounts:
            e2e.unmount(path)
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def make_install(cls, row, work):
        if not row.get("disk_full"):
            return e2e.make_installation(work, "1.2.3.0", OLD_FILES)
        # The installation on a file system with room for itself and 256 KiB
        # more, and a package of 1 MiB that cannot be compressed.
        mount = os.path.join(work, "small-disk")
        needed = sum(os.path.getsize(os.path.join(e2e.binary_dir(), name)) for name in ("TessalineUpdater", "taskkill"))
        if not e2e.mount_tmpfs(mount, needed + 1024 * 1024):
            return None
        cls.mounts.append(mount)
        install = e2e.make_installation(mount, "1.2.3.0", OLD_FILES)
        disk = os.statvfs(install)
        e2e.write_file(os.path.join(mount, "filler"), b"\0" * max(0, disk.f_bavail * disk.f_frsize - 256 * 1024))
        return install

    @classmethod
    def run_row(cls, row):
        work = tempfile.mkdtemp(prefix="row-", dir=cls.base)
        install = cls.make_install(row, work)
        if install is None:
            return "skip: tmpfs cannot be mounted here"
        root = os.path.join(work, "server")
        files = dict(NEW_FILES)
        if row.get("disk_full"):
            files["big.bin"] = os.urandom(1024 * 1024)
        package = cls.publisher.publish(root, "1.2.4", files)
        if "version_text" in row:
            e2e.write_file(os.path.join(root, "Tessaline", "version"), row["version_text"])

        log = os.path.join(work, "server.log")
        probe_log = os.path.join(work, "probe.log")
        with testserver.start(root, tls=cls.tls, log=log) as server, \
                testserver.start(root, tls=cls.untrusted, log=log) as untrusted, \
                testserver.start(root, log=probe_log) as probe:
            version = row.get("version", "Tessaline/version")
            if version == "mute":
                version_url = "https://127.0.0.1:%d/Tessaline/version" % testserver.mute_port()
            elif version == "untrusted":
                version_url = untrusted.url("Tessaline/version")
            elif version == "downgrade":
                version_url = server.url("goto/http/%d/Tessaline/version" % probe.port)
            else:
                version_url = server.url(version)
            env = {
                "LANG": "C.UTF-8",
                "TESSALINE_PROBE_URL": probe.url(""),
                "TESSALINE_VERSION_URL": version_url,
                "TESSALINE_PACKAGE_URL_PREFIX": server.url(row.get("package", "Tessaline/Tessaline-")),
                "TESSALINE_CA_FILE": cls.tls["ca"],
                "TESSALINE_VERIFICATION_KEY_FILE": cls.publisher.public_key,
                "TESSALINE_STALL_SECONDS": str(STALL_SECONDS),
                "TESSALINE_MAX_PACKAGE_MIB": row.get("max_package_mib", "2048"),
            }
            if "fetch_seconds" in row:
                env["TESSALINE_VERSION_FETCH_SECONDS"] = str(row["fetch_seconds"])
            before = e2e.snapshot(install)
            run_dir = os.path.join(work, "run")
            run = e2e.run_updater(install, env, run_dir, app_dir=os.path.join(work, "app"))
            run.install = install
            run.package_url = env["TESSALINE_PACKAGE_URL_PREFIX"] + "1.2.4.zip"
            run.package_size = os.path.getsize(package)
            run.before = before
            run.after = e2e.snapshot(install)
            run.requests = server.requests()
            run.agents = server.user_agents() + probe.user_agents()
            log_path = os.path.join(run_dir, ".local", "state", "tessaline", "TessalineUpdater.log")
            run.log = None
            if os.path.exists(log_path):
                with open(log_path, encoding="utf-8") as f:
                    run.log = f.read()
        return run

    def test_scenarios(self):
        for row in SCENARIOS:
            with self.subTest(row["name"]):
                result = self.results[row["name"]]
                if isinstance(result, str) and result.startswith("skip:"):
                    self.skipTest(result)
                run, why = e2e.finished_run(self, self.results, row)
                outcome = row["outcome"]
                self.assertEqual(run.boxes, BOXES[outcome], why)
                executable = os.path.join(run.install, "Tessaline.exe")
                # The worker ends the application first: every outcome after that
                # starts it again, the failed download's too.
                restarted = outcome in ("updated", "worker refused", "damaged", "download failed")
                self.assertEqual([s["args"] for s in run.starts], [[executable]] if restarted else [], why)
                package_requests = [r for r in run.requests if r.endswith(".zip")]

                if outcome == "unknown":
                    self.assertIsNone(run.dialog, why)
                    self.assertEqual(run.app, "running", why)
                    self.assertEqual(run.after, run.before, why)
                    self.assertEqual(package_requests, [], run.requests)
                    self.assertIn("No update: ", run.stderr, why)
                    # No 300 s handshake, no wait for an endless body. The
                    # bound catches a hang, not slowness: the sanitizer build
                    # on two busy cores takes several times the stall guard.
                    self.assertLess(run.ended_at - run.started_at, HANG_SECONDS, why)
                else:
                    self.assertIsNotNone(run.dialog, why)
                    self.assertEqual(run.app, "killed", why)
                if outcome == "updated":
                    self.assertEqual(run.after["resources/profile.json"], b"new profile", why)
                    self.assertNotIn(PACKAGE, run.after, why)
                if outcome == "worker refused":
                    self.assertEqual(run.after, run.before, why)
                    self.assertEqual(package_requests, [], run.requests)
                if outcome == "download failed":
                    self.assertEqual(run.after, run.before, why)
                if "stderr_has" in row:
                    self.assertIn(row["stderr_has"], run.stderr.splitlines(), why)
                # The download's start and end, with its size and time, or
                # its failure, as the log keeps them.
                downloaded = [m.group(1) for m in map(DOWNLOADED_LINE.match, run.stdout.splitlines()) if m]
                failed = [line for line in run.stderr.splitlines() if DOWNLOAD_FAILED_LINE.match(line)]
                if outcome in ("updated", "damaged", "download failed"):
                    self.assertIn("Downloading " + run.package_url, run.stdout.splitlines(), why)
                if outcome in ("updated", "damaged"):
                    self.assertEqual((downloaded, failed), ([str(run.package_size)], []), why)
                elif outcome == "download failed":
                    self.assertEqual((downloaded, len(failed)), ([], 1), why)
                else:
                    self.assertEqual((downloaded, failed), ([], []), why)
                if outcome == "damaged":
                    leftovers = dict(run.after)
                    leftovers.pop(PACKAGE, None)
                    self.assertEqual(leftovers, run.before, why)

                self.check_log(run, why)
                self.assertTrue(run.agents, "the servers saw no request")
                self.assertEqual(set(run.agents), {AGENT}, run.agents)

    def check_log(self, run, why):
        self.assertIsNotNone(run.log, "no log file: " + why)
        pids = set()
        logged = []
        for line in run.log.splitlines():
            match = LOG_LINE.match(line)
            self.assertIsNotNone(match, "log line %r" % line)
            pids.add(match.group(1))
            logged.append(match.group(2))
        self.assertEqual(len(pids), 1, run.log)
        self.assertTrue(logged[0].startswith("Started: " + AGENT), run.log)
        for line in run.stdout.splitlines():
            self.assertIn(line, logged, run.log)
        for marker in ("No update: ", "No package was downloaded: ", "The update stopped: ", "Download failed after "):
            for line in run.stderr.splitlines():
                if line.startswith(marker):
                    self.assertIn(line, logged, run.log)


class LogRotationTest(unittest.TestCase):

    def test_a_full_log_moves_to_dot_one(self):
        base = tempfile.mkdtemp(prefix="tsl-e2e-log-")
        try:
            install = e2e.make_installation(base, "1.2.3.0")
            state = os.path.join(base, "state")
            folder = os.path.join(state, "tessaline")
            old = "x" * 100 + "\n"
            e2e.write_file(os.path.join(folder, "TessalineUpdater.log"), old * (1024 * 1024 // len(old) - 1))
            e2e.write_file(os.path.join(folder, "TessalineUpdater.log.1"), "an older log\n")
            env = dict(PATH="/usr/bin:/bin", HOME=base, XDG_STATE_HOME=state, LANG="C.UTF-8")
            result = subprocess.run([os.path.join(install, "TessalineUpdater")], env=env, cwd=base,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(folder, "TessalineUpdater.log.1"), encoding="utf-8") as f:
                self.assertTrue(f.read().startswith(old))
            with open(os.path.join(folder, "TessalineUpdater.log"), encoding="utf-8") as f:
                current = f.read()
            self.assertIn("needs a graphical display", current)
            for name in ("TessalineUpdater.log", "TessalineUpdater.log.1"):
                self.assertLess(os.path.getsize(os.path.join(folder, name)), 1024 * 1024)
        finally:
            shutil.rmtree(base, ignore_errors=True)


class NoDisplayTest(unittest.TestCase):

    def test_without_a_display_the_updater_says_so_and_exits_0(self):
        base = tempfile.mkdtemp(prefix="tsl-e2e-nodisplay-")
        try:
            install = e2e.make_installation(base, "1.2.3.0")
            root = os.path.join(base, "server")
            e2e.write_file(os.path.join(root, "Tessaline", "version"), "1.2.4\n")
            with testserver.start(root, log=os.path.join(base, "server.log")) as server:
                # A log folder that cannot be made (HOME is a file) must not
                # stop the updater either.
                home = os.path.join(base, "home-is-a-file")
                e2e.write_file(home, "")
                env = dict(PATH="/usr/bin:/bin", HOME=home, LANG="C.UTF-8",
                           TESSALINE_PROBE_URL=server.url(""), TESSALINE_VERSION_URL=server.url("Tessaline/version"))
                for display in (None, ":9999"):
                    with self.subTest(display=display):
                        if display:
                            env["DISPLAY"] = display
                        result = subprocess.run([os.path.join(install, "TessalineUpdater")], env=env, cwd=base,
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertIn(b"The updater needs a graphical display and could not open one", result.stderr)
                self.assertEqual(server.requests(), [])
        finally:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
