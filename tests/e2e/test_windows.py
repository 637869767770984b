"""Windows only: what replacing an output keeps and refuses (attributes,
read-only and held files), and runs interrupted while a large picture is
being written (console events, TerminateProcess, and under wine the signals
a terminal sends). Windows itself is reached through the helper WIN_HELPER
names (tests/wine/win_helper.exe, with its launcher); scripts/test-windows
runs these under wine."""

import os
import pty
import re
import select
import shlex
import signal
import subprocess
import time
import unittest

from qtest import QUILTER, WINDOWS, QuilterCase, cel_bytes, cel_pixels, decode_pcx, kcf_bytes, \
    read, write

HELPER = shlex.split(os.environ.get("WIN_HELPER", ""))
EXE = QUILTER[-1]
UNDER_WINE = len(QUILTER) > 1

PALETTE = kcf_bytes([(k % 16, (k * 7) % 16, (k * 3) % 16) for k in range(160)])
SMALL = (6, 3, bytes(range(0x10, 0x19)))
# Random pixels, so hardly any runs: a 64 MiB PCX, long enough in the
# writing to be caught part way.
BIG_SIDE = 8192
# How much of the big picture's temporary is written when it is interrupted.
CAUGHT = 1 << 20
OLD = b"the picture the user had\n" * 40

# The system's own end of a program that leaves a console event to it:
# STATUS_CONTROL_C_EXIT on Windows; wine 8's default handler exits 0.
SYSTEM_END = (0xC000013A, 0)


def without_notice(trace):
    """Standard error of a traced run under wine, less the notice wine 8
    prints whenever its debug output is on and no 32-bit wine is installed."""
    return re.sub(r"it looks like wine32 is missing, you should install it\.\n"
                  r"multiarch needs to be enabled first\..*\n.*\n.*wine32:i386\"\n", "", trace)


@unittest.skipUnless(WINDOWS, "Windows attributes and console events")
class WindowsCase(QuilterCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(HELPER, "WIN_HELPER must name tests/wine/win_helper.exe")
        write(self.path("pal.kcf"), PALETTE)
        write(self.path("small.cel"), cel_bytes(SMALL[0], SMALL[1], SMALL[2]))

    def helper(self, *args, **kwargs):
        """Runs the helper in the scratch folder; returns its standard output
        after checking that it exited 0."""
        proc = subprocess.run(HELPER + list(args), cwd=self.dir, capture_output=True, timeout=120,
                              **kwargs)
        self.assertEqual(proc.returncode, 0, (args, proc.stderr))
        return proc.stdout.decode().replace("\r\n", "\n")

    def attributes(self, name, *changes):
        """`name`'s attributes after the changes ("+h", "-r", ...), as "hsra"
        with "-" for each one missing."""
        return self.helper("attrib", name, *changes).strip()

    def assertSmallConverted(self):
        rows = decode_pcx(read(self.path("small.pcx")))[1]
        self.assertEqual(rows, cel_pixels(*SMALL))


class Replacing(WindowsCase):
    def test_hidden_and_system_attributes_are_kept(self):
        cases = [  # (changes made to an older output, None for no older one; attributes after)
            (None, "--"),
            ([], "--"),
            (["+h"], "h-"),
            (["+s"], "-s"),
            (["+h", "+s"], "hs"),
        ]
        for changes, kept in cases:
            with self.subTest(changes):
                if os.path.exists(self.path("small.pcx")):
                    os.remove(self.path("small.pcx"))
                if changes is not None:
                    write(self.path("small.pcx"), OLD)
                    self.attributes("small.pcx", *changes)
                self.assertEqual(self.run_quilter("pal.kcf", "small.cel"),
                                 "small.cel converted \nDone.\n")
                # Under wine the temporary's hidden attribute is stored with
                # the file, so a new output shows it unless it was cleared.
                self.assertEqual(self.attributes("small.pcx")[:2], kept)
                self.assertSmallConverted()
                self.assertEqual(self.files(), ["pal.kcf", "small.cel", "small.pcx"])

    def test_read_only_output_is_refused_and_the_batch_goes_on(self):
        write(self.path("a.cel"), cel_bytes(2, 1, b"\x12"))
        write(self.path("small.pcx"), OLD)
        self.assertEqual(self.attributes("small.pcx", "+r")[2], "r")
        err = self.run_quilter("pal.kcf", "small.cel", "a.cel")
        self.assertEqual(err, "small.pcx: not able to write file.\nsmall.cel not converted.\n"
                              "a.cel converted \nDone.\n")
        self.assertEqual(read(self.path("small.pcx")), OLD)
        self.assertEqual(self.attributes("small.pcx")[2], "r")
        self.assertEqual(self.files(), ["a.cel", "a.pcx", "pal.kcf", "small.cel", "small.pcx"])

    def test_output_that_cannot_be_replaced_at_commit_is_kept(self):
        # Another program has the older output open without sharing it for
        # deletion, so renaming over it fails only at the very end, after
        # the temporary's deletion mark was taken off.
        write(self.path("a.cel"), cel_bytes(2, 1, b"\x12"))
        write(self.path("small.pcx"), OLD)
        proc = subprocess.run(HELPER + ["hold", "small.pcx", "--", EXE, "pal.kcf", "small.cel",
                                        "a.cel"], cwd=self.dir, capture_output=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stdout.strip()), (0, b"0"), proc.stderr)
        self.assertEqual(proc.stderr.decode(), "small.pcx: not able to write file.\n"
                                               "small.cel not converted.\na.cel converted \nDone.\n")
        self.assertEqual(read(self.path("small.pcx")), OLD)
        self.assertEqual(self.files(), ["a.cel", "a.pcx", "pal.kcf", "small.cel", "small.pcx"])

    def test_output_held_open_sharing_deletion(self):
        # The holder lets the file be deleted, as programs that keep a file
        # open for a while do. Where the system renames as POSIX does, the
        # output is replaced and the holder keeps the bytes it has open;
        # elsewhere (wine 8 has no such rename) the output is refused and
        # kept, as for a holder that shares nothing.
        posix = self.helper("posix-rename", ".").strip()
        self.assertIn(posix, ("yes", "no"))
        write(self.path("a.cel"), cel_bytes(2, 1, b"\x12"))
        write(self.path("small.pcx"), OLD)
        proc = subprocess.run(HELPER + ["hold-sharing-delete", "small.pcx", "--", EXE, "pal.kcf",
                                        "small.cel", "a.cel"],
                              cwd=self.dir, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        code, held = proc.stdout.decode().split()
        self.assertEqual((code, bytes.fromhex(held)), ("0", OLD))
        if posix == "yes":
            self.assertEqual(proc.stderr.decode(), "small.cel converted \na.cel converted \nDone.\n")
            self.assertSmallConverted()
        else:
            self.assertEqual(proc.stderr.decode(), "small.pcx: not able to write file.\n"
                                                   "small.cel not converted.\na.cel converted \n"
                                                   "Done.\n")
            self.assertEqual(read(self.path("small.pcx")), OLD)
        self.assertEqual(self.files(), ["a.cel", "a.pcx", "pal.kcf", "small.cel", "small.pcx"])

    @unittest.skipUnless(UNDER_WINE, "wine's trace of system calls")
    def test_renamed_as_posix_first_and_its_identity_taken_after(self):
        # wine's relay trace shows each call on the temporary's handle: the
        # POSIX rename (FileRenameInfoEx, 0x16) is tried first, the plain one
        # (FileRenameInfo, 3) where it fails, as under wine 8; the written
        # file's identity is its 128-bit one (FileIdInfo, 0x12), asked
        # again once it has its name.
        write(self.path("small.pcx"), OLD)
        proc = subprocess.run(QUILTER + ["pal.kcf", "small.cel"], cwd=self.dir,
                              capture_output=True, timeout=300,
                              env=dict(os.environ, WINEDEBUG="+relay"))
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"\nsmall.cel converted \n", proc.stderr)
        self.assertIn(b"\nDone.\n", proc.stderr)
        self.assertSmallConverted()
        calls = re.findall(rb"Call KERNEL32\.(SetFileInformationByHandle|GetFileInformationByHandle"
                           rb"Ex|GetFileInformationByHandle)\(([0-9a-f]+),([0-9a-f]+)", proc.stderr)
        renames = [i for i, (name, _, cls) in enumerate(calls)
                   if name == b"SetFileInformationByHandle" and int(cls, 16) in (3, 0x16)]
        self.assertEqual([int(calls[i][2], 16) for i in renames], [0x16, 3])
        # The next of these calls is on the renamed file's handle (handle
        # numbers are reused once closed, so only the next one tells).
        last = renames[-1]
        self.assertEqual(calls[last + 1],
                         (b"GetFileInformationByHandleEx", calls[last][1], b"00000012"))


class ShortNames(WindowsCase):
    """Windows keeps an 8.3 alias of most long names (NTFS and FAT do, and
    wine makes one of every name that is no 8.3 name), and every open of a
    name, "\\\\?\\" form included, finds a file by its alias too."""

    def setUp(self):
        super().setUp()
        write(self.path("picture one.pcx"), OLD)
        self.alias = self.helper("short", "picture one.pcx").strip()
        if self.alias.lower() == "picture one.pcx" and not UNDER_WINE:
            # A Windows volume may be set to make no aliases (fsutil
            # 8dot3name); wine always makes them.
            self.skipTest("this volume keeps no 8.3 names")
        self.assertNotEqual(self.alias.lower(), "picture one.pcx")
        self.stem = self.alias.split(".")[0]

    def test_an_output_that_is_another_files_short_name_is_refused(self):
        # A picture whose own long name is that alias, stem and all: its
        # output name reaches "picture one.pcx" only by the alias.
        os.mkdir(self.path("pics"))
        write(self.path("pics", "picture one.pcx"), OLD)
        pics_alias = self.helper("short", "pics\\picture one.pcx").strip()
        self.assertEqual(pics_alias, self.alias)
        write(self.path(self.stem + ".cel"), cel_bytes(2, 1, b"\x12"))
        write(self.path("pics", self.stem + ".cel"), cel_bytes(2, 1, b"\x12"))
        absolute = "\\\\?\\Z:" + self.path(self.stem + ".cel").replace("/", "\\")
        for arg in (self.stem + ".cel", self.stem.lower() + ".cel", absolute, "pics\\*.cel"):
            with self.subTest(arg):
                shown = "pics\\" + self.stem + ".cel" if arg == "pics\\*.cel" else arg
                out = shown[:-len(".cel")] + ".pcx"
                err = self.run_quilter("pal.kcf", arg, "small.cel")
                self.assertEqual(err, out + ": not able to write file.\n" + shown +
                                 " not converted.\nsmall.cel converted \nDone.\n")
                self.assertEqual(read(self.path("picture one.pcx")), OLD)
                self.assertEqual(read(self.path("pics", "picture one.pcx")), OLD)
                self.assertEqual(self.files(), sorted(["pal.kcf", "picture one.pcx", "pics",
                                                       "small.cel", "small.pcx",
                                                       self.stem + ".cel"]))
                self.assertEqual(self.files("pics"), sorted(["picture one.pcx",
                                                             self.stem + ".cel"]))

    def test_a_picture_typed_by_its_short_name_writes_the_output_of_the_name_typed(self):
        write(self.path("long picture name.cel"), cel_bytes(SMALL[0], SMALL[1], SMALL[2]))
        alias = self.helper("short", "long picture name.cel").strip()
        out = alias.split(".")[0] + ".pcx"
        self.assertEqual(self.run_quilter("pal.kcf", alias), alias + " converted \nDone.\n")
        self.assertEqual(decode_pcx(read(self.path(out)))[1], cel_pixels(*SMALL))
        self.assertEqual(read(self.path("picture one.pcx")), OLD)
        self.assertEqual(self.files(), sorted(["long picture name.cel", "pal.kcf",
                                               "picture one.pcx", "small.cel", out]))


class Devices(WindowsCase):
    """Names that are no file of a disk, as the system resolves them: a DOS
    device name where this Windows reads one (wine reads them as Windows 10
    does, "aux.cel" too), a "\\\\.\\" or "\\\\?\\" device path, a pipe on this
    machine or on a server. Each is refused without ever being opened:
    opening a serial port raises its control lines, and a pipe server's only
    instance goes to the first client."""

    NAMES = ["COM1", "com1.cel", "aux.cel", "AUX .cel", "pics\\nul.cel", "NUL:", "CONIN$",
             "\\\\.\\COM1", "//./COM1", "\\\\?\\COM1", "\\\\.\\C:", "\\\\.\\pipe\\qtest",
             "\\\\?\\pipe\\qtest", "\\\\.\\pipe\\*", "\\\\localhost\\pipe\\qtest",
             "\\\\?\\GLOBALROOT\\Device\\Null"]

    def test_refused_unopened_as_pictures_and_as_palette(self):
        runs = [["pal.kcf"] + self.NAMES + ["small.cel"]] + [[name, "small.cel"] for name in
                                                             self.NAMES[::3]]
        for args in runs:
            with self.subTest(args[0]):
                proc = subprocess.run(QUILTER + args, cwd=self.dir, capture_output=True,
                                      timeout=120, env=dict(os.environ, WINEDEBUG="trace+file"))
                self.assertEqual(proc.returncode, 0)
                trace = proc.stderr.decode("utf-8", "replace")
                said = "".join(re.findall(r"^(?!trace:|[0-9a-f]{4}:)(.*\n)", without_notice(trace),
                                          re.M))
                if args[0] == "pal.kcf":
                    want = "".join(n + ": Cannot open input file\n" + n + " not converted.\n"
                                   for n in self.NAMES) + "small.cel converted \nDone.\n"
                else:
                    want = args[0] + ": Cannot open input file\n"
                self.assertEqual(said, want)
                # Every name a file call was given is on the drive.
                names = re.findall(r'trace:file:(?:CreateFileW|FindFirstFileExW|FindFirstFileW)'
                                   r' L"((?:[^"\\]|\\.)*)"', trace)
                names = {n.encode().decode("unicode_escape") for n in names}
                names = {n for n in names if not n.lower().startswith("c:\\windows\\")}
                if args[0] == "pal.kcf":
                    self.assertTrue(names)
                drive = re.compile(r"^\\\\\?\\Z:\\", re.I)
                self.assertEqual(sorted(n for n in names if not drive.match(n)), [])

    def test_a_pipe_server_sees_no_client(self):
        for args in (["pal.kcf", "\\\\.\\pipe\\qtest", "small.cel"],
                     ["\\\\.\\pipe\\qtest", "small.cel"], ["pal.kcf", "//?/pipe/qtest"]):
            with self.subTest(args):
                proc = subprocess.run(HELPER + ["pipe", "qtest", "--", EXE] + args, cwd=self.dir,
                                      capture_output=True, timeout=120)
                self.assertEqual((proc.returncode, proc.stdout.decode().split()),
                                 (0, ["0", "no", "client"]), proc.stderr)
                self.assertIn(": Cannot open input file\n", proc.stderr.decode())


class ThroughLinks(WindowsCase):
    """An output name that is a symbolic link (made on the host side: wine 8
    makes none itself) is written through to the link's target, the link
    kept, and the target's attributes decide."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("real"))
        write(self.path("real", "old.pcx"), OLD)
        os.symlink(os.path.join("real", "old.pcx"), self.path("small.pcx"))

    def assertLinkKept(self):
        self.assertEqual(os.readlink(self.path("small.pcx")), os.path.join("real", "old.pcx"))
        self.assertEqual(self.files(), ["pal.kcf", "real", "small.cel", "small.pcx"])
        self.assertEqual(self.files("real"), ["old.pcx"])

    def test_written_through_and_the_link_kept(self):
        for changes, kept in (([], "--"), (["+h"], "h-")):
            with self.subTest(changes):
                write(self.path("real", "old.pcx"), OLD)
                self.attributes("real\\old.pcx", *changes)
                self.assertEqual(self.run_quilter("pal.kcf", "small.cel"),
                                 "small.cel converted \nDone.\n")
                self.assertLinkKept()
                self.assertSmallConverted()
                self.assertEqual(self.attributes("real\\old.pcx")[:2], kept)

    def test_read_only_target_is_refused(self):
        self.attributes("real\\old.pcx", "+r")
        self.assertEqual(self.run_quilter("pal.kcf", "small.cel"),
                         "small.pcx: not able to write file.\nsmall.cel not converted.\nDone.\n")
        self.assertLinkKept()
        self.assertEqual(read(self.path("real", "old.pcx")), OLD)


class Console(WindowsCase):
    """Messages in a console (wine makes one of a terminal): each goes out
    whole, so names beyond ASCII show as they are, whatever the console's
    code page."""

    def test_names_beyond_ascii_show_whole(self):
        names = ["Привет.cel", "猫.cel", "é.cel"]
        for name in names:
            write(self.path(name), cel_bytes(2, 1, b"\x12"))
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen(QUILTER + ["pal.kcf"] + names, cwd=self.dir, stdin=slave,
                                    stdout=slave, stderr=slave)
        finally:
            os.close(slave)
        shown = b""
        try:
            while True:
                ready, _, _ = select.select([master], [], [], 60)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's other end is closed
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(master)
            proc.wait(timeout=120)
        # The console draws on the terminal with escape sequences of its own
        # (it also turns trailing blanks into "erase to the end of line").
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode("utf-8", "replace"))
        lines = [line.rstrip() for line in text.replace("\r", "").split("\n") if line.strip()]
        self.assertEqual(lines, [n + " converted" for n in names] + ["Done."])


class WholeMessages(WindowsCase):
    @unittest.skipUnless(UNDER_WINE, "wine's trace of system calls")
    def test_each_redirected_message_is_one_write(self):
        # wine's relay trace goes to standard error too, with each
        # WriteFile call's handle and length: the messages' handle must get
        # one call per message, of the message's length in UTF-8.
        write(self.path("猫.cel"), cel_bytes(2, 1, b"\x12"))
        proc = subprocess.run(QUILTER + ["pal.kcf", "猫.cel", "nothere.cel"], cwd=self.dir,
                              capture_output=True, timeout=300,
                              env=dict(os.environ, WINEDEBUG="+relay"))
        self.assertEqual(proc.returncode, 0)
        calls = re.findall(rb"Call KERNEL32\.WriteFile\(([0-9a-f]+),[0-9a-f]+,([0-9a-f]+),",
                           proc.stderr)
        self.assertTrue(calls)
        messages = ["猫.cel converted \n", "nothere.cel: Cannot open input file\n",
                    "nothere.cel not converted.\n", "Done.\n"]
        done_handle = calls[-1][0]
        self.assertEqual([int(n, 16) for handle, n in calls if handle == done_handle],
                         [len(m.encode()) for m in messages])
        for m in messages:
            self.assertIn(m.encode(), proc.stderr)


class Interrupted(WindowsCase):
    """A batch whose second picture is large, caught while its temporary is
    being written over an older output: afterwards the folder holds what it
    held before plus the first picture's output, the older one is byte for
    byte the same, and "Done." is not printed."""

    def setUp(self):
        super().setUp()
        write(self.path("big.cel"),
              cel_bytes(BIG_SIDE, BIG_SIDE, os.urandom(BIG_SIDE * BIG_SIDE // 2)))
        write(self.path("big.pcx"), OLD)
        self.before = self.files()

    def assertLeftAsBefore(self, err):
        self.assertEqual(err, "small.cel converted \n")
        self.assertEqual(self.files(), sorted(self.before + ["small.pcx"]))
        self.assertEqual(read(self.path("big.pcx")), OLD)
        self.assertSmallConverted()
        os.remove(self.path("small.pcx"))

    def test_console_events_and_terminate_process(self):
        for how in ("ctrl-c", "ctrl-break", "close", "terminate"):
            with self.subTest(how):
                # The console is a terminal's: wine gives a program started
                # from one a console that events can be sent to.
                master, slave = pty.openpty()
                try:
                    proc = subprocess.run(
                        HELPER + ["interrupt", how, ".", str(CAUGHT), "--", EXE, "pal.kcf",
                                  "small.cel", "big.cel"],
                        cwd=self.dir, stdin=slave, capture_output=True, timeout=120)
                finally:
                    os.close(slave)
                    os.close(master)
                # 2: the picture was done before the temporary grew that much.
                self.assertEqual(proc.returncode, 0, proc.stderr)
                _, seen, size, code, _, page_before, page_after = proc.stdout.decode().split()
                self.assertGreaterEqual(int(size), CAUGHT)
                self.assertEqual(seen[0], "h", "the temporary is hidden while it is written")
                if how == "terminate":
                    self.assertEqual(int(code, 16), 1)
                else:
                    self.assertIn(int(code, 16), SYSTEM_END)
                    self.assertEqual(page_after, page_before, "the console's code page is kept")
                self.assertLeftAsBefore(proc.stderr.decode())

    @unittest.skipUnless(UNDER_WINE, "signals to the wine process")
    def test_signals_to_wine(self):
        # Ctrl-C in the terminal wine runs in is SIGINT, which wine turns
        # into the console's Ctrl-C; kill and a closed terminal (SIGTERM,
        # SIGHUP) and SIGKILL leave only the system's own closing of the
        # handles.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(sig.name):
                proc = subprocess.Popen(QUILTER + ["pal.kcf", "small.cel", "big.cel"],
                                        cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    self.wait_for_temporary(proc)
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=120)
                finally:
                    proc.kill()
                    proc.wait()
                self.assertEqual(out, b"")
                if sig != signal.SIGINT:
                    # The wine server closes a killed process's handles on its own time.
                    deadline = time.monotonic() + 30
                    while len(self.files()) > len(self.before) + 1 and time.monotonic() < deadline:
                        time.sleep(0.01)
                self.assertLeftAsBefore(err.decode())

    def wait_for_temporary(self, proc):
        """Returns once the big picture's temporary holds CAUGHT bytes."""
        while True:
            for name in os.listdir(self.dir):
                try:
                    if name.startswith(".quilter-") and os.path.getsize(self.path(name)) >= CAUGHT:
                        return
                except FileNotFoundError:
                    pass
            self.assertIsNone(proc.poll(), "the picture was done before it was caught")
            time.sleep(0.002)


if __name__ == "__main__":
    unittest.main()
