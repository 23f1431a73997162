"""The real Windows TessalineUpdater.exe under Wine: Wine's own version
functions, process creation and taskkill, wxMSW's dialog and boxes, libcurl
and OpenSSL as the release links them. The installation lives in a directory
whose name holds blanks and Chinese characters; the application is a
MinGW-built stand-in that pumps messages and notes every start. Each row
checks the exit code, the boxes by caption, the installation's files and what
was started.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import e2e_support as e2e
import testserver
import wine_support as wine

OLD_FILES = {"resources/profile.json": "old profile", "keep.txt": "not in the package"}
NEW_FILES = {"resources/profile.json": "new profile", "plugins/新插件.dll": "plugin"}
PACKAGE = "Tessaline-1.2.4.zip"
OLD_VERSION = "1.2.3.0"
NEW_VERSION = "1.2.4.0"
# The race the application's end used to lose now and then (the image of a
# process being ended stays locked for a moment): enough full updates with
# the application running that one failure in three would show.
FULL_UPDATE_REPEATS = 8
# Rows run this many at a time, each in a prefix and under an X server of its
# own: most of a row is the progress dialog's clock, not the processor.
SESSIONS = 3

# Each row: installed (Tessaline.exe's file version), app_running, the hosts
# ("trusted", "untrusted": another CA's certificate, "refusing"), ca:
# "file" (TESSALINE_CA_FILE names the CA) or "store" / "none" (no CA file: the
# Windows store, with the CA added to the prefix's root store or not),
# package ("good", "tampered", "code page 437": named by a zip tool that
# writes names in the OEM code page, or "case clash": two names Windows takes
# for one), updater ("plain", or "no-code-page": a copy
# whose manifest has no UTF-8 code page), openssl_conf (an OpenSSL
# configuration file within reach), package_updater (the package carries a
# new TessalineUpdater.exe; rerun: the updater runs a second time), held (a
# file another program keeps open).
# Then: boxes (captions in order), dialog (whether the progress dialog showed),
# result ("new" or "old"), leftovers, started (versions of Tessaline.exe
# started by the updater).
ROWS = [
    dict(name="probe refused", probe="refusing", app_running=False, boxes=["错误提示"], result="old",
         started=[], dialog=False),
    dict(name="versions equal", installed=NEW_VERSION, boxes=[], result="old", started=[], dialog=False),
] + [
    dict(name="full update with the application running, run %d" % (i + 1), boxes=[], result="new",
         started=[NEW_VERSION])
    for i in range(FULL_UPDATE_REPEATS)
] + [
    dict(name="full update, manifest without the UTF-8 code page", updater="no-code-page", boxes=[],
         result="new", started=[NEW_VERSION]),
    dict(name="tampered package", package="tampered", boxes=["Message"], result="old", started=[OLD_VERSION]),
    # A version file that cannot be read is no reason to end the application:
    # no update, no box, the application left running.
    dict(name="untrusted certificate", version_host="untrusted", boxes=[], result="old", started=[],
         dialog=False),
    dict(name="no CA file: the CA in the Windows root store", ca="store", boxes=[], result="new",
         started=[NEW_VERSION]),
    dict(name="no CA file: the CA nowhere in the Windows root store", ca="none", boxes=[], result="old",
         started=[], dialog=False),
    # OpenSSL reads a configuration file from the folder its build named,
    # which any user may create on a Windows drive; OPENSSL_CONF names one
    # here that would let no connection to the server succeed.
    dict(name="an OpenSSL configuration file within reach is not read", openssl_conf=True, boxes=[],
         result="new", started=[NEW_VERSION]),
    # Windows lets a running program's file be renamed but not removed: the
    # new updater takes its place, the old one is removed at the next start.
    dict(name="a package carrying the updater", package_updater=True, boxes=[], result="new",
         started=[NEW_VERSION], rerun=True),
    # No copy could start (a full disk): the run goes on from the updater's
    # own file, moves it aside and the new one in; the old one, still
    # running, is removed at the next start.
    dict(name="a package carrying the updater, no copy started", package_updater=True, no_copy=True, boxes=[],
         result="new", started=[NEW_VERSION], rerun=True),
    # The version file was uploaded before the package: the application the
    # worker ended is started again, the old one.
    dict(name="the package is missing (404)", package="missing", boxes=["标题", "Error"], result="old",
         started=[OLD_VERSION]),
    # Windows' own search for a bare name gives up past 260 characters: the
    # version is read by the full path, so the second start is silent.
    dict(name="an installation path of 329 characters", long_path=329, boxes=[], result="new",
         started=[NEW_VERSION], rerun=True),
    # The names arrive under their Unicode names, not as code page bytes.
    dict(name="a package named in code page 437", package="code page 437", boxes=[], result="new",
         started=[NEW_VERSION]),
    # Windows would write the second Tessaline.exe over the first: the
    # package is refused before anything is installed.
    dict(name="a package with names that differ only in case", package="case clash", boxes=["Error"],
         result="old", started=[OLD_VERSION]),
    # The file that is moved aside last cannot be: the ones already moved go
    # back, the new ones go.
    dict(name="a file held open by another program", held="resources/profile.json", boxes=["Error"],
         result="old", started=[OLD_VERSION]),
]
OPENSSL_CONF_NO_COMMON_CIPHER = """openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = no_common_cipher
[no_common_cipher]
CipherString = aNULL
Ciphersuites = TLS_AES_128_CCM_8_SHA256
"""
RETIRED_UPDATER = "~TessalineUpdater.retired"

CODE_PAGE_ELEMENT = (b'<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8'
                     b'</activeCodePage>')


# 0x87 is "ç" and 0x9A "Ü" in code page 437.
CP437_NAME = "Fa\u00e7ade \u00dcbersicht.txt"
CP437_BYTES = b"Fa\x87ade \x9abersicht.txt"


def info_zip_package(root, files):
    """The package of files ({relative path: text or bytes}) zipped by
    Info-ZIP under the C locale, which stores every name's bytes unflagged:
    CP437_NAME as CP437_BYTES, as a zip tool on Windows stores it, the other
    names as UTF-8."""
    build = tempfile.mkdtemp(prefix="cp437-", dir=os.path.dirname(root))
    for relative, data in files.items():
        name = CP437_BYTES if relative == CP437_NAME else relative.encode("utf-8")
        path = os.path.join(build.encode(), b"Tessaline-1.2.4", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    package = os.path.join(root, "Tessaline", PACKAGE)
    os.makedirs(os.path.dirname(package), exist_ok=True)
    subprocess.run(["zip", "-qr", package, "Tessaline-1.2.4"], cwd=build, env=dict(os.environ, LANG="C"), check=True,
                   timeout=120)
    shutil.rmtree(build)
    return package


def updater_without_code_page(path):
    """A copy of the updater whose embedded manifest lacks the UTF-8 code
    page: the element is blanked out in place, so the resource keeps its
    size and the rest of the manifest stays valid XML."""
    with open(wine.windows_program("TessalineUpdater.exe"), "rb") as f:
        image = f.read()
    if image.count(CODE_PAGE_ELEMENT) != 1:
        raise AssertionError("the updater's manifest does not hold the code page element once")
    with open(path, "wb") as f:
        f.write(image.replace(CODE_PAGE_ELEMENT, b" " * len(CODE_PAGE_ELEMENT)))


class WindowsUpdateTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sessions = wine.start_sessions(SESSIONS)
        cls.base = tempfile.mkdtemp(prefix="tsl-wine-update-")
        cls.trusted = testserver.make_ca(os.path.join(cls.base, "ca"))
        cls.untrusted = testserver.make_ca(os.path.join(cls.base, "other-ca"))
        cls.publisher = e2e.Publisher(os.path.join(cls.base, "publisher"))
        cls.results = wine.run_rows_in_sessions(cls.sessions, ROWS, cls.run_row)

    @classmethod
    def stop_sessions(cls):
        for session in cls.sessions:
            session.stop()

    @classmethod
    def tearDownClass(cls):
        cls.stop_sessions()
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def run_row(cls, row, session):
        work = tempfile.mkdtemp(prefix="row-", dir=cls.base)
        install = os.path.join(work, e2e.INSTALL_SUBDIR)
        if row.get("long_path"):
            install = long_folder(install, row["long_path"])
        install = wine.make_installation(work, row.get("installed", OLD_VERSION), OLD_FILES, install)
        updater = os.path.join(install, "TessalineUpdater.exe")
        if row.get("updater") == "no-code-page":
            updater_without_code_page(updater)

        root = os.path.join(work, "server")
        files = dict(NEW_FILES, **{"Tessaline.exe": wine.standin_bytes(NEW_VERSION)})
        if row.get("package_updater"):
            with open(updater, "rb") as f:
                files["TessalineUpdater.exe"] = f.read() + wine.NEW_UPDATER_MARK
        if row.get("package") == "code page 437":
            files[CP437_NAME] = "named in code page 437"
            package = info_zip_package(root, files)
            cls.publisher.sign(package, "1.2.4")
        elif row.get("package") == "case clash":
            package = os.path.join(root, "Tessaline", PACKAGE)
            os.makedirs(os.path.dirname(package))
            with zipfile.ZipFile(package, "w") as z:
                for relative, data in dict(files, **{"TESSALINE.EXE": b"not the application"}).items():
                    z.writestr("Tessaline-1.2.4/" + relative, data)
            cls.publisher.sign_unchecked(package, "1.2.4")
        else:
            package = cls.publisher.publish(root, "1.2.4", files)
        if row.get("package") == "tampered":
            with open(package, "ab") as f:
                f.write(b"appended after signing")
        if row.get("package") == "missing":
            os.remove(package)

        starts_log = os.path.join(work, "starts.log")
        ca = row.get("ca", "file")
        if ca == "store":
            cls.trust_in_prefix(session, "add")
        try:
            version_tls = cls.untrusted if row.get("version_host") == "untrusted" else cls.trusted
            with testserver.start(root, tls=version_tls) as server, testserver.start(root) as probe:
                probe_url = (probe.url("") if row.get("probe") != "refusing"
                             else "http://127.0.0.1:%d/" % testserver.closed_port())
                env = wine.updater_env(server, probe_url, cls.publisher.public_key, starts_log)
                if ca == "file":
                    env["TESSALINE_CA_FILE"] = wine.winpath(cls.trusted["ca"])
                if row.get("no_copy"):
                    env["TESSALINE_TEST_NO_RUNNING_COPY"] = "1"
                if row.get("openssl_conf"):
                    openssl_conf = os.path.join(work, "openssl.cnf")
                    e2e.write_file(openssl_conf, OPENSSL_CONF_NO_COMMON_CIPHER)
                    env["OPENSSL_CONF"] = wine.winpath(openssl_conf)
                if row.get("app_running", True):
                    session.start(os.path.join(install, "Tessaline.exe"), env=env)
                    if not wine.wait_for(lambda: wine.read_starts(starts_log), 180):
                        raise AssertionError("the application did not start under Wine")
                if row.get("held"):
                    ready = os.path.join(work, "held")
                    session.start(wine.hold_file_tool(),
                                  [wine.winpath(os.path.join(install, row["held"])), wine.winpath(ready)], env=env)
                    if not wine.wait_for(lambda: os.path.exists(ready), 180):
                        raise AssertionError("hold_file did not open %s" % row["held"])
                before = e2e.snapshot(install)
                folders_before = folders(install)
                running_before = len(wine.read_starts(starts_log))
                # A rerun finds the copy this run went on in, and removes it.
                run = session.run(updater, env=env, cwd=work, timeout=300, keep_copies=bool(row.get("rerun")))
                run.before = before
                run.copies_left = sorted(name for name in os.listdir(install) if wine.COPY_FILE.match(name))
                run.after = {relative: data for relative, data in e2e.snapshot(install).items()
                             if relative not in run.copies_left}
                run.folders_before = folders_before
                run.folders_after = folders(install)
                run.files = files
                if row.get("rerun"):
                    run.rerun = session.run(updater, env=env, cwd=work, timeout=300)
                    run.after_rerun = e2e.snapshot(install)
                run.install = install
                # The updater's start waits until the started program is idle,
                # that is after it noted its start: no waiting here.
                run.started = [version for version, _ in wine.read_starts(starts_log)[running_before:]]
                run.requests = server.requests()
        finally:
            if ca == "store":
                cls.trust_in_prefix(session, "remove")
        return run

    @classmethod
    def trust_in_prefix(cls, session, action):
        result = session.run(wine.root_store_tool(), [action, wine.winpath(cls.trusted["ca"])],
                             answer_boxes=False, timeout=180)
        if result.exit_code != 0:
            raise AssertionError("root_store %s failed: %s" % (action, result.describe()))

    def test_rows(self):
        for row in ROWS:
            with self.subTest(row["name"]):
                run = self.results[row["name"]]
                if isinstance(run, Exception):
                    raise run
                why = run.describe()
                self.assertFalse(run.timed_out, why)
                self.assertEqual(run.exit_code, 0, why)
                self.assertEqual(run.boxes, row["boxes"], why)
                self.assertEqual(run.dialog, row.get("dialog", True), why)
                self.assertEqual(run.started, row["started"], why)
                self.check_installation(row, run, run.after)
                # CreateProcess starts no program past MAX_PATH: a run in an
                # installation that deep goes on from the updater's own file.
                if row.get("no_copy") or row.get("long_path"):
                    self.assertIn("this run goes on from the updater's own file.", run.stderr, why)
                    self.assertEqual(run.copies, 0, why)
                elif row["result"] == "new":
                    self.assertEqual(run.copies, 1, why)
                if row.get("rerun"):
                    # The new updater finds the versions equal: silent, and
                    # the old one it was started in place of is gone.
                    rerun = run.rerun
                    self.assertEqual((rerun.exit_code, rerun.boxes, rerun.dialog), (0, [], False), rerun.describe())
                    self.assertNotIn(RETIRED_UPDATER, run.after_rerun)
                    self.assertEqual(len(run.copies_left), 0 if row.get("no_copy") or row.get("long_path") else 1,
                                     run.copies_left)
                    self.assertFalse([name for name in run.after_rerun if wine.COPY_FILE.match(name)],
                                     sorted(run.after_rerun))
                    self.check_installation(row, run, run.after_rerun)

    def check_installation(self, row, run, after):
        after = dict(after)
        if row.get("no_copy") and RETIRED_UPDATER in after:
            # It ran the update: Windows keeps its file until the next start.
            self.assertEqual(after.pop(RETIRED_UPDATER), run.before["TessalineUpdater.exe"])
        # A run that went on in a copy of the updater leaves the old
        # updater's file to no process: it went with the backups.
        self.assertNotIn(RETIRED_UPDATER, after)
        for name in row.get("leftovers", []):
            self.assertIn(name, after, sorted(after))
            del after[name]
        expected = dict(run.before)
        if row["result"] == "new":
            expected.update({relative: data if isinstance(data, bytes) else data.encode("utf-8")
                             for relative, data in run.files.items()})
        self.assertEqual(sorted(after), sorted(expected))
        for relative in expected:
            self.assertEqual(after[relative], expected[relative], relative)
        # A rolled-back package leaves none of its folders behind either.
        expected_folders = set(run.folders_before)
        for relative in expected:
            expected_folders.update(parent for parent in parents(relative))
        self.assertEqual(run.folders_after, expected_folders)


def long_folder(base, length):
    """A folder below base whose Windows path is length characters long."""
    text = "Tessaline长路径" * 20
    folder = base
    remaining = length - len(wine.winpath(folder))
    while remaining > 0:
        # Each component costs a separator and at least one character.
        size = remaining - 1 if remaining - 1 <= 100 else (99 if remaining - 101 == 1 else 100)
        folder = os.path.join(folder, text[:size])
        remaining = length - len(wine.winpath(folder))
    assert len(wine.winpath(folder)) == length, wine.winpath(folder)
    return folder


def folders(directory):
    """The relative paths of every folder below directory."""
    return {os.path.relpath(os.path.join(base, name), directory)
            for base, names, _ in os.walk(directory) for name in names}


def parents(relative):
    parent = os.path.dirname(relative)
    while parent:
        yield parent
        parent = os.path.dirname(parent)


if __name__ == "__main__":
    unittest.main()
