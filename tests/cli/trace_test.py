"""MGMTFETCH_TRACE's own rules: user information never shown, the sink (file
mode, whole lines from concurrent runs, a value it ignores, a file it cannot
open or must not trust), progress as events and as one line redrawn on a
terminal. What the trace says of failures: the rows of downloads.json and
tests.json that carry a "trace"."""

import contextlib
import fcntl
import itertools
import json
import os
import pathlib
import pty
import struct
import stat
import subprocess
import termios
import unittest

from mgmttest import BINARY, Standin, events, pkg, run_client, started, table, tempdir, traced

PKG = "/linuxsetup/a.run"
# LeakSanitizer cannot run under ptrace: under strace a sanitized build checks
# for everything but leaks.
UNDER_PTRACE = ({"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"}
                if "ASAN_OPTIONS" in os.environ else {})
SERVER = Standin()
setUpModule, tearDownModule = SERVER.start, SERVER.stop


class TraceTest(unittest.TestCase):
    def setUp(self):
        self.cwd, self.logs = tempdir(self, "trace-test-"), tempdir(self, "trace-test-logs-")

    def fresh(self, rules):
        """The server with only these rules, the directory empty."""
        SERVER.reset()
        SERVER.rules(list(rules))
        for name in os.listdir(self.cwd):
            os.remove(os.path.join(self.cwd, name))

    def run_traced(self, args, mode, rules=()):
        """(exit status, events, stderr) of a run traced in `mode`."""
        self.fresh(rules)
        path = os.path.join(self.logs, "trace.jsonl")
        rc, _, err = run_client(args, cwd=self.cwd, env=dict(os.environ, **traced(mode, path)))
        return rc, events(mode, path, err), err.decode()

    def test_user_information_hidden(self):
        host = SERVER.addr()
        rows = table(os.path.join(os.path.dirname(__file__), "trace.json"), "user_info", pkg=PKG,
                     plain="fleet:S3cretPw@" + host, encoded="fleet%3AS3cretPw@" + host,
                     hidden="***@" + host)
        for row, mode in itertools.product(rows, ("json", "text")):
            with self.subTest(row["args"][0], mode=mode):
                _, seen, err = self.run_traced(row["args"], mode)
                for key, values in row["shown"].items():
                    event, field = key.split()
                    if mode == "text":
                        values = [" ".join(v) if isinstance(v, list) else v for v in values]
                    self.assertEqual([e[field] for e in seen if e["event"] == event], values)
                for secret in ("S3cretPw", "fleet"):
                    self.assertNotIn(secret, err + json.dumps(seen))

    def test_sink(self):
        path = os.path.join(self.logs, "shared.trace")
        env = dict(os.environ, MGMTFETCH_TRACE=path, MGMTFETCH_TRACE_FORMAT="json")
        args = [BINARY, "-a", "127.0.0.1:1", "-w", "-d", "http://u:secret@127.0.0.1:1" + PKG]
        procs = [started(self, args, env=env, cwd=self.cwd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL) for _ in range(20)]
        self.assertEqual([p.wait(60) for p in procs], [255] * 20)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            lines = f.read().splitlines()
        seen = [json.loads(line) for line in lines]  # only whole lines
        self.assertEqual(len(seen), 20 * 14)
        self.assertEqual(len({e["pid"] for e in seen}), 20)
        self.assertNotIn("secret", "".join(lines))
        self.assertIn("http://***@127.0.0.1:1" + PKG, seen[0]["args"])

    def test_unsafe_files(self):
        # A path another local user could have prepared: refused with one line
        # on stderr, the run as without a trace, nothing in the directory
        # created or changed, and what is not a regular file not even opened.
        # So too values it will not take ("10" only starts like the value for
        # standard error) and a file it cannot open.
        plain = run_client(["-a", SERVER.addr(), "-w"])
        victim = os.path.join(self.logs, "victim")

        def regular(mode, owner=-1):
            return lambda p: (pathlib.Path(p).write_text("kept\n"), os.chmod(p, mode),
                              os.chown(p, owner, owner))

        rows = [("symlink", lambda p: os.symlink(victim, p), True),
                ("dangling symlink", lambda p: os.symlink(victim + ".new", p), True),
                ("another user's file", regular(0o600, 65534), False),
                ("another user's 0666 file", regular(0o666, 65534), False),
                *[(f"{m:o} file of one's own", regular(m), False) for m in (0o666, 0o620, 0o602)],
                ("FIFO", os.mkfifo, True),
                ("device", lambda p: os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 3)), True),
                ("foo", None, False, "=foo is ignored"), ("10", None, False, "=10 is ignored"),
                ("/nonexistent-dir/x", None, False, "/nonexistent-dir/x: No such file")]
        regular(0o600)(victim)
        for name, make, unopened, *said in rows:
            with self.subTest(name):
                path = os.path.join(self.logs, name.replace(" ", "-").replace("'", ""))
                if make:
                    make(path)
                listing = lambda: {n: os.lstat(os.path.join(self.logs, n))[:7]  # noqa: E731
                                   for n in os.listdir(self.logs)}
                before, calls = listing(), os.path.join(self.cwd, "calls")
                rc, out, err = run_client(
                    ["-a", SERVER.addr(), "-w"],
                    env=dict(os.environ, MGMTFETCH_TRACE=path if make else name, **UNDER_PTRACE),
                    prefix=["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", calls])
                self.assertEqual((rc, out, listing()), (*plain[:2], before))
                self.assertEqual(err.decode().count("\n"), 1, err)
                self.assertIn(said[0] if said else "cannot trace to " + path, err.decode())
                with open(calls) as f:
                    self.assertFalse(unopened and f'"{path}"' in f.read())

    def test_progress(self):
        drip = [pkg(body_size=50000, drip={"chunk": 1000, "interval": 0.05})]
        second = "/linuxsetup/b.run"
        _, seen, _ = self.run_traced(["-d", SERVER.url(PKG), "-d", SERVER.url(second)],
                                     "json", drip)
        progress = [e for e in seen if e["event"] == "progress"]
        # A slow build may report the last byte a second after the one before.
        self.assertTrue(all(e["total"] == 50000 and 0 < e["bytes"] <= 50000 for e in progress))
        times = [e["time"] for e in progress]
        self.assertTrue(all(b - a >= 0.99 for a, b in zip(times, times[1:])), times)
        # Each body's rate counts from its own start: two alike, rates alike.
        split = [i for i, e in enumerate(seen) if e["event"] == "address"][1]
        last = sorted([e["rate"] for e in body if e["event"] == "progress"][-1]
                      for body in (seen[:split], seen[split:]))
        self.assertGreater(last[0], last[1] / 2, progress)
        # On a terminal the text trace redraws one line in place, fitted to
        # the width, with no escape sequence where TERM does not promise any.
        # The line shrinks as "640.0 KiB" becomes "1.2 MiB".
        drip = [pkg(body_size=1536 * 1024, drip={"chunk": 32768, "interval": 0.05})]
        for columns, term in ((30, "xterm"), (80, "dumb"), (30, None)):
            with self.subTest(columns=columns, term=term):
                stream = self.on_terminal(["-d", SERVER.url(PKG)], drip, columns, term)
                seen = redraws(stream, columns)
                self.assertEqual([s for s in seen if s[0] != s[1]], [])  # no fragment left
                draws = [d for _, d in seen if b"% " in d]
                self.assertGreaterEqual(len(draws), 2, stream)
                self.assertTrue(all(len(d) < columns and b" of 1.5 MiB" in d for d in draws))
                self.assertEqual(any(b"/s, " in d and b"s left" in d for d in draws),
                                 columns == 80, draws)
                self.assertEqual(b"\x1b" in stream, term == "xterm")

    def on_terminal(self, args, rules, columns, term):
        """What the run writes to stderr on a pseudo-terminal of `columns`."""
        self.fresh(rules)
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        env = {k: v for k, v in os.environ.items() if k != "TERM"}
        env.update(MGMTFETCH_TRACE="1", **({"TERM": term} if term else {}))
        proc = started(self, [BINARY] + args, cwd=self.cwd, stderr=slave, env=env)
        os.close(slave)
        stream = b""
        with contextlib.suppress(OSError):  # EIO once the run has closed its side
            while piece := os.read(master, 4096):
                stream += piece
        os.close(master)
        self.assertEqual(proc.wait(30), 0)
        return stream


def redraws(stream, columns):
    """Each text drawn on a terminal that wraps at its edge, before a carriage
    return takes the cursor back, with what its row then shows: they differ
    when the text wrapped or an earlier one left a fragment."""
    row, col, drawn, seen = bytearray(), 0, bytearray(), []
    for ch in stream.replace(b"\r\n", b"\n").replace(b"\x1b[K", b"\0"):
        if ch == 0:
            del row[col:]
        elif ch == ord("\r"):
            seen.append((bytes(row).rstrip(), bytes(drawn).rstrip()))
            drawn, col = bytearray(), 0
        elif ch == ord("\n"):
            row, col, drawn = bytearray(), 0, bytearray()
        else:
            if col == columns:
                row, col = bytearray(), 0
            row[col:col + 1] = bytes([ch])
            col += 1
            drawn.append(ch)
    return seen

if __name__ == "__main__":
    unittest.main()
