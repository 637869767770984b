"""What users do to a run besides giving it pictures: interrupting it, piping
its messages, limiting it, and pointing it at odd files and names. Whatever
happens, no file is lost and nothing is left behind."""

import os
import random
import resource
import signal
import stat
import subprocess
import time
import unittest

from qtest import (AGAIN, QUILTER, WINDOWS, QuilterCase, cel_bytes, cel_pixels, converted,
                   decode_pcx, file_identity, identity_at, kcf_bytes, own_streams, read,
                   stop_when, write, writing_new_file)

PALETTE = kcf_bytes([(k % 16, (k * 3) % 16, (k * 7) % 16) for k in range(160)])
NATIVE = not WINDOWS and os.path.basename(QUILTER[0]) == "quilter"


@unittest.skipUnless(NATIVE, "POSIX signals, limits and files; a native quilter")
class Events(QuilterCase):
    def setUp(self):
        super().setUp()
        write(self.path("pal.kcf"), PALETTE)
        write(self.path("small.cel"), cel_bytes(4, 2, b"\x12\x34\x56\x78"))

    def snapshot(self):
        return {name: read(self.path(name)) for name in self.files()}

    def assertSmallConverted(self, pcx="small.pcx"):
        self.assertEqual(decode_pcx(read(self.path(pcx)))[1],
                         cel_pixels(4, 2, b"\x12\x34\x56\x78"))

    def big_cel(self, name="big.cel"):
        # Random pixels, so the PCX is twice the cel: 128 MiB to write.
        rng = random.Random(9)
        write(self.path(name), cel_bytes(32767, 4096, rng.randbytes(16384 * 4096)))

    def interrupt_mid_write(self, sig, extra_args=(), env=None):
        proc = subprocess.Popen(QUILTER + ["pal.kcf", "small.cel", "big.cel"] + list(extra_args),
                                cwd=self.dir, stderr=subprocess.PIPE, env=env)
        # The small picture done and reported, the big one being written:
        # an output open that is not small.pcx, which until it is closed the
        # process holds too.
        folder = os.stat(self.dir).st_dev
        inputs = own_streams() | {file_identity(os.stat(self.path(n)))
                                  for n in self.files() if not n.endswith(".pcx")}

        old_big = identity_at(self.path("big.pcx"))

        def writing_big():
            # Judged while it is stopped: the big output open and not yet
            # committed, so the signal is certain to come mid-write.
            small = identity_at(self.path("small.pcx"))
            return (small is not None and identity_at(self.path("big.pcx")) == old_big
                    and writing_new_file(proc.pid, folder, inputs | {small}))

        stop_when(proc, writing_big)
        proc.send_signal(sig)
        proc.send_signal(signal.SIGCONT)
        err = proc.stderr.read().decode()
        proc.stderr.close()
        proc.wait(timeout=60)
        return proc.returncode, err

    def test_interrupting_signals_remove_the_output_being_written(self):
        self.big_cel()
        write(self.path("big.pcx"), b"the old picture")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            if os.path.exists(self.path("small.pcx")):
                os.remove(self.path("small.pcx"))
            before = self.snapshot()
            status, err = self.interrupt_mid_write(sig)
            # Ended by that very signal, as a shell loop expects.
            self.assertEqual(status, -sig, err)
            self.assertEqual(err, converted("small.cel"))
            after = self.snapshot()
            self.assertSmallConverted()
            del after["small.pcx"]
            self.assertEqual(after, before, sig)

    def test_an_ignored_interrupt_stays_ignored(self):
        # nohup and background jobs start programs with SIGHUP or SIGINT
        # ignored; those runs must not stop.
        write(self.path("a.cel"), cel_bytes(2, 1, b"\x12"))
        err = self.run_quilter("pal.kcf", "a.cel",
                               preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)
                               or os.kill(os.getpid(), signal.SIGHUP))
        self.assertEqual(err, converted("a.cel") + "Done.\n")

    def test_closed_stderr_pipe_does_not_stop_the_batch(self):
        names = []
        for i in range(300):
            names.append("p%03d.cel" % i)
            write(self.path(names[-1]), cel_bytes(2, 1, bytes([i & 0xFF])))
        # As `quilter pal.kcf *.cel 2>&1 | head -1`.
        proc = subprocess.Popen(QUILTER + ["pal.kcf"] + names, cwd=self.dir,
                                stderr=subprocess.PIPE)
        proc.stderr.readline()
        proc.stderr.close()
        self.assertEqual(proc.wait(timeout=60), 0)
        for i, name in enumerate(names):
            self.assertEqual(decode_pcx(read(self.path(name[:-4] + ".pcx")))[1],
                             cel_pixels(2, 1, bytes([i & 0xFF])))

    def test_closed_pipe_and_full_disk_leave_no_temporary(self):
        write(self.path("wide.cel"), cel_bytes(256, 400, bytes(range(256)) * 200))

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        proc = subprocess.Popen(QUILTER + ["pal.kcf", "wide.cel", "small.cel"], cwd=self.dir,
                                stderr=subprocess.PIPE, preexec_fn=limit)
        proc.stderr.close()
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(self.files(), ["pal.kcf", "small.cel", "small.pcx", "wide.cel"])

    def test_file_size_limit_is_a_write_failure(self):
        write(self.path("wide.cel"), cel_bytes(256, 400, bytes(range(256)) * 200))
        write(self.path("wide.pcx"), b"old")

        def limit():  # SIGXFSZ left at its default, which would end the run
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        err = self.run_quilter("pal.kcf", "wide.cel", "small.cel", preexec_fn=limit)
        self.assertEqual(err, "wide.pcx: not able to write file.\nwide.cel not converted.\n" +
                         converted("small.cel") + "Done.\n")
        self.assertEqual(read(self.path("wide.pcx")), b"old")
        self.assertEqual(self.files(), ["pal.kcf", "small.cel", "small.pcx", "wide.cel",
                                        "wide.pcx"])

    def test_small_stack(self):
        write(self.path("wide.cel"), cel_bytes(32767, 40, bytes(range(256)) * 2560))

        def limit():
            resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, 256 * 1024))

        err = self.run_quilter("pal.kcf", "wide.cel", preexec_fn=limit)
        self.assertEqual(err, converted("wide.cel") + "Done.\n")
        self.assertEqual(decode_pcx(read(self.path("wide.pcx")))[1],
                         cel_pixels(32767, 40, bytes(range(256)) * 2560))

    def test_fifos_are_refused_at_once(self):
        os.mkfifo(self.path("pipe.cel"))
        os.mkfifo(self.path("pipe.kcf"))
        err = self.run_quilter("pal.kcf", "pipe.cel", "small.cel")
        self.assertEqual(err, "pipe.cel: Cannot open input file\npipe.cel not converted.\n" +
                         converted("small.cel") + "Done.\n")
        self.assertEqual(self.run_quilter("pipe.kcf", "small.cel"),
                         "pipe.kcf: Cannot open input file\n")
        self.assertNotIn("pipe.pcx", self.files())

    def test_size_at_open_that_lies(self):
        # /proc files say they are empty, and what reading them finds is the
        # kernel's: they are not opened at all.
        os.symlink("/proc/self/status", self.path("status.cel"))
        err = self.run_quilter("pal.kcf", "status.cel")
        self.assertEqual(err, "status.cel: Cannot open input file\nstatus.cel not converted.\n"
                              "Done.\n")
        # One row and one byte more: the byte decides, not a size.
        write(self.path("long.cel"), cel_bytes(2, 1, b"\x12\x34"))
        self.assertEqual(self.run_quilter("pal.kcf", "long.cel"),
                         "long.cel: data after the last row ignored.\n" + converted("long.cel") +
                         "Done.\n")

    def test_closed_standard_streams(self):
        expected = None
        for closed in ((0,), (1,), (2,), (0, 1), (0, 1, 2)):
            for name in ("small.pcx",):
                if os.path.exists(self.path(name)):
                    os.remove(self.path(name))

            def close_them(fds=closed):
                for fd in fds:
                    os.close(fd)

            proc = subprocess.run(QUILTER + ["pal.kcf", "small.cel", "missing.cel"], cwd=self.dir,
                                  stdin=None if 0 in closed else subprocess.DEVNULL,
                                  capture_output=False, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=close_them, timeout=60)
            self.assertEqual(proc.returncode, 0, closed)
            # No message landed in the picture.
            self.assertSmallConverted()
            blob = read(self.path("small.pcx"))
            if expected is None:
                expected = blob
            self.assertEqual(blob, expected, closed)
            self.assertEqual(self.files(), ["pal.kcf", "small.cel", "small.pcx"], closed)

    def test_long_paths(self):
        # Paths of 4081 to 4095 bytes: the output's name is valid, and so is
        # the run whatever its temporary would be called.
        for length in (4081, 4088, 4095):
            parts, used = [], 0
            while length - used - len("/p.cel") > 250:
                parts.append("d" * 200)
                used += 201
            parts.append("e" * (length - used - len("/p.cel")))
            rel = "/".join(parts) + "/p.cel"
            self.assertEqual(len(rel), length)
            # Made a folder at a time: the whole path is too long for one call.
            fd = os.open(self.dir, os.O_RDONLY)
            for part in parts:
                if part not in os.listdir(fd):
                    os.mkdir(part, dir_fd=fd)
                inner = os.open(part, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = inner
            with open(os.open("p.cel", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd),
                      "wb") as f:
                f.write(cel_bytes(4, 2, b"\x12\x34\x56\x78"))
            err = self.run_quilter("pal.kcf", rel)
            self.assertEqual(err, converted(rel) + "Done.\n", length)
            with open(os.open("p.pcx", os.O_RDONLY, dir_fd=fd), "rb") as f:
                self.assertEqual(decode_pcx(f.read())[1], cel_pixels(4, 2, b"\x12\x34\x56\x78"))
            self.assertEqual(sorted(os.listdir(fd)), ["p.cel", "p.pcx"])
            os.unlink("p.pcx", dir_fd=fd)
            os.close(fd)

    def test_symbolic_links_are_written_through(self):
        os.mkdir(self.path("store"))
        write(self.path("store", "real.pcx"), b"old")
        os.chmod(self.path("store", "real.pcx"), 0o640)
        os.symlink("store/middle.pcx", self.path("small.pcx"))
        os.symlink("real.pcx", self.path("store", "middle.pcx"))
        self.assertEqual(self.run_quilter("pal.kcf", "small.cel"), converted("small.cel") + "Done.\n")
        self.assertTrue(os.path.islink(self.path("small.pcx")))
        self.assertTrue(os.path.islink(self.path("store", "middle.pcx")))
        self.assertSmallConverted("store/real.pcx")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("store", "real.pcx")).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.path("store"))), ["middle.pcx", "real.pcx"])
        # A link to a file not there yet creates it, as opening the name would.
        os.remove(self.path("store", "real.pcx"))
        self.run_quilter("pal.kcf", "small.cel")
        self.assertSmallConverted("store/real.pcx")
        # An absolute target is read from the root, not from the link's folder.
        os.mkdir(self.path("sub"))
        write(self.path("sub", "small.cel"), read(self.path("small.cel")))
        os.symlink(self.path("store", "abs.pcx"), self.path("sub", "small.pcx"))
        self.assertEqual(self.run_quilter("pal.kcf", "sub/small.cel"),
                         converted("sub/small.cel") + "Done.\n")
        self.assertSmallConverted("store/abs.pcx")

    def test_output_written_twice_through_links(self):
        # b.pcx is a link to a.pcx: b.cel's output replaces what a.cel's
        # wrote in this same run, and says so.
        write(self.path("a.cel"), cel_bytes(2, 1, b"\x11"))
        write(self.path("b.cel"), read(self.path("small.cel")))
        os.symlink("a.pcx", self.path("b.pcx"))
        self.assertEqual(self.run_quilter("pal.kcf", "a.cel", "b.cel"),
                         converted("a.cel") + "b.pcx" + AGAIN + converted("b.cel") + "Done.\n")
        self.assertTrue(os.path.islink(self.path("b.pcx")))
        self.assertSmallConverted("a.pcx")
        # Hard links made before the run: once a.pcx is replaced, b.pcx is
        # still the file from before, which this run has not written.
        os.remove(self.path("b.pcx"))
        os.link(self.path("a.pcx"), self.path("b.pcx"))
        self.assertEqual(self.run_quilter("pal.kcf", "a.cel", "b.cel"),
                         converted("a.cel", "b.cel") + "Done.\n")
        self.assertSmallConverted("b.pcx")
        self.assertEqual(decode_pcx(read(self.path("a.pcx")))[1], cel_pixels(2, 1, b"\x11"))

    def test_links_that_lead_nowhere_writable(self):
        os.mkdir(self.path("store"))
        for target in ("loop", "nowhere/x.pcx", "store/"):
            os.remove(self.path("small.pcx")) if os.path.lexists(self.path("small.pcx")) else None
            os.symlink("small.pcx" if target == "loop" else target, self.path("small.pcx"))
            before = {n: os.readlink(self.path(n)) if os.path.islink(self.path(n)) else None
                      for n in self.files()}
            err = self.run_quilter("pal.kcf", "small.cel")
            self.assertEqual(err, "small.pcx: not able to write file.\nsmall.cel not converted.\n"
                                  "Done.\n", target)
            self.assertEqual({n: os.readlink(self.path(n)) if os.path.islink(self.path(n)) else None
                              for n in self.files()}, before, target)
            self.assertEqual(os.listdir(self.path("store")), [], target)


if __name__ == "__main__":
    unittest.main()
