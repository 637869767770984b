"""What happens to an output's name while its picture is converted: a file
another user makes there, a FIFO swapped in and out, names planted for the
temporary, a second run over the same pictures, a watcher on the folder.
Each is done by a real process of its own while the converter runs."""

import ctypes
import os
import random
import shutil
import signal
import subprocess
import sys
import unittest

from qtest import (QUILTER, WINDOWS, QuilterCase, cel_bytes, converted, own_streams, read,
                   stop_when, write, writing_new_file)
from test_shared import (ATTACKER, GROUP, OTHER, PALETTE, ROOT, SMALL, VICTIM, as_user,
                         needs_root, node, refused)

NATIVE = not WINDOWS and os.path.basename(QUILTER[0]) == "quilter"

# Makes what `sys.argv[2]` says at the name `sys.argv[1]` once told to on
# its standard input, then says so on its standard output.
MAKER = r"""
import os, sys
sys.stdin.readline()
name, what = sys.argv[1], sys.argv[2]
if what == "fifo":
    os.mkfifo(name, 0o644)
else:
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, int(what, 8))
    os.write(fd, b"theirs")
    os.close(fd)
print("made", flush=True)
"""


# Swaps the names `sys.argv[1]` and `sys.argv[2]` (RENAME_EXCHANGE) until
# it is ended.
SWAPPER = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""

# Opens the FIFO `sys.argv[1]` for writing, again and again, and says so
# each time: an open for writing goes on only once a reader has opened it.
FIFO_WRITER = r"""
import os, stat, sys
look = os.open(sys.argv[1], os.O_PATH)
assert stat.S_ISFIFO(os.fstat(look).st_mode)
print("ready", flush=True)
while True:
    os.close(os.open("/proc/self/fd/%d" % look, os.O_WRONLY))
    print("opened", flush=True)
"""


@unittest.skipUnless(NATIVE, "POSIX users, FIFOs and processes; a native quilter")
class Meanwhile(QuilterCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        write(self.path("pal.kcf"), PALETTE)

    def big_cel(self, name):
        # Random pixels: 128 MiB of output, long enough to act while it is written.
        write(self.path(name), cel_bytes(32767, 4096, random.Random(4).randbytes(16384 * 4096)))

    def folder(self, name, mode, owner=0, group=0):
        os.mkdir(self.path(name))
        os.chown(self.path(name), owner, group)
        os.chmod(self.path(name), mode)
        return name

    @needs_root
    def test_a_file_made_at_a_new_outputs_name_is_judged_as_one_there_at_the_start(self):
        # (folder mode, folder group, converter, maker, what is made, replaced)
        cases = (
            (0o1777, 0, [], ATTACKER, "644", False),
            (0o1777, 0, [], ATTACKER, "fifo", False),
            (0o2775, GROUP, as_user(VICTIM, GROUP, [GROUP]), OTHER, "444", False),
            # Where it would have been replaced, it is, and keeps its owner.
            (0o0777, 0, [], ATTACKER, "644", True),
        )
        for i, (mode, group, user, maker, what, replaced) in enumerate(cases):
            shared = self.folder("shared%d" % i, mode, 0, group)
            self.big_cel(shared + "/big.cel")
            os.chmod(self.path(shared, "big.cel"), 0o644)
            out = self.path(shared, "big.pcx")
            for attempt in range(3):
                tag = (i, what, attempt)
                made = subprocess.Popen(as_user(maker, GROUP if group else maker, [GROUP])
                                        + [sys.executable, "-c", MAKER, out, what],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                proc = subprocess.Popen(user + QUILTER + ["pal.kcf", shared + "/big.cel"],
                                        cwd=self.dir, stderr=subprocess.PIPE)
                # Held while the output is written and not yet at its name,
                # the converter cannot commit before the name is taken.
                device = os.stat(self.path(shared)).st_dev
                stop_when(proc, lambda: writing_new_file(proc.pid, device, own_streams())
                          and not os.path.lexists(out))
                made.stdin.write(b"go\n")
                made.stdin.flush()
                self.assertEqual(made.stdout.readline(), b"made\n")
                made.wait()
                before = node(out)
                proc.send_signal(signal.SIGCONT)
                err = proc.communicate()[1].decode()
                if replaced:
                    self.assertEqual(err, converted(shared + "/big.cel") + "Done.\n", tag)
                    self.assertEqual(os.stat(out).st_uid, maker, tag)
                    self.assertEqual(read(out)[:1], b"\x0a", tag)
                else:
                    self.assertEqual(err, refused(shared + "/big.pcx", shared + "/big.cel")
                                     + "Done.\n", tag)
                    self.assertEqual(node(out), before, tag)
                    if what != "fifo":
                        self.assertEqual(read(out), b"theirs", tag)
                self.assertEqual(sorted(os.listdir(self.path(shared))), ["big.cel", "big.pcx"],
                                 tag)
                os.remove(out)

    def test_a_fifo_swapped_in_for_the_old_output_is_never_opened(self):
        write(self.path("x.cel"), SMALL)
        opened = 0
        for _ in range(8):
            # A swapper ended mid-swap leaves the FIFO at either name.
            for name in ("x.pcx", "x.fifo"):
                if os.path.lexists(self.path(name)):
                    os.remove(self.path(name))
            write(self.path("x.pcx"), b"old")
            os.mkfifo(self.path("x.fifo"))
            writer = subprocess.Popen([sys.executable, "-c", FIFO_WRITER, "x.fifo"],
                                      cwd=self.dir, stdout=subprocess.PIPE)
            self.assertEqual(writer.stdout.readline(), b"ready\n")
            swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, "x.pcx", "x.fifo"],
                                       cwd=self.dir)
            try:
                # Each picture replaces the one before: 3000 looks at a name
                # that is now the FIFO, now a regular file.
                proc = subprocess.run(QUILTER + ["pal.kcf"] + ["x.cel"] * 3000, cwd=self.dir,
                                      capture_output=True, timeout=120)
                self.assertEqual(proc.returncode, 0)
                self.assertTrue(proc.stderr.endswith(b"Done.\n"))
            finally:
                swapper.kill()
                swapper.wait()
                writer.kill()
                opened += writer.communicate()[0].count(b"opened")
        self.assertEqual(opened, 0)

    def test_temporary_names_planted_for_the_run_cannot_stop_it(self):
        # Links planted beforehand at every name the run's process number
        # would once have given its temporaries, and then some.
        write(self.path("a.cel"), SMALL)
        write(self.path("a.pcx"), b"old")
        go_r, go_w = os.pipe()
        err_r, err_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(go_w)
                os.close(err_r)
                os.read(go_r, 1)
                os.chdir(self.dir)
                os.dup2(err_w, 2)
                os.execv(QUILTER[0], QUILTER + ["pal.kcf", "a.cel"])
            finally:
                os._exit(127)
        os.close(go_r)
        os.close(err_w)
        planted = []
        for n in range(1200):
            for name in (".quilter-%d-%d.tmp" % (pid, n), ".quilter-%d.tmp" % n):
                os.symlink("/nonexistent", self.path(name))
                planted.append(name)
        os.write(go_w, b"g")
        os.close(go_w)
        with os.fdopen(err_r, "rb") as f:
            err = f.read().decode()
        self.assertEqual(os.waitpid(pid, 0)[1], 0)
        self.assertEqual(err, converted("a.cel") + "Done.\n")
        self.assertEqual(read(self.path("a.pcx"))[:1], b"\x0a")
        self.assertEqual(sorted(self.files()), sorted(["a.cel", "a.pcx", "pal.kcf"] + planted))

    @unittest.skipUnless(shutil.which("inotifywait"), "needs inotifywait (inotify-tools)")
    def test_a_watcher_sees_every_output_complete_under_its_name(self):
        names = ["p%02d" % i for i in range(40)]
        for n in names:
            write(self.path(n + ".cel"), SMALL)
        for run in ("new", "replaced"):
            watcher = subprocess.Popen(["inotifywait", "-m", "-e", "close_write,moved_to",
                                        "--format", "%e %f", self.dir],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                # It says so once it watches.
                while b"Watches established" not in watcher.stderr.readline():
                    self.assertIsNone(watcher.poll())
                err = self.run_quilter("pal.kcf", *[n + ".cel" for n in names])
                self.assertEqual(err, "".join(converted(n + ".cel") for n in names) + "Done.\n")
                # A last event of its own, to know that all before it are in.
                write(self.path("end"), b"")
                seen = {}
                for line in watcher.stdout:
                    event, name = line.decode().rstrip("\n").split(" ", 1)
                    if name == "end":
                        break
                    seen.setdefault(name, set()).update(event.split(","))
            finally:
                watcher.kill()
                watcher.wait()
            for n in names:
                events = seen.get(n + ".pcx", set())
                self.assertTrue(events & {"CLOSE_WRITE", "MOVED_TO"}, (run, n, seen))
            os.remove(self.path("end"))

    def chattr(self, flag, folder):
        return subprocess.run(["chattr", flag, self.path(folder)], capture_output=True)

    @needs_root
    @unittest.skipUnless(shutil.which("chattr"), "needs chattr (e2fsprogs)")
    def test_an_append_only_folder_takes_new_outputs_and_keeps_old_ones(self):
        os.mkdir(self.path("log"))
        for n in ("old", "new"):
            write(self.path("log", n + ".cel"), SMALL)
        write(self.path("log", "old.pcx"), b"old")
        if self.chattr("+a", "log").returncode != 0:
            self.skipTest("this file system (%s) has no append-only folders" % self.dir)
        try:
            err = self.run_quilter("pal.kcf", "log/old.cel", "log/new.cel")
            listing = sorted(os.listdir(self.path("log")))
        finally:
            self.chattr("-a", "log")
        # The old file is kept and no temporary is left; a new one is made.
        self.assertEqual(err, refused("log/old.pcx", "log/old.cel") + converted("log/new.cel")
                         + "Done.\n")
        self.assertEqual(listing, ["new.cel", "new.pcx", "old.cel", "old.pcx"])
        self.assertEqual(read(self.path("log", "old.pcx")), b"old")
        self.assertEqual(read(self.path("log", "new.pcx"))[:1], b"\x0a")

    def test_two_runs_over_the_same_pictures_both_convert_every_one(self):
        names = ["p%03d" % i for i in range(300)]
        for n in names:
            write(self.path(n + ".cel"), SMALL)
        expected = "".join(converted(n + ".cel") for n in names) + "Done.\n"
        for round_ in range(6):
            for n in names:
                write(self.path(n + ".pcx"), b"old")
            # Both in the same order, so that each often meets the other's
            # replacement of the picture it is on, and the numbers the other
            # frees are given again.
            runs = [subprocess.Popen(QUILTER + ["pal.kcf"] + [n + ".cel" for n in names],
                                     cwd=self.dir, stderr=subprocess.PIPE) for _ in range(2)]
            errs = [r.communicate(timeout=120)[1].decode() for r in runs]
            for err in errs:
                self.assertEqual(err, expected, round_)
            for n in names:
                self.assertEqual(read(self.path(n + ".pcx"))[:1], b"\x0a", (round_, n))
            self.assertEqual(len(self.files()), 2 * len(names) + 1)


if __name__ == "__main__":
    unittest.main()
