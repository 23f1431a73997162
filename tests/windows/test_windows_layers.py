"""The two halves of the portability layer agree. platform_probe asks the
layer the same questions on both systems: on Windows (under Wine) the
system's GetFileVersionInfoW and VerQueryValueW, process creation, and
WinExec itself; on Linux the PE reader and the stand-in for WinExec. Both get
the same PE files and the same command lines (each in its system's own path
names) and must give the same answers."""

import os
import shutil
import subprocess
import tempfile
import unittest

import make_pe
import wine_support as wine

LINUX_PROBE = os.path.join(os.environ["TESSALINE_BINARY_DIR"], "platform_probe")
MINGW = {"amd64": "x86_64-w64-mingw32", "i386": "i686-w64-mingw32"}

# (what, layout part, offset in it, bytes): damage done to a make_pe image.
# Not here: a resource whose data entry points outside the sections or past
# their end; Wine's GetFileVersionInfoW copies as much as the entry claims
# and the probe dies of a page fault. Nor a damaged "PE\0\0" signature, which
# Wine's loader does not check.
DAMAGES = [
    ("no version type", "resource_type_entry", 0, (3).to_bytes(4, "little")),
    ("name points back at the root", "resource_name_entry", 4, (0x80000000).to_bytes(4, "little")),
    ("section data past the end of the file", "rsrc_section_header", 20, (0xFFFFF000).to_bytes(4, "little")),
    ("fixed-information signature", "fixed_file_info", 0, (0xFEEF04BC).to_bytes(4, "little")),
]



def answers(output, prefix):
    """The probe's answer lines (programs it starts may write to the same
    console), without the sizes: Windows reports room for a converted copy,
    the POSIX reader the resource's own size; only whether there is one counts."""
    lines = []
    for line in output.splitlines():
        if not line.startswith(prefix):
            continue
        fields = dict(field.split("=", 1) for field in line.split())
        if "size" in fields:
            fields["size"] = "yes" if fields["size"] != "0" else "no"
        lines.append(fields)
    return lines


class LayersAgreeTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.session = wine.Session(needs_build=False)
        cls.probe = wine.platform_probe()
        cls.dir = tempfile.mkdtemp(prefix="tsl-wine-layers-")

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def mingw_exe(self, name, machine, rc):
        directory = self.path("mingw-" + name)
        os.makedirs(directory)
        prefix = MINGW[machine]
        with open(os.path.join(directory, "app.rc"), "w") as f:
            f.write(rc)
        with open(os.path.join(directory, "blob.bin"), "w") as f:
            f.write("payload of a named resource type")
        with open(os.path.join(directory, "app.c"), "w") as f:
            f.write("int main(void) { return 0; }\n")
        subprocess.run([prefix + "-windres", "-i", "app.rc", "-o", "app.o"], cwd=directory, check=True)
        subprocess.run([prefix + "-gcc", "-o", "app.exe", "app.c", "app.o"], cwd=directory, check=True)
        return os.path.join(directory, "app.exe")

    def test_version_readers_agree(self):
        files = []  # (what, path)
        for machine, version in (("amd64", "1.2.3.0"), ("i386", "2.10.0.7")):
            path = self.path("made-%s.exe" % machine)
            make_pe.write_pe(path, version, machine=machine)
            files.append(("%s image" % machine, path))
        # Resource types are stored by number: the string table (6) and a
        # named type come before the version (16), the manifest (24) after;
        # of two languages of the version the first counts.
        other_first = ('STRINGTABLE\nBEGIN\n  1 "Tessaline"\nEND\n1 TESSALINEDATA "blob.bin"\n'
                       + wine.version_rc("7.8.9.10", "9, 1") + wine.version_rc("9.9.9.9", "10, 3"))
        for machine in ("amd64", "i386"):
            files.append(("%s, other resources first" % machine, self.mingw_exe("other-" + machine, machine,
                                                                                other_first)))
        files.append(("no version resource", self.mingw_exe("plain", "amd64", 'STRINGTABLE\nBEGIN\n  1 "x"\nEND\n')))
        base = self.path("base.exe")
        layout = make_pe.write_pe(base, "1.2.3.0")
        with open(base, "rb") as f:
            image = f.read()
        for what, part, delta, data in DAMAGES:
            at = layout[part] + delta
            path = self.path("damaged %s.exe" % what)
            with open(path, "wb") as f:
                f.write(image[:at] + data + image[at + len(data):])
            files.append(("damaged: " + what, path))
        cut = self.path("cut.exe")
        with open(cut, "wb") as f:
            f.write(image[:layout["version_block"] + 8])
        files.append(("cut short inside the version", cut))
        foreign = self.path("安装 目录", "Tessaline.exe")
        os.makedirs(os.path.dirname(foreign))
        shutil.copy2(base, foreign)
        files.append(("in a Chinese directory name", foreign))
        files.append(("missing file", self.path("missing.exe")))

        linux = subprocess.run([LINUX_PROBE, "version", *[p for _, p in files]], capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(linux.returncode, 0, linux.stderr)
        windows = self.session.run(self.probe, ["version", *[wine.winpath(p) for _, p in files]],
                                   answer_boxes=False, timeout=300)
        self.assertEqual(windows.exit_code, 0, windows.describe())
        linux_answers = answers(linux.stdout, "size=")
        windows_answers = answers(windows.stdout, "size=")
        self.assertEqual(len(linux_answers), len(files), linux.stdout)
        self.assertEqual(len(windows_answers), len(files), windows.describe())
        for (what, _), posix, win in zip(files, linux_answers, windows_answers):
            with self.subTest(what):
                self.assertEqual(posix, win)
        # The table must hold both outcomes, or it compares nothing.
        self.assertIn("1", [a["fixed"] for a in linux_answers])
        self.assertIn("0", [a["fixed"] for a in linux_answers])

    def test_command_lines_give_the_same_results(self):
        standin = wine.standin_app("1.2.3.0")
        for directory in ("plain", "dir with blanks", "安装 目录"):
            os.makedirs(self.path("run", directory))
            shutil.copy2(standin, self.path("run", directory, "Tessaline.exe"))
        # {d} is the run directory in each system's own names, {s} its separator.
        cases = [
            ("unquoted name", "{d}{s}plain{s}Tessaline.exe", 33),
            ("quoted name with blanks and arguments", '"{d}{s}dir with blanks{s}Tessaline.exe" --flag "a b"', 33),
            ("quoted name with Chinese characters", '"{d}{s}安装 目录{s}Tessaline.exe"', 33),
            ("missing program", "{d}{s}plain{s}Missing.exe", 2),
            ("missing program, quoted, with blanks", '"{d}{s}dir with blanks{s}Missing.exe" x', 2),
            ("blank line", "   ", 2),
        ]
        fake_bin = self.path("fake-bin")
        os.makedirs(fake_bin)
        # The POSIX stand-in runs Windows images through `wine` from PATH; a
        # `wine` that ends at once is all this comparison needs.
        with open(os.path.join(fake_bin, "wine"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(fake_bin, "wine"), 0o755)
        unix_lines = [line.format(d=self.path("run"), s="/") for _, line, _ in cases]
        windows_lines = [line.format(d=wine.winpath(self.path("run")), s="\\") for _, line, _ in cases]

        linux = subprocess.run([LINUX_PROBE, "run", *unix_lines], capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, PATH=fake_bin + os.pathsep + os.environ.get("PATH", "")))
        self.assertEqual(linux.returncode, 0, linux.stderr)
        windows = self.session.run(self.probe, ["run", *windows_lines], answer_boxes=False, timeout=300)
        self.assertEqual(windows.exit_code, 0, windows.describe())
        linux_answers = answers(linux.stdout, "layer=")
        windows_answers = answers(windows.stdout, "layer=")
        self.assertEqual(len(linux_answers), len(cases), linux.stdout)
        self.assertEqual(len(windows_answers), len(cases), windows.describe())
        for (what, _, expected), posix, win in zip(cases, linux_answers, windows_answers):
            with self.subTest(what):
                self.assertEqual(int(win["layer"]), expected, windows.describe())
                if win["winexec"] != "-":
                    self.assertEqual(win["winexec"], win["layer"])
                self.assertEqual(int(posix["layer"]), expected)


if __name__ == "__main__":
    unittest.main()
