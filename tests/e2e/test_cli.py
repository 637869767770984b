"""End-to-end behaviour of the converter: messages, files created, bytes."""

import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from qtest import (AGAIN, QUILTER, WINDOWS, QuilterCase, cel_bytes, cel_pixels, decode_pcx,
                   kcf_bytes, palette_rgb, read, write, linesize, bpl)

USAGE = ("Must be in format: quilter <.kcf file> <.cel to convert> ...\n"
         "The .kcf and .cel suffixes must be included.\n")
EARLY = ": picture data ends early; missing pixels set to colour 0.\n"
SURPLUS = ": data after the last row ignored.\n"
SHORT_PALETTE = ": shorter than 320 bytes; the colours it lacks are black.\n"
LONG_PALETTE = ": longer than 320 bytes; only its first 320 bytes are read as colours.\n"

PALETTE = kcf_bytes([(k % 16, (k * 5) % 16, (15 - k) % 16) for k in range(160)])


class Batch(QuilterCase):
    def setUp(self):
        super().setUp()
        write(self.path("pal.kcf"), PALETTE)

    def assertConverted(self, pcx, width, height, data):
        """The PCX holds exactly the cel's picture, header and trailer as specified."""
        fields, rows, palette = decode_pcx(read(self.path(pcx)))
        self.assertEqual((fields["maker"], fields["version"], fields["code"], fields["bpp"]),
                         (10, 5, 1, 8))
        self.assertEqual((fields["x1"], fields["y1"], fields["x2"], fields["y2"]),
                         (0, 0, width - 1, height - 1))
        self.assertEqual((fields["hres"], fields["vres"], fields["vmode"], fields["planes"],
                          fields["bpl"], fields["palflag"]), (150, 150, 0, 1, bpl(width), 1))
        self.assertEqual(fields["unused"], bytes(58))
        self.assertEqual(palette, palette_rgb(PALETTE))
        self.assertEqual(fields["triplets"], bytes(c for rgb in palette[:16] for c in rgb))
        self.assertEqual(rows, cel_pixels(width, height, data))

    def test_usage(self):
        for args in ([], ["missing.kcf"]):
            self.assertEqual(self.run_quilter(*args), USAGE, args)
        self.assertEqual(self.files(), ["pal.kcf"])

    def test_good_and_missing_pictures_in_order(self):
        write(self.path("a.cel"), cel_bytes(5, 2, b"\x11\x12\x30\x45\x45\x45"))
        err = self.run_quilter("pal.kcf", "a.cel", "b.cel")
        self.assertEqual(err, "a.cel converted \n"
                              "b.cel: Cannot open input file\n"
                              "b.cel not converted.\n"
                              "Done.\n")
        self.assertEqual(self.files(), ["a.cel", "a.pcx", "pal.kcf"])
        blob = read(self.path("a.pcx"))
        self.assertEqual(blob[128:-769], bytes([0xC3, 1, 2, 3, 0, 4, 5, 4, 5, 4, 5]))
        self.assertConverted("a.pcx", 5, 2, b"\x11\x12\x30\x45\x45\x45")

    def test_unusable_palette_ends_the_run(self):
        write(self.path("a.cel"), cel_bytes(2, 1, b"\x12"))
        os.mkdir(self.path("dir.kcf"))
        for palette in ("missing.kcf", "dir.kcf"):
            err = self.run_quilter(palette, "a.cel", "b.cel")
            self.assertEqual(err, palette + ": Cannot open input file\n")
            self.assertEqual(self.files(), ["a.cel", "dir.kcf", "pal.kcf"])

    def test_short_palette_gives_black_for_missing_colours(self):
        # One whole entry and the first byte of the next, which keeps its
        # red and blue; the warning comes once, before the first picture.
        write(self.path("short.kcf"), kcf_bytes([(15, 14, 13)]) + b"\x21")
        write(self.path("a.cel"), cel_bytes(2, 1, b"\x01"))
        write(self.path("b.cel"), cel_bytes(2, 1, b"\x10"))
        self.assertEqual(self.run_quilter("short.kcf", "a.cel", "b.cel"),
                         "short.kcf" + SHORT_PALETTE + "a.cel converted \nb.cel converted \nDone.\n")
        trailer = read(self.path("a.pcx"))[-769:]
        self.assertEqual(trailer[:7], bytes([12, 0xF0, 0xE0, 0xD0, 0x20, 0, 0x10]))
        self.assertEqual(trailer[7:], bytes(762))
        for empty in (b"", PALETTE[:318] + b"\x01"):
            write(self.path("short.kcf"), empty)
            self.assertEqual(self.run_quilter("short.kcf", "a.cel"),
                             "short.kcf" + SHORT_PALETTE + "a.cel converted \nDone.\n")
        write(self.path("short.kcf"), PALETTE[:320])
        self.assertEqual(self.run_quilter("short.kcf", "a.cel"), "a.cel converted \nDone.\n")

    def test_picture_given_as_palette_is_named_once_before_the_first_report(self):
        # The palette forgotten, or given last: the first picture is read as
        # the palette, and said to be, once, whatever follows; the run goes on.
        write(self.path("a.cel"), cel_bytes(40, 20, bytes(range(256)) * 2))
        write(self.path("b.cel"), cel_bytes(2, 1, b"\x12"))
        write(self.path("c.cel"), cel_bytes(2, 1, b"\x21"))
        self.assertEqual(self.run_quilter("a.cel", "b.cel", "c.cel"),
                         "a.cel" + LONG_PALETTE + "b.cel converted \nc.cel converted \nDone.\n")
        self.assertEqual(decode_pcx(read(self.path("b.pcx")))[2],
                         palette_rgb(read(self.path("a.cel"))))
        os.remove(self.path("b.pcx"))
        os.remove(self.path("c.pcx"))
        # (What becomes of the palette read as a picture depends on its bytes.)
        err = self.run_quilter("a.cel", "b.cel", "c.cel", "pal.kcf")
        self.assertTrue(err.startswith("a.cel" + LONG_PALETTE + "b.cel converted \n"
                                       "c.cel converted \npal.kcf"), err)
        self.assertEqual((err.count(LONG_PALETTE), err[-6:]), (1, "Done.\n"), err)
        # Exactly a palette's length says nothing; one byte more does.
        self.assertEqual(self.run_quilter("pal.kcf", "b.cel"), "b.cel converted \nDone.\n")
        write(self.path("pal.kcf"), PALETTE + b"\x00")
        self.assertEqual(self.run_quilter("pal.kcf", "b.cel"),
                         "pal.kcf" + LONG_PALETTE + "b.cel converted \nDone.\n")

    def test_output_names(self):
        os.makedirs(self.path("pics"))
        os.makedirs(self.path("work"))
        cases = [  # (argument, output it must write, from the working folder)
            ("a.b.cel", "a.pcx"),
            ("A.CEL", "A.pcx"),
            ("./dot.cel", "dot.pcx"),
            ("../pics/p.q.cel", "pics/p.pcx"),
            ("noext", "noext.pcx"),
            ("averyverylongpicturename.cel", "averyverylongpicturename.pcx"),
        ]
        for arg, out in cases:
            where = "work" if arg.startswith("..") else ""
            write(self.path(where, arg), cel_bytes(3, 1, b"\x12\x30"))
        for arg, out in cases:
            where = "work" if arg.startswith("..") else ""
            err = self.run_quilter("../pal.kcf" if where else "pal.kcf", arg, cwd=where)
            self.assertEqual(err, arg + " converted \nDone.\n")
            self.assertConverted(out, 3, 1, b"\x12\x30")
            # Gone before the next case: where names ignore case, A.pcx would
            # otherwise land in the a.pcx made before it.
            os.remove(self.path(out))
        self.assertNotIn(".pcx", self.files())

    def test_same_stem_later_picture_replaces_earlier(self):
        write(self.path("x.cel"), cel_bytes(2, 1, b"\x11"))
        write(self.path("x.ce2"), cel_bytes(4, 1, b"\x23\x45"))
        write(self.path("x.pcx"), b"from an earlier run")
        err = self.run_quilter("pal.kcf", "x.cel", "x.ce2")
        self.assertEqual(err, "x.cel converted \nx.pcx" + AGAIN + "x.ce2 converted \nDone.\n")
        self.assertConverted("x.pcx", 4, 1, b"\x23\x45")
        # The same file under another spelling, and a failed second try,
        # which replaces nothing.
        os.mkdir(self.path("sub"))
        err = self.run_quilter("pal.kcf", "x.cel", "sub/../x.ce2", "x.zz")
        self.assertEqual(err, "x.cel converted \nsub/../x.pcx" + AGAIN + "sub/../x.ce2 converted \n"
                              "x.zz: Cannot open input file\nx.zz not converted.\nDone.\n")

    def test_output_in_another_folder_replaces_only_its_own(self):
        # The working folder holds a file of the output's name too: it must
        # stay as it is, and no temporary may stay in either folder.
        os.mkdir(self.path("pics"))
        write(self.path("pics", "a.cel"), cel_bytes(3, 1, b"\x12\x30"))
        write(self.path("a.pcx"), b"not this one")
        spellings = ["pics/a.cel", "./pics/../pics/a.cel"] + (["pics\\a.cel"] if WINDOWS else [])
        for arg in spellings:
            with self.subTest(arg):
                write(self.path("pics", "a.pcx"), b"the older one" * 100)
                self.assertEqual(self.run_quilter("pal.kcf", arg), arg + " converted \nDone.\n")
                self.assertConverted("pics/a.pcx", 3, 1, b"\x12\x30")
                self.assertEqual(read(self.path("a.pcx")), b"not this one")
                self.assertEqual(self.files(), ["a.pcx", "pal.kcf", "pics"])
                self.assertEqual(self.files("pics"), ["a.cel", "a.pcx"])

    def test_existing_longer_output_is_replaced_whole(self):
        write(self.path("a.pcx"), b"\xAA" * 100000)
        write(self.path("a.cel"), cel_bytes(2, 1, b"\x12"))
        self.run_quilter("pal.kcf", "a.cel")
        self.assertEqual(len(read(self.path("a.pcx"))), 128 + 2 + 769)

    def test_output_never_replaces_an_input(self):
        picture = cel_bytes(2, 1, b"\x12")
        write(self.path("a.pcx"), picture)
        os.makedirs(self.path("sub"))
        os.link(self.path("pal.kcf"), self.path("twin.pcx"))
        write(self.path("twin.cel"), picture)
        write(self.path("b.cel"), picture)
        # Its own output whatever it holds.
        write(self.path("tiny.pcx"), b"\x01")
        cases = [  # (palette, picture, the output name it derives)
            ("pal.kcf", "a.pcx", "a.pcx"),
            ("pal.kcf", "sub/../a.pcx", "sub/../a.pcx"),
            ("pal.kcf", "tiny.pcx", "tiny.pcx"),
            ("a.pcx", "a.cel", "a.pcx"),
            ("pal.kcf", "twin.cel", "twin.pcx"),  # a hard link to the palette
        ]
        write(self.path("a.cel"), picture)
        for palette, arg, out in cases:
            before = {name: read(self.path(name)) for name in ("a.pcx", "pal.kcf", "twin.pcx")}
            err = self.run_quilter(palette, arg, "b.cel")
            short = palette + SHORT_PALETTE if palette == "a.pcx" else ""
            self.assertEqual(err, short + out + ": output would replace an input file.\n" +
                             arg + " not converted.\n"
                             "b.cel converted \nDone.\n", (palette, arg))
            for name, blob in before.items():
                self.assertEqual(read(self.path(name)), blob, (palette, arg, name))

    def test_a_picture_that_cannot_be_opened_is_reported_so_whatever_its_output(self):
        # The picture is opened first: only an opened one whose output is an
        # input is refused for that.
        picture = cel_bytes(2, 1, b"\x12")
        write(self.path("b.cel"), picture)
        write(self.path("x.pcx"), PALETTE)
        os.makedirs(self.path("sub"))
        os.link(self.path("pal.kcf"), self.path("sub", "pal.pcx"))
        os.makedirs(self.path("dir.pcx"))
        sep = "\\" if WINDOWS else "/"
        cases = [  # (palette, a picture that cannot be opened)
            ("x.pcx", "x.cel"),  # its output would be the palette
            ("pal.kcf", "sub" + sep + "pal.cel"),  # a hard link to the palette
            ("pal.kcf", "dir.pcx"),  # a folder whose output is itself
        ]
        if WINDOWS:  # where names ignore case, so the palette X.PCX is x.pcx
            cases.append(("X.PCX", "x.cel"))
        for palette, arg in cases:
            with self.subTest((palette, arg)):
                before = {n: read(self.path(n)) for n in ("x.pcx", "pal.kcf", "sub/pal.pcx")}
                err = self.run_quilter(palette, arg, "b.cel")
                self.assertEqual(err, arg + ": Cannot open input file\n" + arg +
                                 " not converted.\nb.cel converted \nDone.\n")
                for name, blob in before.items():
                    self.assertEqual(read(self.path(name)), blob, name)
                self.assertEqual(self.files(), ["b.cel", "b.pcx", "dir.pcx", "pal.kcf", "sub",
                                                "x.pcx"])
                self.assertEqual(self.files("sub"), ["pal.pcx"])

    def test_bad_cel_headers(self):
        write(self.path("bad.pcx"), b"old")
        for blob in (b"", b"\x01\x00\x01", cel_bytes(0, 3, b"\x11"), cel_bytes(3, 0, b"\x11"),
                     cel_bytes(-4, 2, b"\x11" * 8), cel_bytes(4, -1, b"\x11")):
            write(self.path("bad.cel"), blob)
            err = self.run_quilter("pal.kcf", "bad.cel")
            self.assertEqual(err, "bad.cel: not a valid cel picture.\nbad.cel not converted.\nDone.\n")
            self.assertEqual(read(self.path("bad.pcx")), b"old")
        os.remove(self.path("bad.pcx"))
        self.run_quilter("pal.kcf", "bad.cel")
        self.assertEqual(self.files(), ["bad.cel", "pal.kcf"])

    def test_pixel_data_shorter_or_longer_than_the_header_says(self):
        cases = [  # (width, height, data, warning)
            (6, 3, b"", EARLY),
            (6, 3, b"\x12\x34\x56\x78", EARLY),
            (3, 2, b"\x12\x34\x56\x78\x9A", SURPLUS),
            (32767, 2, b"\x77" * 16385, EARLY),
        ]
        for width, height, data, warning in cases:
            write(self.path("p.cel"), cel_bytes(width, height, data))
            err = self.run_quilter("pal.kcf", "p.cel")
            self.assertEqual(err, "p.cel" + warning + "p.cel converted \nDone.\n", (width, height))
            self.assertConverted("p.pcx", width, height, data)
        write(self.path("p.cel"), cel_bytes(7, 3))
        self.run_quilter("pal.kcf", "p.cel")
        self.assertEqual(read(self.path("p.pcx"))[128:-769], bytes([0xC8, 0]) * 3)

    def test_whole_row_chunk_boundaries(self):
        for width, rows in ((200, 200), (256, 128), (256, 129), (32767, 3), (1, 30000)):
            data = bytes((i * 7 + i // 13) & 0xFF for i in range(linesize(width) * rows))
            write(self.path("c.cel"), cel_bytes(width, rows, data))
            self.assertEqual(self.run_quilter("pal.kcf", "c.cel"), "c.cel converted \nDone.\n")
            self.assertConverted("c.pcx", width, rows, data)

    def test_mixed_batch_reports_in_order(self):
        write(self.path("good1.cel"), cel_bytes(2, 2, b"\x12\x34"))
        write(self.path("good2.cel"), cel_bytes(4, 1, b"\x55\x55"))
        write(self.path("bad.cel"), b"\x00")
        os.mkdir(self.path("dir.cel"))
        err = self.run_quilter("pal.kcf", "good1.cel", "missing.cel", "bad.cel", "dir.cel",
                               "good2.cel")
        self.assertEqual(err, "good1.cel converted \n"
                              "missing.cel: Cannot open input file\nmissing.cel not converted.\n"
                              "bad.cel: not a valid cel picture.\nbad.cel not converted.\n"
                              "dir.cel: Cannot open input file\ndir.cel not converted.\n"
                              "good2.cel converted \n"
                              "Done.\n")
        self.assertConverted("good1.pcx", 2, 2, b"\x12\x34")
        self.assertConverted("good2.pcx", 4, 1, b"\x55\x55")
        self.assertNotIn("dir.pcx", self.files())

    def test_names_with_control_characters_stay_on_their_line(self):
        # A name that would forge a report line and an early "Done.", and
        # retitle the terminal.
        name = "a\npayroll.cel converted \nDone.\n\033]0;pwned\007z.cel"
        pcx = "a\npayroll.pcx"
        shown = "$'a\\npayroll.cel converted \\nDone.\\n\\033]0;pwned\\az.cel'"
        shown_pcx = "$'a\\npayroll.pcx'"
        cases = [  # (arguments, message lines, a picture there, its output a folder)
            (["pal.kcf", name], [shown + ": Cannot open input file", shown + " not converted.",
                                 "Done."], False, False),
            ([name, "x.cel"], [shown + ": Cannot open input file"], False, False),
        ]
        if not WINDOWS:  # where such names can be files
            cases += [
                (["pal.kcf", name], [shown + " converted ", "Done."], True, False),
                (["pal.kcf", name], [shown_pcx + ": not able to write file.",
                                     shown + " not converted.", "Done."], True, True),
            ]
        for args, lines, picture, folder in cases:
            with self.subTest(args=args, picture=picture, folder=folder):
                for f in os.listdir(self.dir):  # what the case before left
                    if f != "pal.kcf":
                        (os.rmdir if os.path.isdir(self.path(f)) else os.remove)(self.path(f))
                if picture:
                    write(self.path(name), cel_bytes(2, 1, b"\x12"))
                if folder:
                    os.mkdir(self.path(pcx))
                err = self.run_quilter(*args)
                self.assertEqual(err.split("\n"), lines + [""])
                self.assertEqual([c for c in err if ord(c) < 0x20 and c != "\n" or ord(c) == 0x7F],
                                 [])
                if picture and not folder:
                    self.assertConverted(pcx, 2, 1, b"\x12")
        # A shell reads each shown name back as the name itself.
        if shutil.which("bash"):
            for text, meant in ((shown, name), (shown_pcx, pcx)):
                proc = subprocess.run(["bash", "-c", "printf %s " + text], capture_output=True)
                self.assertEqual(proc.stdout, meant.encode(), text)


    @unittest.skipIf(WINDOWS, "such names, not UTF-8, cannot be Windows files")
    def test_names_that_hide_are_escaped_in_every_message(self):
        # A name with a lone 8-bit CSI (0x9B, which would erase the lines
        # before it), zero-width characters and a right-to-left override:
        # each message shows it escaped, byte for byte, and a name without
        # them exactly as ever.
        stem = b"b\xe2\x80\x8b\xe2\x80\x8d\x9b\xe2\x80\xae"
        shown = "$'b\\342\\200\\213\\342\\200\\215\\233\\342\\200\\256"

        def named(suffix):
            return stem + suffix.encode()

        def show(suffix):
            return shown + suffix + "'"

        pal = PALETTE
        cases = [  # (files, arguments, message lines)
            ({".cel": cel_bytes(2, 1, b"\x12")}, ["pal.kcf", ".cel"],
             [show(".cel") + " converted "]),
            ({}, ["pal.kcf", ".cel"],
             [show(".cel") + ": Cannot open input file", show(".cel") + " not converted."]),
            ({}, [".kcf", "x.cel"], [show(".kcf") + ": Cannot open input file"]),
            ({".kcf": pal[:10], ".cel": cel_bytes(2, 1, b"\x12")}, [".kcf", ".cel"],
             [show(".kcf") + SHORT_PALETTE[:-1], show(".cel") + " converted "]),
            ({".cel": cel_bytes(0, 3, b"\x11")}, ["pal.kcf", ".cel"],
             [show(".cel") + ": not a valid cel picture.", show(".cel") + " not converted."]),
            ({".cel": cel_bytes(2, 1, b"\x12"), ".pcx/": b""}, ["pal.kcf", ".cel"],
             [show(".pcx") + ": not able to write file.", show(".cel") + " not converted."]),
            ({".cel": cel_bytes(2, 1, b"\x12"), ".pcx": pal}, [".pcx", ".cel"],
             [show(".pcx") + ": output would replace an input file.",
              show(".cel") + " not converted."]),
            ({".cel": cel_bytes(6, 3, b"\x12")}, ["pal.kcf", ".cel"],
             [show(".cel") + EARLY[:-1], show(".cel") + " converted "]),
            ({".cel": cel_bytes(2, 1, b"\x12\x34")}, ["pal.kcf", ".cel"],
             [show(".cel") + SURPLUS[:-1], show(".cel") + " converted "]),
            ({".cel": cel_bytes(2, 1, b"\x12"), ".ce2": cel_bytes(2, 1, b"\x34")},
             ["pal.kcf", ".cel", ".ce2"],
             [show(".cel") + " converted ", show(".pcx") + AGAIN[:-1],
              show(".ce2") + " converted "]),
        ]
        for files, args, lines in cases:
            with self.subTest(args=args, files=sorted(files)):
                work = tempfile.mkdtemp(dir=self.dir)
                write(os.path.join(work, "pal.kcf"), PALETTE)
                for suffix, blob in files.items():
                    if suffix.endswith("/"):
                        os.mkdir(os.path.join(work.encode(), named(suffix[:-1])))
                    else:
                        write(os.path.join(work.encode(), named(suffix)), blob)
                argv = [a.encode() if a[0] != "." else named(a) for a in args]
                proc = subprocess.run(QUILTER + argv, cwd=work, capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, 0)
                done = ["Done."] if args[0] != ".kcf" or ".kcf" in files else []
                self.assertEqual(proc.stderr.decode("ascii").split("\n"), lines + done + [""])
        # A shell reads the shown name back as the name itself.
        if shutil.which("bash"):
            proc = subprocess.run(["bash", "-c", "printf %s " + show(".cel")], capture_output=True)
            self.assertEqual(proc.stdout, named(".cel"))


class Faults(QuilterCase):
    """Failures of the disk itself: whatever happens, no file is lost."""

    def setUp(self):
        super().setUp()
        write(self.path("pal.kcf"), PALETTE)
        # Hardly any runs, so the output is about twice the cel's data.
        self.data = bytes((0x12 + i) & 0xFF for i in range(64 * 400))
        write(self.path("a.cel"), cel_bytes(128, 400, self.data))

    def test_write_failing_part_way_keeps_old_output(self):
        old = b"previous picture" * 10
        write(self.path("a.pcx"), old)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        err = self.run_quilter("pal.kcf", "a.cel", preexec_fn=limit)
        self.assertEqual(err, "a.pcx: not able to write file.\na.cel not converted.\nDone.\n")
        self.assertEqual(read(self.path("a.pcx")), old)
        self.assertEqual(self.files(), ["a.cel", "a.pcx", "pal.kcf"])

    def test_output_name_is_a_directory(self):
        os.mkdir(self.path("a.pcx"))
        write(self.path("a.pcx", "keep"), b"k")
        err = self.run_quilter("pal.kcf", "a.cel")
        self.assertEqual(err, "a.pcx: not able to write file.\na.cel not converted.\nDone.\n")
        self.assertEqual(self.files(), ["a.cel", "a.pcx", "pal.kcf"])
        self.assertEqual(self.files("a.pcx"), ["keep"])

    @unittest.skipIf(WINDOWS, "Windows files have no umask or mode bits")
    def test_new_output_gets_normal_permissions(self):
        # The umask applies, and the output is never more open than its
        # picture, though its owner may always read and rewrite it.
        for mask, cel_mode, mode in ((0o022, 0o666, 0o644), (0o077, 0o666, 0o600),
                                     (0o002, 0o666, 0o664), (0o002, 0o644, 0o644),
                                     (0o022, 0o600, 0o600), (0o000, 0o640, 0o640),
                                     (0o022, 0o400, 0o600), (0o002, 0o460, 0o660)):
            if os.path.exists(self.path("a.pcx")):
                os.remove(self.path("a.pcx"))
            os.chmod(self.path("a.cel"), cel_mode)
            self.run_quilter("pal.kcf", "a.cel", preexec_fn=lambda m=mask: os.umask(m))
            self.assertEqual(stat.S_IMODE(os.stat(self.path("a.pcx")).st_mode), mode,
                             (oct(mask), oct(cel_mode)))

    @unittest.skipIf(WINDOWS, "Windows files have no mode bits")
    def test_replaced_output_keeps_its_permissions_and_owner(self):
        for mode in (0o600, 0o640, 0o604):
            write(self.path("a.pcx"), b"old")
            os.chmod(self.path("a.pcx"), mode)
            # Owner and group ids that differ, so that swapping them shows.
            if os.geteuid() == 0:
                os.chown(self.path("a.pcx"), 4000, 2000)
            self.run_quilter("pal.kcf", "a.cel", preexec_fn=lambda: os.umask(0o022))
            st = os.stat(self.path("a.pcx"))
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, oct(mode))
            if os.geteuid() == 0:
                self.assertEqual((st.st_uid, st.st_gid), (4000, 2000))
            self.assertEqual(decode_pcx(read(self.path("a.pcx")))[1], cel_pixels(128, 400, self.data))

    @unittest.skipIf(WINDOWS, "the Windows attribute is tested under wine")
    def test_write_protected_output_is_refused(self):
        # Root may write any file, so the run is made as an ordinary user,
        # with a copy of the program that user may run.
        as_user, command = None, QUILTER
        if os.geteuid() == 0:
            if os.path.basename(QUILTER[0]) != "quilter":
                self.skipTest("needs a native quilter to run as another user")
            command = [self.path("quilter")] + QUILTER[1:]
            shutil.copy(QUILTER[0], command[0])
            os.chmod(self.dir, 0o777)
            for name in self.files():
                os.chmod(self.path(name), 0o777)

            def as_user():
                os.setgid(65534)
                os.setuid(65534)
        write(self.path("a.pcx"), b"protected")
        os.chmod(self.path("a.pcx"), 0o444)
        proc = subprocess.run(command + ["pal.kcf", "a.cel"], cwd=self.dir, capture_output=True,
                              preexec_fn=as_user, timeout=120)
        self.assertEqual(proc.returncode, 0)
        err = proc.stderr.decode()
        self.assertEqual(err, "a.pcx: not able to write file.\na.cel not converted.\nDone.\n")
        self.assertEqual(read(self.path("a.pcx")), b"protected")
        self.assertEqual([n for n in self.files() if n != "quilter"], ["a.cel", "a.pcx", "pal.kcf"])

    @unittest.skipUnless(os.path.isdir("/dev/fd") and os.path.basename(QUILTER[-1]) == "quilter",
                         "needs /dev/fd and a Linux quilter")
    def test_output_folder_missing(self):
        # The output always goes beside a picture that has just been opened,
        # so its folder cannot be missing unless it vanishes in between. The
        # nearest thing without a race: a picture whose folder is gone, still
        # open and handed over as /dev/fd/N, where no file can be created.
        os.mkdir(self.path("gone"))
        write(self.path("gone", "b.cel"), cel_bytes(2, 1, b"\x12"))
        with open(self.path("gone", "b.cel"), "rb") as held:
            os.remove(self.path("gone", "b.cel"))
            os.rmdir(self.path("gone"))
            name = "/dev/fd/%d" % held.fileno()
            proc = subprocess.run(QUILTER + ["pal.kcf", name, "a.cel"], cwd=self.dir,
                                  capture_output=True, pass_fds=[held.fileno()], timeout=120)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stderr.decode(), name + ".pcx: not able to write file.\n" +
                         name + " not converted.\na.cel converted \nDone.\n")
        self.assertEqual(self.files(), ["a.cel", "a.pcx", "pal.kcf"])
