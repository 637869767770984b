"""Helpers shared by the end-to-end tests: making cel and palette files,
running the built converter, and reading back the PCX files it writes."""

import os
import shlex
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest

# The converter under test; may be a whole command such as "wine quilter.exe".
QUILTER = shlex.split(os.environ.get("QUILTER", "build/quilter"))
# True when that is a Windows build (run under wine, say).
WINDOWS = any(word.lower().endswith(".exe") for word in QUILTER)

if WINDOWS:
    # Under a heavily loaded machine wine now and then fails to start a
    # program: exit status 1 and no output at all, which quilter itself never
    # gives (it always exits 0, having printed at least one line). Such a run
    # is tried again, twice at most; any other result stands.
    _run = subprocess.run

    def _run_under_wine(*args, check=False, **kwargs):
        # `check` is applied after the retries: passed on, it would raise on
        # the very failure that is to be tried again.
        for _ in range(3):
            proc = _run(*args, **kwargs)
            if not (proc.returncode == 1 and proc.stdout == b"" and proc.stderr == b""):
                break
        if check:
            proc.check_returncode()
        return proc

    subprocess.run = _run_under_wine

HEADER_SIZE = 128
TRAILER_SIZE = 769

# The end of the line for an output that this run had already written.
AGAIN = ": already written in this run; replaced.\n"


def converted(*names):
    """The report lines of pictures converted, in order."""
    return "".join(n + " converted \n" for n in names)


def cannot_open(name):
    """The lines for a picture that could not be opened."""
    return name + ": Cannot open input file\n" + name + " not converted.\n"


def cel_bytes(width, height, data=b""):
    """A cel file: signed 16-bit width and height, then the pixel bytes."""
    return struct.pack("<hh", width, height) + bytes(data)


def linesize(width):
    return (width + 1) // 2


def bpl(width):
    """Pixel values a scan line holds: the width rounded up to even, but
    never above 32767 (width 32767 leaves its padding pixel out)."""
    return min(width + width % 2, 32767)


def kcf_bytes(entries):
    """A palette file from (red, green, blue) 4-bit triplets."""
    out = bytearray()
    for r, g, b in entries:
        out += bytes([(r << 4) | b, g])
    return bytes(out)


def palette_rgb(kcf):
    """The 256 RGB colours a palette file should give, as the PCX trailer holds them."""
    kcf = kcf[:320].ljust(320, b"\0")  # a short file reads as if padded with zeros
    colours = []
    for k in range(160):
        b0, b1 = kcf[2 * k], kcf[2 * k + 1]
        colours.append((b0 & 0xF0, (b1 & 0x0F) << 4, (b0 & 0x0F) << 4))
    return colours + [(0, 0, 0)] * 96


def cel_pixels(width, height, data):
    """Rows of pixel values (bpl of them a row) the cel holds; missing ones are 0."""
    ls = linesize(width)
    data = bytes(data[: ls * height]).ljust(ls * height, b"\0")
    rows = []
    for y in range(height):
        row = []
        for b in data[y * ls:(y + 1) * ls]:
            row += [b >> 4, b & 0x0F]
        rows.append(row[:bpl(width)])
    return rows


def decode_pcx(blob):
    """Reads an 8-bit single-plane RLE PCX strictly: returns (header fields,
    rows of bpl values, trailer palette). Raises ValueError on any fault."""
    if len(blob) < HEADER_SIZE + TRAILER_SIZE:
        raise ValueError("too short")
    (maker, version, code, bpp, x1, y1, x2, y2, hres, vres) = struct.unpack_from("<4B6H", blob, 0)
    vmode, planes, bpl, palflag = struct.unpack_from("<BBHH", blob, 64)
    fields = dict(maker=maker, version=version, code=code, bpp=bpp, x1=x1, y1=y1, x2=x2, y2=y2,
                  hres=hres, vres=vres, vmode=vmode, planes=planes, bpl=bpl, palflag=palflag,
                  triplets=blob[16:64], unused=blob[70:128])
    height = y2 - y1 + 1
    data = blob[HEADER_SIZE:len(blob) - TRAILER_SIZE]
    rows, pos = [], 0
    for _ in range(height):
        row = []
        while len(row) < bpl:
            if pos >= len(data):
                raise ValueError("scan lines end early")
            b = data[pos]
            pos += 1
            if b >= 0xC0:
                if pos >= len(data):
                    raise ValueError("run without value")
                row += [data[pos]] * (b & 0x3F)
                pos += 1
            else:
                row.append(b)
        if len(row) != bpl:
            raise ValueError("run crosses a scan line")
        rows.append(row)
    if pos != len(data):
        raise ValueError("%d bytes after the last scan line" % (len(data) - pos))
    trailer = blob[len(blob) - TRAILER_SIZE:]
    if trailer[0] != 12:
        raise ValueError("no palette marker")
    palette = [tuple(trailer[1 + 3 * i:4 + 3 * i]) for i in range(256)]
    return fields, rows, palette


def odd_cels(rng):
    """Pictures at the edges of the format and the failures beside them, by
    name, for the page's tests to convert beside the command line: a width
    of 1 and odd widths, data that ends early or runs on, a bare header, two
    pictures with one output name, and a picture given whose output was a
    picture before it."""
    return {
        "width1.cel": cel_bytes(1, 9, rng.randbytes(9)),
        "odd63.cel": cel_bytes(63, 70, rng.randbytes(linesize(63) * 70)),
        "truncated.cel": cel_bytes(40, 30, rng.randbytes(100)),
        "surplus.cel": cel_bytes(4, 2, b"\x12\x34\x56\x78extra"),
        "header-only.cel": b"\x05\x00",
        "twin.cel": cel_bytes(6, 2, b"\x11\x22\x33\x44\x55\x66"),
        "twin.ce2": cel_bytes(3, 3, b"\xab\xcd\xef"),
        # Given as a picture, and replaced by again.cel's output first.
        "again.cel": cel_bytes(2, 2, b"\x56\x78"),
        "again.pcx": cel_bytes(2, 2, b"\x9a\xbc"),
    }


def file_identity(st):
    """(device, inode): what a file is, whatever names it has or lacks."""
    return (st.st_dev, st.st_ino)


def identity_at(path):
    """The identity of what `path` names, links followed; None if nothing."""
    try:
        return file_identity(os.stat(path))
    except FileNotFoundError:
        return None


def writing_new_file(pid, device, known):
    """True when process `pid` (Linux, /proc) has open for writing a regular
    file, not yet empty, on `device` and not among `known` identities. It
    tells an output being written by what it is, not by a path: a path read
    from another mount namespace is that namespace's, which in a chroot that
    is a mount point (as schroot makes them) is the host's."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            # The link followed: the open file itself.
            st = os.stat("/proc/%d/fd/%s" % (pid, fd))
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
        except (OSError, StopIteration):
            continue  # closed meanwhile
        if (stat.S_ISREG(st.st_mode) and st.st_dev == device and st.st_size > 0
                and file_identity(st) not in known and (flags & os.O_ACCMODE) != os.O_RDONLY):
            return True
    return False


def _stopped(pid):
    """Waits until process `pid` is stopped; False if it ended instead."""
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return False
        if state in "tT":
            return True
        if state in "ZX":
            return False
        time.sleep(0.0005)


def stop_when(proc, condition, timeout=60):
    """Stops `proc` (SIGSTOP) at a moment when `condition()` holds, judged
    while it is stopped, and returns with it still stopped: until the caller
    sends SIGCONT it does nothing more, so whatever the caller does first is
    certain to come at that moment, however loaded the machine. A pending
    signal sent meanwhile is handled as soon as it goes on. Fails the test
    if the process ends first, or after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            raise AssertionError("the process ended before the moment came")
        if time.monotonic() > deadline:
            raise AssertionError("the moment did not come in %d s" % timeout)
        os.kill(proc.pid, signal.SIGSTOP)
        if _stopped(proc.pid) and condition():
            return
        os.kill(proc.pid, signal.SIGCONT)
        time.sleep(0.001)


def own_streams():
    """The identities of this process's standard streams, which a child
    started without redirection holds too."""
    ids = set()
    for fd in (0, 1, 2):
        try:
            ids.add(file_identity(os.fstat(fd)))
        except OSError:
            pass
    return ids


def write(path, blob):
    """Makes or truncates `path` to hold `blob`. Never blocks: a FIFO found
    there (one a test swapped in and did not take back) without a reader
    fails the open with ENXIO instead of waiting for one for good."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NONBLOCK, 0o666)
    with open(fd, "wb") as f:
        f.write(blob)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pcx_files(folder):
    """Every .pcx below `folder`, by its path there, as its bytes."""
    found = {}
    for dirpath, _, names in os.walk(folder):
        for n in names:
            if n.endswith(".pcx"):
                path = os.path.join(dirpath, n)
                found[os.path.relpath(path, folder)] = read(path)
    return found


class QuilterCase(unittest.TestCase):
    """A test with its own scratch folder as the working directory of each run."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="quilter-e2e-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def run_quilter(self, *args, preexec_fn=None, cwd=""):
        """Runs the converter in the scratch folder (or its subfolder `cwd`);
        returns its standard error after checking that it exited 0 and wrote
        nothing to standard output."""
        proc = subprocess.run(QUILTER + list(args), cwd=self.path(cwd), capture_output=True,
                              preexec_fn=preexec_fn, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b"")
        return proc.stderr.decode("utf-8", "replace")

    def files(self, sub=""):
        return sorted(os.listdir(self.path(sub) if sub else self.dir))
