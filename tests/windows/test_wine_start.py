"""The start of a run of the real Windows TessalineUpdater.exe under Wine:
two updaters at once, an installation the user cannot write (the elevated
copy, and the prompt refused), and what the built program declares to
Windows in its manifest and resources."""

import glob
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET

import e2e_support as e2e
import testserver
import wine_support as wine

OLD_VERSION = "1.2.3.0"
NEW_VERSION = "1.2.4.0"
OLD_FILES = {"resources/profile.json": "old profile"}
NEW_FILES = {"resources/profile.json": "new profile"}
SECOND_UPDATER = "Another updater is at work on this installation; this one ends."
ASKING = "cannot be written with this user's rights: asking for an administrator's."

ASM1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
WINDOWS_7 = "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def embedded_manifest(exe):
    with open(exe, "rb") as f:
        image = f.read()
    start = image.find(b"<?xml")
    end = image.find(b"</assembly>", start)
    if start < 0 or end < 0:
        raise AssertionError("no manifest in %s" % exe)
    return ET.fromstring(image[start:end + len(b"</assembly>")])


class Installation:
    """An installation of the stand-in application at 1.2.3.0 with the
    Windows updater beside it, and a publisher offering 1.2.4."""

    def __init__(self, work, publisher, folder=e2e.INSTALL_SUBDIR, new_updater=None):
        self.work = work
        self.path = os.path.join(work, folder)
        os.makedirs(self.path)
        self.updater = os.path.join(self.path, "TessalineUpdater.exe")
        shutil.copy2(wine.windows_program("TessalineUpdater.exe"), self.updater)
        shutil.copy2(wine.standin_app(OLD_VERSION), os.path.join(self.path, "Tessaline.exe"))
        for relative, text in OLD_FILES.items():
            e2e.write_file(os.path.join(self.path, relative), text)
        self.root = os.path.join(work, "server")
        files = dict(NEW_FILES, **{"Tessaline.exe": wine.standin_bytes(NEW_VERSION)})
        if new_updater:
            files["TessalineUpdater.exe"] = new_updater
        publisher.publish(self.root, "1.2.4", files)
        self.starts_log = os.path.join(work, "starts.log")

    def env(self, server, probe, ca, public_key):
        return {
            "TESSALINE_PROBE_URL": probe.url(""),
            "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
            "TESSALINE_PACKAGE_URL_PREFIX": server.url("Tessaline/Tessaline-"),
            "TESSALINE_VERIFICATION_KEY_FILE": wine.winpath(public_key),
            "TESSALINE_CA_FILE": wine.winpath(ca),
            "TESSALINE_STALL_SECONDS": "10",
            "TESSALINE_STANDIN_LOG": wine.winpath(self.starts_log),
        }

    def start_application(self, session, env):
        session.start(os.path.join(self.path, "Tessaline.exe"), env=env)
        if not wine.wait_for(lambda: wine.read_starts(self.starts_log), 180):
            raise AssertionError("the application did not start under Wine")

    def started_versions(self):
        return [version for version, _ in wine.read_starts(self.starts_log)]


class BuiltProgramTest(unittest.TestCase):
    """The manifest and resources as Windows reads them from the .exe."""

    def test_manifest(self):
        root = embedded_manifest(wine.windows_program("TessalineUpdater.exe"))
        levels = root.findall("%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel"
                              % (ASM3, ASM3, ASM3, ASM3))
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels], [("asInvoker", "false")])
        systems = {e.get("Id") for e in root.findall("%scompatibility/%sapplication/%ssupportedOS"
                                                      % (COMPATIBILITY, COMPATIBILITY, COMPATIBILITY))}
        self.assertTrue({WINDOWS_7, WINDOWS_10} <= systems, systems)
        settings = root.find("%sapplication/%swindowsSettings" % (ASM3, ASM3))
        self.assertEqual(settings.find(SETTINGS_2005 + "dpiAware").text, "true/pm")
        self.assertEqual(settings.find(SETTINGS_2016 + "dpiAwareness").text.split(",")[0].strip(), "PerMonitorV2")
        self.assertEqual(settings.find(SETTINGS_2016 + "longPathAware").text, "true")
        self.assertEqual(settings.find(SETTINGS_2019 + "activeCodePage").text, "UTF-8")

    def test_icon(self):
        work = tempfile.mkdtemp(prefix="tsl-resources-")
        try:
            rc = os.path.join(work, "resources.rc")
            subprocess.run(["x86_64-w64-mingw32-windres", "-i", wine.windows_program("TessalineUpdater.exe"),
                            "-O", "rc", "-o", rc], check=True, timeout=120)
            with open(rc, encoding="latin-1") as f:
                text = f.read()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        # The first icon group (type 14), the one Explorer shows, is the
        # one the dialog loads by name.
        groups = [line.split()[0].strip('"') for line in text.splitlines() if line.split()[1:2] == ["14"]]
        self.assertTrue(groups, "no icon resource")
        self.assertEqual(groups[0].upper(), "WXICON_AAA")


class TwoUpdatersTest(unittest.TestCase):

    def test_a_second_updater_ends_at_once(self):
        session = wine.Session()
        base = tempfile.mkdtemp(prefix="tsl-wine-two-")
        try:
            ca = testserver.make_ca(os.path.join(base, "ca"))
            publisher = e2e.Publisher(os.path.join(base, "publisher"))
            install = Installation(base, publisher)
            with testserver.start(install.root, tls=ca) as server, testserver.start(install.root) as probe:
                env = install.env(server, probe, ca["ca"], publisher.public_key)
                install.start_application(session, env)
                first = {}
                thread = threading.Thread(target=lambda: first.setdefault(
                    "run", session.run(install.updater, env=env, cwd=base, timeout=300)))
                thread.start()
                try:
                    # The first one holds the installation while its dialog runs.
                    self.assertTrue(wine.wait_for(lambda: any(w["title"] == wine.DIALOG_TITLE
                                                              for w in session.xserver.windows()), 180),
                                    "the first updater's dialog never showed")
                    second = session.run(install.updater, env=env, cwd=base, timeout=120, answer_boxes=False)
                finally:
                    thread.join()
            why = second.describe()
            self.assertEqual(second.exit_code, 0, why)
            self.assertEqual(second.stdout.splitlines(), [SECOND_UPDATER], why)
            run = first["run"]
            why = run.describe()
            self.assertEqual((run.exit_code, run.boxes), (0, []), why)
            self.assertEqual(e2e.snapshot(install.path)["resources/profile.json"], b"new profile", why)
            self.assertEqual(install.started_versions(), [OLD_VERSION, NEW_VERSION], why)
        finally:
            session.stop()
            shutil.rmtree(base, ignore_errors=True)


class ElevatedUpdateTest(unittest.TestCase):
    """The way through the administrator's prompt to a real update, with a
    package that carries the updater itself. Wine's "runas" gives no more
    rights, so a test build counts the installation as one only the elevated
    run can write. Windows never replaces a file a process runs from: the
    run that asks waits from a copy in the user's temporary folder, the
    elevated run goes on in a copy in the installation, and the updater's
    file is replaced by one rename."""

    def test_the_elevated_run_replaces_the_updater_and_the_user_gets_the_application_back(self):
        session = wine.Session()
        base = tempfile.mkdtemp(prefix="tsl-wine-elevated-")
        try:
            ca = testserver.make_ca(os.path.join(base, "ca"))
            publisher = e2e.Publisher(os.path.join(base, "publisher"))
            with open(wine.windows_program("TessalineUpdater.exe"), "rb") as f:
                new_updater = f.read() + wine.NEW_UPDATER_MARK
            install = Installation(base, publisher, new_updater=new_updater)
            with testserver.start(install.root, tls=ca) as server, testserver.start(install.root) as probe:
                env = install.env(server, probe, ca["ca"], publisher.public_key)
                env["TESSALINE_TEST_WRITABLE_ONLY_ELEVATED"] = "1"
                install.start_application(session, env)
                log = wine.UpdaterLog()
                run = session.run(install.updater, env=env, cwd=base, timeout=300)
                text = log.read()
            why = run.describe() + "\nlog:\n" + text
            self.assertFalse(run.timed_out, why)
            self.assertEqual(run.boxes, [], why)
            # In the order they ended: the one who asked, the elevated run
            # that handed its copy's process to the waiting copy, that copy,
            # which leaves the application to the waiting one, and the
            # waiting copy.
            self.assertEqual([(name.lower()[:26], code) for name, code in run.ends],
                             [("tessalineupdater.exe", 0), ("tessalineupdater.exe", run.ends[1][1]),
                              ("~tessalineupdater.running-", 3), ("~tessalineupdater.waiting-", 0)], why)
            self.assertEqual(run.ends[1][1] & 0xFF000000, 0x54000000, why)
            for line in (ASKING, "The wait for the administrator's run goes on in ",
                         "The updater with an administrator's rights goes on in a copy of itself.",
                         "The updater with an administrator's rights ended (code 3).", "was started again."):
                self.assertIn(line, text)
            installed = e2e.snapshot(install.path)
            self.assertEqual(installed.pop("TessalineUpdater.exe"), new_updater, why)
            self.assertEqual(installed.pop("resources/profile.json"), b"new profile", why)
            self.assertEqual(installed.pop("Tessaline.exe"), wine.standin_bytes(NEW_VERSION), why)
            # No backups, no journal, no updater set aside to remove later.
            self.assertEqual(installed, {}, why)
            self.assertEqual(install.started_versions(), [OLD_VERSION, NEW_VERSION], why)
        finally:
            session.stop()
            shutil.rmtree(base, ignore_errors=True)


class UnwritableInstallationTest(unittest.TestCase):
    """As a user who cannot write the installation folder, in a prefix of
    the user's own. Wine's "runas" starts the copy without a prompt and with
    the same rights: the elevated copy finds the folder closed too."""

    @classmethod
    def setUpClass(cls):
        cls.uid = e2e.test_user()
        cls.session = wine.Session(uid=cls.uid)
        cls.base = tempfile.mkdtemp(prefix="tsl-wine-unwritable-")
        os.chmod(cls.base, 0o755)
        cls.ca = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        for path in (cls.ca["ca"], cls.publisher.public_key):
            os.chmod(path, 0o644)
            e2e.give_to(os.path.dirname(path), cls.uid)

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def log_text(self):
        paths = glob.glob(os.path.join(self.session.local_app_data(), "Tessaline", "TessalineUpdater.log*"))
        text = ""
        for path in sorted(paths):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def run_unwritable(self, name, extra_env, runs=1):
        # Each test starts without a refusal kept by an earlier one.
        record = os.path.join(self.session.local_app_data(), "Tessaline", "elevation-refused")
        if os.path.exists(record):
            os.remove(record)
        work = tempfile.mkdtemp(prefix=name + "-", dir=self.base)
        os.chmod(work, 0o755)
        install = Installation(work, self.publisher)
        # The starts log is the user's to write; the installation stays root's.
        e2e.write_file(install.starts_log, "")
        os.chown(install.starts_log, self.uid, self.uid)
        before = e2e.snapshot(install.path)
        results = []
        with testserver.start(install.root, tls=self.ca) as server, testserver.start(install.root) as probe:
            env = install.env(server, probe, self.ca["ca"], self.publisher.public_key)
            env.update(extra_env)
            install.start_application(self.session, env)
            log_before = len(self.log_text())
            for _ in range(runs):
                results.append(self.session.run(install.updater, env=env, cwd=work, timeout=300))
            requests = server.requests()
        log = self.log_text()[log_before:]
        self.session.reset()
        for run in results:
            why = run.describe() + "\nlog:\n" + log
            self.assertEqual((run.exit_code, run.boxes, run.dialog), (0, [], False), why)
        # Nothing was ended, so nothing was started again: the application
        # the user had open runs on.
        self.assertEqual(install.started_versions(), [OLD_VERSION], log)
        self.assertEqual(e2e.snapshot(install.path), before, log)
        self.assertFalse([r for r in requests if r.endswith(".zip")], requests)
        return log

    def test_the_updater_starts_itself_elevated(self):
        log = self.run_unwritable("relaunch", {})
        self.assertIn(ASKING, log)
        self.assertIn("--elevated", log)  # the elevated copy's start line
        self.assertIn("Running with an administrator's rights.", log)
        self.assertIn("cannot be written even with an administrator's rights.", log)
        self.assertIn("The updater with an administrator's rights ended (code 0).", log)

    def test_a_refused_prompt_is_not_shown_again_for_that_version(self):
        log = self.run_unwritable("refused", {"TESSALINE_TEST_REFUSE_ELEVATION": "1"}, runs=2)
        self.assertEqual(log.count(ASKING), 1, log)
        self.assertIn("the administrator's rights were refused; not asking again for version 1.2.4 for a day.", log)
        self.assertIn("were refused less than a day ago; not asking again before then.", log)
        self.assertNotIn("--elevated", log)


if __name__ == "__main__":
    unittest.main()
