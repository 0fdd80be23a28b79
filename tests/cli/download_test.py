"""mgmtfetch -d against the stand-in server: what lands on disk, what is sent,
and how attempts draw on the run's budget of 10."""

import os
import pathlib
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest

from standin import Standin, default_package, generated_body, header, run_client

BINARY = os.path.abspath(os.environ.get("MGMTFETCH") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "mgmtfetch"))
PKG, OLD = "/linuxsetup/a.run", b"old package"
EMPTY_VERSION = {"path": "/version.info", "empty": True}
DATE = "Mon, 08 Feb 2021 15:15:30 GMT"
# Every case starts with these: a package from an earlier run (mode 0640) and
# a directory where a package could land (None stands for a directory).
PLANTED = {"a.run": OLD, "d.run": None}
# A slow checker runs only these rows ("|" between names), where set.
ONLY = [n for n in os.environ.get("DOWNLOAD_ROWS", "").split("|") if n]
SERVER = Standin()
setUpModule, tearDownModule = SERVER.start, SERVER.stop


def pkg(**rule):
    return dict(prefix="/linuxsetup/", **rule)


def drip(size=100000, **rule):
    # 1 kB every 50 ms: 100 kB take about 5 s, far past a 1 s time-out.
    return pkg(body_size=size, drip={"chunk": 1000, "interval": 0.05}, **rule)


def sh(script, *args):
    return ["sh", "-c", script, "sh", *args]


class DownloadTest(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="download-test-")
        self.addCleanup(shutil.rmtree, self.cwd, True)
        self.addCleanup(os.umask, os.umask(0o002))
        # An immutable file left by a case that was cut short must not stay.
        self.addCleanup(subprocess.run, ["chattr", "-R", "-i", self.cwd], capture_output=True)

    # Plants PLANTED in an otherwise empty directory; the server starts afresh
    # with these rules.
    def fresh(self, rules=()):
        shutil.rmtree(self.cwd)
        os.makedirs(self.path("d.run"))
        self.path("a.run").write_bytes(OLD)
        self.path("a.run").chmod(0o640)
        SERVER.reset()
        SERVER.rules(list(rules))

    def path(self, name):
        return pathlib.Path(self.cwd, name)

    # Every name left, temporary files included, with what it holds.
    def listing(self):
        return {p.name: "symlink" if p.is_symlink() else None if p.is_dir() else p.read_bytes()
                for p in pathlib.Path(self.cwd).iterdir()}

    def test_downloads(self):
        s, url, plain, tls = SERVER.addr(), SERVER.url(PKG), SERVER.port(), SERVER.port(tls=True)
        d = lambda u=url: ["-d", u, "-a", s, "-w"]  # noqa: E731
        # -w answered by its 9th request leaves one unit to a -d after it.
        w9 = [dict(EMPTY_VERSION, times=8), {"path": "/version.info", "times": 1}]
        mib, size, cut = 5 * 2**20 + 3, 200000, 70000
        whole, r1, r2 = generated_body(size), f"bytes={cut}-", f"bytes={2 * cut}-"
        v1, default = pkg(body_size=size), default_package(PKG)
        cut_once = lambda **rule: dict(v1, times=1, close_after=cut, **rule)  # noqa: E731
        u, big = SERVER.url, [pkg(body_size=2**20)]
        # The directory becomes a tmpfs mounted with these options, in a mount
        # namespace of its own; what is left in it goes to stdout.
        tmpfs = lambda options: ["unshare", "-m", *sh(  # noqa: E731
            'mount -t tmpfs -o "$1" none "$PWD" || exit 77; shift; cd "$PWD" && "$@"; rc=$?; '
            'ls -A; exit $rc', options)]
        # name, rules (an empty -w answer is added), args, exit status, files
        # (bytes: a.run; a dict: names changed), Range of each package
        # request (a number: only how many), /version.info requests, the end
        # of If-Range when sent, command prefix.
        rows = [
            ("multi-MiB body", [pkg(body_size=mib, seed=7)], d(), 0, generated_body(mib, 7), 1, 9),
            *[(f"status {n}", [pkg(status=n, empty=n in (204, 304))], d(), 255, None, 10, 0)
              for n in (404, 500, 204, 205, 304, 300, 302)],
            ("206 not asked for", [pkg(mislabel=True)], d(), 255, None, 10, 0),
            ("201", [pkg(status=201, body="made")], d(), 0, b"made", 1, 9),
            ("5 redirects", [pkg(redirect_hops=5)], d(), 0, default, 6, 9),
            # One unit left: the hop that is refused is never asked for.
            ("6 redirects", [pkg(redirect_hops=6)] + w9, ["-a", s, "-w", "-d", url], 255, None,
             6, 9),
            ("cut off, always", [pkg(body_size=size, close_after=5000)], d(), 255, None,
             [None] + [f"bytes={5000 * k}-" for k in range(1, 10)], 0),
            ("dripped past -t once, then whole", [drip(times=1, validators="none")],
             ["-t", "1", *d()], 0, default, [None, None], 8),
            ("dripped within -t", [drip(6000)], ["-t", "1", *d()], 0, generated_body(6000), 1, 9),
            ("dripped past -t on the last unit", w9 + [drip()],
             ["-t", "1", "-a", s, "-w", "-d", url], 255, None, 1, 9),
            ("third attempt", [pkg(times=2, status=500)], d(), 0, default, 3, 7),
            ("budget spent by -w", [], ["-a", s, "-w", "-d", url], 255, None, 0, 10),
            ("-a ignored", [], ["-a", "127.0.0.1:1", "-d", url], 0, default, 1, 0),
            # Only the last -d decides the exit status.
            ("failed -d, then a good one", [], ["-d", u("/setup/a.run"), *d()], 0, default, 1, 9),
            ("good -d, then a failed one", [], ["-d", url, *d(u("/setup/a.run"))], 255, default,
             1, 9),
            # Resumed with If-Range, or started afresh when the kept bytes are
            # no longer a prefix of the package.
            ("ETag", [dict(v1, close_after=cut)], d(), 0, whole, [None, r1, r2], 7),
            ("over TLS", [dict(v1, close_after=cut)], d(u(PKG, tls=True)), 0, whole,
             [None, r1, r2], 7),
            ("Last-Modified only", [cut_once(validators="last-modified"), v1], d(), 0, whole,
             [None, r1], 8, "GMT"),
            ("weak ETag", [cut_once(validators="weak"), dict(v1, validators="weak")], d(), 0, whole,
             [None, r1], 8, "GMT"),
            ("no validator", [cut_once(validators="none"), v1], d(), 0, whole, [None, None], 8),
            ("changed package", [cut_once(), dict(v1, seed="v2", body_size=150000)], d(), 0,
             generated_body(150000, "v2"), [None, r1, None], 8),
            ("changed to the kept length", [cut_once(), dict(v1, seed="v2", body_size=cut)], d(), 0,
             generated_body(cut, "v2"), [None, r1, None], 8),
            ("ranges ignored", [cut_once(), dict(v1, ranges=False)], d(), 0, whole,
             [None, r1, None], 8),
            ("mislabelled 206", [cut_once(), dict(v1, mislabel=True)], d(), 255, None,
             [None, r1] + [None] * 9, 0),
            ("new version every request", [dict(v1, close_after=cut, change=True)], d(), 255, None,
             [None] + [r1, None] * 9, 0),
            ("across a redirect", [{"path": PKG, "location": "/linuxsetup/b.run"},
                                   dict(cut_once(), prefix="/linuxsetup/b"), v1],
             d(), 0, whole, [None, None, r1, r1], 8),
            ("validators only on a redirect", [{"path": PKG, "location": "/linuxsetup/b.run",
                                                "headers": {"ETag": '"r"', "Last-Modified": DATE}},
                                               dict(cut_once(validators="none"),
                                                    prefix="/linuxsetup/b"), v1],
             d(), 0, whole, [None] * 4, 8),
            ("206 short of the end", [cut_once(), dict(v1, times=1, part_headers={
                "Content-Length": "30000"}), v1], d(), 0, whole, [None, r1, None], 8),
            ("next -d starts afresh", [cut_once(), v1], ["-d", url, *d()], 0, whole,
             [None, r1, None], 7),
            # A resumed answer continues the kept bytes only when it proves
            # their identity; else the whole package is fetched again at once.
            ("206 of another ETag", [dict(cut_once(), seed="A"), dict(v1, seed="B", if_range=False)],
             d(), 0, generated_body(size, "B"), [None, r1, None], 8),
            ("206 of another date", [dict(cut_once(validators="last-modified"), seed="A"),
                                     dict(v1, seed="B", if_range=False, validators="last-modified")],
             d(), 0, generated_body(size, "B"), [None, r1, None], 8, "GMT"),
            ("206 of another length", [cut_once(etag='"same"'),
                                       dict(v1, seed="B", body_size=size + 20000, etag='"same"')],
             d(), 0, generated_body(size + 20000, "B"), [None, r1, None], 8),
            ("206 without a validator", [dict(cut_once(), seed="A"), dict(
                v1, seed="B", if_range=False, part_headers={"ETag": None, "Last-Modified": None})],
             d(), 0, generated_body(size, "B"), [None, r1, None], 8),
            ("another mirror", [{"path": PKG, "location": "/linuxsetup/b/a.run", "times": 1},
                                {"path": PKG, "location": "/linuxsetup/c/a.run"},
                                dict(cut_once(etag='"same"'), prefix="/linuxsetup/b/", seed="B"),
                                dict(v1, prefix="/linuxsetup/c/", seed="C", etag='"same"')],
             d(), 0, generated_body(size, "C"), [None, None, r1, r1, None, None], 8),
            ("Last-Modified of the same second", [cut_once(validators="last-modified", fresh=True),
                                                  dict(v1, validators="last-modified", fresh=True)],
             d(), 0, whole, [None, None], 8),
            *[(f"range refused with {n}", [cut_once(), pkg(ranged=True, status=n), v1], d(), 0,
               whole, [None, r1, None], 8) for n in (400, 412, 501)],
            *[(f"ranged request met by {n}", [cut_once(), pkg(ranged=True, status=n, times=1), v1],
               d(), 0, whole, [None, r1, r1], 7) for n in (429, 503)],
            # Header bytes never steer the rules nor reach a request raw.
            ("ETag with a bare CR", [cut_once(validators="none",
                                              raw_head=['ETag: "A"\rX-Injected: evil']), v1],
             d(), 0, whole, [None, r1, None], 8),
            ("status line among the headers", [pkg(status=404, raw_head=["HTTP/1.1 200 OK: x"])],
             d(), 255, None, 10, 0),
            ("status line among the trailers", [dict(v1, trailers=["HTTP/1.1 500 X: y",
                                                                   'ETag: "t"'])],
             d(), 0, whole, 1, 9),
            # Trailers come after the tail was taken: they must not make the
            # finished resume look stale.
            *[(f"{name} among a resumed answer's trailers", [cut_once(), dict(v1, trailers=[line])],
               d(), 0, whole, [None, r1], 8)
              for name, line in (("ETag", 'ETag: "other"'),
                                 ("Content-Range", "Content-Range: bytes 0-9/10"))],
            ("two ETags", [cut_once(validators="etag", headers=[["ETag", '"x"']]), v1], d(), 0,
             whole, [None, None], 8),
            ("chunked, cut", [cut_once(chunked=True), v1], d(), 0, whole, [None, None], 8),
            # Server text that would make libcurl read another host or a user.
            *[(f"server part with {c!r}", [{"prefix": "/", "body": "not the package"}],
               ["-d", f"http://127.0.0.1:{plain}{c}@127.0.0.2:1{PKG}"], 255, None, 0, 0)
              for c in "#?"],
            ("user name in the server part", [], ["-d", f"http://x@127.0.0.1:{plain}{PKG}"], 255,
             None, 0, 0),
            # The scheme goes by the port; the file is named by the URL's end.
            ("https on a plain port", [], d(f"https://127.0.0.1:{plain}{PKG}"), 0, default, 1, 9),
            ("http on a TLS port", [], d(f"http://127.0.0.1:{tls}{PKG}"), 0, default, 1, 9),
            ("query", [], d(f"http://127.0.0.1:{plain}/linuxsetup/p.run?v=2"), 0,
             {"p.run?v=2": default_package("/linuxsetup/p.run")}, 1, 9),
            ("server from the last part", [], d(f"http://127.0.0.1:1/127.0.0.1:{plain}{PKG}"), 0,
             default, 1, 9),
            ("second marker", [{"prefix": "/linuxsetup2/", "status": 200, "body": "2"}],
             d(f"http://127.0.0.1:{plain}/linuxsetup2/x/b.run"), 0, {"b.run": b"2"}, 1, 9),
            # Planted names are replaced, never followed.
            ("symlink to a file", [], d(), 0, {"a.run": default, "v.run": OLD}, 1, 9, '"',
             sh('mv a.run v.run && ln -s v.run a.run && exec "$@"')),
            ("dangling symlink", [], d(), 0, default, 1, 9, '"',
             sh('ln -sf absent a.run && exec "$@"')),
            # Local failures end the download without spending the budget on
            # more than the attempt that met them.
            *[(bad, [], d(bad), 255, None, 0, 10) for bad in (
                u("/setup/a.run"), u("/LinuxSetup/a.run"), f"{s}{PKG}", PKG, u("/linuxsetup/"),
                u("/linuxsetup/.."), u("/linuxsetup/" + "x" * 256), u("/linuxsetup/a b.run"),
                u("/linuxsetup/d.run"))],
            ("read-only", [], d(), 255, None, 0, 10, '"', tmpfs("ro")),
            ("disk full", big, d(), 255, None, 1, 9, '"', tmpfs("size=64k")),
            ("file-size limit", big, d(), 255, None, 1, 9, '"',
             sh('ulimit -f 64; exec "$@"')),
            ("immutable target", [], d(), 255, None, 1, 9, '"',
             sh('chattr +i a.run || exit 77; "$@"; rc=$?; chattr -i a.run; exit $rc')),
        ]
        for row in rows:
            self.check(*row)

    def check(self, name, rules, args, status, files, ranges, versions, validator='"', prefix=None):
        if ONLY and name not in ONLY:
            return
        with self.subTest(name):
            self.fresh(rules + [EMPTY_VERSION])
            rc, out, _ = run_client(BINARY, args, cwd=self.cwd, timeout=30, prefix=prefix)
            if rc == 77:
                self.skipTest("needs root and a filesystem with immutable files")
            self.assertEqual(rc, status)
            got = [r for r in SERVER.requests() if r["path"] != "/version.info"]
            self.assertEqual(len(SERVER.requests()) - len(got), versions)
            self.assertEqual([header(r, "Range") for r in got],
                             [None] * ranges if isinstance(ranges, int) else ranges)
            for r in got:
                self.assertFalse([v for _, v in r["headers"] if any(c < " " for c in v)])
                value = header(r, "If-Range")
                self.assertEqual(value is not None, header(r, "Range") is not None)
                self.assertTrue(value is None or value.endswith(validator))
            want = dict(PLANTED, **({"a.run": files} if isinstance(files, bytes) else files or {}))
            self.assertEqual(self.listing(), want)
            self.assertEqual(self.path("a.run").lstat().st_mode & 0o777,
                             0o640 if want["a.run"] == OLD else 0o664)
            if prefix and prefix[0] == "unshare":
                self.assertEqual(out, b"")  # nothing left inside the tmpfs

    def test_slow_server_resumes_over_attempts(self):
        # 50 kB dripped over 2.5 s: each 1 s attempt asks only for the rest.
        self.fresh([drip(50000), EMPTY_VERSION])
        rc, _, _ = run_client(BINARY, ["-t", "1", "-d", SERVER.url(PKG)], cwd=self.cwd)
        got = SERVER.requests()
        self.assertEqual((rc, self.path("a.run").read_bytes()), (0, generated_body(50000)))
        self.assertGreater(len(got), 2)
        self.assertTrue(all(header(r, "Range") for r in got[1:]))
        self.assertLess(sum(r["sent"] for r in got), 50000 + 2000 * len(got))

    def test_error_page_body_is_refused_at_its_first_chunk(self):
        # 50 MiB at 64 KiB per 20 ms take 16 s to send, and with -t 0 only the
        # client's refusal ends an attempt: one that wrote the body would run
        # into the time-out here, or with an endless body fill the disk.
        for status in (404, 500):
            with self.subTest(status):
                self.fresh([pkg(status=status, body_size=50 * 2**20,
                                drip={"chunk": 65536, "interval": 0.02})])
                rc, _, _ = run_client(BINARY, ["-t", "0", "-d", SERVER.url(PKG)], cwd=self.cwd,
                                      timeout=10)
                self.assertEqual((rc, self.listing()), (255, PLANTED))
                got = SERVER.settled()
                self.assertEqual(len(got), 10)
                self.assertEqual([r["gone"] for r in got], [True] * 10)
                self.assertLess(max(r["sent"] for r in got), 2**20)

    def test_default_acl_is_inherited_whole(self):
        # Owner rw, user nobody rw, group r, mask rw, other none: it overrides the umask.
        undef = 0xFFFFFFFF
        acl = struct.pack("<I" + "HHI" * 5, 2, 1, 6, undef, 2, 6, 65534, 4, 4, undef,
                          0x10, 6, undef, 0x20, 0, undef)
        self.fresh()
        os.setxattr(self.cwd, "system.posix_acl_default", acl)
        self.assertEqual(run_client(BINARY, ["-d", SERVER.url(PKG)], cwd=self.cwd)[0], 0)
        self.assertEqual(self.path("a.run").lstat().st_mode, stat.S_IFREG | 0o660)
        self.assertEqual(os.getxattr(self.path("a.run"), "system.posix_acl_access"), acl)

    def test_killed_mid_download_leaves_nothing(self):
        # The file has no name until the package is whole, so even SIGKILL,
        # which no handler sees, leaves nothing behind.
        self.fresh([drip()])
        proc = subprocess.Popen([BINARY, "-t", "30", "-d", SERVER.url(PKG)], cwd=self.cwd)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + 10
        while not SERVER.requests() and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.3)   # part of the body is on disk by now
        self.assertEqual(self.listing(), PLANTED)
        proc.kill()
        self.assertEqual(proc.wait(10), -signal.SIGKILL)
        self.assertEqual(self.listing(), PLANTED)


if __name__ == "__main__":
    unittest.main()
