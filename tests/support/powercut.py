"""What a power cut can leave of a folder, replayed from the record the
fs_trace shim makes of a run (see tests/support/fs_trace.c).

The disk keeps only what was flushed: a file's bytes and mode as they were
at its last fsync (a file never flushed is empty, a file from before the run
keeps its old bytes), and a folder's names as they were at the folder's last
fsync (a folder from before the run keeps its old names until then). A name
that no flushed folder holds is gone, with everything below it. Nothing that
was not flushed survives: a file system that writes back earlier only makes
more of the run survive, and a journal of metadata (ext4, NTFS) keeps renames
whole, where this replay may keep a renamed file under both names or none.

    before = powercut.Baseline(root)                # taken before the run
    cuts = powercut.Replay(before, trace).states()
    for index, state in cuts:       # one per distinct durable state
        state.materialize(path)     # the folder as the disk would hold it

A state is the disk after the first `index` recorded calls.
"""

import os
import stat


class UnknownBytes(bytes):
    """The bytes of a file from before the run that was written to without a
    flush: whatever the disk holds, it is no file the run meant to leave."""


UNKNOWN = UnknownBytes(b"\0<bytes written without a flush>\0")


class Node:
    def __init__(self, kind, data=b"", mode=0o644):
        self.kind = kind          # "file" or "dir"
        self.data = data          # the durable bytes of a file
        self.mode = mode          # the durable permission bits
        self.names = {}           # a folder's names as the run sees them: name -> Node
        self.flushed = {}         # a folder's names as the disk holds them


class State:
    """The durable tree under the root at one point of the run."""

    def __init__(self, tree):
        self.tree = tree  # {relative path: ("dir", mode) or ("file", mode, bytes)}

    def key(self):
        return tuple(sorted(self.tree.items()))

    def materialize(self, path):
        os.makedirs(path, exist_ok=True)
        for relative in sorted(self.tree):
            entry = self.tree[relative]
            target = os.path.join(path, relative)
            if entry[0] == "dir":
                os.makedirs(target, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(entry[2])
            os.chmod(target, entry[1])


class Baseline:
    """The tree under root before the run, all of it on the disk."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.top = self._snapshot(self.root)

    def _snapshot(self, path):
        status = os.lstat(path)
        if stat.S_ISDIR(status.st_mode):
            node = Node("dir", mode=stat.S_IMODE(status.st_mode))
            for name in os.listdir(path):
                node.names[name] = self._snapshot(os.path.join(path, name))
            node.flushed = dict(node.names)
            return node
        with open(path, "rb") as f:
            return Node("file", f.read(), stat.S_IMODE(status.st_mode))


class Replay:
    def __init__(self, baseline, trace_path):
        self.root = baseline.root
        self.top = baseline.top
        with open(trace_path, encoding="utf-8", errors="surrogateescape") as f:
            self.calls = [line.rstrip("\n").split("\t") for line in f if line.strip()]

    # ---- the run as it saw its files ------------------------------------------

    def _parts(self, path):
        if path != self.root and not path.startswith(self.root + "/"):
            return None
        return [part for part in path[len(self.root):].split("/") if part]

    def _lookup(self, path):
        parts = self._parts(path)
        if parts is None:
            return None
        node = self.top
        for part in parts:
            if node is None or node.kind != "dir":
                return None
            node = node.names.get(part)
        return node

    def _parent(self, path):
        parts = self._parts(path)
        if not parts:
            return None, None
        parent = self._lookup(self.root + "/" + "/".join(parts[:-1])) if len(parts) > 1 else self.top
        return parent, parts[-1]

    def _apply(self, call, fds, fresh):
        pid, name, args = call[0], call[1], call[2:]
        if name == "open":
            fd, flags, mode, path = int(args[0]), int(args[1]), int(args[2], 8), args[3]
            node = self._lookup(path)
            if node is None:
                parent, leaf = self._parent(path)
                if parent is None:
                    raise AssertionError("a file opened in a folder the replay does not know: " + path)
                node = Node("dir" if stat.S_ISDIR(mode) else "file", b"", stat.S_IMODE(mode))
                parent.names[leaf] = node
                fresh.add(id(node))
            elif flags & os.O_TRUNC and node.kind == "file" and id(node) not in fresh:
                node.data = UNKNOWN
            fds[(pid, fd)] = node
        elif name == "close":
            fds.pop((pid, int(args[0])), None)
        elif name == "write":
            node = fds.get((pid, int(args[0])))
            if node is not None and id(node) not in fresh:
                node.data = UNKNOWN
        elif name == "fsync":
            node = fds.get((pid, int(args[0])))
            if node is None:
                raise AssertionError("a flush of a file the replay does not know: %r" % (call,))
            if node.kind == "dir":
                node.flushed = dict(node.names)
            else:
                with open(args[2], "rb") as f:
                    node.data = f.read()
                node.mode = stat.S_IMODE(int(args[1], 8))
                # Flushed: its bytes are the run's own from now on.
                fresh.add(id(node))
        elif name == "rename":
            source_parent, source_leaf = self._parent(args[1])
            target_parent, target_leaf = self._parent(args[2])
            node = source_parent.names.get(source_leaf) if source_parent else None
            if target_parent is not None and node is not None and target_parent.names.get(target_leaf) is node:
                pass  # two names of one file: rename does nothing
            else:
                if node is not None:
                    source_parent.names.pop(source_leaf)
                if target_parent is not None and node is not None:
                    target_parent.names[target_leaf] = node
        elif name == "link":
            node = self._lookup(args[1])
            target_parent, target_leaf = self._parent(args[2])
            if node is None or target_parent is None:
                raise AssertionError("a link the replay cannot follow: %r" % (call,))
            target_parent.names[target_leaf] = node
        elif name in ("unlink", "rmdir"):
            parent, leaf = self._parent(args[1])
            if parent is not None:
                parent.names.pop(leaf, None)
        elif name == "mkdir":
            parent, leaf = self._parent(args[1])
            if parent is None:
                raise AssertionError("a folder made in a folder the replay does not know: " + args[1])
            node = Node("dir", mode=int(args[0]) & 0o7777 & ~0o022)
            parent.names[leaf] = node
        elif name == "truncate":
            node = self._lookup(args[1])
            if node is not None and id(node) not in fresh:
                node.data = UNKNOWN
        elif name == "sync":
            raise AssertionError("the replay cannot follow sync")

    # ---- the disk -------------------------------------------------------------

    def _durable(self):
        tree = {}

        def walk(node, prefix, seen):
            for name, child in node.flushed.items():
                relative = prefix + name
                if child.kind == "dir":
                    if id(child) in seen:
                        continue
                    tree[relative] = ("dir", child.mode)
                    walk(child, relative + "/", seen | {id(child)})
                else:
                    tree[relative] = ("file", child.mode, bytes(child.data))

        walk(self.top, "", {id(self.top)})
        return State(tree)

    def states(self):
        """[(index, State)]: the disk after the first `index` calls, for
        every index where it differs from the one before."""
        fds = {}
        fresh = set()
        found = [(0, self._durable())]
        for index, call in enumerate(self.calls, start=1):
            self._apply(call, fds, fresh)
            if call[1] == "fsync":
                state = self._durable()
                if state.key() != found[-1][1].key():
                    found.append((index, state))
        return found
