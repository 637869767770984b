"""The web page (quilter.html, from scripts/build-web) in one browser engine
(tests/web/browsers.py: chromium, webkit or firefox), through what every
engine's driver can do: choose files, click, run a script in the page. The
report, every PCX and the zip's entries must be the command line's (QUILTER)
for the same files under the same names, and a fault of the page's own must
be said on the page, with the run ended and its results kept. Exit status
77 (the engine or the page missing, or the engine's sandbox refused here)
is a skip.

    QUILTER=build/quilter python3 test_engines.py webkit
"""

import base64
import hashlib
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from qtest import QUILTER, cel_bytes, kcf_bytes, linesize, odd_cels, pcx_files  # noqa: E402
import browsers  # noqa: E402
import built_page  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PAGE = os.environ.get("QUILTER_WEB_PAGE", os.path.join(ROOT, "build-web", "quilter.html"))
EXAMPLES = os.path.join(ROOT, "examples")
ENGINE = "chromium"
WAIT = 60  # seconds a step may take on a loaded machine before it fails


def run_cli(folder, palette, pictures):
    """The program's report and outputs for the files in `folder`."""
    proc = subprocess.run(QUILTER + [palette] + pictures, cwd=folder, capture_output=True, check=True)
    return proc.stderr.decode("utf-8", "replace"), pcx_files(folder)


def write_files(folder, files):
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


class EngineTest(unittest.TestCase):
    started = None
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quilter-engine-")
        # Started by main below, which skips where the engine cannot start.
        cls.browser = cls.started or browsers.start(ENGINE)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.browser.open("file://" + os.path.abspath(PAGE))

    # ---- driving the page

    def page(self, body, *args):
        return self.browser.run(body, *args)

    def text(self, id_):
        return self.page("return document.getElementById(args[0]).textContent;", id_)

    def wait_for(self, what, body, *args, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.page(body, *args)
            if value:
                return value
            time.sleep(0.05)
        self.fail("%s: timed out waiting for %s; status: %r; report: %r"
                  % (ENGINE, what, self.text("status"), self.text("report")))

    def at_message(self, condition, action):
        """Has the page do `action` once, in the next run, as soon as a
        message `e` from its worker meets `condition`, handled first: a
        moment of the run made certain, which a driver's round trip is not."""
        self.page("""
            const convert = document.getElementById('convert'), click = convert.onclick;
            convert.onclick = () => {
              click();
              const handle = worker.onmessage;
              worker.onmessage = (e) => {
                handle(e);
                if (!(%s)) return;
                worker.onmessage = handle;
                %s
              };
            };""" % (condition, action))

    def convert(self, folder, palette, pictures):
        """Chooses the files, converts them and waits for the run's end and
        every preview."""
        self.browser.choose("palette-input", [os.path.join(folder, palette)])
        self.browser.choose("pictures-input", [os.path.join(folder, n) for n in pictures])
        self.browser.click("convert")
        self.wait_for("the run to end", "return document.getElementById('cancel').disabled;")
        self.wait_for("every preview", "return [...outputs.values()].every((o) => "
                                       "o.near === false || o.li.dataset.decoded || o.li.querySelector('.error'));")

    def bytes_of(self, expression):
        """The bytes of the Blob `expression` names in the page."""
        data = self.page("""
            const bytes = new Uint8Array(await (%s).arrayBuffer());
            let s = "";
            for (let i = 0; i < bytes.length; i += 8192)
              s += String.fromCharCode(...bytes.subarray(i, i + 8192));
            return btoa(s);""" % expression)
        return base64.b64decode(data)

    def page_outputs(self):
        names = self.page("return [...outputs.keys()];")
        return {n: self.bytes_of("outputs.get(%s).blob" % repr(n)) for n in names}

    def same_files(self, folder, palette, pictures):
        cli = os.path.join(self.tmp, "cli-" + self.id().rsplit(".", 1)[1])
        shutil.rmtree(cli, ignore_errors=True)
        shutil.copytree(folder, cli)
        return run_cli(cli, palette, pictures)

    # ---- the tests

    def test_examples_and_their_zip_as_the_command_line_makes_them(self):
        folder = os.path.join(self.tmp, "examples")
        shutil.copytree(EXAMPLES, folder, ignore=shutil.ignore_patterns("*.pcx"))
        names = ["checker.cel", "rings.cel", "stripes.cel"]
        report, expected = self.same_files(folder, "palette.kcf", names)
        self.convert(folder, "palette.kcf", names)
        self.assertEqual(self.text("report"), report)
        self.assertEqual(self.page_outputs(), expected)
        self.assertEqual(self.page("return [...outputs.values()].filter((o) => "
                                   "!o.li.dataset.decoded).map((o) => o.name);"), [])
        self.browser.click("zip")
        self.wait_for("the zip", "return zipped !== null;")
        with zipfile.ZipFile(io.BytesIO(self.bytes_of("zipped.blob"))) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual({i.filename: z.read(i) for i in z.infolist()}, expected)
        self.assertEqual(self.text("page-error"), "")

    def test_odd_pictures_and_failures_read_as_the_command_line_reads_them(self):
        rng = random.Random(26)
        folder = os.path.join(self.tmp, "odd")
        files = {
            "palette.kcf": kcf_bytes([(i % 16, (i * 7) % 16, (i * 3) % 16) for i in range(160)]),
            **odd_cels(rng),
            "space and ünïcode.cel": cel_bytes(5, 5, rng.randbytes(15)),
            # Past one part of a reader (4 MiB), and of random pixels.
            "big.cel": cel_bytes(3001, 3000, rng.randbytes(linesize(3001) * 3000)),
        }
        write_files(folder, files)
        pictures = sorted(n for n in files if n != "palette.kcf")
        report, expected = self.same_files(folder, "palette.kcf", pictures)
        self.convert(folder, "palette.kcf", pictures)
        self.assertEqual(self.text("report"), report)
        self.assertIn("twin.pcx: already written in this run; replaced.\n", report)
        self.assertEqual(self.page_outputs(), expected)

    def test_a_converter_that_fails_is_said_and_gives_the_controls_back(self):
        folder = os.path.join(self.tmp, "fails")
        shutil.copytree(EXAMPLES, folder, ignore=shutil.ignore_patterns("*.pcx"))
        # Each fault made in the page's own worker script before the run's
        # worker starts.
        faults = {
            "a worker that throws as it starts":
                "s.textContent = 'throw new Error(\"broken on purpose\");';",
            "WebAssembly that does not compile":
                "s.textContent = s.textContent.replace(/QUILTER_WASM = \"[^\"]*\"/, "
                "'QUILTER_WASM = \"AGFzbQ==\"');",
        }
        for what, fault in faults.items():
            with self.subTest(what=what):
                self.setUp()
                self.page("const s = document.getElementById('convert-worker');" + fault +
                          "if (spare) stopConverter(spare); spare = null;")
                self.convert(folder, "palette.kcf", ["rings.cel"])
                status = self.text("status")
                self.assertTrue(status.startswith("The converter stopped: "), (what, status))
                self.assertTrue(self.page("return !document.getElementById('convert').disabled;"))

    def test_a_fault_mid_run_ends_it_and_keeps_what_was_converted(self):
        folder = os.path.join(self.tmp, "mid-run")
        shutil.copytree(EXAMPLES, folder, ignore=shutil.ignore_patterns("*.pcx"))
        # The worker's second commit throws, inside the program's call: the
        # run fails after its first output.
        self.page("""
            const s = document.getElementById('convert-worker');
            s.textContent = s.textContent.replace("    commit(fd) {", "    commit(fd) {" +
              "if ((self.commits = (self.commits || 0) + 1) === 2) throw new Error('on purpose');");
            if (spare) stopConverter(spare);
            spare = null;""")
        self.convert(folder, "palette.kcf", ["checker.cel", "rings.cel", "stripes.cel"])
        self.assertTrue(self.text("status").startswith("The converter stopped: "), self.text("status"))
        kept = self.page("return [...outputs.keys()];")
        self.assertIn("checker.pcx", kept)
        report, expected = self.same_files(folder, "palette.kcf", ["checker.cel"])
        self.assertEqual(self.bytes_of("outputs.get('checker.pcx').blob"), expected["checker.pcx"])
        self.assertTrue(self.page("return !document.getElementById('convert').disabled;"))

    def test_ten_thousand_pictures_then_a_run_cancelled_midway(self):
        rng = random.Random(10)
        folder = os.path.join(self.tmp, "many")
        files = {"palette.kcf": kcf_bytes([(i % 16, (i * 5) % 16, 15 - i % 16) for i in range(160)])}
        for i in range(10000):
            w, h = 8 + i % 9, 4 + i % 5
            files["p%05d.cel" % i] = cel_bytes(w, h, rng.randbytes(linesize(w) * h))
        write_files(folder, files)
        pictures = sorted(n for n in files if n != "palette.kcf")
        report, expected = self.same_files(folder, "palette.kcf", pictures)
        self.browser.choose("palette-input", [os.path.join(folder, "palette.kcf")])
        self.browser.choose("pictures-input", [os.path.join(folder, n) for n in pictures])
        self.wait_for("the list", "return pictures.length === args[0] && adding === 0;", len(pictures))
        self.browser.click("convert")
        self.wait_for("the run to end", "return document.getElementById('cancel').disabled;", timeout=600)
        self.assertEqual(self.text("report"), report)
        digests = self.page("""
            const out = {};
            for (const o of outputs.values()) {
              const d = new Uint8Array(await crypto.subtle.digest("SHA-256", await o.blob.arrayBuffer()));
              out[o.name] = [...d].map((b) => b.toString(16).padStart(2, "0")).join("");
            }
            return out;""")
        self.assertEqual(digests, {n: hashlib.sha256(d).hexdigest() for n, d in expected.items()})
        # Every row and file stays in the page; only those near view hold
        # a preview's pixels.
        self.assertEqual(self.page("return document.querySelectorAll('#outputs li').length;"), 10000)
        self.assertLess(self.page("return [...outputs.values()].filter((o) => o.canvas && "
                                  "o.canvas.width > 1).length;"), 1000)
        # A second, shorter run, cancelled by the page as its 200th picture
        # is reported (the worker takes it at the next gap between pictures).
        self.at_message("worker !== null && run.done >= 200",
                        "document.getElementById('cancel').click();")
        self.browser.click("clear")
        self.browser.choose("pictures-input", [os.path.join(folder, n) for n in pictures[:2000]])
        self.wait_for("the list", "return pictures.length === 2000 && adding === 0;")
        self.browser.click("convert")
        self.wait_for("the run to end", "return document.getElementById('cancel').disabled;")
        status = self.text("status")
        self.assertTrue(status.startswith("Cancelled after "), status)
        done = int(status.split()[2])
        self.assertTrue(200 <= done < 2000, status)
        self.assertEqual(self.page("return outputs.size;"), done)
        self.assertEqual(self.text("report"), "".join(report.splitlines(True)[:done]))
        self.assertTrue(self.page("return !document.getElementById('convert').disabled && "
                                  "!document.getElementById('zip').disabled;"))

    def test_files_are_as_chosen_last_and_changes_during_a_run_wait(self):
        folder = os.path.join(self.tmp, "again")
        red = kcf_bytes([(15, 0, 0)] * 160)
        blue = kcf_bytes([(0, 0, 15)] * 160)
        files = {"palette.kcf": red, "a.cel": cel_bytes(4, 4, bytes(range(8))),
                 "b.cel": cel_bytes(6, 2, bytes(range(8, 14))), "c.cel": cel_bytes(2, 2, b"\x12\x34")}
        write_files(folder, files)
        # The palette edited on disk and chosen again: the new colours.
        self.browser.choose("palette-input", [os.path.join(folder, "palette.kcf")])
        write_files(folder, {"palette.kcf": blue})
        _, expected = self.same_files(folder, "palette.kcf", ["a.cel"])
        self.convert(folder, "palette.kcf", ["a.cel"])
        self.assertEqual(self.page_outputs(), expected)
        # As the first picture is reported, another palette is chosen and
        # b.cel removed: the run goes on as it began, and they wait for its end.
        write_files(folder, {"palette.kcf": red})
        self.setUp()
        self.at_message("e.data.type === 'line' && e.data.closes", """
            pictures.find((p) => p.name === 'b.cel').row.querySelector('button').click();
            const dt = new DataTransfer();
            dt.items.add(new File([new Uint8Array(320)], 'black.kcf'));
            const input = document.getElementById('palette-input');
            input.files = dt.files;
            input.dispatchEvent(new Event('change'));""")
        report, expected = self.same_files(folder, "palette.kcf", ["a.cel", "b.cel", "c.cel"])
        self.convert(folder, "palette.kcf", ["a.cel", "b.cel", "c.cel"])
        self.assertEqual(self.text("report"), report)
        self.assertEqual(self.page_outputs(), expected)
        self.assertEqual(self.page("return pictures.map((p) => p.name);"), ["a.cel", "c.cel"])
        self.assertTrue(self.text("palette-name").startswith("black.kcf"), self.text("palette-name"))

    def test_results_that_cannot_be_read_back_are_said_and_the_view_goes_on(self):
        folder = os.path.join(self.tmp, "unreadable")
        shutil.copytree(EXAMPLES, folder, ignore=shutil.ignore_patterns("*.pcx"))
        self.convert(folder, "palette.kcf", ["rings.cel", "checker.cel"])
        # A file the browser can no longer read: chosen, then deleted.
        write_files(folder, {"gone.cel": b"\x01\x00\x01\x00\x00"})
        self.browser.choose("pictures-input", [os.path.join(folder, "gone.cel")])
        os.remove(os.path.join(folder, "gone.cel"))
        self.page("window.dead = pictureNamed.get('gone.cel').blob;")
        # The zip: reported failed, not made for good.
        revoked = "window.revoked = []; const revoke = URL.revokeObjectURL; " \
                  "URL.revokeObjectURL = (u) => { revoked.push(u); revoke.call(URL, u); };"
        self.page(revoked + "window.good = outputs.get('rings.pcx').blob;"
                  "outputs.get('rings.pcx').blob = dead;")
        self.browser.click("zip")
        self.wait_for("the zip to fail", "return document.getElementById('zip-status').textContent"
                                         ".startsWith('The zip failed: ');", timeout=2 * WAIT)
        self.assertIn("rings.pcx", self.text("zip-status"))
        self.assertTrue(self.page("return !document.getElementById('zip').disabled;"))
        # Made again, and again: the first zip's address is let go. Each
        # made to its end by the page's own handler, awaited.
        first, second, gone = self.page("""
            outputs.get('rings.pcx').blob = good;
            const zip = document.getElementById('zip');
            await zip.onclick();
            const first = zipped.url;
            await zip.onclick();
            return [first, zipped.url, revoked.includes(first)];""")
        self.assertNotEqual(first, second)
        self.assertTrue(gone, "the first zip's address was not let go")
        # The 1:1 view: a region that fails to decode lets it draw again.
        self.page("const o = outputs.get('checker.pcx'); openViewer(o); window.viewed = o;")
        self.wait_for("the view", "return cached !== null;")
        self.page("window.own = viewed.blob; viewed.blob = dead; cached = null; drawView();")
        self.wait_for("the failed region", "return !document.getElementById('viewer-error').hidden;",
                      timeout=2 * WAIT)
        self.assertIn("checker.pcx cannot be shown", self.text("viewer-error"))
        # Asked again whenever nothing is on the way (a scroll's request with
        # the unreadable file may still be).
        self.page("viewed.blob = own; cached = null;")
        self.wait_for("the view drawn again",
                      "if (!pending && cached === null) drawView(); return cached !== null;")
        # Clear: the last run's status goes with its pictures.
        self.page("closeViewer();")
        self.browser.click("clear")
        self.assertEqual(self.text("status"), "Choose pictures.")

    def test_a_browser_without_webassembly_simd_is_told_so(self):
        # As the page finds a browser that cannot compile the probe.
        self.page("WebAssembly.validate = () => false; checkBrowser();")
        folder = os.path.join(self.tmp, "no-simd")
        shutil.copytree(EXAMPLES, folder, ignore=shutil.ignore_patterns("*.pcx"))
        self.browser.choose("palette-input", [os.path.join(folder, "palette.kcf")])
        self.browser.choose("pictures-input", [os.path.join(folder, "rings.cel")])
        self.assertIn("needs WebAssembly SIMD (Chrome or Edge 91, Firefox 89, Safari 16.4",
                      self.text("page-error"))
        self.assertTrue(self.page("return document.getElementById('convert').disabled;"))
        # A browser that has them hears nothing of it.
        self.setUp()
        self.assertEqual(self.text("page-error"), "")

    def test_a_browser_that_refuses_a_worker_is_said_at_the_top(self):
        self.page("window.Worker = function () { throw new Error('no workers here'); };"
                  "if (spare) stopConverter(spare); spare = null;")
        folder = os.path.join(self.tmp, "refused")
        shutil.copytree(EXAMPLES, folder, ignore=shutil.ignore_patterns("*.pcx"))
        self.browser.choose("palette-input", [os.path.join(folder, "palette.kcf")])
        self.browser.choose("pictures-input", [os.path.join(folder, "rings.cel")])
        self.browser.click("convert")
        self.assertIn("no workers here", self.text("page-error"))
        self.assertTrue(self.page("return !document.getElementById('convert').disabled;"))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in browsers.ENGINES:
        ENGINE = sys.argv.pop(1)
    if not os.path.exists(PAGE):
        print(f"skipped: needs the page built ({PAGE}: scripts/build-web)")
        sys.exit(77)
    built_page.refuse_if_stale(PAGE)
    try:
        EngineTest.started = browsers.start(ENGINE)
    except browsers.Unavailable as e:
        print("skipped:", e)
        sys.exit(77)
    print("engine:", ENGINE, EngineTest.started.version, flush=True)
    unittest.main(verbosity=2)
