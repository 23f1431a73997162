#!/usr/bin/env python3
"""Writes a stand-in release build for the benchmark: Tessaline.exe with the
given file version and about SIZE_MIB MiB in about FILES files below nested
folders, half of them random bytes (incompressible), half text-like data that
deflate shrinks well.

    python3 make_build.py OUT_DIR SIZE_MIB FILES VERSION
"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import make_pe  # noqa: E402


def compressible(rng, size):
    words = [b"layer", b"perimeter", b"infill", b"support", b"G1 X", b"Y", b"E0.0421", b"F1800", b"\n"]
    parts, total = [], 0
    while total < size:
        chunk = b" ".join(rng.choice(words) for _ in range(64)) + b"%d\n" % rng.randrange(1 << 30)
        parts.append(chunk)
        total += len(chunk)
    return b"".join(parts)[:size]


def main():
    out_dir, size_mib, files, version = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rng = random.Random(size_mib * 7919 + files)
    os.makedirs(out_dir, exist_ok=True)
    make_pe.write_pe(os.path.join(out_dir, "Tessaline.exe"), version + ".0")
    remaining = size_mib * 1024 * 1024
    average = remaining // files
    for i in range(files):
        size = remaining if i == files - 1 else min(remaining, rng.randint(average // 2, average * 3 // 2))
        remaining -= size
        folder = os.path.join(out_dir, "data%02d" % (i % 40), "sub%d" % (i % 3))
        os.makedirs(folder, exist_ok=True)
        data = os.urandom(size) if i % 2 else compressible(rng, size)
        with open(os.path.join(folder, "file%04d.%s" % (i, "bin" if i % 2 else "txt")), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
