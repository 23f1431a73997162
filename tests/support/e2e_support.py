"""End-to-end runs of the real TessalineUpdater: a private X server, a
temporary installation, a local publisher server, a fake `wine` that records
what it was asked to start and a running stand-in application that the
updater must kill.

A run goes like this (see run_updater):
  * each run has an X server of its own (Xvfb, 1280x1024x24), so runs in
    parallel threads cannot take each other's boxes or keyboard focus;
  * the updater runs in a PID namespace of its own when the system allows one
    (unshare), with the stand-in application beside it, so its `taskkill` sees
    only that application and never another test's process of the same name;
    the namespace's first process is this file run as a script (the "runner",
    see _runner_main), which reaps every process of the run and writes what
    happened to a JSON file;
  * while the updater runs, the test side watches the X server: every message
    box that appears is recorded by its caption and dismissed with a real key
    press (Return, after giving the box the keyboard focus), and the progress
    dialog's geometry and a screenshot are taken when it first shows.

Run as a script: `python3 e2e_support.py run PLAN.json` is the runner.
"""

import base64
import ctypes
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

SCREEN = (1280, 1024)
DIALOG_TITLE = "Progress"
DIALOG_SIZE = (500, 70)
# A path with blanks and characters outside ASCII, as installations have.
INSTALL_SUBDIR = os.path.join("Program Files", "Tessaline 测试 é")


def binary_dir():
    return os.environ["TESSALINE_BINARY_DIR"]


def source_dir():
    return os.environ["TESSALINE_SOURCE_DIR"]


def artifact_dir():
    path = os.path.join(binary_dir(), "e2e-artifacts")
    os.makedirs(path, exist_ok=True)
    return path


# ---------------------------------------------------------------------------
# X server and windows
# ---------------------------------------------------------------------------

class XServer:
    """A private Xvfb; .display is its DISPLAY value."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self._proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp",
             "-noreset"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            self._proc.kill()
            self._proc.wait()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.strip().decode()
        self._x = _XDisplay(self.display)

    def stop(self):
        self._x.close()
        self._proc.terminate()
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()

    def windows(self):
        """Mapped top-level windows: list of dict(id, title, x, y, width, height)."""
        return self._x.mapped_toplevels()

    def close_window(self, window_id):
        """What a close box does: asks the window to close (WM_DELETE_WINDOW)."""
        self._x.send_delete(window_id)

    def press_return(self, window_id):
        """A real key press (XTEST) into window_id, after giving it the focus."""
        env = dict(os.environ, DISPLAY=self.display)
        subprocess.run(["xdotool", "windowfocus", str(window_id)], env=env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def screenshot(self, window_id, path):
        env = dict(os.environ, DISPLAY=self.display)
        result = subprocess.run(["import", "-window", str(window_id), path], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return result.returncode == 0


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_IS_VIEWABLE = 2
_CLIENT_MESSAGE = 33


def _load_xlib():
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
    x.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
        ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(_XEvent)]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XSetErrorHandler.restype = ctypes.c_void_p
    x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    # Parallel runs watch their displays from threads of their own, and Xlib
    # keeps process-wide state besides each display's.
    x.XInitThreads()
    return x


_XLIB = None
_XLIB_LOCK = threading.Lock()
# The error handler is one per process in Xlib, so it lives as long as the
# module: a handler owned by one display's object would be freed with it
# while Xlib still calls it for every other display. A window that vanishes
# between listing and asking gives BadWindow, and Xlib's default handler
# would end this process.
_IGNORE_X_ERRORS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)


def _xlib():
    global _XLIB
    with _XLIB_LOCK:
        if _XLIB is None:
            x = _load_xlib()
            x.XSetErrorHandler(ctypes.cast(_IGNORE_X_ERRORS, ctypes.c_void_p))
            _XLIB = x
        return _XLIB


class _XDisplay:
    """The few Xlib calls the tests need, through ctypes (xdotool cannot
    match window titles outside ASCII, and sends no WM_DELETE_WINDOW)."""

    def __init__(self, display):
        x = _xlib()
        self._x = x
        self._lock = threading.Lock()
        self._dpy = x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise RuntimeError("cannot open display " + display)
        self._root = x.XDefaultRootWindow(self._dpy)
        self._atoms = {name: x.XInternAtom(self._dpy, name.encode(), 0)
                       for name in ("_NET_WM_NAME", "WM_NAME", "WM_PROTOCOLS", "WM_DELETE_WINDOW")}

    def close(self):
        with self._lock:
            if self._dpy:
                self._x.XCloseDisplay(self._dpy)
                self._dpy = None

    def _title(self, window):
        for name in ("_NET_WM_NAME", "WM_NAME"):
            actual_type = ctypes.c_ulong()
            actual_format = ctypes.c_int()
            count = ctypes.c_ulong()
            after = ctypes.c_ulong()
            data = ctypes.c_void_p()
            status = self._x.XGetWindowProperty(self._dpy, window, self._atoms[name], 0, 4096, 0, 0,
                                                ctypes.byref(actual_type), ctypes.byref(actual_format),
                                                ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
            if status == 0 and data.value:
                raw = ctypes.string_at(data.value, count.value)
                self._x.XFree(data)
                if raw:
                    return raw.decode("utf-8", "replace")
        return ""

    def mapped_toplevels(self):
        with self._lock:
            root_return = ctypes.c_ulong()
            parent = ctypes.c_ulong()
            children = ctypes.POINTER(ctypes.c_ulong)()
            count = ctypes.c_uint()
            if not self._x.XQueryTree(self._dpy, self._root, ctypes.byref(root_return), ctypes.byref(parent),
                                      ctypes.byref(children), ctypes.byref(count)):
                return []
            ids = [children[i] for i in range(count.value)]
            if children:
                self._x.XFree(children)
            found = []
            for window in ids:
                attributes = _XWindowAttributes()
                if not self._x.XGetWindowAttributes(self._dpy, window, ctypes.byref(attributes)):
                    continue
                if attributes.map_state != _IS_VIEWABLE or attributes.override_redirect:
                    continue
                found.append({"id": window, "title": self._title(window), "x": attributes.x, "y": attributes.y,
                              "width": attributes.width, "height": attributes.height})
            return found

    def send_delete(self, window):
        with self._lock:
            event = _XEvent()
            event.xclient.type = _CLIENT_MESSAGE
            event.xclient.send_event = 1
            event.xclient.window = window
            event.xclient.message_type = self._atoms["WM_PROTOCOLS"]
            event.xclient.format = 32
            event.xclient.data[0] = self._atoms["WM_DELETE_WINDOW"]
            event.xclient.data[1] = 0  # CurrentTime
            self._x.XSendEvent(self._dpy, window, 0, 0, ctypes.byref(event))
            self._x.XSync(self._dpy, 0)


# ---------------------------------------------------------------------------
# Installation, stand-ins and the publisher
# ---------------------------------------------------------------------------

def make_pe(path, file_version):
    import make_pe as pe
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pe.write_pe(path, file_version)


def wait_until(condition, timeout, interval=0.05):
    """Polls condition until it holds or timeout seconds pass; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


TEST_USER = "tessaline-test"
_user_lock = threading.Lock()


def test_user():
    """The uid of an ordinary user made for the tests (the suite runs as
    root, which may write anywhere): made once, kept for later runs."""
    import pwd
    with _user_lock:
        try:
            return pwd.getpwnam(TEST_USER).pw_uid
        except KeyError:
            pass
        # Another test process may make it at the same moment: useradd's own
        # lock lets one win, and the other then finds it.
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        TEST_USER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return pwd.getpwnam(TEST_USER).pw_uid


def give_to(path, uid):
    """Makes path (and everything below it) uid's, and every folder above it
    passable, as a user's own folder is."""
    for base, dirs, files in os.walk(path):
        for name in dirs + files:
            os.lchown(os.path.join(base, name), uid, uid)
    os.chown(path, uid, uid)
    parent = os.path.dirname(os.path.abspath(path))
    while parent != "/":
        os.chmod(parent, os.stat(parent).st_mode | 0o755)
        parent = os.path.dirname(parent)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def snapshot(directory):
    """{relative path: bytes} of every file below directory."""
    files = {}
    for base, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, directory)] = f.read()
    return files


def tree(directory):
    """{relative path: entry} of everything below directory: ("dir",) for a
    folder, ("file", bytes, executable) for a file."""
    found = {}
    for base, names, files in os.walk(directory):
        for name in names:
            found[os.path.relpath(os.path.join(base, name), directory)] = ("dir",)
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, directory)] = ("file", f.read(), bool(os.stat(path).st_mode & 0o111))
    return found


def tree_difference(expected, actual):
    """The paths where two trees differ, for failure messages."""
    return sorted("%s: %s" % (path, "missing" if path not in actual else "added" if path not in expected
                               else "different")
                  for path in set(expected) | set(actual) if expected.get(path) != actual.get(path))


def mount_tmpfs(path, size_bytes):
    """Mounts a tmpfs of size_bytes at path (made when missing); False when
    the machine does not let the tests mount one (it needs root)."""
    os.makedirs(path, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size_bytes, "tmpfs", path],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode == 0


def unmount(path):
    """Unmounts path lazily, so a process still holding a file there does
    not keep it from going."""
    subprocess.run(["umount", "-l", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_installation(base, file_version="1.2.3.0", extra_files=None, updater=None):
    """An installation directory below base: the updater (updater: the path
    of another build's) and the taskkill stand-in copied from the build,
    Tessaline.exe at file_version (None: no executable) and extra_files
    ({relative path: text})."""
    install = os.path.join(base, INSTALL_SUBDIR)
    os.makedirs(install)
    shutil.copy2(updater or os.path.join(binary_dir(), "TessalineUpdater"), os.path.join(install, "TessalineUpdater"))
    shutil.copy2(os.path.join(binary_dir(), "taskkill"), os.path.join(install, "taskkill"))
    if file_version:
        make_pe(os.path.join(install, "Tessaline.exe"), file_version)
    for relative, text in (extra_files or {}).items():
        write_file(os.path.join(install, relative), text)
    return install


def make_fake_wine(bin_dir):
    """A `wine` that records each start (time and arguments) in the file
    named by $TESSALINE_E2E_WINE_LOG, then ends: what the updater asked to be
    started is all the tests look at."""
    os.makedirs(bin_dir, exist_ok=True)
    path = os.path.join(bin_dir, "wine")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "{\n"
                "  printf 'START %s\\n' \"$(date +%s.%N)\"\n"
                "  for arg in \"$@\"; do printf 'ARG %s\\n' \"$arg\"; done\n"
                "  printf 'END\\n'\n"
                "} >> \"$TESSALINE_E2E_WINE_LOG\"\n")
    os.chmod(path, 0o755)
    return path


def read_wine_log(path):
    """The starts recorded by the fake wine: list of dict(time, args)."""
    starts = []
    if not os.path.exists(path):
        return starts
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("START "):
                current = {"time": float(line[6:]), "args": []}
            elif line.startswith("ARG ") and current is not None:
                current["args"].append(line[4:])
            elif line == "END" and current is not None:
                starts.append(current)
                current = None
    return starts


def make_running_app(directory):
    """A program whose process name is Tessaline.exe (a copy of sleep), as the
    application the updater must stop."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "Tessaline.exe")
    shutil.copy2(shutil.which("sleep"), path)
    return path


def installed_package(old, package):
    """The tree old becomes once package is installed over it: its files in
    place (a replaced file keeps its mode), its folders made."""
    new = dict(old)
    stem = os.path.splitext(os.path.basename(package))[0]
    with zipfile.ZipFile(package) as z:
        for info in z.infolist():
            name = info.filename
            if not info.flag_bits & 0x800:
                # Info-ZIP stores UTF-8 names without saying so; the updater
                # reads every name as UTF-8.
                name = name.encode("cp437").decode("utf-8")
            relative = name[len(stem) + 1:].rstrip("/")
            if not relative:
                continue
            parts = relative.split("/")
            for depth in range(1, len(parts) if not info.is_dir() else len(parts) + 1):
                new[os.path.join(*parts[:depth])] = ("dir",)
            if not info.is_dir():
                kept = old.get(relative, ("file", b"", False))
                new[relative] = ("file", z.read(info), kept[2])
    return new


class Publisher:
    """Signing keys and packages made with the build's tessaline-publish."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.private_key = os.path.join(directory, "publisher-private.pem")
        self.public_key = os.path.join(directory, "publisher-public.pem")
        self._publish("keygen", self.private_key, self.public_key)

    def _publish(self, *args):
        tool = os.path.join(binary_dir(), "tessaline-publish")
        # The tool signs only with the key of the updater it was built with:
        # the test build's, as the updaters under test hold it.
        env = dict(os.environ, TESSALINE_VERIFICATION_KEY_FILE=self.public_key)
        result = subprocess.run([tool, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        if result.returncode != 0:
            raise RuntimeError("tessaline-publish %s failed: %s" % (args[0], result.stdout.decode(errors="replace")))

    def publish(self, root, version, files, file_version=None):
        """Packs files ({relative path: text}; a Tessaline.exe with the
        version's file version is added) as version below root/Tessaline/ and
        writes the signed version file there. Returns the package's path."""
        build = tempfile.mkdtemp(prefix="build-", dir=self.directory)
        make_pe(os.path.join(build, "Tessaline.exe"), file_version or version + ".0")
        for relative, text in files.items():
            write_file(os.path.join(build, relative), text)
        out = os.path.join(root, "Tessaline")
        os.makedirs(out, exist_ok=True)
        self._publish("pack", build, version, out)
        package = os.path.join(out, "Tessaline-%s.zip" % version)
        self.sign(package, version)
        return package

    def sign(self, package, version):
        """Writes the version file beside package with the tool's sign, which
        checks the package as the updater will read it."""
        self._publish("sign", package, version, self.private_key, os.path.join(os.path.dirname(package), "version"))

    def sign_unchecked(self, package, version):
        """Writes the version file beside package signed with openssl itself,
        for a package the tool refuses to sign: what a server could still
        offer."""
        with open(package, "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest().encode()
        signed = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", self.private_key, "-pkeyopt",
                                 "rsa_padding_mode:pkcs1"], input=digest, capture_output=True, check=True,
                                timeout=60).stdout
        write_file(os.path.join(os.path.dirname(package), "version"),
                   "%s\nmd5:%s\n" % (version, base64.b64encode(signed).decode()))


# ---------------------------------------------------------------------------
# Running the updater
# ---------------------------------------------------------------------------

def _namespaces_available():
    try:
        result = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "true"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return result.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


_NAMESPACES = None
_NAMESPACES_LOCK = threading.Lock()


def namespaces_available():
    global _NAMESPACES
    with _NAMESPACES_LOCK:
        if _NAMESPACES is None:
            _NAMESPACES = _namespaces_available()
        return _NAMESPACES


class Run:
    """What one run of the updater did."""

    def __init__(self):
        self.exit_code = None       # the updater's exit status (negative: killed by that signal)
        self.started_at = None      # wall-clock time the updater was started
        self.ended_at = None        # and when it ended
        self.app = None             # "killed", "running" or None (no stand-in application)
        self.boxes = []             # captions of the message boxes, in the order they appeared
        self.dialog = None          # first geometry of the progress dialog, dict(x, y, width, height)
        self.screenshot = None      # path of the dialog's screenshot
        self.dialog_survived_close = None  # the dialog still showed after a close request (and a box later)
        self.close_requested_at = None
        self.starts = []            # what the fake wine was asked to start
        self.stdout = ""
        self.stderr = ""
        self.timed_out = False
        self.windows_seen = []      # every title that showed, for failure messages

    def describe(self):
        return ("exit %r, app %r, boxes %r, starts %r, timed out %r\nstdout:\n%s\nstderr:\n%s"
                % (self.exit_code, self.app, self.boxes, [s["args"] for s in self.starts], self.timed_out,
                   self.stdout, self.stderr))


def run_updater(install, env, work, app_dir=None, args=(), dialog_action=None, screenshot_name=None,
                deadline=120, lingering=None, uid=None):
    """Runs install's TessalineUpdater under a private X server and answers
    every box with Return.

    env: variables added to a clean environment (PATH gets the fake wine
    first). app_dir: where the stand-in application lives (None: none runs).
    dialog_action: None; "close-early" (ask the dialog to close as soon as it
    shows, then check it is still there when the next box appears); or
    "close" (ask it to close every 200 ms until it goes). lingering: a
    program started beside the application as another user (dict(path,
    uid, stdout)), so the updater's taskkill, which stops only its own
    user's processes, does not reach it. uid: the user (and group of the
    same number) the updater and the application run as; work must be
    theirs."""
    os.makedirs(work, exist_ok=True)
    run = Run()
    wine_log = os.path.join(work, "wine.log")
    fake_bin = os.path.join(work, "fake-bin")
    make_fake_wine(fake_bin)
    result_path = os.path.join(work, "runner-result.json")
    plan = {
        "updater": os.path.join(install, "TessalineUpdater"),
        "args": list(args),
        "cwd": work,
        "app": make_running_app(app_dir) if app_dir else None,
        "lingering": lingering,
        "uid": uid,
        "stdout": os.path.join(work, "stdout.txt"),
        "stderr": os.path.join(work, "stderr.txt"),
        "result": result_path,
    }
    xserver = XServer()
    child_env = {
        "PATH": fake_bin + os.pathsep + "/usr/local/bin:/usr/bin:/bin",
        "HOME": work,
        "DISPLAY": xserver.display,
        "TESSALINE_E2E_WINE_LOG": wine_log,
        "NO_AT_BRIDGE": "1",  # no accessibility bus to wait for
    }
    child_env.update(env)
    plan["env"] = child_env
    plan_path = os.path.join(work, "runner-plan.json")
    with open(plan_path, "w", encoding="utf-8") as f:
        json.dump(plan, f)

    command = [sys.executable, os.path.abspath(__file__), "run", plan_path]
    if namespaces_available():
        command = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"] + command
    runner = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    try:
        _watch(run, runner, xserver, work, dialog_action, screenshot_name, time.monotonic() + deadline)
    finally:
        if runner.poll() is None:
            run.timed_out = True
            runner.kill()
            runner.wait()
        xserver.stop()

    if os.path.exists(result_path):
        with open(result_path, encoding="utf-8") as f:
            result = json.load(f)
        run.exit_code = result["exit_code"]
        run.started_at = result["started_at"]
        run.ended_at = result["ended_at"]
        run.app = result["app"]
    run.starts = read_wine_log(wine_log)
    for name in ("stdout", "stderr"):
        if os.path.exists(plan[name]):
            with open(plan[name], encoding="utf-8", errors="replace") as f:
                setattr(run, name, f.read())
    return run


def _watch(run, runner, xserver, work, dialog_action, screenshot_name, deadline):
    answered = set()
    dialog_id = None
    dialog_seen = None
    last_close = 0.0
    while runner.poll() is None and time.monotonic() < deadline:
        windows = xserver.windows()
        for window in windows:
            if window["title"] not in run.windows_seen:
                run.windows_seen.append(window["title"])
        dialogs = [w for w in windows if w["title"] == DIALOG_TITLE]
        # The dialog is known by its id once seen: while it is being destroyed
        # its title may read as empty, which must not pass for a new box.
        boxes = [w for w in windows
                 if w["title"] != DIALOG_TITLE and w["id"] not in answered and w["id"] != dialog_id]

        if dialogs and dialog_id is None:
            dialog = dialogs[0]
            dialog_id = dialog["id"]
            dialog_seen = time.monotonic()
            run.dialog = {k: dialog[k] for k in ("x", "y", "width", "height")}
            if dialog_action in ("close-early", "close"):
                xserver.close_window(dialog_id)
                run.close_requested_at = time.time()
                last_close = time.monotonic()
        elif dialogs and dialog_action == "close" and time.monotonic() - last_close > 0.2:
            xserver.close_window(dialog_id)
            last_close = time.monotonic()

        # Two seconds in, the gauge and the label show some percentage.
        if (screenshot_name and run.screenshot is None and dialogs and dialog_id is not None
                and time.monotonic() - dialog_seen >= 2.0):
            path = os.path.join(artifact_dir(), screenshot_name)
            if xserver.screenshot(dialog_id, path):
                run.screenshot = path

        for box in boxes:
            if dialog_action == "close-early" and run.dialog_survived_close is None and dialog_id is not None:
                run.dialog_survived_close = any(w["id"] == dialog_id for w in windows)
            answered.add(box["id"])
            run.boxes.append(box["title"])
            xserver.press_return(box["id"])
        time.sleep(0.05)
    try:
        runner.wait(timeout=max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        pass


def finished_run(test, results, row):
    """The row's run from run_table's results, after the checks every row
    shares: it ended by itself, with exit code 0. Returns (run, why), why
    being the text to show when a later check fails."""
    run = results[row["name"]]
    if isinstance(run, Exception):
        raise run
    why = run.describe()
    test.assertFalse(run.timed_out, why)
    test.assertEqual(run.exit_code, 0, why)
    return run, why


def run_table(rows, run_row, workers=6):
    """run_row(row) for every row, several at once (a run mostly waits on the
    progress dialog's clock). Returns {row name: result or the exception}.
    Without PID namespaces one run's taskkill would stop another run's
    application, so the rows then run one after another."""
    from concurrent.futures import ThreadPoolExecutor
    if not namespaces_available():
        workers = 1
    results = {}
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {row["name"]: pool.submit(run_row, row) for row in rows}
        for name, future in futures.items():
            try:
                results[name] = future.result()
            except Exception as error:  # reported per row by the caller
                results[name] = error
    return results


# ---------------------------------------------------------------------------
# The runner: first process of the run's PID namespace
# ---------------------------------------------------------------------------

def _children_of(pid):
    """Pids whose parent is pid."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if int(fields[1]) == pid:
                children.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return children


def _runner_main(plan_path):
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    # Orphans of the run (the detached processes the updater starts) become
    # this process's children, so the run ends only when they have.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    # The Popen objects are kept so that none is reaped behind the loop's
    # back; every wait below is this function's own.
    def as_user(uid):
        def become():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        return become

    run_as = as_user(plan["uid"]) if plan.get("uid") is not None else None
    app = None
    if plan["app"]:
        app = subprocess.Popen([plan["app"], "600"], env=plan["env"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=run_as)
    app_pid = app.pid if app else None
    lingering = None
    if plan.get("lingering"):
        with open(plan["lingering"]["stdout"], "wb") as out:
            lingering = subprocess.Popen([plan["lingering"]["path"]], env=plan["env"], stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.DEVNULL,
                                         preexec_fn=as_user(plan["lingering"]["uid"]))
    with open(plan["stdout"], "wb") as out, open(plan["stderr"], "wb") as err:
        started_at = time.time()
        updater = subprocess.Popen([plan["updater"], *plan["args"]], cwd=plan["cwd"], env=plan["env"],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err, preexec_fn=run_as)
    updater_pid = updater.pid
    me = os.getpid()
    exit_code = None
    ended_at = None
    app_state = "running" if app_pid else None
    give_up = time.monotonic() + 600
    while time.monotonic() < give_up:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            pid, status = 0, 0
        if pid == updater_pid:
            exit_code = os.waitstatus_to_exitcode(status)
            ended_at = time.time()
        elif pid and pid == app_pid:
            app_state = "killed" if os.WIFSIGNALED(status) else "ended"
        if pid and lingering is not None and pid == lingering.pid:
            lingering.returncode = os.waitstatus_to_exitcode(status)
        if pid:
            continue
        if exit_code is not None:
            others = [p for p in _children_of(me) if p != app_pid]
            if not others:
                break
        time.sleep(0.02)
    if app_pid and app_state == "running":
        os.kill(app_pid, signal.SIGKILL)
        os.waitpid(app_pid, 0)
    for pid in _children_of(me):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    with open(plan["result"], "w", encoding="utf-8") as f:
        json.dump({"exit_code": exit_code, "started_at": started_at, "ended_at": ended_at, "app": app_state}, f)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "run":
        _runner_main(sys.argv[2])
    else:
        sys.exit("usage: e2e_support.py run PLAN.json")
