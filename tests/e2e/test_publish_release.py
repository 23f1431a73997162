"""tessaline-publish held to the updater it was built with, and `release`
leaving its folder as a matching pair whatever happens: a key other than the
build's refused by release, sign and verify unless the publisher says the
release is for another build; a package over the build's cap refused; a run
interrupted at every stage (or killed outright) leaving the old pair or
nothing; the four-part --previous; check-live defaulting to the build's
addresses and key, naming a redirect's both ends and saying who asks.

The updater's settings come from the environment, as a test build lets them:
TESSALINE_VERIFICATION_KEY_FILE, TESSALINE_MAX_PACKAGE_MIB and the URLs."""

import hashlib
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import make_pe
import testserver
from test_publish import TOOL, PublishCase, snapshot

SOURCE_DIR = os.environ["TESSALINE_SOURCE_DIR"]


def fingerprint(public_key):
    """SHA-256 of the key's DER SubjectPublicKeyInfo, by openssl itself."""
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", public_key, "-outform", "DER"], capture_output=True,
                         check=True, timeout=60).stdout
    return hashlib.sha256(der).hexdigest()


def entries(folder):
    """The names in folder; none when it is gone (a run removes its own)."""
    try:
        return os.listdir(folder)
    except OSError:
        return []


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(\w+ VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


class Running:
    """The tool started in the background; its output lines are read as they
    come, so a test can act on one of them."""

    def __init__(self, args, env):
        self.process = subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=env)
        self.lines = queue.Queue()
        self.seen = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, started, deadline):
        """Waits until started(lines seen so far) is true; fails when the
        tool ends first or the deadline passes."""
        while not started(self.seen):
            try:
                line = self.lines.get(timeout=0.001)
            except queue.Empty:
                line = ""
            if line is None:
                raise AssertionError("the run ended before it could be interrupted: %s %s" %
                                     (self.seen, self.process.stderr.read()))
            if line:
                self.seen.append(line)
            if time.monotonic() > deadline:
                raise AssertionError("the moment to interrupt never came: %s" % self.seen)

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        # A test that failed before its signal leaves nothing running.
        if kind is not None:
            self.process.kill()
            self.end()

    def end(self):
        """Waits for the process to end, killing it (by its own id) when it
        has not within a minute; the exit status."""
        try:
            code = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait(timeout=60)
        self._reader.join(timeout=60)
        self.process.stdout.close()
        self.process.stderr.close()
        return code


class ReleaseCase(PublishCase):
    def make_build_of(self, name, file_version="1.2.4.0", big=0):
        """A build whose content differs from every other one of the test;
        big adds that many incompressible bytes."""
        build = self.make_build(file_version, name=name)
        self.write(name + "/which.txt", name)
        if big:
            self.write(name + "/resources/huge.bin", os.urandom(big))
        return build

    def pair_state(self, out):
        """What OUT_DIR holds, and whether the updater would take it: the
        version file's package verified, or no version file at all."""
        state = snapshot(out) if os.path.isdir(out) else {}
        version_file = os.path.join(out, "version")
        if os.path.exists(version_file):
            with open(version_file) as f:
                version = f.readline().strip()
            package = os.path.join(out, "Tessaline-%s.zip" % version)
            self.ok("verify", version_file, package, self.env["TESSALINE_VERIFICATION_KEY_FILE"])
        return state

    def scratch_folders(self, out):
        """The release scratch folders beside out, by their full paths."""
        parent, name = os.path.split(out.rstrip(os.sep))
        return [os.path.join(parent, n) for n in os.listdir(parent) if n.startswith("." + name + ".release-")]


class ForeignKey(ReleaseCase):
    def test_a_key_the_build_does_not_hold_is_refused_with_both_fingerprints(self):
        private, public = self.make_keys()
        other_private, other_public = self.make_keys("other")
        build = self.make_build_of("build")
        out = self.path("out")
        self.ok("release", build, "1.2.4", private, out)
        package, version_file = os.path.join(out, "Tessaline-1.2.4.zip"), os.path.join(out, "version")
        other_version = self.path("other-version")
        self.ok("sign", package, "1.2.4", other_private, other_version, "--key-for-other-build")
        placeholder = os.path.join(SOURCE_DIR, "keys", "publisher_public.pem")
        without_override = dict(self.env)
        del without_override["TESSALINE_VERIFICATION_KEY_FILE"]
        new_out = self.path("new-out")
        rows = [
            # (what, arguments: the key is the fourth, the key's public
            # half, the key the build holds, env)
            ("release with another key", ["release", build, "1.2.4", other_private, new_out], other_public, public,
             self.env),
            ("release again into a folder with a pair", ["release", build, "1.2.4", other_private, out],
             other_public, public, self.env),
            # A new publisher's first release, the updater still built with
            # the placeholder key.
            ("release with the placeholder compiled in", ["release", build, "1.2.4", private, new_out], public,
             placeholder, without_override),
            ("sign with another key", ["sign", package, "1.2.4", other_private, self.path("v")], other_public, public,
             self.env),
            ("sign to standard output", ["sign", package, "1.2.4", other_private, "-"], other_public, public,
             self.env),
            ("verify with another key", ["verify", other_version, package, other_public], other_public, public,
             self.env),
        ]
        for what, args, given, held, env in rows:
            with self.subTest(what):
                before = snapshot(self.dir)
                line = self.refused(args, 1, fingerprint(given), fingerprint(held), "--key-for-other-build",
                                    env=env)
                self.assertTrue(line.endswith(": " + args[3]), line)
                self.assertEqual(before, snapshot(self.dir))

                accepted = self.ok(*args, "--key-for-other-build", env=env)
                told = [l for l in accepted.stdout.splitlines() + accepted.stderr.splitlines()
                        if l.startswith("For another build:")]
                self.assertEqual(1, len(told), accepted.stdout + accepted.stderr)
                self.assertIn(fingerprint(given), told[0])
                self.assertIn(fingerprint(held), told[0])
                if args[-1] == "-":
                    self.assertRegex(accepted.stdout, r"^1\.2\.4\nmd5:[A-Za-z0-9+/=]+\n$")
                if args[0] == "release":
                    # What it wrote carries the given key's signature.
                    written = args[4]
                    self.ok("verify", os.path.join(written, "version"), os.path.join(written, "Tessaline-1.2.4.zip"),
                            given, "--key-for-other-build", env=env)
                    if written == new_out:
                        shutil.rmtree(new_out)
                    else:
                        self.ok("release", build, "1.2.4", private, out)


class PackageCap(ReleaseCase):
    def test_a_package_over_the_builds_cap_is_refused(self):
        private, public = self.make_keys()
        capped = dict(self.env, TESSALINE_MAX_PACKAGE_MIB="1")
        under = self.make_build_of("under", big=600 * 1024)
        over = self.make_build_of("over", big=900 * 1024)
        out = self.path("out")
        self.ok("release", under, "1.2.4", private, out, env=capped)
        before = snapshot(self.dir)
        line = self.refused(["release", over, "1.2.4", private, out], 1, "1048576 bytes (1.0 MiB)",
                            "TESSALINE_MAX_PACKAGE_MIB", env=capped)
        self.assertTrue(line.endswith(": " + over), line)
        size = int(re.search(r"the package is (\d+) bytes \(1\.1 MiB\)", line).group(1))
        self.assertGreater(size, 1 << 20)
        self.assertEqual(before, snapshot(self.dir))
        self.assertEqual([], self.scratch_folders(out))

        # The same package made under a larger cap passes verify only there.
        big_out = self.path("big-out")
        self.ok("release", over, "1.2.4", private, big_out, env=dict(self.env, TESSALINE_MAX_PACKAGE_MIB="2"))
        big_package = os.path.join(big_out, "Tessaline-1.2.4.zip")
        self.assertEqual(size, os.path.getsize(big_package))
        self.refused(["verify", os.path.join(big_out, "version"), big_package, public], 1, "FAIL: the package is %d"
                     % size, "larger than the 1048576 bytes", env=capped)
        self.ok("verify", os.path.join(big_out, "version"), big_package, public)


class InterruptedRelease(ReleaseCase):
    """Every stage of a run, for SIGINT and SIGTERM: the moment is an output
    line or a file appearing, except between the two renames, which is far
    too short to hit from outside: a test build waits there for the signal
    when TESSALINE_TEST_RELEASE_PAUSE says so."""

    # (stage, what the test waits for: lines seen, the release's scratch
    # folders, the system temporary folder's entries)
    STAGES = [
        ("while packing", lambda lines, scratch, tmp: any(".tmp-" in n for d in scratch for n in entries(d))),
        ("after Packed", lambda lines, scratch, tmp: any(l.startswith("Packed ") for l in lines)),
        # The signature is checked with the updater's extraction in a
        # temporary folder before the version file is written.
        ("while signing", lambda lines, scratch, tmp: any(l.startswith("Packed ") for l in lines) and tmp()),
        ("after signing", lambda lines, scratch, tmp: any(l.startswith("Signed with") for l in lines)),
        ("between the two renames", lambda lines, scratch, tmp: "Paused between-renames for a test" in lines),
    ]

    def test_an_interrupted_run_leaves_the_old_pair_or_nothing(self):
        private, public = self.make_keys()
        old_build = self.make_build_of("old-build", "1.2.3.0")
        same_build = self.make_build_of("same-build")
        # Incompressible, so that each stage lasts long enough to be met.
        new_build = self.make_build_of("new-build", big=32 << 20)
        pairs = {}
        for name, build, version in (("same version again", same_build, "1.2.4"),
                                     ("a new version", old_build, "1.2.3")):
            pairs[name] = self.path("pair-" + name.replace(" ", "-"))
            self.ok("release", build, version, private, pairs[name])
        pairs["a first run"] = None
        tmp = self.path("tmp")
        os.makedirs(tmp)
        # Every stage with both signals where a mix threatens most (the same
        # package name again); one signal a stage for a first run; a new
        # version once the new pair is complete and until it is in place.
        rows = [("same version again", stage, number) for stage in self.STAGES
                for number in (signal.SIGINT, signal.SIGTERM)]
        rows += [("a first run", stage, (signal.SIGINT, signal.SIGTERM)[i % 2]) for i, stage in enumerate(self.STAGES)]
        rows += [("a new version", stage, signal.SIGTERM) for stage in self.STAGES[3:]]
        for row, (scenario, (stage, moment), number) in enumerate(rows):
            with self.subTest(scenario=scenario, stage=stage, signal=signal.Signals(number).name):
                out = self.path("out-%d" % row)
                if pairs[scenario]:
                    shutil.copytree(pairs[scenario], out)
                before = self.pair_state(out)
                env = dict(self.env, TMPDIR=tmp)
                if stage == "between the two renames":
                    env["TESSALINE_TEST_RELEASE_PAUSE"] = "between-renames"
                running = Running(["release", new_build, "1.2.4", private, out], env)
                with running:
                    running.wait_for(lambda lines: moment(lines, self.scratch_folders(out), lambda: entries(tmp)),
                                     time.monotonic() + 120)
                    running.process.send_signal(number)
                self.assertEqual(-number, running.end(), running.seen)
                self.assertEqual(before, self.pair_state(out))
                self.assertEqual([], self.scratch_folders(out))
                self.assertEqual([], os.listdir(tmp))

    def test_a_killed_run_never_leaves_a_mismatched_pair_and_the_next_run_cleans_up(self):
        private, public = self.make_keys()
        out = self.path("out")
        self.ok("release", self.make_build_of("first"), "1.2.4", private, out)
        second = self.make_build_of("second")
        paused = dict(self.env, TESSALINE_TEST_RELEASE_PAUSE="between-renames")
        running = Running(["release", second, "1.2.4", private, out], paused)
        with running:
            running.wait_for(lambda lines: "Paused between-renames for a test" in lines, time.monotonic() + 120)
            # One writer at a time: a second run into the folder is refused
            # while the first works there.
            line = self.refused(["release", second, "1.2.4", private, out], 1, "another release into this folder")
            self.assertEqual(1, len(self.scratch_folders(out)), line)
            running.process.send_signal(signal.SIGKILL)
        self.assertEqual(-signal.SIGKILL, running.end())
        # No version file at all rather than one beside a package it does
        # not vouch for; its scratch folder is left behind.
        self.pair_state(out)
        self.assertEqual(1, len(self.scratch_folders(out)))
        self.ok("release", second, "1.2.4", private, out)
        self.pair_state(out)
        self.assertEqual([], self.scratch_folders(out))


class PreviousVersions(ReleaseCase):
    def test_the_four_part_file_version_counts_as_its_first_three_numbers(self):
        private, public = self.make_keys()
        out = self.path("out")
        self.ok("release", self.make_build_of("build"), "1.2.4", private, out, "--previous", "1.2.3.0")
        version_file, package = os.path.join(out, "version"), os.path.join(out, "Tessaline-1.2.4.zip")
        rows = [
            ("1.2.3.0", 0, None),
            ("1.2.3.65535", 0, None),
            ("0.9.9.7", 0, None),
            # The fourth number never makes a release reach an installation.
            ("1.2.4.9", 0, None),
            ("1.2.5.0", 1, "installations at 1.2.5 will not download 1.2.4"),
            ("1.2.3.0.0", 2, "--previous needs MAJOR.MINOR.BUILD or the file version MAJOR.MINOR.BUILD.N"),
            ("1.2.3.", 2, "'1.2.3.'"),
            ("1.2.3.65536", 2, "'1.2.3.65536'"),
            ("1.2.3.01", 2, "'1.2.3.01'"),
            ("garbage", 2, "'garbage'"),
        ]
        for previous, code, words in rows:
            with self.subTest(previous):
                if code == 0:
                    self.ok("verify", version_file, package, public, "--previous", previous)
                else:
                    self.refused(["verify", version_file, package, public, "--previous", previous], code, words)
        self.refused(["release", self.path("build"), "1.2.4", private, self.path("out2"), "--previous",
                      "1.2.3.0.0"], 2, "'1.2.3.0.0'")
        self.assertFalse(os.path.exists(self.path("out2")))


class CheckLiveDefaults(ReleaseCase):
    @classmethod
    def setUpClass(cls):
        cls._ca_dir = tempfile.TemporaryDirectory(prefix="tsl-publish-ca-")
        cls.ca = testserver.make_ca(cls._ca_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls._ca_dir.cleanup()

    def test_check_live_uses_the_builds_addresses_and_key_and_says_who_asks(self):
        private, public = self.make_keys()
        _, other_public = self.make_keys("other")
        site = self.path("site")
        self.ok("release", self.make_build_of("build"), "1.2.4", private, os.path.join(site, "Tessaline"))
        log = self.path("requests.log")
        with testserver.start(site, tls=self.ca, log=log) as server:
            built_for = dict(self.env, TESSALINE_VERSION_URL=server.url("Tessaline/version"),
                             TESSALINE_PACKAGE_URL_PREFIX=server.url("Tessaline/Tessaline-"),
                             TESSALINE_CA_FILE=self.ca["ca"])
            version_url = server.url("redirect/Tessaline/version")
            prefix = server.url("redirect/Tessaline/Tessaline-")
            rows = [
                ("the build's addresses and key", [], built_for, 0,
                 ["Checking the addresses this build of the updater uses",
                  fingerprint(public) + " (the one this build of the updater holds)", "PASS"]),
                ("given addresses, the build's key", [version_url, prefix], built_for, 0,
                 ["HTTP 200 after 1 redirect(s), from %s to %s" % (version_url, server.url("Tessaline/version")),
                  "HTTP 200 after 1 redirect(s), from %s1.2.4.zip to %s" % (prefix, server.url(
                      "Tessaline/Tessaline-1.2.4.zip")), "PASS"]),
                ("all three given, as before", [version_url, prefix, public, "--ca-file", self.ca["ca"]], self.env, 0,
                 ["PASS"]),
                ("the build holds another key", [], dict(built_for, TESSALINE_VERIFICATION_KEY_FILE=other_public), 1,
                 ["bad signature", "the verification key of this build"]),
            ]
            for what, args, env, code, words in rows:
                with self.subTest(what):
                    first = len(server.requests())
                    result = subprocess.run([TOOL, "check-live", *args], capture_output=True, text=True,
                                            timeout=120, env=env)
                    self.assertEqual(code, result.returncode, result.stdout + result.stderr)
                    for word in words:
                        self.assertIn(word, result.stdout + result.stderr)
                    self.assertTrue(server.requests()[first:], "the server saw no request")
                    for agent in server.user_agents()[first:]:
                        self.assertEqual("tessaline-publish/%s (Linux)" % project_version(), agent)
            self.refused(["check-live", version_url], 2, "both VERSION_URL and PACKAGE_URL_PREFIX, or neither")

    def test_the_tool_and_the_updater_report_the_project_version(self):
        self.assertEqual("tessaline-publish %s\n" % project_version(), self.ok("--version").stdout)


if __name__ == "__main__":
    unittest.main()
