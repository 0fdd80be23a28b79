"""MGMTFETCH_TRACE against real failures: each row's decisive event says what
went wrong, in text and in JSON; the sink's own rules (file mode, whole lines
from concurrent runs, a value it ignores, a file it cannot open); progress,
as events and as one line redrawn on a terminal."""

import fcntl
import hashlib
import json
import os
import pathlib
import pty
import shutil
import struct
import stat
import subprocess
import tempfile
import termios
import unittest

from standin import Standin, generated_body, run_client

BINARY = os.path.abspath(os.environ.get("MGMTFETCH") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "mgmtfetch"))
PKG = "/linuxsetup/a.run"
SERVER = Standin()
setUpModule, tearDownModule = SERVER.start, SERVER.stop
# The fields of each event, after time, pid and event.
FIELDS = {
    "start": ["version", "args"], "address": ["job", "given", "url"],
    "attempt": ["job", "number", "left", "url", "status", "bytes", "resumed_from", "ms",
                "outcome", "error"],
    "skip": ["job", "reason"], "progress": ["bytes", "total", "rate"],
    "commit": ["file", "bytes", "framing", "outcome", "error"], "end": ["status", "ms"],
    "probe": ["interface", "outcome", "status", "error", "ms"], "discovery": ["interface", "ms"],
}


def pkg(**rule):
    return dict(prefix="/linuxsetup/", **rule)


class TraceTest(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="trace-test-")
        self.logs = tempfile.mkdtemp(prefix="trace-test-logs-")
        for d in (self.cwd, self.logs):
            self.addCleanup(shutil.rmtree, d, True)

    def fresh(self, rules):
        """The server with only these rules, the directory with only d.run."""
        SERVER.reset()
        SERVER.rules(list(rules))
        for name in os.listdir(self.cwd):
            if name != "d.run":
                os.remove(os.path.join(self.cwd, name))

    def run_traced(self, args, env=(), prefix=None, rules=(), text=True):
        """(exit status, JSON events from a file, text lines from stderr)."""
        os.makedirs(os.path.join(self.cwd, "d.run"), exist_ok=True)
        path = os.path.join(self.logs, "trace.jsonl")
        runs = []
        for extra in ({"MGMTFETCH_TRACE": path, "MGMTFETCH_TRACE_FORMAT": "json"},
                      {"MGMTFETCH_TRACE": "1"})[:2 if text else 1]:
            self.fresh(rules)
            runs.append(run_client(BINARY, args, cwd=self.cwd, prefix=prefix,
                                   env=dict(os.environ, **dict(env), **extra)))
        with open(path) as f:
            events = [json.loads(line) for line in f]
        os.remove(path)
        self.assertEqual(runs[0][:2], runs[-1][:2])  # the format changes nothing
        for e in events:
            self.assertEqual(list(e), ["time", "pid", "event"] + FIELDS[e["event"]])
        return runs[0][0], events, runs[-1][2].decode().splitlines()

    def test_failures_say_why(self):
        s, url, tls = SERVER.addr(), SERVER.url(PKG), SERVER.url(PKG, tls=True)
        size, cut = 200000, 70000
        v1 = pkg(body_size=size)
        cut_once = dict(v1, times=1, close_after=cut)
        wrong = os.path.join(self.logs, "SUMS")
        with open(wrong, "w") as f:
            f.write(hashlib.sha256(b"another").hexdigest() + "  a.run\n")
        nine = [{"path": "/version.info", "empty": True, "times": 9}]
        tmpfs = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=64k none "$PWD" || exit 77;'
                 ' cd "$PWD" && exec "$@"', "sh"]
        # name, rules, args, environment, prefix, exit status, outcome of
        # each attempt (or the skip's reason), part of the last one's error.
        rows = [
            ("connection refused", [], ["-a", "127.0.0.1:1", "-w"], {}, None, 0,
             ["failed"] * 10, "Couldn't connect"),
            ("time-out", nine + [{"path": "/version.info", "delay": 3}], ["-t", "1", "-a", s, "-w"],
             {}, None, 0, ["failed"] * 10, "timed out"),
            ("404", [pkg(status=404)], ["-d", url], {}, None, 255, ["rejected"] * 10, "status 404"),
            ("cut, then resumed", [cut_once, v1], ["-d", url], {}, None, 0, ["cut", "complete"],
             ""),
            ("package changed", [cut_once, dict(v1, seed="v2")], ["-d", url], {}, None, 0,
             ["cut", "stale", "complete"], ""),
            ("pin mismatch", [], ["-d", tls], {"MGMTFETCH_PINNEDPUBKEY": "sha256//" + "A" * 43 + "="},
             None, 255, ["failed"] * 10, "pinned public key"),
            ("disk full", [pkg(body_size=2**20)], ["-d", url], {}, tmpfs, 255, ["local failure"],
             "No space left on device"),
            ("unusable target", [], ["-d", SERVER.url("/linuxsetup/d.run")], {}, None, 255,
             "unusable target", ""),
            ("budget spent by -w", [], ["-a", "127.0.0.1:1", "-w", "-d", url], {}, None, 255,
             "budget spent", ""),
            ("digest mismatch", [v1], ["-d", url], {"MGMTFETCH_SHA256SUMS": wrong}, None, 255,
             ["rejected"] * 10, "SHA-256"),
        ]
        for name, rules, args, env, prefix, status, outcomes, error in rows:
            with self.subTest(name):
                rc, events, text = self.run_traced(args, env, prefix, rules)
                if rc == 77:
                    self.skipTest("needs root for a tmpfs")
                self.assertEqual(rc, status)
                self.assertEqual(events[-1]["event"], "end")
                self.assertEqual(events[-1]["status"], status)
                attempts = [e for e in events if e["event"] == "attempt"]
                if isinstance(outcomes, str):
                    skip = [e for e in events if e["event"] == "skip"]
                    self.assertTrue(skip and skip[-1]["reason"].startswith(outcomes), skip)
                    self.assertTrue(any(" skip " in t and outcomes in t for t in text), text)
                    continue
                self.assertEqual([e["outcome"] for e in attempts if e["job"] == "-d"
                                  or args[-1] == "-w"][-len(outcomes):], outcomes)
                self.assertIn(error, attempts[-1]["error"])
                last = [t for t in text if " attempt " in t][-1]
                self.assertIn(f"outcome={json.dumps(outcomes[-1]) if ' ' in outcomes[-1] else outcomes[-1]}", last)
                self.assertIn(error, last)
                if name == "cut, then resumed":
                    self.assertEqual([e["resumed_from"] for e in attempts], [0, cut])
                    self.assertEqual(events[-2]["event"], "commit")
                    self.assertEqual((events[-2]["outcome"], events[-2]["bytes"]), ("landed", size))

    def test_user_information_hidden(self):
        host = SERVER.addr()
        plain, encoded = "fleet:S3cretPw@" + host, "fleet%3AS3cretPw@" + host
        hidden = "***@" + host
        web, pkg_url = "http://" + hidden, "http://" + hidden + PKG
        # Arguments, then what each (event, field) shows, in the order of the events.
        rows = [
            (["-a", plain, "-w", "-a" + encoded, "-w"], {
                ("start", "args"): [["-a", hidden, "-w", "-a" + hidden, "-w"]],
                ("address", "given"): [hidden, hidden], ("address", "url"): [web, web],
                ("attempt", "url"): [web + "/version.info"] * 2}),
            (["-d", "http://" + plain + PKG, "-d", "/" + plain + PKG, "-d", plain + PKG], {
                ("start", "args"): [["-d", pkg_url, "-d", "/" + hidden + PKG, "-d", hidden + PKG]],
                ("address", "given"): [pkg_url, "/" + hidden + PKG],
                ("address", "url"): [pkg_url, pkg_url]}),
        ]
        for args, shown in rows:
            with self.subTest(args[0]):
                _, events, text = self.run_traced(args)
                for (event, field), values in shown.items():
                    self.assertEqual([e[field] for e in events if e["event"] == event], values)
                    lines = [t for t in text if f" {event} " in t]
                    for line, value in zip(lines, values):
                        self.assertIn(f"{field}=" + (json.dumps(" ".join(value))
                                                     if isinstance(value, list) else value), line)
                    self.assertEqual(len(lines), len(values))
                for output in (json.dumps(events), "\n".join(text)):
                    self.assertNotIn("S3cretPw", output)
                    self.assertNotIn("fleet", output)
    def test_commit_names_the_framing(self):
        # A body with neither a length nor chunks ends where the server closes:
        # cut short, it lands short with exit 0, and the commit says so.
        size, cut = 100000, 30000
        for framing, rule, landed in (
                ("length", {}, size), ("chunked", {"chunked": True}, size),
                ("close", {"headers": {"Content-Length": None}, "close_after": cut}, cut)):
            with self.subTest(framing):
                rc, events, text = self.run_traced(["-d", SERVER.url(PKG)],
                                                   rules=[pkg(body_size=size, **rule)])
                commit = [e for e in events if e["event"] == "commit"]
                self.assertEqual((rc, [(e["framing"], e["bytes"]) for e in commit]),
                                 (0, [(framing, landed)]))
                self.assertIn(f" framing={framing} ", [t for t in text if " commit " in t][0])

    def test_sink(self):
        path = os.path.join(self.logs, "shared.trace")
        env = dict(os.environ, MGMTFETCH_TRACE=path, MGMTFETCH_TRACE_FORMAT="json")
        args = [BINARY, "-a", "127.0.0.1:1", "-w", "-d", "http://u:secret@127.0.0.1:1" + PKG]
        procs = [subprocess.Popen(args, env=env, cwd=self.cwd, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for _ in range(20)]
        self.assertEqual([p.wait(60) for p in procs], [255] * 20)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            lines = f.read().splitlines()
        events = [json.loads(line) for line in lines]  # only whole lines
        self.assertEqual(len(events), 20 * 14)
        self.assertEqual(len({e["pid"] for e in events}), 20)
        self.assertNotIn("secret", "".join(lines))
        self.assertIn("http://***@127.0.0.1:1" + PKG, events[0]["args"])
        # Values it will not take, and a file it cannot open: one line on
        # stderr, and the run as without a trace.
        plain = run_client(BINARY, ["-a", SERVER.addr(), "-w"])
        for value, said in (("foo", "ignored"), ("/nonexistent-dir/x", "No such file")):
            rc, out, err = run_client(BINARY, ["-a", SERVER.addr(), "-w"],
                                      env=dict(os.environ, MGMTFETCH_TRACE=value))
            self.assertEqual((rc, out), plain[:2])
            self.assertEqual(len(err.decode().splitlines()), 1)
            self.assertIn(said, err.decode())

    def test_unsafe_files(self):
        # A path another local user could have prepared: refused with one line
        # on stderr, the run as without a trace, nothing in the directory
        # created or changed, and what is not a regular file not even opened.
        plain = run_client(BINARY, ["-a", SERVER.addr(), "-w"])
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
                ("device", lambda p: os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 3)), True)]
        regular(0o600)(victim)
        for name, make, unopened in rows:
            with self.subTest(name):
                path = os.path.join(self.logs, name.replace(" ", "-").replace("'", ""))
                make(path)
                listing = lambda: {n: os.lstat(os.path.join(self.logs, n))[:7]  # noqa: E731
                                   for n in os.listdir(self.logs)}
                before, calls = listing(), os.path.join(self.cwd, "calls")
                rc, out, err = run_client(
                    BINARY, ["-a", SERVER.addr(), "-w"], env=dict(os.environ, MGMTFETCH_TRACE=path),
                    prefix=["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", calls])
                self.assertEqual((rc, out, listing()), (*plain[:2], before))
                self.assertEqual(err.decode().count("\n"), 1, err)
                self.assertIn("cannot trace to " + path, err.decode())
                with open(calls) as f:
                    self.assertFalse(unopened and f'"{path}"' in f.read())

    def test_progress(self):
        drip = [pkg(body_size=50000, drip={"chunk": 1000, "interval": 0.05})]
        second = "/linuxsetup/b.run"
        _, events, _ = self.run_traced(["-d", SERVER.url(PKG), "-d", SERVER.url(second)],
                                       rules=drip, text=False)
        progress = [e for e in events if e["event"] == "progress"]
        self.assertTrue(all(e["total"] == 50000 and 0 < e["bytes"] < 50000 for e in progress))
        times = [e["time"] for e in progress]
        self.assertTrue(all(b - a >= 0.99 for a, b in zip(times, times[1:])), times)
        # Each body's rate counts from its own start: two alike, rates alike.
        split = [i for i, e in enumerate(events) if e["event"] == "address"][1]
        last = sorted([e["rate"] for e in body if e["event"] == "progress"][-1]
                      for body in (events[:split], events[split:]))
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
        proc = subprocess.Popen([BINARY] + args, cwd=self.cwd, stderr=slave, env=env)
        os.close(slave)
        stream = b""
        while True:
            try:
                piece = os.read(master, 4096)
            except OSError:
                break
            if not piece:
                break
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
