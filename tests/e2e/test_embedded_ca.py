"""The CA compiled into the updater: a build configured with
-DTESSALINE_CA_FILE (a CA this test makes) updates through the local HTTPS
server whose certificate that CA signed, with the CA file deleted after the
build and no file named at run time, and refuses a server another CA signed.
A test build's TESSALINE_CA_FILE, where set, takes the place of the
certificates compiled in.

The build is a second one from the same sources, with the main build's
compilers and sanitizers, and only the updater built. It stays below the
main build between runs: a run after the first recompiles the settings
alone, the CA being new every time."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_support as e2e
import testserver

OLD_FILES = {"resources/profile.json": "old profile"}
NEW_FILES = {"resources/profile.json": "new profile"}
BUILD_SUBDIR = "embedded-ca"
FORWARDED_SETTINGS = ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CMAKE_BUILD_TYPE", "TESSALINE_SANITIZE")
CERTIFICATE_REFUSED = "No update: the version file could not be read: SSL peer certificate or SSH remote key was not OK"

# Each row: who signed the server's certificate ("compiled": the CA compiled
# in; "other": another CA), the CA file the run's environment names (None:
# none, as on a user's machine), and the outcome: "updated" (the package
# installed, the application started again) or "refused" (the version file
# cannot be read: the run ends at start-up with nothing changed, and says
# what the certificate was checked against).
SCENARIOS = [
    dict(name="the CA compiled in, no file at run time", server="compiled", env_ca=None, outcome="updated"),
    dict(name="another CA, no file at run time", server="other", env_ca=None, outcome="refused",
         checked_against="the CA certificates compiled in"),
    # The file replaces the certificates compiled in; it does not add to them.
    dict(name="another CA, the file names it", server="other", env_ca="other", outcome="updated"),
    dict(name="the CA compiled in, the file names another", server="compiled", env_ca="other",
         outcome="refused", checked_against="the CA file "),
]


def main_build_settings():
    """The main build's compilers, build type and sanitizers, as -D arguments."""
    arguments = []
    with open(os.path.join(e2e.binary_dir(), "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            match = re.match(r"^([A-Za-z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match and match.group(1) in FORWARDED_SETTINGS:
                arguments.append("-D%s=%s" % match.groups())
    return arguments


def build_updater_with_ca(ca_file):
    """Configures the second build with ca_file compiled in and builds its
    updater. Returns (the updater's path, the configure step's output)."""
    build = os.path.join(e2e.binary_dir(), BUILD_SUBDIR)
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    started = time.monotonic()
    steps = [
        ["cmake", "-S", e2e.source_dir(), "-B", build, *main_build_settings(), *launcher,
         "-DTESSALINE_TEST_OVERRIDES=ON", "-DTESSALINE_BUILD_TESTS=OFF", "-DTESSALINE_CA_FILE=" + ca_file],
        ["cmake", "--build", build, "-j2", "--target", "TessalineUpdater"],
    ]
    outputs = []
    for command in steps:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=1500)
        if result.returncode != 0:
            raise RuntimeError("%s failed:\n%s" % (" ".join(command), result.stdout[-4000:]))
        outputs.append(result.stdout)
    print("the updater with the CA compiled in: configured and built in %.0f s" % (time.monotonic() - started),
          file=sys.stderr)
    return os.path.join(build, "TessalineUpdater"), outputs[0]


def fingerprint(certificate):
    printed = subprocess.run(["openssl", "x509", "-in", certificate, "-noout", "-fingerprint", "-sha256"],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
    return printed.strip().split("=", 1)[1]


class EmbeddedCaTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="tsl-e2e-embedded-ca-")
        cls.compiled = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.other = testserver.make_ca(os.path.join(cls.base, "other-ca"))
        cls.fingerprint = fingerprint(cls.compiled["ca"])
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        cls.ca_file = cls.compiled["ca"]
        cls.updater, cls.configure_output = build_updater_with_ca(cls.ca_file)
        # What a user's machine has of the CA: nothing. The server keeps its
        # own certificate and key.
        os.remove(cls.compiled["ca"])
        os.remove(os.path.join(os.path.dirname(cls.compiled["ca"]), "ca-key.pem"))
        cls.results = e2e.run_table(SCENARIOS, cls.run_row)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def run_row(cls, row):
        work = tempfile.mkdtemp(prefix="row-", dir=cls.base)
        install = e2e.make_installation(work, "1.2.3.0", OLD_FILES, updater=cls.updater)
        root = os.path.join(work, "server")
        cls.publisher.publish(root, "1.2.4", NEW_FILES)
        tls = cls.compiled if row["server"] == "compiled" else cls.other
        with testserver.start(root, tls=tls, log=os.path.join(work, "server.log")) as server, \
                testserver.start(root) as probe:
            env = {
                "TESSALINE_PROBE_URL": probe.url(""),
                "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
                "TESSALINE_PACKAGE_URL_PREFIX": server.url("Tessaline/Tessaline-"),
                "TESSALINE_VERIFICATION_KEY_FILE": cls.publisher.public_key,
            }
            if row["env_ca"] == "other":
                env["TESSALINE_CA_FILE"] = cls.other["ca"]
            run = e2e.run_updater(install, env, os.path.join(work, "run"), app_dir=os.path.join(work, "app"))
            run.install = install
            run.after = e2e.snapshot(install)
            run.requests = server.requests()
        return run

    def test_the_configure_step_printed_the_ca(self):
        self.assertIn("CA certificate 1 of 1: CN=Tessaline Test CA, SHA-256 fingerprint %s, valid until "
                      % self.fingerprint, self.configure_output)
        self.assertIn("CA certificates: 1 compiled in from %s" % self.ca_file, self.configure_output)

    def test_scenarios(self):
        for row in SCENARIOS:
            with self.subTest(row["name"]):
                run, why = e2e.finished_run(self, self.results, row)
                self.assertEqual(run.boxes, [], why)
                executable = os.path.join(run.install, "Tessaline.exe")
                if row["outcome"] == "updated":
                    self.assertIsNotNone(run.dialog, why)
                    self.assertEqual(run.app, "killed", why)
                    self.assertEqual([s["args"] for s in run.starts], [[executable]], why)
                    self.assertEqual(run.after["resources/profile.json"], b"new profile", why)
                    self.assertIn("GET /Tessaline/Tessaline-1.2.4.zip", run.requests)
                else:
                    self.assertIsNone(run.dialog, why)
                    self.assertEqual(run.app, "running", why)
                    self.assertEqual(run.starts, [], why)
                    self.assertEqual(run.after["resources/profile.json"], b"old profile", why)
                    # The handshake failed: the server never saw a request.
                    self.assertEqual(run.requests, [], why)
                    refusal = "%s (checked against %s" % (CERTIFICATE_REFUSED, row["checked_against"])
                    self.assertTrue(any(line.startswith(refusal) for line in run.stderr.splitlines()), why)


if __name__ == "__main__":
    unittest.main()
