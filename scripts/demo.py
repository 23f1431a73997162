#!/usr/bin/env python3
"""A demo update from 1.2.3 to 1.2.4, end to end, on this machine.

Makes a stand-in installation (a Tessaline.exe carrying file version 1.2.3.0
and a few application files) in a directory whose path holds a blank, a
publisher's release 1.2.4 packed and signed with tessaline-publish, serves it
from a local HTTPS server whose CA the updater is pointed at, runs the real
TessalineUpdater and reports what changed. Run through scripts/demo.sh.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
os.environ.setdefault("TESSALINE_BINARY_DIR", os.path.join(SOURCE, "build"))

import e2e_support as e2e  # noqa: E402
import testserver  # noqa: E402

BINARY_DIR = os.environ["TESSALINE_BINARY_DIR"]
OUT_DIR = os.path.join(SOURCE, "demo-out")

OLD_FILES = {
    "resources/profiles/pla.ini": "temperature = 205\n",
    "resources/profiles/petg.ini": "temperature = 235\n",
    "README.txt": "Tessaline 1.2.3\n",
    "user-notes.txt": "my own notes, not part of any package\n",
}
NEW_FILES = {
    "resources/profiles/pla.ini": "temperature = 210\n",
    "resources/profiles/petg.ini": "temperature = 235\n",
    "resources/profiles/tpu.ini": "temperature = 225\n",
    "README.txt": "Tessaline 1.2.4\n",
    "plugins/supports/tree.cfg": "branch-angle = 40\n",
}


def find_window(title, deadline):
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                               capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.split():
            return found.stdout.split()[0]
        time.sleep(0.1)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screenshot", action="store_true",
                        help="save a screenshot of the progress dialog in demo-out/")
    args = parser.parse_args()

    for tool in ("TessalineUpdater", "tessaline-publish", "taskkill"):
        if not os.path.exists(os.path.join(BINARY_DIR, tool)):
            sys.exit("demo: %s is not built in %s; run scripts/demo.sh" % (tool, BINARY_DIR))
    os.makedirs(OUT_DIR, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tessaline-demo-")
    servers = []
    try:
        # The publisher's release 1.2.4, packed and signed with tessaline-publish,
        # and an installation of 1.2.3.0 in a path with blanks.
        publisher = e2e.Publisher(os.path.join(work, "keys"))
        publisher.publish(os.path.join(work, "site"), "1.2.4", NEW_FILES)
        install = e2e.make_installation(work, "1.2.3.0", OLD_FILES)
        before = e2e.snapshot(install)

        tls = testserver.make_ca(os.path.join(work, "ca"))
        server = testserver.start(os.path.join(work, "site"), tls=tls, log=os.path.join(work, "requests.log"))
        servers.append(server)
        probe = testserver.start(os.path.join(work, "site"))
        servers.append(probe)
        bin_dir = os.path.join(work, "bin")
        e2e.make_fake_wine(bin_dir)
        started_log = os.path.join(work, "started.log")

        env = dict(os.environ)
        env.update({
            "PATH": bin_dir + os.pathsep + env.get("PATH", ""),
            "TESSALINE_VERSION_URL": server.url("Tessaline/version"),
            "TESSALINE_PACKAGE_URL_PREFIX": server.url("Tessaline/Tessaline-"),
            "TESSALINE_PROBE_URL": probe.url(""),
            "TESSALINE_CA_FILE": tls["ca"],
            "TESSALINE_VERIFICATION_KEY_FILE": publisher.public_key,
            "TESSALINE_E2E_WINE_LOG": started_log,
        })
        print("Installation: %s (Tessaline.exe 1.2.3.0)" % install)
        print("Publisher:    %s offers 1.2.4" % server.url("Tessaline/version"))
        print("Running the updater...")
        output_path = os.path.join(OUT_DIR, "updater-output.txt")
        with open(output_path, "wb") as output:
            updater = subprocess.Popen([os.path.join(install, "TessalineUpdater")], cwd=install, env=env,
                                       stdout=output, stderr=subprocess.STDOUT)
            try:
                if args.screenshot:
                    window = find_window("Progress", time.monotonic() + 30)
                    if window:
                        time.sleep(2)  # let the gauge move so the picture shows progress
                        shot = os.path.join(OUT_DIR, "dialog.png")
                        subprocess.run(["import", "-window", window, shot], check=False)
                        print("Screenshot of the dialog: %s" % shot)
                code = updater.wait(timeout=300)
            finally:
                if updater.poll() is None:
                    updater.kill()
                    updater.wait()
        print("Updater exit code: %d" % code)
        print("Updater output (%s):" % output_path)
        with open(output_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                print("  | " + line.rstrip("\n"))

        after = e2e.snapshot(install)
        print("What changed in the installation:")
        for name in sorted(set(before) | set(after)):
            if name not in before:
                print("  added     %s" % name)
            elif name not in after:
                print("  removed   %s" % name)
            elif before[name] != after[name]:
                print("  replaced  %s" % name)
        kept = [n for n in sorted(after) if n in before and before[n] == after[n]]
        print("  unchanged %s" % ", ".join(kept))
        leftovers = [n for n in os.listdir(install) if n.startswith("Tessaline-1.2.4")]
        print("Archive and unpacked folder left behind: %s" % (", ".join(leftovers) or "none"))
        started = [" ".join(start["args"]) for start in e2e.read_wine_log(started_log)]
        print("Application started again: %s" % ("; ".join(started) or "no"))
        ok = code == 0 and started and not leftovers and after.get("README.txt") != before.get("README.txt")
        print("Demo %s." % ("succeeded" if ok else "FAILED"))
        return 0 if ok else 1
    finally:
        for running in servers:
            running.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
