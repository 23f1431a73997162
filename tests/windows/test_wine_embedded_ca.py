"""The CA compiled into the Windows TessalineUpdater.exe: built by
scripts/build-windows.sh with TESSALINE_CA_FILE in its environment (a CA this
test makes, deleted after the build), the updater under Wine updates through
the server whose certificate that CA signed, with no file named at run time
and the CA in none of the prefix's stores, and refuses another CA's server.

The build stays below the Linux build between runs; the dependency cache and
ccache make a new one take a minute or two, and a rerun recompiles the
settings alone."""

import os
import shutil
import subprocess
import tempfile
import unittest

import e2e_support as e2e
import testserver
import wine_support as wine

OLD_FILES = {"resources/profile.json": "old profile"}
NEW_FILES = {"resources/profile.json": "new profile"}
OLD_VERSION = "1.2.3.0"
NEW_VERSION = "1.2.4.0"
BUILD_SUBDIR = "windows-embedded-ca"

# Each row: who signed the server's certificate ("compiled": the CA compiled
# in; "other": another CA), then the outcome: "updated" (the package
# installed, the new application started) or "refused" (the version file
# cannot be read: no dialog, nothing changed or started, and the log says
# what the certificate was checked against).
ROWS = [
    dict(name="the CA compiled in, no file at run time", server="compiled", outcome="updated"),
    dict(name="another CA", server="other", outcome="refused"),
]


def build_with_ca(ca_file):
    """Builds the Windows programs with ca_file compiled in. Returns (the
    updater's path, the build's output)."""
    build = os.path.join(e2e.binary_dir(), BUILD_SUBDIR)
    env = dict(os.environ, TESSALINE_CA_FILE=ca_file, TESSALINE_TEST_OVERRIDES="ON", WINDOWS_BUILD_DIR=build)
    result = subprocess.run(["bash", os.path.join(e2e.source_dir(), "scripts", "build-windows.sh")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=3000)
    if result.returncode != 0:
        raise RuntimeError("scripts/build-windows.sh failed:\n" + result.stdout[-4000:])
    return os.path.join(build, "TessalineUpdater.exe"), result.stdout


class WindowsEmbeddedCaTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.session = wine.Session()
        cls.base = tempfile.mkdtemp(prefix="tsl-wine-embedded-ca-")
        cls.compiled = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.other = testserver.make_ca(os.path.join(cls.base, "other-ca"))
        cls.fingerprint = subprocess.run(
            ["openssl", "x509", "-in", cls.compiled["ca"], "-noout", "-fingerprint", "-sha256"],
            stdout=subprocess.PIPE, text=True, check=True).stdout.strip().split("=", 1)[1]
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        cls.updater, cls.build_output = build_with_ca(cls.compiled["ca"])
        os.remove(cls.compiled["ca"])
        os.remove(os.path.join(os.path.dirname(cls.compiled["ca"]), "ca-key.pem"))
        cls.results = wine.run_rows(cls.session, ROWS, cls.run_row)

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def run_row(cls, row):
        work = tempfile.mkdtemp(prefix="row-", dir=cls.base)
        install = wine.make_installation(work, OLD_VERSION, OLD_FILES)
        shutil.copy2(cls.updater, os.path.join(install, "TessalineUpdater.exe"))
        root = os.path.join(work, "server")
        files = dict(NEW_FILES, **{"Tessaline.exe": wine.standin_bytes(NEW_VERSION)})
        cls.publisher.publish(root, "1.2.4", files)
        starts_log = os.path.join(work, "starts.log")
        tls = cls.compiled if row["server"] == "compiled" else cls.other
        with testserver.start(root, tls=tls, log=os.path.join(work, "server.log")) as server, \
                testserver.start(root) as probe:
            env = wine.updater_env(server, probe.url(""), cls.publisher.public_key, starts_log)
            log = wine.UpdaterLog()
            run = cls.session.run(os.path.join(install, "TessalineUpdater.exe"), env=env, cwd=work, timeout=300)
            run.log = log.read()
            run.after = e2e.snapshot(install)
            run.started = [version for version, _ in wine.read_starts(starts_log)]
            run.requests = server.requests()
        return run

    def test_the_build_printed_the_ca(self):
        self.assertIn("CA certificate 1 of 1: CN=Tessaline Test CA, SHA-256 fingerprint %s, valid until "
                      % self.fingerprint, self.build_output)

    def test_rows(self):
        for row in ROWS:
            with self.subTest(row["name"]):
                run = self.results[row["name"]]
                if isinstance(run, Exception):
                    raise run
                why = run.describe() + "\nlog:\n" + run.log
                self.assertFalse(run.timed_out, why)
                self.assertEqual((run.exit_code, run.boxes), (0, []), why)
                if row["outcome"] == "updated":
                    self.assertTrue(run.dialog, why)
                    self.assertEqual(run.started, [NEW_VERSION], why)
                    self.assertEqual(run.after["resources/profile.json"], b"new profile", why)
                else:
                    self.assertFalse(run.dialog, why)
                    self.assertEqual(run.started, [], why)
                    self.assertEqual(run.after["resources/profile.json"], b"old profile", why)
                    self.assertEqual(run.requests, [], why)
                    self.assertIn("(checked against the CA certificates compiled in)", run.log, why)


if __name__ == "__main__":
    unittest.main()
