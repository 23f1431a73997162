"""tessaline-publish pack (and release, which packs the same way): no private
key of any form leaves in a package, whatever its file is named, while the
files that only look alike (certificates, public keys, programs that parse
keys) pack as before; version-control folders and .env files stay out unless
asked for; the progress a person sees on a terminal and the few plain lines a
log gets; and the list of every packed file with its size and MD5, checked
against Python's zipfile and hashlib. The keys are made at test time by
openssl and ssh-keygen."""

import hashlib
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

import test_publish as base

TOOL = base.TOOL


def release_env(public):
    """The test build's settings for a release signed with the key whose
    public half is public."""
    return dict(os.environ, TESSALINE_VERSION_URL="https://example.test/T/version",
                TESSALINE_PACKAGE_URL_PREFIX="https://example.test/T/Tessaline-",
                TESSALINE_VERIFICATION_KEY_FILE=public)


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True, timeout=120).stdout


class Keys:
    """Private keys in each common form, and their look-alikes, made once."""

    def __init__(self, directory):
        self.dir = directory
        rsa = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        self.pkcs8 = rsa
        self.rsa = openssl("pkey", "-traditional", data=rsa)
        self.encrypted = openssl("pkcs8", "-topk8", "-v2", "aes256", "-passout", "pass:secret", data=rsa)
        self.ec = openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout")
        self.der_pkcs8 = openssl("pkcs8", "-topk8", "-nocrypt", "-outform", "DER", data=rsa)
        self.public = openssl("pkey", "-pubout", data=rsa)
        key_file = self.file("rsa.pem", rsa)
        self.cert = openssl("req", "-x509", "-key", key_file, "-subj", "/CN=Tessaline test signing", "-days", "2")
        cert_file = self.file("cert.pem", self.cert)
        self.pfx = openssl("pkcs12", "-export", "-inkey", key_file, "-in", cert_file, "-passout", "pass:secret")
        ssh = os.path.join(directory, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "publisher", "-f", ssh], check=True,
                       timeout=60, capture_output=True)
        self.openssh = base.read(ssh)

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


class PackCase(base.PublishCase):
    @classmethod
    def setUpClass(cls):
        cls._keys_dir = tempfile.TemporaryDirectory(prefix="tsl-keys-")
        cls.keys = Keys(cls._keys_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls._keys_dir.cleanup()

    def archive_names(self, package):
        with zipfile.ZipFile(package) as z:
            return [n[len("Tessaline-1.2.4/"):] for n in z.namelist() if not n.endswith("/")]


class Secrets(PackCase):
    def test_each_private_key_form_is_refused_by_what_it_holds(self):
        k = self.keys
        rows = [
            # (what, file below the build, bytes, words of the form found)
            ("PEM PKCS #8", "resources/profile.dat", k.pkcs8, "a PEM private key (-----BEGIN PRIVATE KEY-----)"),
            ("PEM RSA", "resources/rsa.txt", k.rsa, "-----BEGIN RSA PRIVATE KEY-----"),
            ("encrypted PEM", "resources/backup.key.txt", k.encrypted, "-----BEGIN ENCRYPTED PRIVATE KEY-----"),
            ("EC", "plugins/printer/ec.cfg", k.ec, "-----BEGIN EC PRIVATE KEY-----"),
            ("OpenSSH without extension", "tools/id_ed25519", k.openssh,
             "an OpenSSH private key (-----BEGIN OPENSSH PRIVATE KEY-----)"),
            ("a .crt: certificate, then key", "certs/server.crt", k.cert + k.pkcs8, "-----BEGIN PRIVATE KEY-----"),
            ("a .pfx made by openssl pkcs12", "signing/codesign.pfx", k.pfx, "a PKCS #12 key store"),
            ("the same .pfx as data.bin", "resources/data.bin", k.pfx, "a PKCS #12 key store"),
            ("DER PKCS #8", "resources/blob", k.der_pkcs8, "a DER private key (PKCS #8)"),
            ("a key in the PEM of a .pem", "config/signing.pem", k.pkcs8, "holds a PEM private key"),
        ]
        private, public = self.make_keys()
        for what, relative, data, words in rows:
            for command in ("pack", "release"):
                with self.subTest(what, command=command):
                    name = "build-%s" % re.sub(r"\W+", "-", what)
                    build = self.path(name)
                    if not os.path.isdir(build):
                        self.make_build(name=name)
                        self.write(os.path.join(name, relative), data)
                    out = self.path("out-" + name)
                    args = [command, build, "1.2.4", out] if command == "pack" else \
                        [command, build, "1.2.4", private, out]
                    before = base.snapshot(self.dir)
                    line = self.refused(args, 1, words, "keys never go into a package", env=release_env(public))
                    self.assertTrue(line.endswith(": " + os.path.join(build, relative)), line)
                    self.assertEqual(before, base.snapshot(self.dir), "nothing written")

    def test_look_alikes_pack_as_before(self):
        k = self.keys
        build = self.make_build()
        look_alikes = {
            "certs/ca.crt": k.cert,
            "certs/bundle.pem": k.cert + k.cert,
            "keys/update.pub.pem": k.public,
            "keys/id_ed25519.pub": base.read(os.path.join(self.keys.dir, "id_ed25519.pub")),
            # Real programs; libssh2 and the tool itself spell out the markers
            # of the keys they read.
            "bin/tessaline-publish": base.read(TOOL),
            "bin/libssh2.so.1": base.read("/usr/lib/x86_64-linux-gnu/libssh2.so.1"),
            "bin/libcrypto.so.3": base.read("/usr/lib/x86_64-linux-gnu/libcrypto.so.3"),
            "docs/keys.txt": b"Never ship a file holding -----BEGIN PRIVATE KEY----- or a .pfx.\n",
        }
        windows_tool = os.path.join(os.environ.get("TESSALINE_WINDOWS_BUILD_DIR", ""), "tessaline-publish.exe")
        if os.path.isfile(windows_tool):
            look_alikes["bin/tessaline-publish.exe"] = base.read(windows_tool)
        for relative, data in look_alikes.items():
            self.write(os.path.join("build", relative), data)
        self.ok("pack", build, "1.2.4", self.path("out"))
        names = self.archive_names(self.path("out", "Tessaline-1.2.4.zip"))
        for relative in look_alikes:
            self.assertIn(relative, names)


class Hidden(PackCase):
    def make_hidden_build(self):
        build = self.make_build()
        subprocess.run(["git", "init", "-q", build], check=True, timeout=60)
        self.write("build/.env", "API_TOKEN=abc\n")
        self.write("build/sub/.env.local", "DB_PASSWORD=x\n")
        self.write("build/sub/.hg/store/data", "hg")
        self.write("build/sub/deeper/.svn/wc.db", "svn")
        return build

    def test_version_control_and_env_files_are_left_out_with_a_line(self):
        build = self.make_hidden_build()
        result = self.ok("pack", build, "1.2.4", self.path("out"))
        self.assertIn("Left out 3 version-control folders and 2 .env files (use --include-hidden to pack them): "
                      ".env, .git, sub/.env.local, sub/.hg, sub/deeper/.svn\n", result.stdout)
        names = self.archive_names(self.path("out", "Tessaline-1.2.4.zip"))
        self.assertEqual(sorted(["Tessaline.exe", "plugins/a/b.dll", "说明/ü 100%.txt", "resources/big.bin"]),
                         sorted(names))

        # A key inside .git is no reason to refuse what leaves .git out...
        self.write("build/.git/deploy_key", self.keys.openssh)
        self.ok("pack", build, "1.2.4", self.path("out"))
        # ...but --include-hidden packs it all, and checks it all.
        self.refused(["pack", build, "1.2.4", self.path("out2"), "--include-hidden"], 1, "OpenSSH private key",
                     os.path.join(build, ".git", "deploy_key"))
        os.remove(os.path.join(build, ".git", "deploy_key"))
        result = self.ok("pack", build, "1.2.4", self.path("out2"), "--include-hidden")
        self.assertNotIn("Left out", result.stdout)
        names = self.archive_names(self.path("out2", "Tessaline-1.2.4.zip"))
        for name in (".env", "sub/.env.local", "sub/.hg/store/data", "sub/deeper/.svn/wc.db", ".git/HEAD"):
            self.assertIn(name, names)

    def test_a_submodules_git_file_is_left_out_too(self):
        build = self.make_build()
        self.write("build/plugins/vendor/.git", "gitdir: ../../.git/modules/vendor\n")
        private, public = self.make_keys()
        result = self.ok("release", build, "1.2.4", private, self.path("out"), env=release_env(public))
        self.assertIn("Left out 1 version-control file (use --include-hidden to pack them): plugins/vendor/.git",
                      result.stdout)
        self.assertNotIn("plugins/vendor/.git", self.archive_names(self.path("out", "Tessaline-1.2.4.zip")))


class Names(PackCase):
    def test_names_windows_cannot_hold_are_refused_before_packing(self):
        rows = [
            # A Linux name with a backslash would become a folder on Windows.
            ("plugins/a\\b.dll", "holds a backslash, which Windows reads as a separator"),
            ("logs/CONIN$", "names the device CONIN$"),
            ("CONOUT$.txt", "names the device CONOUT$"),
        ]
        for relative, words in rows:
            with self.subTest(relative):
                name = "build-" + hashlib.md5(relative.encode()).hexdigest()[:8]
                self.make_build(name=name)
                self.write(os.path.join(name, relative), "x")
                before = base.snapshot(self.dir)
                line = self.refused(["pack", self.path(name), "1.2.4", self.path("out")], 1,
                                    "cannot be installed on Windows", words)
                self.assertTrue(line.endswith(": " + self.path(name, relative)), line)
                self.assertEqual(before, base.snapshot(self.dir))


class Listing(PackCase):
    def expected_lines(self, package):
        """Every file of the archive, in its order: MD5, size, name."""
        with zipfile.ZipFile(package) as z:
            return ["%s  %d  %s" % (hashlib.md5(z.read(i)).hexdigest(), i.file_size, i.filename)
                    for i in z.infolist() if not i.is_dir()]

    def test_list_and_manifest_name_every_file_with_size_and_md5(self):
        build = self.make_build()
        self.write("build/empty.txt", b"")
        self.write("build/ a name with  two blanks.txt", b"blanks")
        out = self.path("out")
        result = self.ok("pack", build, "1.2.4", out, "--list")
        package = os.path.join(out, "Tessaline-1.2.4.zip")
        manifest = os.path.join(out, "Tessaline-1.2.4.manifest.txt")
        expected = self.expected_lines(package)
        self.assertEqual(6, len(expected))
        with open(manifest, encoding="utf-8") as f:
            self.assertEqual("\n".join(expected) + "\n", f.read())
        listed = [l for l in result.stdout.splitlines() if re.match(r"[0-9a-f]{32}  ", l)]
        self.assertEqual(expected, listed)
        self.assertIn("(for your records; not uploaded)", result.stdout)
        # The lines parse back: the name is everything after the second pair of blanks.
        self.assertIn(" a name with  two blanks.txt", [l.split("  ", 2)[2][len("Tessaline-1.2.4/"):]
                                                       for l in expected])
        self.assertEqual(sorted(["Tessaline-1.2.4.zip", "Tessaline-1.2.4.manifest.txt"]), sorted(os.listdir(out)))

        # Without --list the manifest is still written, and a changed build
        # replaces it whole, leaving no temporary behind.
        self.write("build/plugins/a/b.dll", b"plugin, changed")
        result = self.ok("pack", build, "1.2.4", out)
        self.assertIsNone(re.search(r"^[0-9a-f]{32}  ", result.stdout, re.M), result.stdout)
        with open(manifest, encoding="utf-8") as f:
            self.assertEqual("\n".join(self.expected_lines(package)) + "\n", f.read())
        self.assertEqual(sorted(["Tessaline-1.2.4.zip", "Tessaline-1.2.4.manifest.txt"]), sorted(os.listdir(out)))

        # Packed beside the build, into the build's parent, the manifest of
        # the first run stays out of the second package.
        self.ok("pack", build, "1.2.4", self.dir)
        self.ok("pack", build, "1.2.4", self.dir)
        self.assertEqual(self.expected_lines(package),
                         self.expected_lines(self.path("Tessaline-1.2.4.zip")))

    def test_standard_output_gets_the_package_and_no_manifest(self):
        build = self.make_build()
        packed = subprocess.run([TOOL, "pack", build, "1.2.4", "-", "--list"], capture_output=True, timeout=120,
                                cwd=self.dir)
        self.assertEqual(0, packed.returncode, packed.stderr)
        self.write("stdout.zip", packed.stdout)
        listed = [l for l in packed.stderr.decode().splitlines() if re.match(r"[0-9a-f]{32}  ", l)]
        self.assertEqual(self.expected_lines(self.path("stdout.zip")), listed)
        self.assertFalse([n for n in os.listdir(self.dir) if "manifest" in n])

    def test_release_writes_the_manifest_and_uploads_only_the_pair(self):
        private, public = self.make_keys()
        out = self.path("out")
        result = self.ok("release", self.make_build(), "1.2.4", private, out, "--list", env=release_env(public))
        package = os.path.join(out, "Tessaline-1.2.4.zip")
        with open(os.path.join(out, "Tessaline-1.2.4.manifest.txt"), encoding="utf-8") as f:
            self.assertEqual("\n".join(self.expected_lines(package)) + "\n", f.read())
        upload = result.stdout[result.stdout.index("Upload, in this order"):]
        self.assertNotIn("manifest", upload)
        self.assertIn("not uploaded", self.ok("release", "--help").stdout)
        self.assertIn("not uploaded", self.ok("pack", "--help").stdout)


class Progress(PackCase):
    FILES = 24

    def make_large_build(self):
        build = self.make_build()
        shutil.rmtree(os.path.join(build, "resources"))
        for i in range(self.FILES - 3):
            self.write("build/data/%02d.bin" % i, os.urandom(2 << 20))
        return build

    def on_terminal(self, args, env):
        """Runs the tool with its standard output and error on a
        pseudo-terminal; returns the exit code, the bytes the terminal got
        and the seconds the run took."""
        controller, terminal = pty.openpty()
        started = time.monotonic()
        process = subprocess.Popen([TOOL, *args], stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal,
                                   env=env)
        os.close(terminal)
        output = b""
        try:
            while True:
                ready, _, _ = select.select([controller], [], [], 120)
                self.assertTrue(ready, "the tool went silent: " + repr(output[-200:]))
                try:
                    chunk = os.read(controller, 65536)
                except OSError:  # EIO: every writer has closed the terminal
                    break
                if not chunk:
                    break
                output += chunk
        finally:
            os.close(controller)
            code = process.wait(timeout=120)
        return code, output.decode(), time.monotonic() - started

    def test_a_terminal_sees_one_line_updated_in_place(self):
        build = self.make_large_build()
        private, public = self.make_keys()
        for args in (["pack", build, "1.2.4", self.path("out")],
                     ["release", build, "1.2.4", private, self.path("rel")]):
            with self.subTest(args[0]):
                code, output, seconds = self.on_terminal(args, release_env(public))
                self.assertEqual(0, code, output)
                # The terminal turns each line feed into CR LF; the redraws
                # are the pieces a bare CR starts.
                text = output.replace("\r\n", "\n")
                line = re.search(r"(\rPacking: [^\n]*)\n", text)
                self.assertIsNotNone(line, repr(output))
                states = [s.rstrip() for s in line.group(1).split("\r") if s]
                self.assertEqual(len(states), text.count("Packing:"), "progress is one line")
                self.assertGreaterEqual(len(states), 2, states)
                parsed = [re.fullmatch(r"Packing: (\d+) of 24 files, (.+) of (.+) \((\d+)%\)", s) for s in states]
                self.assertTrue(all(parsed), states)
                percents = [int(p.group(4)) for p in parsed]
                self.assertEqual(sorted(percents), percents)
                self.assertEqual(0, percents[0])
                last = parsed[-1]
                self.assertEqual(("24", "100"), (last.group(1), last.group(4)))
                self.assertEqual(last.group(2), last.group(3))
                # A few redraws a second at most, never one per file or chunk.
                self.assertLessEqual(len(states), seconds * 4 + 3, states)
                # The read-back says what it does while it lasts, then makes
                # room for the summary.
                self.assertRegex(text, r"\rReading the package back[^\r\n]*\r +\rPacked 24 files, " +
                                 re.escape(last.group(3)))

    def test_a_pipe_gets_a_plain_line_at_each_quarter(self):
        # A small build is packed before a line would help anyone.
        small = self.make_build(name="small")
        self.assertNotIn("Packing:", self.ok("pack", small, "1.2.4", self.path("small-out")).stdout)
        build = self.make_large_build()
        private, public = self.make_keys()
        for args in (["pack", build, "1.2.4", self.path("out")],
                     ["release", build, "1.2.4", private, self.path("rel")]):
            with self.subTest(args[0]):
                result = self.ok(*args, env=release_env(public))
                self.assertNotIn("\r", result.stdout + result.stderr)
                lines = [l for l in result.stdout.splitlines() if l.startswith("Packing:")]
                self.assertEqual(3, len(lines), result.stdout)
                for line, percent in zip(lines, (25, 50, 75)):
                    found = int(re.search(r"\((\d+)%\)$", line).group(1))
                    self.assertTrue(percent <= found < percent + 5, line)

if __name__ == "__main__":
    unittest.main()
