"""make_pe.py, the stand-in Tessaline.exe of many tests, checked by tools that
know PE files independently of it: the MinGW-w64 objdump and windres."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import make_pe

SUPPORT = os.path.join(os.environ.get("TESSALINE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "support")

TOOLS = {"amd64": ("x86_64-w64-mingw32", "pei-x86-64", "PE32+"),
         "i386": ("i686-w64-mingw32", "pei-i386", "PE32")}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


class MakePeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_toolchain_reads_what_it_writes(self):
        cases = [("amd64", "1.2.3.0", None), ("i386", "2.10.0.7", "3.0.0.1"), ("amd64", "65535.0.65535.9", None)]
        for machine, version, product in cases:
            with self.subTest(machine=machine, version=version):
                prefix, file_format, magic = TOOLS[machine]
                out = self.path("%s-%s.exe" % (machine, version))
                make_pe.write_pe(out, version, machine=machine, product_version=product)

                headers = run([prefix + "-objdump", "-x", out])
                self.assertEqual(headers.returncode, 0, headers.stderr)
                self.assertIn("file format " + file_format, headers.stdout)
                self.assertIn("(%s)" % magic, headers.stdout)
                self.assertIn("Resource Directory [.rsrc]", headers.stdout)

                resources = run([prefix + "-windres", "-i", out, "-O", "rc"])
                self.assertEqual(resources.returncode, 0, resources.stderr)
                commas = ", ".join(version.split("."))
                self.assertIn("FILEVERSION " + commas, resources.stdout)
                self.assertIn("PRODUCTVERSION " + ", ".join((product or version).split(".")), resources.stdout)
                self.assertIn('VALUE "FileVersion", "%s"' % version, resources.stdout)
                self.assertIn("VALUE \"Translation\", 0x409, 1200", resources.stdout)

    def test_layout_names_the_bytes_it_claims(self):
        for machine in ("amd64", "i386"):
            with self.subTest(machine=machine):
                out = self.path(machine + ".exe")
                layout = make_pe.write_pe(out, "1.2.3.4", machine=machine)
                with open(out, "rb") as f:
                    data = f.read()
                self.assertEqual(len(data), layout["file_size"])
                self.assertEqual(data[layout["dos_header"]:][:2], b"MZ")
                self.assertEqual(struct.unpack_from("<I", data, layout["e_lfanew"])[0], layout["pe_signature"])
                self.assertEqual(data[layout["pe_signature"]:][:4], b"PE\0\0")
                self.assertEqual(struct.unpack_from("<H", data, layout["optional_header"])[0],
                                 0x20B if machine == "amd64" else 0x10B)
                self.assertEqual(struct.unpack_from("<I", data, layout["resource_type_entry"])[0], 16)
                self.assertEqual(data[layout["version_block"] + 6:][:32], "VS_VERSION_INFO\0".encode("utf-16-le"))
                signature, _, ms, ls = struct.unpack_from("<4I", data, layout["fixed_file_info"])
                self.assertEqual((signature, ms, ls), (0xFEEF04BD, 0x00010002, 0x00030004))
                length = struct.unpack_from("<H", data, layout["version_block"])[0]
                self.assertEqual(layout["version_block"] + length, layout["version_block_end"])

    def test_command_line(self):
        out = self.path("cli.exe")
        layout_file = self.path("cli.layout")
        done = run([sys.executable, os.path.join(SUPPORT, "make_pe.py"), out, "--file-version", "4.5.6.7",
                    "--machine", "i386", "--layout", layout_file])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(layout_file) as f:
            lines = dict(line.split() for line in f)
        self.assertEqual(list(lines), list(make_pe.LAYOUT_KEYS))
        self.assertEqual(int(lines["file_size"]), os.path.getsize(out))

        for bad in ("1.2.x", "70000.0.0.0", "1.2.3.4.5", ""):
            with self.subTest(version=bad):
                refused = run([sys.executable, os.path.join(SUPPORT, "make_pe.py"), self.path("bad.exe"),
                               "--file-version", bad])
                self.assertEqual(refused.returncode, 2)
                self.assertIn("make_pe.py:", refused.stderr)


if __name__ == "__main__":
    unittest.main()
