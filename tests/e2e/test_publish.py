"""The publisher's tool, tessaline-publish, as a publisher runs it: make a key
pair, pack a release build, sign the package into a version file, verify it,
all in one go with `release`, and check what a server offers; and the clear
refusals for every way a release can be wrong, each leaving the publisher's
files as they were. Results are checked independently with Python's zipfile
and hashlib and the openssl command-line tool."""

import base64
import hashlib
import os
import re
import resource
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import zipfile

import make_pe
import testserver

TOOL = os.path.join(os.environ["TESSALINE_BINARY_DIR"], "tessaline-publish")


def run(*args, umask=None, env=None, file_size_limit=None):
    def prepare():
        if umask is not None:
            os.umask(umask)
        if file_size_limit is not None:
            # A full disk, as far as this process can tell: writes past the
            # limit fail with EFBIG instead of killing the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120, preexec_fn=prepare,
                          env=env)


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def snapshot(directory):
    """Every name below directory with what it is: the bytes of a file, the
    target of a link, or a marker for a folder or a special file."""
    state = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, directory)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                state[relative] = ("link", os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    state[relative] = ("file", hashlib.sha256(f.read()).hexdigest(), stat.S_IMODE(info.st_mode))
            else:
                state[relative] = ("other", stat.S_IFMT(info.st_mode))
    return state


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_zip(path, entries):
    """A ZIP of {name: bytes} written by Python's zipfile, not by the tool."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return path


def pe_bytes(file_version, directory):
    path = os.path.join(directory, ".pe-%s.exe" % file_version)
    make_pe.write_pe(path, file_version)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


class PublishCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tsl-publish-")
        self.dir = self._tmp.name
        # The tool's environment: in this test build it names the key of the
        # updater the tool was built with (see trust).
        self.env = dict(os.environ)
        self.env.pop("TESSALINE_VERIFICATION_KEY_FILE", None)

    def trust(self, public):
        """Makes public the verification key of the updater the tool was
        built with, as a test build lets the environment say."""
        self.env["TESSALINE_VERIFICATION_KEY_FILE"] = public

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, relative, data):
        target = self.path(relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return target

    def ok(self, *args, **kwargs):
        kwargs.setdefault("env", self.env)
        result = run(*args, **kwargs)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        return result

    def refused(self, args, code, *words, **kwargs):
        """The tool fails with code and one stderr line holding every word."""
        kwargs.setdefault("env", self.env)
        result = run(*args, **kwargs)
        self.assertEqual(code, result.returncode, result.stdout + result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(1, len(lines), result.stderr)
        for word in words:
            self.assertIn(word, lines[0])
        return lines[0]

    def make_build(self, file_version="1.2.4.0", name="build"):
        build = self.path(name)
        os.makedirs(build, exist_ok=True)
        make_pe.write_pe(os.path.join(build, "Tessaline.exe"), file_version)
        self.write(name + "/plugins/a/b.dll", b"plugin")
        self.write(name + "/说明/ü 100%.txt", "readme")
        self.write(name + "/resources/big.bin", os.urandom(200000))
        return build

    def make_keys(self, name="key"):
        """A key pair; the first one a test makes is the one the tool's
        updater holds."""
        private, public = self.path(name + ".pem"), self.path(name + ".pub")
        self.ok("keygen", private, public)
        if "TESSALINE_VERIFICATION_KEY_FILE" not in self.env:
            self.trust(public)
        return private, public

    def release(self):
        """keygen, pack, sign: the three files a release uploads or keeps."""
        private, public = self.make_keys()
        self.ok("pack", self.make_build(), "1.2.4", self.path("dist"))
        package = self.path("dist", "Tessaline-1.2.4.zip")
        version_file = self.path("dist", "version")
        self.ok("sign", package, "1.2.4", private, version_file)
        return package, version_file, private, public

    def forge_version_file(self, package, version, private, name="forged-version"):
        """A version file signed with openssl itself, for packages the tool
        would refuse to sign."""
        digest = self.write(".digest", md5_of(package))
        signed = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", private, "-pkeyopt",
                                 "rsa_padding_mode:pkcs1", "-in", digest], capture_output=True, check=True,
                                timeout=60).stdout
        os.remove(digest)
        return self.write(name, "%s\nmd5:%s\n" % (version, base64.b64encode(signed).decode()))


class Help(PublishCase):
    def test_tool_and_each_command_explain_themselves(self):
        result = self.ok("--help")
        self.assertIn("Exit status: 0 success; 1 a check failed", result.stdout)
        for command in ("keygen", "pubkey", "pack", "sign", "verify", "release", "check-live"):
            with self.subTest(command=command):
                self.assertIn(command, result.stdout)
                sub = self.ok(command, "--help")
                self.assertTrue(sub.stdout.startswith("Usage: tessaline-publish " + command), sub.stdout)
                self.assertIn("2 a usage error", sub.stdout)
                self.assertEqual(sub.stdout, self.ok("help", command).stdout)
        self.assertRegex(self.ok("--version").stdout, r"^tessaline-publish \d+\.\d+\.\d+\n$")

    def test_wrong_command_lines_exit_2_with_one_line(self):
        cases = [
            (["frobnicate"], "unknown command"),
            (["help", "frobnicate"], "unknown command"),
            (["pack", "only-one"], "expects BUILD_DIR VERSION OUT_DIR"),
            (["sign", "a", "b", "c", "d", "e"], "expects PACKAGE VERSION PRIVATE_KEY OUT_VERSION_FILE"),
            (["verify", "--quiet", "a", "b", "c"], "unknown option '--quiet'"),
            (["pack", "--force", "a", "1.2.3", "c"], "unknown option '--force'"),
            (["verify", "a", "b", "c", "--previous"], "needs a value"),
            (["verify", "a", "b", "c", "--previous", "1.2"], "--previous needs MAJOR.MINOR.BUILD"),
            (["keygen", "-", "pub.pem"], "never written to standard output"),
            (["release", "b", "1.2.4", "k", "-"], "OUT_DIR must be a folder"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                self.refused(args, 2, words)
        self.assertEqual(2, run().returncode)


class RoundTrip(PublishCase):
    def test_release_passes_the_updaters_check_and_openssl_agrees(self):
        package, version_file, _, public = self.release()

        with zipfile.ZipFile(package) as z:
            self.assertIsNone(z.testzip())
            for name in z.namelist():
                self.assertTrue(name.startswith("Tessaline-1.2.4/"), name)
            self.assertEqual(b"plugin", z.read("Tessaline-1.2.4/plugins/a/b.dll"))
            self.assertEqual(b"readme", z.read("Tessaline-1.2.4/说明/ü 100%.txt"))
            info = z.getinfo("Tessaline-1.2.4/说明/ü 100%.txt")
            self.assertTrue(info.flag_bits & 0x800, "non-ASCII names are flagged as UTF-8")
            with open(self.path("build", "Tessaline.exe"), "rb") as f:
                self.assertEqual(f.read(), z.read("Tessaline-1.2.4/Tessaline.exe"))

        with open(version_file, "rb") as f:
            text = f.read().decode("ascii")
        match = re.fullmatch(r"1\.2\.4\nmd5:([A-Za-z0-9+/]{342}==)\n", text)
        self.assertIsNotNone(match, text)

        result = self.ok("verify", version_file, package, public)
        self.assertIn("PASS", result.stdout)
        self.assertIn(md5_of(package), result.stdout)
        self.assertIn("Installations that will download 1.2.4: those at major number 0, and those whose build "
                      "number (the third) is below 4", result.stdout)

        # openssl recovers exactly the package's digest digits.
        signature = self.write("signature.bin", base64.b64decode(match.group(1)))
        recovered = subprocess.run(
            ["openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", public, "-pkeyopt",
             "rsa_padding_mode:pkcs1", "-in", signature], capture_output=True, timeout=60)
        self.assertEqual(0, recovered.returncode, recovered.stderr)
        self.assertEqual(md5_of(package).encode(), recovered.stdout)

    def test_fingerprints_agree_with_openssl_in_every_command(self):
        private, public = self.path("k.pem"), self.path("k.pub")
        keygen = self.ok("keygen", private, public)
        self.trust(public)
        der = subprocess.run(["openssl", "pkey", "-pubin", "-in", public, "-outform", "DER"], capture_output=True,
                             check=True, timeout=60).stdout
        fingerprint = hashlib.sha256(der).hexdigest()
        self.assertIn("fingerprint: " + fingerprint, keygen.stdout)
        self.assertIn("if it is lost, no installation", keygen.stdout)

        self.ok("pack", self.make_build(), "1.2.4", self.path("dist"))
        package = self.path("dist", "Tessaline-1.2.4.zip")
        self.assertIn(fingerprint, self.ok("sign", package, "1.2.4", private, self.path("dist", "version")).stdout)
        self.assertIn(fingerprint, self.ok("verify", self.path("dist", "version"), package, public).stdout)

        # pubkey gives back the public key, to standard output or a new file.
        result = self.ok("pubkey", private)
        with open(public) as f:
            self.assertEqual(f.read(), result.stdout)
        self.assertIn(fingerprint, result.stderr)
        self.ok("pubkey", private, self.path("again.pub"))
        with open(public) as f, open(self.path("again.pub")) as g:
            self.assertEqual(f.read(), g.read())

    def test_dash_writes_to_standard_output(self):
        private, _ = self.make_keys()
        build = self.make_build()
        self.ok("pack", build, "1.2.4", self.path("dist"))
        package = self.path("dist", "Tessaline-1.2.4.zip")
        packed = subprocess.run([TOOL, "pack", build, "1.2.4", "-"], capture_output=True, timeout=120)
        self.assertEqual(0, packed.returncode, packed.stderr)
        with open(package, "rb") as f:
            self.assertEqual(f.read(), packed.stdout)
        signed = self.ok("sign", package, "1.2.4", private, "-")
        self.assertTrue(signed.stdout.startswith("1.2.4\nmd5:"), signed.stdout)
        self.assertIn("Wrote the version file", signed.stderr)
        keys = self.ok("keygen", self.path("k2.pem"), "-")
        self.assertTrue(keys.stdout.startswith("-----BEGIN PUBLIC KEY-----"), keys.stdout)

    def test_release_writes_both_files_and_says_what_to_upload_in_order(self):
        private, public = self.make_keys()
        out = self.path("out")
        result = self.ok("release", self.make_build(), "1.2.4", private, out, "--previous", "1.2.3",
                         env=dict(self.env, TESSALINE_VERSION_URL="https://example.test/T/version",
                                  TESSALINE_PACKAGE_URL_PREFIX="https://example.test/T/Tessaline-"))
        self.assertEqual(["Tessaline-1.2.4.manifest.txt", "Tessaline-1.2.4.zip", "version"], sorted(os.listdir(out)))
        self.ok("verify", os.path.join(out, "version"), os.path.join(out, "Tessaline-1.2.4.zip"), public)
        lines = result.stdout.splitlines()
        package_line = [i for i, l in enumerate(lines) if "https://example.test/T/Tessaline-1.2.4.zip" in l]
        version_line = [i for i, l in enumerate(lines) if l.rstrip().endswith("https://example.test/T/version")
                        or "https://example.test/T/version  (last" in l]
        self.assertEqual(1, len(package_line), result.stdout)
        self.assertEqual(1, len(version_line), result.stdout)
        self.assertLess(package_line[0], version_line[0], "the package is uploaded before the version file")


class ReproduciblePack(PublishCase):
    def test_same_build_gives_the_same_bytes_whatever_the_zone_and_the_file_times(self):
        build = self.make_build()
        outputs = []
        for zone, mtime in (("UTC", 1_000_000_000), ("Asia/Kolkata", 1_700_000_000), ("America/St_Johns", 5)):
            with self.subTest(zone=zone):
                for root, dirs, files in os.walk(build):
                    for name in dirs + files:
                        os.utime(os.path.join(root, name), (mtime, mtime))
                out = self.path("dist-" + zone.replace("/", "-"))
                self.ok("pack", build, "1.2.4", out, env=dict(os.environ, TZ=zone))
                with open(os.path.join(out, "Tessaline-1.2.4.zip"), "rb") as f:
                    outputs.append(f.read())
        self.assertEqual(1, len(set(outputs)), "every run wrote the same bytes")
        names = zipfile.ZipFile(self.path("dist-UTC", "Tessaline-1.2.4.zip")).namelist()
        self.assertEqual(sorted(names, key=lambda n: n.encode()), names, "entries in byte order of their names")

    def test_prints_what_it_packed(self):
        result = self.ok("pack", self.make_build(), "1.2.4", self.path("dist"))
        self.assertIn("Packed 4 files, 197 KiB", result.stdout)


class Refusals(PublishCase):
    """Every refusal is one line naming the file and the cause, and leaves
    the publisher's files exactly as they were."""

    def fixtures(self):
        private, public = self.make_keys()
        _, other_public = self.make_keys("other")
        build = self.make_build()
        self.ok("pack", build, "1.2.4", self.path("dist"))
        package = self.path("dist", "Tessaline-1.2.4.zip")
        version_file = self.path("dist", "version")
        self.ok("sign", package, "1.2.4", private, version_file)
        exe = pe_bytes("1.2.4.0", self.dir)
        os.symlink(version_file, self.path("link-to-version"))
        os.mkfifo(self.path("fifo"))
        os.makedirs(self.path("folder"))
        os.makedirs(self.path("taken", "version"))

        bad = {
            "not-zip": self.write("bad/not-zip/Tessaline-1.2.4.zip", "this is no archive"),
            "top": make_zip(self.write("bad/top/Tessaline-1.2.4.zip", ""),
                            {"Tessaline-1.2.3/Tessaline.exe": exe}),
            "outside": make_zip(self.write("bad/outside/Tessaline-1.2.4.zip", ""),
                                {"Tessaline-1.2.4/Tessaline.exe": exe, "stray.txt": b"x"}),
            "climb": make_zip(self.write("bad/climb/Tessaline-1.2.4.zip", ""),
                              {"Tessaline-1.2.4/Tessaline.exe": exe, "Tessaline-1.2.4/../evil.dll": b"x"}),
            "inner-version": make_zip(self.write("bad/inner/Tessaline-1.2.4.zip", ""),
                                      {"Tessaline-1.2.4/Tessaline.exe": pe_bytes("1.2.5.0", self.dir)}),
            "state": make_zip(self.write("bad/state/Tessaline-1.2.4.zip", ""),
                              {"Tessaline-1.2.4/Tessaline.exe": exe,
                               "Tessaline-1.2.4/~TessalineUpdater.backup/x": b"x"}),
            "no-exe": make_zip(self.write("bad/no-exe/Tessaline-1.2.4.zip", ""),
                               {"Tessaline-1.2.4/readme.txt": b"x"}),
            "name": self.write("bad/name/release.zip", read(package)),
        }
        truncated = self.write("bad/truncated/Tessaline-1.2.4.zip", read(package)[:-400])
        bad["truncated"] = truncated
        damaged = bytearray(read(package))
        damaged[300] ^= 0xFF  # inside Tessaline.exe's compressed bytes
        bad["damaged"] = self.write("bad/damaged/Tessaline-1.2.4.zip", bytes(damaged))
        forged = {key: self.forge_version_file(path, "1.2.4", private, "bad/%s.version" % key)
                  for key, path in bad.items()}

        key_build = self.make_build(name="build-with-key")
        self.write("build-with-key/config/signing.pem", read(private))
        key_file_build = self.make_build(name="build-with-dotkey")
        self.write("build-with-dotkey/ssl/server.KEY", "anything")
        self.make_build(name="build-with-state")
        self.write("build-with-state/~TessalineUpdater.journal", "x")
        link_build = self.make_build(name="build-with-link")
        os.symlink("/etc/hostname", os.path.join(link_build, "hostname"))
        version_130 = self.make_build("1.3.0.0", name="build-130")
        self.ok("pack", version_130, "1.3.0", self.path("dist130"))
        package_130 = self.path("dist130", "Tessaline-1.3.0.zip")
        self.ok("sign", package_130, "1.3.0", private, self.path("dist130", "version"))
        return locals()

    def test_each_refusal_changes_nothing(self):
        f = self.fixtures()
        private, public, package, version_file = f["private"], f["public"], f["package"], f["version_file"]
        bad, forged = f["bad"], f["forged"]
        progression = ("installations at 1.2.5 will not download 1.3.0: the updater compares the major number, "
                       "then the build number; publish 1.3.6 or later instead")
        rows = [
            # Outputs that are inputs, keys, links or not files.
            ("sign over the package", ["sign", package, "1.2.4", private, package], "is the package", package),
            ("sign over the private key", ["sign", package, "1.2.4", private, private], "is the private key",
             private),
            ("sign over the public key", ["sign", package, "1.2.4", private, public], "holds a key", public),
            ("sign over another key", ["sign", package, "1.2.4", private, f["other_public"]], "holds a key",
             f["other_public"]),
            ("sign through a symbolic link", ["sign", package, "1.2.4", private, self.path("link-to-version")],
             "symbolic link", self.path("link-to-version")),
            ("sign onto a folder", ["sign", package, "1.2.4", private, self.path("folder")], "a directory",
             self.path("folder")),
            ("keygen onto a pipe", ["keygen", "--force", self.path("new.pem"), self.path("fifo")],
             "not a regular file", self.path("fifo")),
            ("keygen through a link", ["keygen", "--force", self.path("link-to-version"), self.path("n.pub")],
             "symbolic link", self.path("link-to-version")),
            ("keygen over keys", ["keygen", private, self.path("n.pub")], "--force", private),
            ("keygen, arguments swapped", ["keygen", "--force", public, private], "holds a private key", private),
            ("pubkey over a file", ["pubkey", private, public], "refusing to replace", public),
            # Builds that must not be packed.
            ("private key in the build", ["pack", self.path("build-with-key"), "1.2.4", self.path("d1")],
             "holds a PEM private key", self.path("build-with-key", "config", "signing.pem")),
            ("key file in the build", ["pack", self.path("build-with-dotkey"), "1.2.4", self.path("d2")],
             "*.key", self.path("build-with-dotkey", "ssl", "server.KEY")),
            ("updater's own name in the build",
             ["pack", self.path("build-with-state"), "1.2.4", self.path("d5")], "updater's own state",
             self.path("build-with-state", "~TessalineUpdater.journal")),
            ("link in the build", ["pack", self.path("build-with-link"), "1.2.4", self.path("d3")],
             "symbolic link", self.path("build-with-link", "hostname")),
            ("output inside the build", ["pack", self.path("build"), "1.2.4", self.path("build", "dist")],
             "inside the build", self.path("build", "dist")),
            ("release output inside the build",
             ["release", self.path("build"), "1.2.4", private, self.path("build", "out")], "inside the build",
             self.path("build", "out")),
            ("release: version file name taken by a folder",
             ["release", self.path("build"), "1.2.4", private, self.path("taken")], "a directory",
             self.path("taken", "version")),
            ("wrong version for the build", ["pack", self.path("build"), "1.2.5", self.path("d4")],
             "carries file version 1.2.4.0, not 1.2.5", self.path("build", "Tessaline.exe")),
            # Packages that would not install.
            ("sign: not a ZIP", ["sign", bad["not-zip"], "1.2.4", private, self.path("v")], "not a ZIP",
             bad["not-zip"]),
            ("sign: wrong top folder", ["sign", bad["top"], "1.2.4", private, self.path("v")],
             "outside the top folder Tessaline-1.2.4/", bad["top"]),
            ("sign: wrong version inside", ["sign", bad["inner-version"], "1.2.4", private, self.path("v")],
             "carries file version 1.2.5.0, not 1.2.4", bad["inner-version"]),
            ("sign: name mismatch", ["sign", bad["name"], "1.2.4", private, self.path("v")],
             "the updater downloads Tessaline-1.2.4.zip", bad["name"]),
            ("verify: not a ZIP", ["verify", forged["not-zip"], bad["not-zip"], public], "not a ZIP",
             bad["not-zip"]),
            ("verify: wrong top folder", ["verify", forged["top"], bad["top"], public], "outside the top folder",
             bad["top"]),
            ("verify: entry beside the top folder", ["verify", forged["outside"], bad["outside"], public],
             "stray.txt lies outside", bad["outside"]),
            ("verify: entry climbing out", ["verify", forged["climb"], bad["climb"], public], "climbs out",
             bad["climb"]),
            ("verify: wrong version inside", ["verify", forged["inner-version"], bad["inner-version"], public],
             "carries file version 1.2.5.0", bad["inner-version"]),
            ("verify: updater's own name", ["verify", forged["state"], bad["state"], public],
             "named like the updater's own state", bad["state"]),
            ("verify: no executable", ["verify", forged["no-exe"], bad["no-exe"], public],
             "no Tessaline-1.2.4/Tessaline.exe", bad["no-exe"]),
            ("verify: name mismatch", ["verify", forged["name"], bad["name"], public],
             "the updater downloads Tessaline-1.2.4.zip", bad["name"]),
            ("verify: truncated archive", ["verify", forged["truncated"], bad["truncated"], public], "",
             bad["truncated"]),
            ("verify: damaged entry", ["verify", forged["damaged"], bad["damaged"], public],
             "the updater's extraction fails on it", bad["damaged"]),
            # Versions the installations out there would not take.
            ("sign: progression", ["sign", f["package_130"], "1.3.0", private, self.path("v"), "--previous",
                                   "1.2.5"], progression, self.path("v")),
            ("verify: progression", ["verify", self.path("dist130", "version"), f["package_130"], public,
                                     "--previous", "1.2.4", "--previous", "1.2.5"],
             progression.replace("at 1.2.5", "at 1.2.4 and 1.2.5"), self.path("dist130", "version")),
            ("release: progression", ["release", f["version_130"], "1.3.0", private, self.path("r"),
                                      "--previous", "1.2.5"], progression, ""),
            # Inputs named with the real cause.
            ("missing key", ["sign", package, "1.2.4", self.path("none.pem"), self.path("v")], "not found",
             self.path("none.pem")),
            ("key is a folder", ["sign", package, "1.2.4", self.path("folder"), self.path("v")],
             "a directory, not a regular file", self.path("folder")),
            ("public key given to sign", ["sign", package, "1.2.4", public, self.path("v")],
             "a public key, not the private key", public),
            ("private key given to verify", ["verify", version_file, package, private],
             "a private key, not the public key", private),
        ]
        for name, args, words, file in rows:
            with self.subTest(name):
                before = snapshot(self.dir)
                line = self.refused(args, 1, words)
                self.assertTrue(line.endswith(": " + file) if file else True, line)
                self.assertEqual(before, snapshot(self.dir))


class Keygen(PublishCase):
    def test_private_key_is_owner_only_whatever_the_umask(self):
        for umask in (0o022, 0o000):
            with self.subTest(umask=oct(umask)):
                private, public = self.path("k%o.pem" % umask), self.path("k%o.pub" % umask)
                result = run("keygen", private, public, umask=umask)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual(0o600, stat.S_IMODE(os.stat(private).st_mode))
                with open(public) as f:
                    pem = f.read()
                self.assertTrue(pem.startswith("-----BEGIN PUBLIC KEY-----\n"), pem)
                self.assertEqual(451, len(pem.rstrip("\n")) + 1, "a 2048-bit key, as the updater holds it")
                with open(private) as f:
                    self.assertTrue(f.read().startswith("-----BEGIN PRIVATE KEY-----\n"))

    def test_force_keeps_the_replaced_private_key_as_a_dated_backup(self):
        private, public = self.make_keys()
        with open(private, "rb") as f:
            old = f.read()
        result = self.ok("keygen", "--force", private, public)
        backups = [n for n in os.listdir(self.dir) if n.startswith("key.pem.replaced-")]
        self.assertEqual(1, len(backups), os.listdir(self.dir))
        self.assertRegex(backups[0], r"^key\.pem\.replaced-\d{8}T\d{6}Z$")
        self.assertIn(backups[0], result.stdout)
        with open(self.path(backups[0]), "rb") as f:
            self.assertEqual(old, f.read())
        self.assertEqual(0o600, stat.S_IMODE(os.stat(self.path(backups[0])).st_mode))
        with open(private, "rb") as f:
            self.assertNotEqual(old, f.read())
        # The new pair belongs together.
        derived = self.ok("pubkey", private).stdout
        with open(public) as f:
            self.assertEqual(f.read(), derived)

    def test_failed_force_keeps_the_old_pair(self):
        rows = [
            # The disk fills while the new private key is written.
            ("disk full", lambda private, public: ([private, public], dict(file_size_limit=1000)), "private key"),
            # The public key's name is taken by a folder.
            ("public name is a folder", lambda private, public: (
                [private, self.path("pubdir")], {}), "a directory"),
        ]
        os.makedirs(self.path("pubdir"))
        for name, setup, words in rows:
            with self.subTest(name):
                private, public = self.make_keys("pair-" + name.replace(" ", "-"))
                before = snapshot(self.dir)
                targets, options = setup(private, public)
                result = run("keygen", "--force", *targets, **options)
                self.assertEqual(1, result.returncode, result.stdout + result.stderr)
                self.assertEqual(1, len(result.stderr.splitlines()), result.stderr)
                self.assertIn(words, result.stderr)
                self.assertEqual(before, snapshot(self.dir))

    def test_missing_directory_and_same_file_are_refused(self):
        self.refused(["keygen", self.path("no", "k.pem"), self.path("k.pub")], 1, "directory does not exist",
                     self.path("no", "k.pem"))
        self.refused(["keygen", self.path("k.pem"), self.path("k.pem")], 2, "same file")
        self.assertEqual([], os.listdir(self.dir))


class Interrupted(PublishCase):
    def test_an_interrupted_run_leaves_nothing_behind(self):
        private, _ = self.make_keys()
        build = self.make_build()
        # Incompressible data, so packing and checking take long enough to be
        # interrupted.
        self.write("build/resources/huge.bin", os.urandom(32 << 20))
        self.ok("pack", build, "1.2.4", self.path("dist"))
        package = self.path("dist", "Tessaline-1.2.4.zip")
        scratch = self.path("tmp")
        os.makedirs(scratch)
        env = dict(self.env, TMPDIR=scratch)
        rows = [
            # The moment to interrupt at: the output's temporary file exists.
            ("pack", ["pack", build, "1.2.4", self.path("dist")],
             lambda: [n for n in os.listdir(self.path("dist")) if ".tmp-" in n]),
            # The package is being extracted into a scratch folder for its check.
            ("sign", ["sign", package, "1.2.4", private, self.path("dist", "version")],
             lambda: os.listdir(scratch)),
        ]
        for name, args, started in rows:
            for signal_number in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(command=name, signal=signal_number):
                    before = snapshot(self.dir)
                    process = subprocess.Popen([TOOL, *args], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL, env=env)
                    try:
                        deadline = time.monotonic() + 60
                        while not started():
                            self.assertIsNone(process.poll(), "the run ended before it could be interrupted")
                            self.assertLess(time.monotonic(), deadline)
                            time.sleep(0.001)
                        process.send_signal(signal_number)
                        self.assertEqual(-signal_number, process.wait(timeout=60))
                    finally:
                        if process.poll() is None:
                            process.kill()
                            process.wait()
                    self.assertEqual(before, snapshot(self.dir))


class Sign(PublishCase):
    def test_refusals_write_no_version_file(self):
        private, public = self.make_keys()
        self.ok("pack", self.make_build(), "1.2.4", self.path("dist"))
        package = self.path("dist", "Tessaline-1.2.4.zip")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                        self.path("ec.pem")], check=True, capture_output=True, timeout=60)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                        self.path("small.pem")], check=True, capture_output=True, timeout=60)
        out = self.path("version")
        cases = [
            ([package, "1.2", private, out], 2, ["MAJOR.MINOR.BUILD"]),
            ([self.path("missing.zip"), "1.2.4", private, out], 1, ["not found", self.path("missing.zip")]),
            ([package, "1.2.4", self.path("ec.pem"), out], 1, ["not an RSA key", self.path("ec.pem")]),
            ([package, "1.2.4", self.path("small.pem"), out], 1, ["1024 bits", self.path("small.pem")]),
            ([package, "1.2.4", private, self.path("no", "version")], 1,
             ["directory does not exist", self.path("no", "version")]),
        ]
        for args, code, words in cases:
            with self.subTest(args=args):
                self.refused(["sign", *args], code, *words)
                self.assertFalse(os.path.exists(out))


class Verify(PublishCase):
    def test_says_why_a_release_fails(self):
        package, version_file, _, public = self.release()
        with open(version_file) as f:
            good = f.read()
        signature = good.split("md5:")[1]
        _, other_public = self.make_keys("other")

        tampered = self.path("dist", "tampered", "Tessaline-1.2.4.zip")
        os.makedirs(os.path.dirname(tampered))
        with open(package, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 1
        with open(tampered, "wb") as f:
            f.write(data)

        cases = [
            ("version line", [self.write("v1", "1.2\nmd5:" + signature), package, public], ["first line '1.2'"]),
            ("four numbers", [self.write("v2", "1.2.4.0\nmd5:" + signature), package, public], ["first line"]),
            ("no field", [self.write("v3", "1.2.4\n" + signature), package, public], ["no digest field"]),
            ("wrapped", [self.write("v4", "1.2.4\nmd5:" + signature[:64] + "\n" + signature[64:]), package,
                         public], ["bad signature", "48 bytes"]),
            ("other key", [version_file, package, other_public, "--key-for-other-build"],
             ["bad signature", other_public]),
            ("tampered package", [version_file, tampered, public], ["digest mismatch", tampered]),
            ("not a key", [version_file, package, version_file], ["not a PEM public key", version_file]),
            ("missing version file", [self.path("none"), package, public], ["not found", self.path("none")]),
            ("missing package", [version_file, self.path("none.zip"), public], ["not found", self.path("none.zip")]),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                self.refused(["verify", *args], 1, *words)

    def test_previous_versions_that_take_the_release_pass(self):
        package, version_file, _, public = self.release()
        # 1.2.4 reaches 1.2.3 by build, 0.9.9 by major, and 1.2.4 is itself.
        self.ok("verify", version_file, package, public, "--previous", "1.2.3", "--previous", "0.9.9",
                "--previous", "1.2.4")


class WindowsNames(PublishCase):
    """A package is installed on Windows wherever it is packed: names Windows
    cannot hold, or would take for one, are refused by every package check,
    each in one line naming the entry and the reason; a name in code page 437
    is read as the updater's extraction reads it."""

    # (the files beside Tessaline.exe, the words of the reason)
    BAD = [
        (["CON.txt"], ['"CON.txt" names the device CON on Windows']),
        (["plugins/com1.dll"], ['"com1.dll" names the device COM1']),
        (["LPT\u00b2 .log"], ['"LPT\u00b2 .log" names the device LPT\u00b2']),
        (["notes."], ['"notes." ends in a dot, which Windows drops']),
        (["docs /a.txt"], ['"docs " ends in a blank, which Windows drops']),
        (["a<b.txt"], ['"a<b.txt" holds \'<\', which Windows does not allow in a name']),
        (["a>b.txt"], ['"a>b.txt" holds \'>\'']),
        (["plugins/b.dll:stream"], ['"b.dll:stream" holds \':\'']),
        (['say "hi".txt'], ['"say "hi".txt" holds \'"\'']),
        (["a|b.txt"], ['"a|b.txt" holds \'|\'']),
        (["what?.txt"], ['"what?.txt" holds \'?\'']),
        (["all*.txt"], ['"all*.txt" holds \'*\'']),
        (["bell\x07.txt"], ['"bell\\x07.txt" holds a control character']),
        (["~tessalineupdater.journal"], ['"~tessalineupdater.journal" is named like the updater\'s own state']),
        # The package's own check names the entries with their top folder.
        (["A.dll", "a.dll"], ['a.dll" and "', 'A.dll" before it are one name on Windows']),
        (["\u00c4.txt", "\u00e4.txt"], ['\u00e4.txt" and "', '\u00c4.txt" before it are one name on Windows']),
        (["Lib/x.dll", "lib/y.dll"], ['lib" and "', 'Lib" before it are one name on Windows']),
    ]

    def test_every_check_refuses_names_windows_cannot_hold(self):
        private, public = self.make_keys()
        exe = pe_bytes("1.2.4.0", self.dir)
        for number, (names, why) in enumerate(self.BAD):
            refused = names[-1]
            shown = refused.replace("\x07", "\\x07")
            with self.subTest(refused):
                build = self.make_build(name="build-%d" % number)
                for name in names:
                    self.write(os.path.join("build-%d" % number, name), "bad")
                top = "Tessaline-1.2.4/"
                package = make_zip(self.write("bad-%d/Tessaline-1.2.4.zip" % number, ""),
                                   dict({top + "Tessaline.exe": exe}, **{top + name: b"bad" for name in names}))
                forged = self.forge_version_file(package, "1.2.4", private, "bad-%d/version" % number)
                before = snapshot(self.dir)

                for command in ("pack", "release"):
                    out = self.path("out-%s-%d" % (command, number))
                    args = [build, "1.2.4", out] if command == "pack" else [build, "1.2.4", private, out]
                    line = self.refused([command, *args], 1, "the name cannot be installed on Windows: ", *why)
                    self.assertTrue(line.endswith(": " + os.path.join(build, refused)), line)
                    self.assertFalse(os.path.exists(os.path.join(out, "Tessaline-1.2.4.zip")))
                entry = "the entry %s%s cannot be installed on Windows: " % (top, shown)
                version_file = self.path("out-sign-%d" % number)
                line = self.refused(["sign", package, "1.2.4", private, version_file], 1, entry, *why)
                self.assertTrue(line.endswith(": " + package), line)
                self.assertFalse(os.path.exists(version_file))
                line = self.refused(["verify", forged, package, public], 1, entry, *why)
                self.assertTrue(line.endswith(": " + package), line)
                self.assertEqual(before, snapshot(self.dir))

    def test_names_in_code_page_437_pass_as_the_updater_reads_them(self):
        # Info-ZIP under the C locale stores the name's bytes unflagged, as a
        # zip tool on Windows stores a name in the OEM code page: 0x87 is
        # "\u00e7" there, 0x9A "\u00dc".
        private, public = self.make_keys()
        source = self.path("source")
        os.makedirs(os.path.join(source, "Tessaline-1.2.4"))
        with open(os.path.join(source, "Tessaline-1.2.4", "Tessaline.exe"), "wb") as f:
            f.write(pe_bytes("1.2.4.0", self.dir))
        with open(os.path.join(source.encode(), b"Tessaline-1.2.4", b"Fa\x87ade \x9Abersicht.txt"), "wb") as f:
            f.write(b"cp437")
        package = self.path("dist", "Tessaline-1.2.4.zip")
        os.makedirs(self.path("dist"))
        subprocess.run(["zip", "-qr", package, "Tessaline-1.2.4"], cwd=source, env=dict(os.environ, LANG="C"),
                       check=True, timeout=60)
        with zipfile.ZipFile(package) as z:
            entries = {info.orig_filename: info.flag_bits for info in z.infolist()}
        self.assertIn("Tessaline-1.2.4/Fa\u00e7ade \u00dcbersicht.txt", entries)
        self.assertEqual({0}, {flags & 0x800 for flags in entries.values()})
        version_file = self.path("dist", "version")
        self.ok("sign", package, "1.2.4", private, version_file)
        self.ok("verify", version_file, package, public)

        # The same name flagged as UTF-8 while its bytes are not is refused.
        with open(package, "rb") as f:
            data = bytearray(f.read())
        name = b"Tessaline-1.2.4/Fa\x87ade"
        for header, offset in ((b"PK\x03\x04", 30), (b"PK\x01\x02", 46)):
            at = data.find(name)
            while data[at - offset:at - offset + 4] != header:
                at = data.find(name, at + 1)
            flags = at - offset + (6 if header == b"PK\x03\x04" else 8)
            data[flags + 1] |= 0x08
        flagged = self.write("flagged/Tessaline-1.2.4.zip", bytes(data))
        self.refused(["verify", self.forge_version_file(flagged, "1.2.4", private, "flagged/version"), flagged, public],
                     1, "flagged as UTF-8 and is not", flagged)


class CheckLive(PublishCase):
    @classmethod
    def setUpClass(cls):
        cls._ca_dir = tempfile.TemporaryDirectory(prefix="tsl-publish-ca-")
        cls.ca = testserver.make_ca(cls._ca_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls._ca_dir.cleanup()

    def test_reports_what_an_installation_would_meet(self):
        package, version_file, _, public = self.release()
        site = self.path("site")
        for folder, tamper in (("good", False), ("tampered", True)):
            os.makedirs(os.path.join(site, folder))
            with open(package, "rb") as f:
                data = bytearray(f.read())
            if tamper:
                data[len(data) // 2] ^= 1
            with open(os.path.join(site, folder, "Tessaline-1.2.4.zip"), "wb") as f:
                f.write(data)
            with open(version_file, "rb") as f, open(os.path.join(site, folder, "version"), "wb") as g:
                g.write(f.read())

        with testserver.start(site, tls=self.ca) as server:
            rows = [
                ("good release", "good/version", "good/Tessaline-", 0, ["HTTP 200", "PASS", md5_of(package)]),
                ("package missing", "good/version", "missing/Tessaline-", 1,
                 ["HTTP 404", "answered HTTP 404 for the package"]),
                ("version file redirected", "redirect/good/version", "good/Tessaline-", 0,
                 ["HTTP 200 after 1 redirect(s)", "PASS"]),
                ("version file in a redirect loop", "loop/good/version", "good/Tessaline-", 1,
                 ["cannot fetch the version file", "redirect"]),
                ("tampered package", "tampered/version", "tampered/Tessaline-", 1, ["digest mismatch"]),
            ]
            for name, version_path, prefix, code, words in rows:
                with self.subTest(name):
                    result = run("check-live", server.url(version_path), server.url(prefix), public, "--ca-file",
                                 self.ca["ca"])
                    self.assertEqual(code, result.returncode, result.stdout + result.stderr)
                    for word in words:
                        self.assertIn(word, result.stdout + result.stderr)
            # Without the test CA the server is not trusted, as by an installation.
            result = run("check-live", server.url("good/version"), server.url("good/Tessaline-"), public)
            self.assertEqual(1, result.returncode, result.stdout + result.stderr)
            self.assertIn("cannot fetch the version file", result.stderr)


if __name__ == "__main__":
    unittest.main()
