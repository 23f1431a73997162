"""The publisher's tool, tessaline-publish, as a publisher runs it: make a key
pair, pack a release build, sign the package into a version file and verify
it; and the clear refusals for every way a release can be wrong. The results
are checked independently with Python's zipfile and hashlib and the openssl
command-line tool."""

import base64
import hashlib
import os
import re
import stat
import subprocess
import tempfile
import unittest
import zipfile

import make_pe

TOOL = os.path.join(os.environ["TESSALINE_BINARY_DIR"], "tessaline-publish")


def run(*args, umask=None):
    def set_umask():
        if umask is not None:
            os.umask(umask)

    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60, preexec_fn=set_umask)


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


class PublishCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tsl-publish-")
        self.dir = self._tmp.name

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

    def ok(self, *args):
        result = run(*args)
        self.assertEqual(0, result.returncode, result.stderr)
        return result

    def refused(self, args, code, *words):
        """The tool fails with code and one stderr line holding every word."""
        result = run(*args)
        self.assertEqual(code, result.returncode, result.stdout + result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(1, len(lines), result.stderr)
        for word in words:
            self.assertIn(word, lines[0])
        return lines[0]

    def make_build(self, file_version="1.2.4.0"):
        build = self.path("build")
        os.makedirs(build, exist_ok=True)
        make_pe.write_pe(os.path.join(build, "Tessaline.exe"), file_version)
        self.write("build/plugins/a/b.dll", b"plugin")
        self.write("build/说明/ü 100%.txt", "readme")
        self.write("build/resources/big.bin", os.urandom(200000))
        return build

    def make_keys(self, name="key"):
        private, public = self.path(name + ".pem"), self.path(name + ".pub")
        self.ok("keygen", private, public)
        return private, public

    def release(self):
        """keygen, pack, sign: the three files a release uploads or keeps."""
        private, public = self.make_keys()
        self.ok("pack", self.make_build(), "1.2.4", self.path("dist"))
        package = self.path("dist", "Tessaline-1.2.4.zip")
        version_file = self.path("dist", "version")
        self.ok("sign", package, "1.2.4", private, version_file)
        return package, version_file, private, public


class Help(PublishCase):
    def test_tool_and_each_command_explain_themselves(self):
        result = self.ok("--help")
        for command in ("keygen", "pack", "sign", "verify"):
            self.assertIn(command, result.stdout)
            sub = self.ok(command, "--help")
            self.assertTrue(sub.stdout.startswith("Usage: tessaline-publish " + command), sub.stdout)

    def test_wrong_command_lines_exit_2_with_one_line(self):
        cases = [
            (["frobnicate"], "unknown command"),
            (["pack", "only-one"], "expects BUILD_DIR VERSION OUT_DIR"),
            (["sign", "a", "b", "c", "d", "e"], "expects PACKAGE VERSION PRIVATE_KEY OUT_VERSION_FILE"),
            (["verify", "--quiet", "a", "b", "c"], "unknown option '--quiet'"),
            (["pack", "--force", "a", "1.2.3", "c"], "unknown option '--force'"),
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
            names = z.namelist()
            for name in names:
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

        # openssl recovers exactly the package's digest digits.
        signature = self.write("signature.bin", base64.b64decode(match.group(1)))
        recovered = subprocess.run(
            ["openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", public, "-pkeyopt",
             "rsa_padding_mode:pkcs1", "-in", signature], capture_output=True, timeout=60)
        self.assertEqual(0, recovered.returncode, recovered.stderr)
        self.assertEqual(md5_of(package).encode(), recovered.stdout)

    def test_packing_twice_gives_the_same_entries_and_leaves_no_temporary_files(self):
        build = self.make_build()
        self.ok("pack", build, "1.2.4", self.path("dist"))
        first = zipfile.ZipFile(self.path("dist", "Tessaline-1.2.4.zip")).namelist()
        self.ok("pack", build, "1.2.4", self.path("dist"))
        self.assertEqual(first, zipfile.ZipFile(self.path("dist", "Tessaline-1.2.4.zip")).namelist())
        self.assertEqual(["Tessaline-1.2.4.zip"], os.listdir(self.path("dist")))

    def test_output_directory_inside_the_build_is_not_packed_into_itself(self):
        build = self.make_build()
        self.ok("pack", build, "1.2.4", os.path.join(build, "dist"))
        self.ok("pack", build, "1.2.4", os.path.join(build, "dist"))
        names = zipfile.ZipFile(os.path.join(build, "dist", "Tessaline-1.2.4.zip")).namelist()
        self.assertFalse([n for n in names if n.endswith(".zip") or ".tmp-" in n], names)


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

    def test_existing_keys_are_kept_unless_forced(self):
        private, public = self.make_keys()
        with open(private, "rb") as f:
            old = f.read()
        for target in (private, public):
            with self.subTest(existing=target):
                other = self.path("fresh.pub") if target == private else self.path("fresh.pem")
                args = ["keygen", private, other] if target == private else ["keygen", other, public]
                self.refused(args, 1, "--force", target)
                self.assertFalse(os.path.exists(other))
        with open(private, "rb") as f:
            self.assertEqual(old, f.read())

        os.chmod(private, 0o644)
        self.ok("keygen", "--force", private, public)
        with open(private, "rb") as f:
            self.assertNotEqual(old, f.read())
        self.assertEqual(0o600, stat.S_IMODE(os.stat(private).st_mode))

    def test_missing_directory_and_same_file_are_refused(self):
        self.refused(["keygen", self.path("no", "k.pem"), self.path("k.pub")], 1, self.path("no"))
        self.refused(["keygen", self.path("k.pem"), self.path("k.pem")], 2, "same file")
        self.assertEqual([], os.listdir(self.dir))


class Pack(PublishCase):
    def test_refuses_a_build_whose_executable_reports_another_version(self):
        cases = [
            ("1.2.5.0", "1.2.5.0, not 1.2.4"),
            ("1.2.40.0", "1.2.40.0, not 1.2.4"),
            ("2.2.4.0", "2.2.4.0, not 1.2.4"),
        ]
        for file_version, words in cases:
            with self.subTest(file_version=file_version):
                build = self.make_build(file_version)
                self.refused(["pack", build, "1.2.4", self.path("dist")], 1, words,
                             os.path.join(build, "Tessaline.exe"))
                self.assertFalse(os.path.exists(self.path("dist")))
        # The revision, the fourth number, is not part of the release version.
        self.ok("pack", self.make_build("1.2.4.77"), "1.2.4", self.path("dist"))

    def test_refuses_builds_without_a_readable_executable(self):
        build = self.make_build()
        os.remove(os.path.join(build, "Tessaline.exe"))
        self.refused(["pack", build, "1.2.4", self.path("dist")], 1, "no Tessaline.exe",
                     os.path.join(build, "Tessaline.exe"))
        self.write("build/Tessaline.exe", "not an executable")
        self.refused(["pack", build, "1.2.4", self.path("dist")], 1, "file version",
                     os.path.join(build, "Tessaline.exe"))
        self.refused(["pack", self.path("missing"), "1.2.4", self.path("dist")], 1, "not found",
                     self.path("missing"))

    def test_refuses_versions_that_are_not_three_16_bit_numbers(self):
        build = self.make_build()
        for version in ("1.2", "1.2.4.0", "1.2.x", "65536.0.0", "01.2.4", "1..4", "-1.2.4", "1.2.4 ", "",
                        "１.2.4"):
            with self.subTest(version=version):
                self.refused(["pack", "--", build, version, self.path("dist")], 2, "MAJOR.MINOR.BUILD")
        self.assertFalse(os.path.exists(self.path("dist")))

    def test_refuses_special_files_in_the_build(self):
        build = self.make_build()
        os.mkfifo(os.path.join(build, "pipe"))
        self.refused(["pack", build, "1.2.4", self.path("dist")], 1, "not a regular file",
                     os.path.join(build, "pipe"))
        self.assertEqual([], os.listdir(self.path("dist")))


class Sign(PublishCase):
    def test_refusals_write_no_version_file(self):
        private, public = self.make_keys()
        package = self.write("Tessaline-1.2.4.zip", "package bytes")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                        self.path("ec.pem")], check=True, capture_output=True, timeout=60)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                        self.path("small.pem")], check=True, capture_output=True, timeout=60)
        out = self.path("version")
        cases = [
            ([package, "1.2", private, out], 2, ["MAJOR.MINOR.BUILD"]),
            ([self.path("missing.zip"), "1.2.4", private, out], 1, ["package not found", self.path("missing.zip")]),
            ([package, "1.2.4", self.path("missing.pem"), out], 1, ["not found", self.path("missing.pem")]),
            ([package, "1.2.4", public, out], 1, ["private key", public]),
            ([package, "1.2.4", self.path("ec.pem"), out], 1, ["not an RSA key", self.path("ec.pem")]),
            ([package, "1.2.4", self.path("small.pem"), out], 1, ["1024 bits", self.path("small.pem")]),
            ([package, "1.2.4", private, self.path("no", "version")], 1, [self.path("no", "version")]),
        ]
        for args, code, words in cases:
            with self.subTest(args=args):
                self.refused(["sign", *args], code, *words)
                self.assertFalse(os.path.exists(out))

    def test_warns_when_the_package_name_is_not_the_one_downloaded(self):
        private, _ = self.make_keys()
        package = self.write("release.zip", "package bytes")
        result = self.ok("sign", package, "1.2.4", private, self.path("version"))
        self.assertIn("Tessaline-1.2.4.zip", result.stderr)
        self.assertTrue(os.path.exists(self.path("version")))


class Verify(PublishCase):
    def test_says_why_a_release_fails(self):
        package, version_file, _, public = self.release()
        with open(version_file) as f:
            good = f.read()
        signature = good.split("md5:")[1]
        _, other_public = self.make_keys("other")

        def spoiled(relative, text):
            return self.write(relative, text)

        tampered = self.path("dist", "tampered", "Tessaline-1.2.4.zip")
        os.makedirs(os.path.dirname(tampered))
        with open(package, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 1
        with open(tampered, "wb") as f:
            f.write(data)

        cases = [
            ("version line", [spoiled("v1", "1.2\nmd5:" + signature), package, public], ["first line '1.2'"]),
            ("four numbers", [spoiled("v2", "1.2.4.0\nmd5:" + signature), package, public], ["first line"]),
            ("no field", [spoiled("v3", "1.2.4\n" + signature), package, public], ["no digest field"]),
            ("wrapped", [spoiled("v4", "1.2.4\nmd5:" + signature[:64] + "\n" + signature[64:]), package, public],
             ["bad signature", "48 bytes"]),
            ("other key", [version_file, package, other_public], ["bad signature", other_public]),
            ("tampered package", [version_file, tampered, public], ["digest mismatch", tampered]),
            ("not a key", [version_file, package, version_file], ["not a PEM RSA public key", version_file]),
            ("missing version file", [self.path("none"), package, public], ["not found", self.path("none")]),
            ("missing package", [version_file, self.path("none.zip"), public], ["not found", self.path("none.zip")]),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                self.refused(["verify", *args], 1, *words)


if __name__ == "__main__":
    unittest.main()
