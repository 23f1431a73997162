"""tessaline-publish.exe under Wine does what the Linux tool does: the same
commands on the same files give the same results, and what one system makes
the other accepts.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import make_pe
import wine_support as wine

LINUX_TOOL = os.path.join(os.environ["TESSALINE_BINARY_DIR"], "tessaline-publish")
BUILD_FILES = {"plugins/a/b.dll": b"plugin", "说明/ü 100%.txt": b"readme", "resources/big.bin": os.urandom(200000)}


class WindowsPublishTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.session = wine.Session()
        cls.tool = wine.windows_program("tessaline-publish.exe")

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def setUp(self):
        # Blanks and Chinese characters in every path the tools get.
        self.dir = tempfile.mkdtemp(prefix="tsl-wine-publish 发布 ")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def windows(self, *args):
        """Runs the Windows tool; paths among args are given as Windows names."""
        converted = [wine.winpath(a) if a.startswith(self.dir) else a for a in args]
        return self.session.run(self.tool, converted, cwd=self.dir, answer_boxes=False, timeout=180)

    def linux(self, *args):
        return subprocess.run([LINUX_TOOL, *args], capture_output=True, text=True, timeout=60)

    def make_build(self, name, file_version):
        build = self.path(name)
        os.makedirs(build)
        make_pe.write_pe(os.path.join(build, "Tessaline.exe"), file_version)
        for relative, data in BUILD_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(build, relative)), exist_ok=True)
            with open(os.path.join(build, relative), "wb") as f:
                f.write(data)
        return build

    # A key made in the test is not the one the tools' updater was built
    # with: sign and verify are told so.
    OTHER_BUILD = "--key-for-other-build"

    def test_round_trip_made_on_windows_is_accepted_on_both(self):
        build = self.make_build("build", "1.2.4.0")
        private, public = self.path("key.pem"), self.path("key.pub")
        out = self.path("out")
        for args in (("keygen", private, public), ("pack", build, "1.2.4", out),
                     ("sign", os.path.join(out, "Tessaline-1.2.4.zip"), "1.2.4", private,
                      os.path.join(out, "version"), self.OTHER_BUILD),
                     ("verify", os.path.join(out, "version"), os.path.join(out, "Tessaline-1.2.4.zip"), public,
                      self.OTHER_BUILD)):
            with self.subTest(args[0]):
                result = self.windows(*args)
                self.assertEqual(result.exit_code, 0, result.describe())
        package = os.path.join(out, "Tessaline-1.2.4.zip")
        with zipfile.ZipFile(package) as archive:
            names = {n[len("Tessaline-1.2.4/"):]: archive.read(n) for n in archive.namelist() if not n.endswith("/")}
        self.assertEqual(sorted(names), sorted(["Tessaline.exe", *BUILD_FILES]))
        for relative, data in BUILD_FILES.items():
            self.assertEqual(names[relative], data, relative)
        linux = self.linux("verify", os.path.join(out, "version"), package, public, self.OTHER_BUILD)
        self.assertEqual(linux.returncode, 0, linux.stderr)
        # Packing is reproducible across the two systems: the same bytes.
        linux_out = self.path("linux-out")
        linux = self.linux("pack", build, "1.2.4", linux_out)
        self.assertEqual(linux.returncode, 0, linux.stderr)
        with open(package, "rb") as windows_zip, open(os.path.join(linux_out, "Tessaline-1.2.4.zip"), "rb") as linux_zip:
            self.assertTrue(windows_zip.read() == linux_zip.read(), "the packages differ")

    def test_refusals_match_the_linux_tool(self):
        build = self.make_build("build", "1.2.4.0")
        private, public = self.path("key.pem"), self.path("key.pub")
        self.assertEqual(self.linux("keygen", private, public).returncode, 0)
        out = self.path("out")
        self.assertEqual(self.linux("pack", build, "1.2.4", out).returncode, 0)
        package = os.path.join(out, "Tessaline-1.2.4.zip")
        version = os.path.join(out, "version")
        self.assertEqual(self.linux("sign", package, "1.2.4", private, version, self.OTHER_BUILD).returncode, 0)
        tampered = self.path("tampered.zip")
        with open(package, "rb") as f, open(tampered, "wb") as g:
            g.write(f.read() + b"appended after signing")
        cases = [
            ("a package made on Linux", ("verify", version, package, public, self.OTHER_BUILD)),
            ("a tampered package", ("verify", version, tampered, public, self.OTHER_BUILD)),
            # Without the option both refuse the key the same way.
            ("a key of another build", ("verify", version, package, public)),
            ("a build of another version", ("pack", build, "1.2.5", self.path("out2"))),
            ("a build without Tessaline.exe", ("pack", self.path("out"), "1.2.4", self.path("out3"))),
            ("an unknown command", ("publish", build)),
        ]
        for what, args in cases:
            with self.subTest(what):
                expected = self.linux(*args)
                result = self.windows(*args)
                self.assertEqual(result.exit_code, expected.returncode, result.describe() + expected.stderr)
                self.assertEqual(bool(result.stderr.strip()), bool(expected.stderr.strip()), result.describe())


if __name__ == "__main__":
    unittest.main()
