"""The Windows programs of the MinGW build, run under Wine for the tests.

    session = wine_support.Session()       # fails at once when Wine or the build is missing
    result = session.run(exe, args, env)  # boxes answered with Return, as on Linux
    session.reset()                       # ends every process of the prefix
    session.stop()

The Windows build is the one scripts/test.sh makes with the test overrides on;
its directory comes in TESSALINE_WINDOWS_BUILD_DIR. The Wine prefix is made
once per build directory (wineboot) and shared by the Windows tests, which
CTest runs one at a time (RESOURCE_LOCK): Wine's taskkill sees every process
of the prefix. Each Session has an X server of its own and one wineserver
for its whole life, with Wine's own services beside it: a wineserver started
afresh for each program costs about two seconds of processor time before the
program runs. The programs of a row, and whatever they started, are ended
between rows and at the end, so no row sees another's.
"""

import fcntl
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import e2e_support as e2e

WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
DIALOG_TITLE = e2e.DIALOG_TITLE
MINGW_CC = "x86_64-w64-mingw32-gcc"
MINGW_WINDRES = "x86_64-w64-mingw32-windres"
HERE = os.path.dirname(os.path.abspath(__file__))


class CannotRun(RuntimeError):
    """The Windows tests cannot run here; the message says why. Raised, never
    skipped: a run without them must not pass."""


def windows_build_dir():
    path = os.environ.get("TESSALINE_WINDOWS_BUILD_DIR", "")
    if not path:
        raise CannotRun("no Windows build: run the tests through scripts/test.sh, which builds it with "
                        "scripts/build-windows.sh (TESSALINE_WINDOWS_BUILD_DIR is empty)")
    for name in ("TessalineUpdater.exe", "tessaline-publish.exe"):
        if not os.path.isfile(os.path.join(path, name)):
            raise CannotRun("no %s in the Windows build %s: scripts/build-windows.sh did not finish" % (name, path))
    return path


def windows_program(name):
    return os.path.join(windows_build_dir(), name)


def winpath(path):
    """The Windows name Wine gives a Unix path (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def _wine():
    wine = shutil.which("wine")
    if not wine or not shutil.which("wineserver"):
        raise CannotRun("Wine is not installed (scripts/install-deps.sh installs wine and wine64)")
    return wine


def prefix_dir(uid=None, copy=None):
    """The shared prefix, the test user uid's own (Wine runs a prefix
    only for the user who owns it), or the copy of the shared one named copy."""
    if uid is not None:
        return os.path.join(user_home(uid), "wine-prefix")
    if copy is not None:
        return os.path.join(e2e.binary_dir(), "wine-prefix-" + copy)
    return os.path.join(e2e.binary_dir(), "wine-prefix")


def as_user(uid):
    """preexec_fn that makes a child the test user uid (and its group)."""
    if uid is None:
        return None

    def become():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return become


def user_home(uid):
    """A home folder of the test user uid's own, below the build tree: its
    Wine prefix and its runs' files live there."""
    return os.path.join(e2e.binary_dir(), "wine-user-%d" % uid)


def _base_env(display=None, uid=None, prefix=None):
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": user_home(uid) if uid is not None else os.environ.get("HOME", "/root"),
        "LANG": "C.UTF-8",
        "WINEPREFIX": prefix or prefix_dir(uid),
        "NO_AT_BRIDGE": "1",
    }
    if uid is not None:
        import pwd
        env["USER"] = env["LOGNAME"] = pwd.getpwuid(uid).pw_name
    env.update(WINE_ENV)
    if display:
        env["DISPLAY"] = display
    return env


def ensure_prefix(uid=None):
    """Makes the shared Wine prefix (or the test user uid's) unless a
    finished one is there."""
    _wine()
    prefix = prefix_dir(uid)
    ready = os.path.join(prefix, ".tessaline-ready")
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    if uid is not None:
        os.chown(os.path.dirname(prefix), uid, uid)
        e2e.give_to(os.path.dirname(prefix), uid)
    user = as_user(uid)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(ready):
            return prefix
        shutil.rmtree(prefix, ignore_errors=True)
        env = _base_env(uid=uid)
        result = subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=600, preexec_fn=user)
        if result.returncode != 0 or not os.path.isdir(os.path.join(prefix, "drive_c", "windows")):
            subprocess.run(["wineserver", "-w"], env=env, timeout=600, preexec_fn=user)
            raise CannotRun("wineboot could not make the prefix %s: %s"
                            % (prefix, result.stdout.decode(errors="replace")))
        # A crash ends the program with its exit code instead of a debugger
        # window that nobody closes. The wineserver wineboot started still
        # runs: reg does not start another one.
        subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t",
                        "REG_DWORD", "/d", "0", "/f"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=600, check=True, preexec_fn=user)
        subprocess.run(["wineserver", "-w"], env=env, timeout=600, preexec_fn=user)
        with open(ready, "w") as f:
            f.write("made by the test run\n")
    return prefix


def ensure_prefix_copies(names):
    """Copies of the shared prefix, one for each of names, made unless a
    finished one is there (a copy costs a second or two of processor time, a
    wineboot several times that). Returns their paths. Every session of the
    shared prefix must have stopped: its wineserver writes the registry
    files that are copied."""
    source = ensure_prefix()
    copies = []
    for name in names:
        copy = prefix_dir(copy=name)
        with open(copy + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.exists(os.path.join(copy, ".tessaline-ready")):
                shutil.rmtree(copy, ignore_errors=True)
                partial = copy + ".partial"
                shutil.rmtree(partial, ignore_errors=True)
                for action in ("-k", "-w"):
                    subprocess.run(["wineserver", action], env=_base_env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=600)
                subprocess.run(["cp", "-a", source, partial], check=True, timeout=600)
                os.rename(partial, copy)
        copies.append(copy)
    return copies


# ---------------------------------------------------------------------------
# The stand-in application
# ---------------------------------------------------------------------------

_VERSION_RC = """#include <winver.h>
{language}1 VERSIONINFO
FILEVERSION {commas}
PRODUCTVERSION {commas}
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "FileVersion", "{text}"
      VALUE "ProductName", "Tessaline"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""


def version_rc(version, language=None):
    """A resource script of one version resource for file version A.B.C.D,
    in the language "PRIMARY, SUB" when one is given."""
    return _VERSION_RC.format(language="LANGUAGE %s\n" % language if language else "",
                              commas=version.replace(".", ","), text=version)

_build_lock = threading.Lock()


def _compile_and_link(compiler, sources, objects, out, compile_flags, link_flags, work):
    """Compiles each source on its own, through ccache when there is one
    (scripts/test.sh keeps its cache between runs; a compile that also links
    is never cached), and links the objects into out."""
    cache = [shutil.which("ccache")] if shutil.which("ccache") else []
    compiled = []
    for index, source in enumerate(sources):
        obj = os.path.join(work, "%d-%s.o" % (index, os.path.splitext(os.path.basename(source))[0]))
        subprocess.run([*cache, compiler, *compile_flags, "-c", source, "-o", obj], check=True)
        compiled.append(obj)
    subprocess.run([compiler, *compile_flags, *compiled, *objects, "-o", out, *link_flags], check=True)


def _mingw_build(exe, sources, flags=(), rc_text=None):
    """Builds exe from C sources with MinGW unless it is there already and
    newer than they are."""
    paths = [os.path.join(HERE, "windows", s) for s in sources]
    with _build_lock:
        if os.path.isfile(exe) and os.path.getmtime(exe) >= max(os.path.getmtime(p) for p in paths):
            return exe
        for tool in (MINGW_CC, MINGW_WINDRES):
            if not shutil.which(tool):
                raise CannotRun("%s is missing (scripts/install-deps.sh installs it)" % tool)
        directory = os.path.dirname(exe)
        os.makedirs(directory, exist_ok=True)
        work = tempfile.mkdtemp(dir=directory)
        try:
            objects = []
            if rc_text is not None:
                rc = os.path.join(work, "resources.rc")
                with open(rc, "w") as f:
                    f.write(rc_text)
                objects.append(os.path.join(work, "resources.o"))
                subprocess.run([MINGW_WINDRES, "-i", rc, "-o", objects[-1]], check=True)
            built = os.path.join(work, os.path.basename(exe))
            _compile_and_link(MINGW_CC, paths, objects, built, ["-O2", *[f for f in flags if f.startswith("-D")]],
                              ["-s", *[f for f in flags if not f.startswith("-D")]], work)
            os.replace(built, exe)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return exe


def standin_app(version, refuses_termination=False):
    """Path of a MinGW-built Tessaline.exe carrying file version `version`
    (A.B.C.D), built once per build directory; refuses_termination: one
    whose process no taskkill /F can end."""
    variant = version + ("-refuses-termination" if refuses_termination else "")
    exe = os.path.join(e2e.binary_dir(), "windows-helpers", variant, "Tessaline.exe")
    flags = ["-mwindows", '-DSTANDIN_VERSION="%s"' % version]
    if refuses_termination:
        flags += ["-DSTANDIN_REFUSES_TERMINATION", "-ladvapi32"]
    return _mingw_build(exe, ["standin_app.c"], flags, rc_text=version_rc(version))


def root_store_tool():
    """root_store.exe: adds a certificate to the prefix's root store or removes it."""
    exe = os.path.join(e2e.binary_dir(), "windows-helpers", "root_store.exe")
    return _mingw_build(exe, ["root_store.c"], ["-lcrypt32", "-ladvapi32"])


def hold_file_tool():
    """hold_file.exe FILE MARKER: keeps FILE open without delete sharing, as
    another program would, and writes MARKER once it holds it."""
    exe = os.path.join(e2e.binary_dir(), "windows-helpers", "hold_file.exe")
    return _mingw_build(exe, ["hold_file.c"], ["-municode"])


def platform_probe():
    """platform_probe.exe: the Windows half of the portability layer as the
    updater links it, compiled here from the sources (it needs none of the
    libraries of the full Windows build)."""
    source = e2e.source_dir()
    sources = [os.path.join(source, "tests", "windows", "platform_probe.cpp"),
               os.path.join(source, "src", "update", "platform_win.cpp")]
    exe = os.path.join(e2e.binary_dir(), "windows-helpers", "platform_probe.exe")
    with _build_lock:
        newest = max(os.path.getmtime(path) for path in sources + [os.path.join(source, "src", "update", "platform.h")])
        if os.path.isfile(exe) and os.path.getmtime(exe) >= newest:
            return exe
        compiler = MINGW_CC.replace("-gcc", "-g++-posix")
        if not shutil.which(compiler):
            raise CannotRun("%s is missing (scripts/install-deps.sh installs it)" % compiler)
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        built = exe + ".new"
        work = tempfile.mkdtemp(dir=os.path.dirname(exe))
        try:
            _compile_and_link(compiler, sources, [], built, ["-std=c++17", "-O1", "-I", os.path.join(source, "src")],
                              ["-s", "-static", "-lversion", "-lshell32", "-lwinhttp"], work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        os.replace(built, exe)
    return exe


def make_installation(work, version, files, install=None):
    """An installation below work in a path with blanks and Chinese
    characters (or at install): a copy of the build's TessalineUpdater.exe,
    a stand-in Tessaline.exe of file version `version` and files
    ({relative: text}). Returns its path."""
    install = install or os.path.join(work, e2e.INSTALL_SUBDIR)
    os.makedirs(install)
    shutil.copy2(windows_program("TessalineUpdater.exe"), os.path.join(install, "TessalineUpdater.exe"))
    shutil.copy2(standin_app(version), os.path.join(install, "Tessaline.exe"))
    for relative, text in files.items():
        e2e.write_file(os.path.join(install, relative), text)
    return install


def updater_env(server, probe_url, public_key, starts_log):
    """The test overrides that point the Windows updater at server (the
    version file and the packages below Tessaline/), the probe at probe_url,
    the check at the publisher's public_key, and the stand-in application's
    notes of its starts at starts_log."""
    return {
        "TESSALINE_PROBE_URL": probe_url,
        "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
        "TESSALINE_PACKAGE_URL_PREFIX": server.url("Tessaline/Tessaline-"),
        "TESSALINE_VERIFICATION_KEY_FILE": winpath(public_key),
        "TESSALINE_STALL_SECONDS": "10",
        "TESSALINE_STANDIN_LOG": winpath(starts_log),
    }


def standin_bytes(version):
    with open(standin_app(version), "rb") as f:
        return f.read()


def read_starts(log_path):
    """The starts the stand-ins noted: list of (version, pid)."""
    if not os.path.exists(log_path):
        return []
    with open(log_path, encoding="utf-8", errors="replace") as f:
        return [tuple(line.split()[1:3]) for line in f.read().splitlines() if line.startswith("started ")]


# ---------------------------------------------------------------------------
# Running programs
# ---------------------------------------------------------------------------

class Result:
    def __init__(self):
        self.exit_code = None
        self.stdout = ""
        self.stderr = ""
        self.boxes = []
        self.dialog = False
        self.timed_out = False
        self.windows_seen = []
        self.copies = 0
        self.ends = []

    def describe(self):
        return ("exit %r, boxes %r, dialog %r, timed out %r, windows %r\nstdout:\n%s\nstderr:\n%s"
                % (self.exit_code, self.boxes, self.dialog, self.timed_out, self.windows_seen, self.stdout,
                   self.stderr))


def wait_for(condition, timeout, interval=0.1):
    """Polls condition until it holds or timeout seconds pass; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class UpdaterLog:
    """The lines the updater adds to its log in the prefix (Wine sets
    LOCALAPPDATA itself) from now on; read() also finds them when the log
    was rotated meanwhile."""

    def __init__(self, prefix=None):
        """prefix: the prefix the updater runs in (the shared one when None)."""
        folder = os.path.join(prefix or prefix_dir(), "drive_c", "users", pwd.getpwuid(os.getuid()).pw_name,
                              "AppData", "Local")
        self.path = os.path.join(folder, "Tessaline", "TessalineUpdater.log")
        self.start = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def read(self):
        def text(path, offset):
            if not os.path.exists(path):
                return ""
            with open(path, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace")
        current = os.path.getsize(self.path) if os.path.exists(self.path) else 0
        if current >= self.start:
            return text(self.path, self.start)
        return text(self.path + ".1", self.start) + text(self.path, 0)


# Wine's own programs, which the wineserver starts with the first program of
# a prefix and which hold no state of a row: a reset leaves them running.
WINE_SERVICES = frozenset(["services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe",
                           "explorer.exe"])


# What a package's TessalineUpdater.exe adds to the one built, to be told
# apart from it once installed.
NEW_UPDATER_MARK = b"\0the updater of the new release"

# The copies of itself an updater runs from (in the installation, and in the
# user's temporary folder while it waits for the elevated run), by their own
# names or, in an installation deeper than MAX_PATH, their 8.3 short names
# (~TESSA~1.EXE).
COPY_IMAGE_PREFIX = "~tessa"
COPY_FILE = re.compile(r"~TessalineUpdater\.(running|waiting)-[0-9]+\.exe\Z")


def _image_name(argv):
    """The program a Wine process runs, as its lowercase file name: a
    process still starting shows the loader first, then the program."""
    for arg in argv:
        name = arg.replace("\\", "/").rsplit("/", 1)[-1].lower()
        if name.endswith(".exe"):
            return name
    return argv[0].rsplit("/", 1)[-1].lower() if argv else ""


def _prefix_processes(prefix):
    """{pid: image name} of the running Linux processes of the Wine prefix
    (every Wine process, the ones Windows programs start included, carries
    WINEPREFIX), the wineserver left out."""
    wanted = ("WINEPREFIX=" + prefix).encode()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
            with open("/proc/%s/stat" % entry, "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        image = _image_name(argv)
        if state != b"Z" and not image.startswith("wineserver"):
            found[int(entry)] = image
    return found


def _end_processes(pids, timeout):
    """Kills pids and waits until they have ended (their exits, not a poll
    interval, wake the wait); the pids still there after timeout seconds."""
    waiting = {}
    for pid in pids:
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            signal.pidfd_send_signal(fd, signal.SIGKILL)
        except ProcessLookupError:
            pass
        waiting[fd] = pid
    deadline = time.monotonic() + timeout
    try:
        while waiting:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select(list(waiting), [], [], left)
            for fd in ready:
                os.close(fd)
                del waiting[fd]
    finally:
        for fd in waiting:
            os.close(fd)
    return sorted(waiting.values())


def start_sessions(count):
    """count sessions side by side: the shared prefix and count - 1 copies of
    it. One that cannot start stops those already started."""
    copies = ensure_prefix_copies([str(n) for n in range(2, count + 1)])
    sessions = []
    try:
        for prefix in [None] + copies:
            sessions.append(Session(prefix=prefix))
    except BaseException:
        for session in sessions:
            session.stop()
        raise
    return sessions


def run_rows_in_sessions(sessions, rows, run_row):
    """run_row(row, session) for each row, as many at a time as there are
    sessions (each with a prefix and an X server of its own, so no row's
    taskkill or boxes reach another's), each session's processes ended after
    each of its rows. A run mostly waits on the progress dialog's clock.
    Returns {row name: result or the exception}."""
    pending = list(rows)
    results = {}
    lock = threading.Lock()

    def work(session):
        while True:
            with lock:
                if not pending:
                    return
                row = pending.pop(0)
            try:
                results[row["name"]] = run_row(row, session)
            except Exception as error:
                results[row["name"]] = error
            finally:
                session.reset()

    threads = [threading.Thread(target=work, args=(session,)) for session in sessions]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def run_rows(session, rows, run_row):
    """run_row(row) for each row, one after another (the prefix is shared),
    with the prefix's processes ended after each. Returns {row name: result
    or the exception}, for the rows' subtests to report."""
    results = {}
    for row in rows:
        try:
            results[row["name"]] = run_row(row)
        except Exception as error:
            results[row["name"]] = error
        finally:
            session.reset()
    return results


class Session:
    """A private X server and the shared prefix (or a copy of it), for one
    test module."""

    def __init__(self, needs_build=True, uid=None, prefix=None):
        """uid: run every program as that test user, in a prefix of its own;
        prefix: a copy of the shared prefix (ensure_prefix_copies) instead."""
        if needs_build:
            windows_build_dir()
        self.uid = uid
        self.prefix = prefix or ensure_prefix(uid)
        self.xserver = e2e.XServer()
        self.env = _base_env(self.xserver.display, uid, self.prefix)
        self._started = []
        try:
            # A server left by an earlier session would hand this session's
            # programs Wine's services with another X server's display.
            self._wineserver("-k")
            self._wineserver("-w")
            # Persistent while this session's programs come and go; a minute
            # after the last one (a session that never stopped) it ends.
            self._wineserver("-p60")
        except BaseException:
            self.xserver.stop()
            raise

    def _wineserver(self, *args):
        subprocess.run(["wineserver", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120, preexec_fn=as_user(self.uid))

    def local_app_data(self):
        """The prefix user's %LOCALAPPDATA% as a Unix path."""
        users = os.path.join(self.prefix, "drive_c", "users")
        name = self.env.get("USER") or "root"
        return os.path.join(users, name, "AppData", "Local")

    def _env(self, extra):
        env = dict(self.env)
        env.update(extra or {})
        return env

    def start(self, exe, args=(), env=None, cwd=None):
        """Starts a Windows program without waiting for it."""
        process = subprocess.Popen([_wine(), exe, *args], env=self._env(env), cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=as_user(self.uid))
        self._started.append(process)
        return process

    def run(self, exe, args=(), env=None, cwd=None, timeout=300, answer_boxes=True, keep_copies=False):
        """Runs a Windows program to its end, answering each box with Return.
        An updater that goes on in copies of itself ends with the last of
        them: the exit code is the first a copy ended with other than 0 (or
        -1 for a copy that ended without a word, as a crash does), else the
        program's own. The copies it left beside exe are removed unless
        keep_copies (the next start removes them)."""
        result = Result()
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
                tempfile.NamedTemporaryFile(prefix="tsl-exits-", suffix=".txt", delete=False) as exits:
            os.chmod(exits.name, 0o666)
            env = dict(env or {}, TESSALINE_TEST_EXIT_RECORD=winpath(exits.name))
            answered = set()
            copies_seen = set()
            deadline = time.monotonic() + timeout

            def copies_of_the_prefix():
                return {pid: image for pid, image in _prefix_processes(self.prefix).items()
                        if image.startswith(COPY_IMAGE_PREFIX)}

            # Another run's copies (a first updater's, beside this second one) are not this run's.
            others = set(copies_of_the_prefix())

            def copies_running():
                # A copy is told by its file name, which holds its Windows
                # process id: Wine starts a program through a short-lived
                # fork of its parent, which shows the parent's name.
                running = {pid: image for pid, image in copies_of_the_prefix().items() if pid not in others}
                copies_seen.update(running.values())
                return set(running)

            process = subprocess.Popen([_wine(), exe, *args], env=self._env(env), cwd=cwd,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err, preexec_fn=as_user(self.uid))
            self._started.append(process)

            while (process.poll() is None or copies_running()) and time.monotonic() < deadline:
                if answer_boxes:
                    for window in self.xserver.windows():
                        if window["title"] not in result.windows_seen:
                            result.windows_seen.append(window["title"])
                        if window["title"] == DIALOG_TITLE:
                            result.dialog = True
                        elif window["id"] not in answered:
                            answered.add(window["id"])
                            result.boxes.append(window["title"])
                            self.xserver.press_return(window["id"])
                time.sleep(0.05)
            if process.poll() is None or copies_running():
                result.timed_out = True
                process.kill()
                _end_processes(copies_running(), 60)
            own = process.wait()
            with open(exits.name, encoding="utf-8", errors="replace") as f:
                ends = [line.split() for line in f.read().splitlines() if len(line.split()) == 3]
            os.remove(exits.name)
            result.ends = [(name, int(code)) for _, name, code in ends]
            copy_codes = [int(code) for _, name, code in ends if name.lower().startswith(COPY_IMAGE_PREFIX)]
            recorded = {name.lower() for _, name, _ in ends}
            result.copies = len(copies_seen)
            failed = [code for code in copy_codes if code != 0]
            if failed:
                result.exit_code = failed[0]
            elif copies_seen - recorded:
                result.exit_code = -1
            else:
                result.exit_code = own
            out.seek(0)
            err.seek(0)
            result.stdout = out.read().decode("utf-8", "replace")
            result.stderr = err.read().decode("utf-8", "replace")
        if not keep_copies:
            folder = os.path.dirname(exe)
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                if COPY_FILE.match(name):
                    os.remove(os.path.join(folder, name))
        return result

    def reset(self):
        """Ends every process of the prefix but the wineserver and Wine's
        own services (the ones the programs started included) and waits
        until they are gone."""
        # A program being ended may have started another meanwhile: until
        # none is left.
        for _ in range(20):
            doomed = [pid for pid, image in _prefix_processes(self.prefix).items() if image not in WINE_SERVICES]
            if not doomed:
                break
            left = _end_processes(doomed, 60)
            if left:
                raise RuntimeError("processes %r of the prefix %s did not end" % (left, self.prefix))
        else:
            raise RuntimeError("the prefix %s keeps starting programs" % self.prefix)
        self._reap()

    def _reap(self):
        for process in self._started:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self._started = []

    def stop(self):
        """Ends every process of the prefix, the wineserver included."""
        try:
            self._wineserver("-k")
            self._wineserver("-w")
            self._reap()
        finally:
            self.xserver.stop()
