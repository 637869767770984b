"""The installable forms of quilter: `cmake --install`, the Debian packages
and the Windows zip. Each is unpacked into a scratch folder and its program
run on the bundled examples.

Environment: QUILTER_BUILD (a configured and built Linux build folder),
QUILTER_DEB (the .deb), QUILTER_DEB_ARM64 (the arm64 .deb of the aarch64
cross build, run with qemu-aarch64), QUILTER_ZIP (the Windows .zip, run with
wine in the WINEPREFIX given); each group is skipped when its variable is
unset."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from pe_resource import RT_VERSION, pe_resource, version_info  # noqa: E402
EXAMPLES = os.path.join(SOURCE, "examples")
BUILD = os.environ.get("QUILTER_BUILD")
DEB = os.environ.get("QUILTER_DEB")
DEB_ARM64 = os.environ.get("QUILTER_DEB_ARM64")
ZIP = os.environ.get("QUILTER_ZIP")
# Where Debian's cross packages (libc6-arm64-cross and the like) put the
# aarch64 libraries; qemu-aarch64 takes it as the program's root.
ARM64_ROOT = "/usr/aarch64-linux-gnu"
ELF_MACHINE_AARCH64 = 183


def example_pictures():
    return sorted(n for n in os.listdir(EXAMPLES) if n.endswith(".cel"))


def cel_pixels(blob):
    """(width, height, rows of pixel values) of a cel file."""
    width = int.from_bytes(blob[0:2], "little", signed=True)
    height = int.from_bytes(blob[2:4], "little", signed=True)
    ls = (width + 1) // 2
    rows = []
    for y in range(height):
        row = []
        for b in blob[4 + y * ls:4 + (y + 1) * ls]:
            row += [b >> 4, b & 0x0F]
        rows.append(row[:width])
    return width, height, rows


def gunzip_as_debian_asks(test, path):
    """The text of the gzip file `path`, after checking that it was made as
    `gzip -9n` makes it: no file name or time stamp, best compression."""
    with open(path, "rb") as f:
        blob = f.read()
    test.assertEqual(blob[:3], b"\x1f\x8b\x08", path)
    flags, mtime, extra = blob[3], blob[4:8], blob[8]
    test.assertEqual((flags & 0x08, mtime, extra), (0, b"\0\0\0\0", 2), path)
    return gzip.decompress(blob)


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"^project\(quilter VERSION (\S+)", f.read(), re.M).group(1)


def read_source(name):
    """The bytes of the source file `name`; of a `.in` file, as configuring
    fills it in with the project's version."""
    with open(os.path.join(SOURCE, name), "rb") as f:
        blob = f.read()
    if name.endswith(".in"):
        blob = blob.replace(b"@PROJECT_VERSION@", project_version().encode())
    return blob


# Every file installed under share/, and the source it is made from.
SHARE = {"usr/share/man/man1/quilter.1.gz": "docs/quilter.1.in",
         "usr/share/doc/quilter/README.md": "README.md",
         # Where the README's link to its picture finds it.
         "usr/share/doc/quilter/docs/example.png": "docs/example.png",
         "usr/share/doc/quilter/docs/web.png": "docs/web.png",
         "usr/share/doc/quilter/copyright": "LICENSE",
         "usr/share/doc/quilter/changelog.gz": None,
         "usr/share/bash-completion/completions/quilter": "completions/quilter.bash",
         "usr/share/zsh/vendor-completions/_quilter": "completions/_quilter",
         "usr/share/fish/vendor_completions.d/quilter.fish": "completions/quilter.fish"}


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


class Scratch(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="quilter-install-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def unpack(self, deb):
        """Unpacks the package `deb` into the scratch folder; returns where."""
        root = os.path.join(self.dir, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        return root

    def check_share(self, root, prefix="usr/"):
        """Checks the manual page, README, licence, changelog and shell
        completions under `root` (`prefix` in front of share/) against their
        sources."""
        for path, source in SHARE.items():
            path = os.path.join(root, prefix + path[len("usr/"):])
            if path.endswith(".gz"):
                text = gunzip_as_debian_asks(self, path)
            else:
                with open(path, "rb") as f:
                    text = f.read()
            if source:
                self.assertEqual(text, read_source(source), path)
            else:
                # A Debian changelog whose first entry is this version.
                self.assertRegex(text.decode(), r"^quilter \(1\.0\.0\) unstable; urgency=medium\n")
                self.assertRegex(text.decode(), r"\n -- [^<>]+ <[^<>@]+@[^<>@]+>  \w{3}, \d\d \w{3} "
                                                r"\d{4} \d\d:\d\d:\d\d [+-]\d{4}\n$")

    def check_hardened_and_stripped(self, program):
        """Checks that `program` was built with Debian's hardening flags and
        stripped as Debian strips: a position-independent executable, its
        relocations bound at start and then read-only, stack-protected and
        fortified libc calls, no symbol table and no .comment section."""
        def readelf(*args):
            return subprocess.run(["readelf", "-W", *args, program], check=True,
                                  capture_output=True, text=True).stdout
        self.assertRegex(readelf("-h"), r"Type:\s+DYN ")
        self.assertIn("GNU_RELRO", readelf("-l"))
        self.assertRegex(readelf("-d"), r"\(FLAGS\)\s+BIND_NOW")
        symbols = readelf("--dyn-syms")
        self.assertIn("__stack_chk_fail", symbols)
        self.assertRegex(symbols, r"__\w+_chk\b")
        sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", readelf("-S"), re.M)
        self.assertTrue(sections)
        for unneeded in (".symtab", ".comment", ".note"):
            self.assertNotIn(unneeded, sections)

    def convert_examples(self, command):
        """Copies the examples into a fresh folder, converts them all with
        `command` there, and checks the messages and every PCX file as a
        general reader (Pillow) decodes it. Returns {name: PCX bytes}."""
        from PIL import Image

        work = tempfile.mkdtemp(dir=self.dir)
        for name in os.listdir(EXAMPLES):
            shutil.copy(os.path.join(EXAMPLES, name), work)
        pictures = example_pictures()
        self.assertTrue(pictures)
        # wine now and then fails to start a program on a loaded machine:
        # exit status 1 and no output, which quilter never gives. That is
        # tried again, twice at most, as the wine tests do.
        for _ in range(3 if command[0] == "wine" else 1):
            proc = subprocess.run(command + ["palette.kcf"] + pictures, cwd=work,
                                  capture_output=True, timeout=120)
            if (proc.returncode, proc.stdout, proc.stderr) != (1, b"", b""):
                break
        self.assertEqual((proc.returncode, proc.stdout), (0, b""))
        self.assertEqual(proc.stderr.decode(),
                         "".join(p + " converted \n" for p in pictures) + "Done.\n")
        out = {}
        for picture in pictures:
            pcx = os.path.join(work, picture.split(".")[0] + ".pcx")
            with open(os.path.join(work, picture), "rb") as f:
                width, height, rows = cel_pixels(f.read())
            with Image.open(pcx) as im:
                self.assertEqual((im.format, im.mode, im.size), ("PCX", "P", (width, height)))
                data = list(im.getdata())
            self.assertEqual(data, [v for row in rows for v in row], picture)
            with open(pcx, "rb") as f:
                out[picture] = f.read()
        return out


@unittest.skipUnless(BUILD, "QUILTER_BUILD names no build folder")
class CMakeInstall(Scratch):
    def test_install_puts_program_manual_and_docs_under_the_prefix(self):
        root = os.path.join(self.dir, "root")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", root], check=True,
                       capture_output=True)
        program = os.path.join(root, "bin", "quilter")
        self.assertTrue(os.access(program, os.X_OK))
        self.check_share(root, prefix="")
        self.convert_examples([program])

    def test_cpack_makes_no_package_whose_depends_it_cannot_work_out(self):
        # Every folder a program could be found in is hidden from cpack's
        # searches; a tool given by its path is found all the same.
        hidden = os.environ.get("PATH", "").split(os.pathsep) + [
            "/usr/local/bin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/sbin", "/sbin"]
        file = shutil.which("file")
        # With `file` (which CPack's DEB generator also looks up for itself)
        # but no dpkg-shlibdeps, CPack alone would make a package without
        # Depends.
        cases = ((["QUILTER_FILE_PROGRAM=" + file, "FILE_EXECUTABLE=" + file], "dpkg-dev"),
                 (["QUILTER_SHLIBDEPS_PROGRAM=" + shutil.which("dpkg-shlibdeps")], "file"),
                 ([], "file dpkg-dev"))
        for given, missing in cases:
            with self.subTest(missing=missing):
                out = tempfile.mkdtemp(dir=self.dir)
                defines = [a for d in ["CMAKE_IGNORE_PATH=" + ";".join(hidden)] + given
                           for a in ("-D", d)]
                proc = subprocess.run(["cpack", "-G", "DEB", "-B", out] + defines, cwd=BUILD,
                                      capture_output=True, text=True)
                self.assertNotEqual(proc.returncode, 0, proc.stdout)
                said = " ".join((proc.stdout + proc.stderr).split())
                self.assertIn("No package made", said)
                self.assertIn("(as root: apt-get install %s)" % missing, said)
                self.assertEqual(glob.glob(os.path.join(out, "*.deb")), [])

    def test_install_strip_strips_as_debian_does(self):
        root = os.path.join(self.dir, "root")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", root, "--strip"], check=True,
                       capture_output=True)
        self.check_hardened_and_stripped(os.path.join(root, "bin", "quilter"))


@unittest.skipUnless(DEB, "QUILTER_DEB names no package")
class DebianPackage(Scratch):
    def test_unpacked_package_converts_the_examples(self):
        root = self.unpack(DEB)
        self.check_share(root)
        self.check_hardened_and_stripped(os.path.join(root, "usr", "bin", "quilter"))
        made = self.convert_examples([os.path.join(root, "usr", "bin", "quilter")])
        if BUILD:
            self.assertEqual(made, self.convert_examples([os.path.join(BUILD, "quilter")]))

    def test_depends_on_the_package_of_every_linked_library(self):
        self.assertEqual((deb_field(DEB, "Package"), deb_field(DEB, "Architecture")),
                         ("quilter", "amd64"))
        depends = {re.sub(r"[ (].*", "", d.strip()) for d in deb_field(DEB, "Depends").split(",")}
        root = self.unpack(DEB)
        ldd = subprocess.run(["ldd", os.path.join(root, "usr", "bin", "quilter")], check=True,
                             capture_output=True, text=True).stdout
        libraries = re.findall(r"=> (/\S+)", ldd)
        self.assertTrue(libraries, ldd)
        for lib in libraries:
            # With merged /usr, dpkg may know the file by its other name.
            other = lib[4:] if lib.startswith("/usr/") else "/usr" + lib
            for path in (lib, other, os.path.realpath(lib)):
                found = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
                if found.returncode == 0:
                    break
            self.assertEqual(found.returncode, 0, lib)
            package = found.stdout.split(":")[0]
            self.assertIn(package, depends, lib)


@unittest.skipUnless(DEB_ARM64, "QUILTER_DEB_ARM64 names no arm64 package")
class Arm64Package(Scratch):

    def test_holds_an_aarch64_program_its_manual_and_docs(self):
        self.assertEqual((deb_field(DEB_ARM64, "Package"), deb_field(DEB_ARM64, "Architecture")),
                         ("quilter", "arm64"))
        listing = subprocess.run(["dpkg-deb", "-c", DEB_ARM64], check=True, capture_output=True,
                                 text=True).stdout
        files = sorted(line.split()[-1] for line in listing.splitlines() if line.startswith("-"))
        self.assertEqual(files, sorted(["./usr/bin/quilter"] + ["./" + p for p in SHARE]))
        root = self.unpack(DEB_ARM64)
        self.check_share(root)
        self.check_hardened_and_stripped(os.path.join(root, "usr", "bin", "quilter"))
        with open(os.path.join(root, "usr", "bin", "quilter"), "rb") as f:
            head = f.read(20)
        # A 64-bit little-endian ELF file for the ARM64 machine.
        self.assertEqual(head[:6], b"\x7fELF\x02\x01")
        self.assertEqual(int.from_bytes(head[18:20], "little"), ELF_MACHINE_AARCH64)

    def test_unpacked_program_converts_the_examples_under_qemu(self):
        program = os.path.join(self.unpack(DEB_ARM64), "usr", "bin", "quilter")
        made = self.convert_examples(["qemu-aarch64", "-L", ARM64_ROOT, program])
        if BUILD:
            self.assertEqual(made, self.convert_examples([os.path.join(BUILD, "quilter")]))

    def test_depends_on_the_arm64_package_of_every_linked_library(self):
        depends = {}
        for d in deb_field(DEB_ARM64, "Depends").split(","):
            name, _, arch = re.sub(r"[ (].*", "", d.strip()).partition(":")
            depends[name] = arch
        # Never a package of the build machine's architecture, nor a cross one.
        self.assertTrue(depends)
        for name, arch in depends.items():
            self.assertIn(arch, ("", "arm64"), name)
            self.assertNotIn("-cross", name)
        dump = subprocess.run(["aarch64-linux-gnu-objdump", "-p",
                               os.path.join(self.unpack(DEB_ARM64), "usr", "bin", "quilter")],
                              check=True, capture_output=True, text=True).stdout
        needed = re.findall(r"NEEDED\s+(\S+)", dump)
        self.assertTrue(needed, dump)
        for lib in needed:
            # The arm64 package that holds the library is the one whose cross
            # copy (libc6-arm64-cross for libc6) has it here.
            path = os.path.realpath(os.path.join(ARM64_ROOT, "lib", lib))
            found = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
            self.assertEqual(found.returncode, 0, lib)
            package = found.stdout.split(":")[0]
            self.assertTrue(package.endswith("-arm64-cross"), package)
            self.assertIn(package[:-len("-arm64-cross")], depends, lib)


@unittest.skipUnless(ZIP, "QUILTER_ZIP names no Windows zip")
class WindowsZip(Scratch):
    def test_zip_holds_program_texts_and_examples_in_one_folder(self):
        with zipfile.ZipFile(ZIP) as z:
            names = sorted(n for n in z.namelist() if not n.endswith("/"))  # folders aside
            top = names[0].split("/")[0]
            examples = sorted(os.listdir(EXAMPLES))
            self.assertEqual(names, sorted([top + "/LICENSE.txt", top + "/README.txt",
                                            top + "/quilter.exe"] +
                                           [top + "/examples/" + n for n in examples]))
            # The Windows text and the licence with Windows line ends, so
            # that Notepad shows their lines; nothing else changed.
            for name, source in (("README.txt", "docs/WINDOWS.md"), ("LICENSE.txt", "LICENSE")):
                text = z.read(top + "/" + name)
                self.assertNotIn(b"\n", text.replace(b"\r\n", b""), name)
                self.assertEqual(text.replace(b"\r\n", b"\n"), read_source(source), name)
            for name in examples:
                self.assertEqual(z.read(top + "/examples/" + name),
                                 read_source(os.path.join("examples", name)), name)

    def test_program_says_its_version_in_its_properties(self):
        # Explorer's Properties show the version resource's fixed part and
        # its strings; both carry the project's version.
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(quilter VERSION (\d+)\.(\d+)\.(\d+)", f.read()).groups()
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(self.dir)
        exe = glob.glob(os.path.join(self.dir, "*", "quilter.exe"))
        self.assertEqual(len(exe), 1)
        resource = pe_resource(exe[0], RT_VERSION, 1)
        self.assertIsNotNone(resource, "no version resource (RT_VERSION 1)")
        file_version, product_version, strings = version_info(resource)
        numbers = tuple(int(v) for v in version) + (0,)
        self.assertEqual((file_version, product_version), (numbers, numbers))
        dotted = ".".join(version)
        self.assertEqual((strings.get("FileVersion"), strings.get("ProductVersion")),
                         (dotted, dotted))
        self.assertEqual(strings.get("OriginalFilename"), "quilter.exe")
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            self.assertIn(strings.get("LegalCopyright"), f.read().splitlines())

    def test_the_zips_examples_convert_as_its_readme_says(self):
        # From the unzipped folder, as a cmd user would type it there.
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(self.dir)
        top = glob.glob(os.path.join(self.dir, "*", "quilter.exe"))[0]
        folder = os.path.dirname(top)
        pictures = example_pictures()
        proc = subprocess.run(["wine", "quilter.exe", "examples\\palette.kcf",
                               "examples\\*.cel"], cwd=folder, capture_output=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stdout), (0, b""))
        lines = proc.stderr.decode().splitlines()
        self.assertEqual(sorted(lines), sorted(["examples\\%s converted " % p for p in pictures] +
                                               ["Done."]))
        for picture in pictures:
            self.assertTrue(os.path.exists(os.path.join(folder, "examples",
                                                        picture.split(".")[0] + ".pcx")))

    def test_unzipped_program_needs_no_other_dll_and_matches_linux(self):
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(self.dir)
        exe = [os.path.join(r, n) for r, _, ns in os.walk(self.dir) for n in ns if n == "quilter.exe"]
        self.assertEqual(len(exe), 1)
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe[0]], check=True,
                              capture_output=True, text=True).stdout
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertTrue(dlls)
        self.assertLessEqual(dlls, {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll"})
        made = self.convert_examples(["wine", exe[0]])
        if BUILD:
            self.assertEqual(made, self.convert_examples([os.path.join(BUILD, "quilter")]))


if __name__ == "__main__":
    unittest.main()
