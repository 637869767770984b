"""The web page (quilter.html, from scripts/build-web) in headless Chromium,
driven through chromium-driver with Python's selenium: Debian packages both,
so the test needs nothing from outside the archive, and selenium's Chrome
driver gives the DevTools performance log that shows every request.

Each run feeds the page files from disk through its own file inputs, and the
command-line program (QUILTER) the same files under the same names in a
folder of their own: every PCX must be byte for byte the program's and the
report the program's, line for line. Exit status 77 (no Chromium, driver,
selenium or built page) is a skip.

    QUILTER=build/quilter QUILTER_WEB_PAGE=build-web/quilter.html python3 test_page.py
"""

import base64
import hashlib
import http.server
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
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
ARTEFACTS = os.environ.get("QUILTER_WEB_ARTEFACTS", os.path.join(ROOT, "build", "web-test"))
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
EXAMPLES = os.path.join(ROOT, "examples")
WAIT = 60  # seconds a step may take on a loaded machine before it fails


def skip_reason():
    if not os.access(CHROMIUM, os.X_OK):
        return "needs Debian's chromium (as root: apt-get install chromium)"
    if not os.access(DRIVER, os.X_OK):
        return "needs chromium-driver (as root: apt-get install chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "needs selenium (as root: apt-get install python3-selenium)"
    if not os.path.exists(PAGE):
        return f"needs the page built ({PAGE}: scripts/build-web, which needs emscripten and npm)"
    return None


def start_browser(downloads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="quilter-chromium-")
    options = browsers.chromium_options(CHROMIUM, profile)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    return driver, profile


def run_cli(folder, palette, pictures):
    """The program's report and outputs for the files in `folder`."""
    proc = subprocess.run(QUILTER + [palette] + pictures, cwd=folder, capture_output=True, check=True)
    return proc.stderr.decode("utf-8", "replace"), pcx_files(folder)


def pcx_rgb(data):
    """Width, height and the rows of (r, g, b) a 256-colour RLE PCX holds,
    read here as any PCX reader reads one."""
    x0, y0, x1, y1 = (int.from_bytes(data[i:i + 2], "little") for i in (4, 6, 8, 10))
    width, height, line = x1 - x0 + 1, y1 - y0 + 1, int.from_bytes(data[66:68], "little")
    palette = data[-768:]
    pixels, i = bytearray(), 128
    while len(pixels) < line * height:
        b = data[i]
        i += 1
        if b >= 0xC0:
            pixels += bytes([data[i]]) * (b & 0x3F)
            i += 1
        else:
            pixels.append(b)
    rows = [[tuple(palette[3 * v:3 * v + 3]) for v in pixels[y * line:y * line + width]]
            for y in range(height)]
    return width, height, rows


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quilter-web-")
        cls.downloads = os.path.join(cls.tmp, "downloads")
        os.mkdir(cls.downloads)
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.driver, cls.profile = start_browser(cls.downloads)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.driver.get_log("browser")  # from here on: this test's page's console only
        self.driver.get("file://" + os.path.abspath(PAGE))
        self.driver.get_log("performance")  # from here on: this test's requests only

    # ---- driving the page

    def el(self, id_):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, id_)

    def wait_for(self, what, check):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.05)
        self.fail(f"timed out waiting for {what}; status: {self.el('status').text!r}; "
                  f"report: {self.report()!r}")

    def report(self):
        return self.el("report").get_attribute("textContent")

    def convert(self, palette, pictures, folder=None):
        """Picks the files (paths), converts them and waits for the end."""
        self.el("palette-input").send_keys(palette)
        if pictures:
            self.el("pictures-input").send_keys("\n".join(pictures))
        if folder:
            self.el("folder-input").send_keys(folder)
        self.el("convert").click()
        self.wait_for("the run to end", lambda: self.el("convert").is_enabled())
        # Previews are decoded after the outputs arrive.
        self.wait_for("every preview", lambda: self.driver.execute_script(
            "return [...outputs.values()].every((o) => o.near === false || o.li.dataset.decoded ||"
            " o.li.querySelector('.error'))"))

    def page_digests(self):
        """The SHA-256 of every PCX the page holds, by name: for outputs too
        large to bring over whole."""
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            Promise.all([...outputs.values()].map(async (o) => {
              const d = new Uint8Array(await crypto.subtle.digest("SHA-256", await o.blob.arrayBuffer()));
              return [o.name, [...d].map((b) => b.toString(16).padStart(2, "0")).join("")];
            })).then((pairs) => done(Object.fromEntries(pairs)));""")

    def page_outputs(self):
        """Every PCX the page holds, by name, as the bytes of its Blob."""
        got = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            Promise.all([...outputs.values()].map(async (o) => {
              const bytes = new Uint8Array(await o.blob.arrayBuffer());
              let s = "";
              for (let i = 0; i < bytes.length; i += 8192)
                s += String.fromCharCode(...bytes.subarray(i, i + 8192));
              return [o.name, btoa(s)];
            })).then(done);""")
        return {name: base64.b64decode(data) for name, data in got}

    def requests(self):
        """The URL of every request the browser logged since setUp."""
        urls = []
        for entry in self.driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            if msg["method"] == "Network.requestWillBeSent":
                urls.append(msg["params"]["request"]["url"])
        return urls

    def assert_no_requests(self):
        page = "file://" + os.path.abspath(PAGE)
        others = [u for u in self.requests() if u != page and not u.startswith(("blob:", "data:"))]
        self.assertEqual(others, [], "the page made requests")

    def same_files(self, folder, palette, pictures, gone=()):
        """Copies of the files, under the same names, for the program; the
        `gone` ones deleted from both."""
        cli = os.path.join(self.tmp, "cli-" + self.id().rsplit(".", 1)[1])
        shutil.rmtree(cli, ignore_errors=True)
        shutil.copytree(folder, cli)
        for name in gone:
            os.remove(os.path.join(folder, name))
            os.remove(os.path.join(cli, name))
        return run_cli(cli, palette, pictures)

    def wait_download(self, name):
        path = os.path.join(self.downloads, name)
        self.wait_for("the download of " + name, lambda: os.path.exists(path) and not any(
            n.endswith(".crdownload") for n in os.listdir(self.downloads)))
        with open(path, "rb") as f:
            return f.read()

    # ---- the tests

    def test_examples_convert_as_the_command_line_does(self):
        folder = os.path.join(self.tmp, "examples")
        shutil.copytree(EXAMPLES, folder, ignore=shutil.ignore_patterns("*.pcx"))
        names = ["checker.cel", "rings.cel", "stripes.cel"]
        self.convert(os.path.join(folder, "palette.kcf"), [os.path.join(folder, n) for n in names])
        report, expected = self.same_files(folder, "palette.kcf", names)
        self.assertEqual(self.report(), report)
        self.assertTrue(self.report().endswith("Done.\n"))
        self.assertEqual(self.page_outputs(), expected)
        self.driver.save_screenshot(os.path.join(ARTEFACTS, "examples.png"))

        # One file downloaded through its link, and all of them as a zip.
        links = self.driver.execute_script(
            "return [...document.querySelectorAll('#outputs a')].map((a) => a.download)")
        self.assertEqual(sorted(links), sorted(expected))
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.CSS_SELECTOR, "#outputs a").click()
        self.assertEqual(self.wait_download(links[0]), expected[links[0]])
        self.el("zip").click()
        data = self.wait_download("pcx-files.zip")
        path = os.path.join(self.tmp, "got.zip")
        with open(path, "wb") as f:
            f.write(data)
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual({i.filename: z.read(i) for i in z.infolist()}, expected)
        self.assert_no_requests()
        # Nor did anything go wrong out of sight: the workers' warm-ups
        # (the first worker's and the next run's) included.
        self.wait_for("the next run's worker", lambda: self.driver.execute_script("return spare !== null"))
        time.sleep(0.5)
        self.assertEqual([e for e in self.driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")], [])

    def test_odd_pictures_and_failures_read_as_the_command_line_reads_them(self):
        rng = random.Random(26)
        folder = os.path.join(self.tmp, "odd")
        os.makedirs(os.path.join(folder, "sub"))
        files = {
            "palette.kcf": kcf_bytes([(i % 16, (i * 7) % 16, (i * 3) % 16) for i in range(160)]),
            **odd_cels(rng),
            "odd127.cel": cel_bytes(127, 3, bytes([0x11] * 64 + [0x23] * 64 + [0xff] * 64)),
            "gone.cel": cel_bytes(2, 2, b"\x12\x34"),
            "space and ünïcode.cel": cel_bytes(5, 5, rng.randbytes(15)),
            "sub/inner.cel": cel_bytes(33, 4, rng.randbytes(linesize(33) * 4)),
        }
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        top = sorted(n for n in files if "/" not in n and n != "palette.kcf")
        self.el("palette-input").send_keys(os.path.join(folder, "palette.kcf"))
        self.el("pictures-input").send_keys("\n".join(os.path.join(folder, n) for n in top))
        self.el("folder-input").send_keys(os.path.join(folder, "sub"))
        # Picked, then gone: the browser can no longer read it.
        report, expected = self.same_files(folder, "palette.kcf", top + ["sub/inner.cel"],
                                           gone=["gone.cel"])
        self.el("convert").click()
        self.wait_for("the run to end", lambda: self.report().endswith("Done.\n"))
        self.wait_for("the outputs", lambda: len(self.page_outputs()) == len(expected))
        self.assertEqual(self.report(), report)
        with open(os.path.join(ARTEFACTS, "odd-report.txt"), "w", encoding="utf-8") as f:
            f.write(report)
        self.assertIn("gone.cel: Cannot open input file\n", report)
        self.assertIn("twin.pcx: already written in this run; replaced.\n", report)
        self.assertIn("truncated.cel: picture data ends early", report)
        self.assertEqual(self.page_outputs(), expected)
        # Each line is shown beside the file it is about.
        row = self.driver.execute_script(
            "return pictures.find((p) => p.name === 'header-only.cel').result.textContent")
        self.assertIn("header-only.cel: not a valid cel picture.", row)
        self.assert_no_requests()

    def test_pictures_of_many_parts_convert_as_the_command_line_does(self):
        """Read ahead in parts by several readers, each one held back while
        the program is behind: of both kinds, the program outrun by the
        reading (random pixels) and outrunning it (runs), and more than one
        after another, so that the next is read while one converts."""
        rng = random.Random(5)
        folder = os.path.join(self.tmp, "parts")
        os.makedirs(folder)
        shutil.copy(os.path.join(EXAMPLES, "palette.kcf"), folder)
        width, height = 6001, 6003  # 18 MB of cel bytes, not whole parts
        rows = [bytes([rng.randrange(256)]) * linesize(width) if y % 3 else rng.randbytes(linesize(width))
                for y in range(height)]
        pictures = {
            "random.cel": cel_bytes(width, height, rng.randbytes(linesize(width) * height)),
            "rows.cel": cel_bytes(width, height, b"".join(rows)),
            "small.cel": cel_bytes(7, 5, rng.randbytes(linesize(7) * 5)),
        }
        for name, data in pictures.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        names = sorted(pictures)
        report, expected = self.same_files(folder, "palette.kcf", names)
        self.convert(os.path.join(folder, "palette.kcf"), [os.path.join(folder, n) for n in names])
        self.assertEqual(self.report(), report)
        self.assertEqual(self.page_digests(),
                         {n: hashlib.sha256(d).hexdigest() for n, d in expected.items()})

    def test_files_chosen_again_are_read_as_they_are_now(self):
        """The page starts reading the palette and the first picture as they
        are chosen: a palette chosen again, a picture replaced under its
        name and the first one removed must each be read anew."""
        rng = random.Random(9)
        old, new, cli = (os.path.join(self.tmp, "again-" + n) for n in ("old", "new", "cli"))
        for folder in (old, new, cli):
            os.makedirs(folder)
        files = {
            old: {"palette.kcf": kcf_bytes([(i % 16, 0, 0) for i in range(160)]),
                  "first.cel": cel_bytes(9, 4, rng.randbytes(linesize(9) * 4)),
                  "second.cel": cel_bytes(5, 3, rng.randbytes(linesize(5) * 3))},
            new: {"palette.kcf": kcf_bytes([(0, i % 16, 15) for i in range(160)]),
                  "first.cel": cel_bytes(7, 6, rng.randbytes(linesize(7) * 6))},
        }
        # What the page holds at the end, in its order: the new palette,
        # second.cel, then the new first.cel.
        files[cli] = {**files[new], "second.cel": files[old]["second.cel"]}
        for folder, named in files.items():
            for name, data in named.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
        self.el("palette-input").send_keys(os.path.join(old, "palette.kcf"))
        self.el("pictures-input").send_keys("\n".join(os.path.join(old, n) for n in ["first.cel", "second.cel"]))
        time.sleep(0.3)  # time enough for both small files to be read whole
        self.driver.execute_script("pictures.find((p) => p.name === 'first.cel').row.querySelector('button').click()")
        self.el("palette-input").send_keys(os.path.join(new, "palette.kcf"))
        self.el("pictures-input").send_keys(os.path.join(new, "first.cel"))
        time.sleep(0.3)
        self.el("convert").click()
        self.wait_for("the run to end", lambda: self.report().endswith("Done.\n"))
        report, expected = run_cli(cli, "palette.kcf", ["second.cel", "first.cel"])
        self.assertEqual(self.report(), report)
        self.wait_for("the outputs", lambda: len(self.page_outputs()) == len(expected))
        self.assertEqual(self.page_outputs(), expected)

    def test_a_short_or_long_palette_is_reported_beside_it(self):
        cases = [(10, "short.kcf: shorter than 320 bytes; the colours it lacks are black."),
                 (161, "long.kcf: longer than 320 bytes; only its first 320 bytes are read as colours.")]
        for colours, line in cases:
            with self.subTest(line=line):
                self.setUp()
                name = line.split(":")[0]
                folder = os.path.join(self.tmp, name)
                os.makedirs(folder)
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(kcf_bytes([(15, 0, 0)] * colours))
                with open(os.path.join(folder, "a.cel"), "wb") as f:
                    f.write(cel_bytes(16, 16, bytes(range(128))))
                report, expected = self.same_files(folder, name, ["a.cel"])
                self.convert(os.path.join(folder, name), [os.path.join(folder, "a.cel")])
                self.assertEqual(self.report(), report)
                self.assertEqual(self.el("palette-lines").text, line)
                self.assertEqual(self.page_outputs(), expected)

    def test_cancel_stops_between_pictures(self):
        folder = os.path.join(self.tmp, "many")
        os.makedirs(folder)
        shutil.copy(os.path.join(EXAMPLES, "palette.kcf"), folder)
        rng = random.Random(7)
        picture = cel_bytes(2048, 2048, rng.randbytes(1024 * 2048))
        names = [f"p{i:02}.cel" for i in range(40)]
        for n in names:
            with open(os.path.join(folder, n), "wb") as f:
                f.write(picture)
        self.el("palette-input").send_keys(os.path.join(folder, "palette.kcf"))
        self.el("pictures-input").send_keys("\n".join(os.path.join(folder, n) for n in names))
        # Pressed by the page itself as the first picture's line arrives
        # from the worker: the whole run takes well under a second, less
        # than this driver's round trips may. The worker takes the request
        # at the next gap between pictures.
        self.driver.execute_script("""
            const convert = document.getElementById('convert');
            const click = convert.onclick;
            convert.onclick = () => {
              click();
              const handle = worker.onmessage;
              worker.onmessage = (e) => {
                handle(e);
                if (e.data.type !== "line" || worker === null) return;
                worker.onmessage = handle;
                document.getElementById('cancel').click();
              };
            };""")
        self.el("convert").click()
        self.wait_for("the run to stop", lambda: self.el("convert").is_enabled())
        self.assertIn("Cancelled", self.el("status").text)
        got = self.report()
        self.assertNotIn("Done.", got)
        lines = got.splitlines(keepends=True)
        # Whole pictures only: each one reported, and its file complete.
        self.assertLess(len(lines), len(names))
        self.assertGreaterEqual(len(lines), 1)
        self.assertEqual(lines, [n + " converted \n" for n in names[:len(lines)]])
        report, expected = run_cli(folder, "palette.kcf", names[:1])
        outputs = self.page_outputs()
        self.assertEqual(sorted(outputs), [n[:-4] + ".pcx" for n in names[:len(lines)]])
        for data in outputs.values():
            self.assertEqual(data, expected["p00.pcx"])


    def test_the_1to1_view_shows_the_pixels_of_the_part_in_view(self):
        rng = random.Random(11)
        folder = os.path.join(self.tmp, "view")
        os.makedirs(folder)
        shutil.copy(os.path.join(EXAMPLES, "palette.kcf"), folder)
        width, height = 1501, 1203  # past the view, and not whole tiles
        with open(os.path.join(folder, "big.cel"), "wb") as f:
            f.write(cel_bytes(width, height, rng.randbytes(linesize(width) * height)))
        _, expected = self.same_files(folder, "palette.kcf", ["big.cel"])
        self.convert(os.path.join(folder, "palette.kcf"), [os.path.join(folder, "big.cel")])
        w, h, rows = pcx_rgb(expected["big.pcx"])
        self.assertEqual((w, h), (width, height))
        self.driver.execute_script("outputs.get('big.pcx').view.click()")
        # Scrolled to the far corner: the tiles there, cut at the picture's edge.
        self.driver.execute_script(
            "const v = document.getElementById('viewport'); v.scrollTo(v.scrollWidth, v.scrollHeight)")

        def shown():
            return self.driver.execute_script("""
                const v = document.getElementById('viewport'), c = document.getElementById('view');
                // Drawn once the tiles it came from hold the whole view: till
                // then the canvas may show the view before the scroll.
                if (pending || scrollQueued || !cached) return null;
                const x = v.scrollLeft, y = v.scrollTop;
                if (!(x >= cached.x && y >= cached.y && x + c.width <= cached.x + cached.w &&
                      y + c.height <= cached.y + cached.h)) return null;
                const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                return [x, y, c.width, c.height, Array.from(d)];""")
        x, y, cw, ch, data = self.wait_for("the tiles in view", shown)
        self.assertGreater(x, 0)
        self.assertGreater(y, 0)
        self.assertEqual((x + cw, y + ch), (width, height))
        # Row by row: a diff of the whole region would take minutes.
        for r in range(ch):
            got = [tuple(data[4 * (r * cw + c):4 * (r * cw + c) + 3]) for c in range(cw)]
            want = rows[y + r][x:x + cw]
            if got != want:
                c = next(c for c in range(cw) if got[c] != want[c])
                self.fail(f"pixel ({x + c}, {y + r}) shown as {got[c]}, the PCX holds {want[c]}")

    def test_a_zip_past_4_gib_is_refused(self):
        # Outputs of these sizes stand in for converted ones: only their
        # sizes reach the check.
        refused = self.driver.execute_script("""
            outputs.set('a.pcx', {name: 'a.pcx', blob: {size: 3 * 2 ** 30}});
            outputs.set('b.pcx', {name: 'b.pcx', blob: {size: 2 ** 30}});
            document.getElementById('zip').disabled = false;
            document.getElementById('zip').click();
            return document.getElementById('zip-status').textContent;""")
        self.assertIn("past what a zip without Zip64 holds", refused)

    def test_at_phone_width_nothing_scrolls_sideways(self):
        folder = os.path.join(self.tmp, "phone")
        shutil.copytree(EXAMPLES, folder, ignore=shutil.ignore_patterns("*.pcx"))
        size = self.driver.get_window_size()
        self.driver.set_window_size(390, 1300)
        try:
            self.convert(os.path.join(folder, "palette.kcf"),
                         [os.path.join(folder, n) for n in ["checker.cel", "rings.cel", "stripes.cel"]])
            widths = self.driver.execute_script(
                "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
            self.assertLessEqual(widths[0], widths[1])
        finally:
            self.driver.set_window_size(size["width"], size["height"])

    def test_no_request_leaves_the_page(self):
        """Whatever the page's scripts tried, the policy would refuse it: a
        server on this machine sees nothing."""
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_port}/"
        try:
            outcome = self.driver.execute_async_script("""
                const url = arguments[0], done = arguments[arguments.length - 1];
                const tries = [
                  fetch(url + "fetch").then(() => "fetched", () => "refused"),
                  new Promise((ok) => { const i = new Image(); i.onload = () => ok("loaded");
                                        i.onerror = () => ok("refused"); i.src = url + "img"; }),
                  new Promise((ok) => { const x = new XMLHttpRequest(); x.open("GET", url + "xhr");
                                        x.onload = () => ok("loaded"); x.onerror = () => ok("refused");
                                        x.send(); }),
                ];
                Promise.all(tries).then(done);""", url)
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(outcome, ["refused"] * 3)
        self.assertEqual(hits, [])

    def test_the_page_is_one_small_file(self):
        self.assertLess(os.path.getsize(PAGE), 200 * 1000)
        with open(PAGE, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("connect-src 'none'", text)
        self.assertNotRegex(text, r"<(script|link|img)[^>]* (src|href)=\"(?!data:)")


if __name__ == "__main__":
    reason = skip_reason()
    if not reason:
        refusal = browsers.sandbox_refusal(CHROMIUM)
        reason = refusal and "Chromium cannot start here: " + refusal
    if reason:
        print("skipped:", reason)
        sys.exit(77)
    built_page.refuse_if_stale(PAGE)
    unittest.main(verbosity=2)
