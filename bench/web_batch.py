#!/usr/bin/env python3
"""A folder of small pictures in the web page, beside the browser's floor:
a page that does only what any page must for the same files (reads each
one, 16 reads in flight, in a worker where this browser's workers can read
files and in the page where they cannot; makes a Blob of each output's
size and a download link for each), timed side by side in the same
browser, for each engine that tests/web/browsers.py can start:

  - 500 and 2,000 pictures of 64x64 (and 20,000 with --huge): the page's
    time from the click to the last output's Blob against the floor's from
    the click to its last link, medians of --runs taken in turn;
  - the longest time the page is held while a folder of 10,000 files is
    listed, from the input's change event: long tasks from a
    PerformanceObserver where the engine has them (Chromium), and in every
    engine the largest gap of a 10 ms timer;
  - the browser's memory at the end of a 2,000- and (with --huge) a
    20,000-picture batch: the proportional set size (PSS, /proc's
    smaps_rollup) of each of its processes, summed by process name.

    bench/web_batch.py [--runs N] [--huge] [--engines chromium,webkit,firefox]

Needs the page (scripts/build-web). WebKitGTK needs a display: run it under
xvfb-run -a."""

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import browsers  # noqa: E402
from qtest import cel_bytes, kcf_bytes  # noqa: E402
from web_bench import descendants  # noqa: E402

PAGE = os.path.join(ROOT, "build-web", "quilter.html")

# The floor: the same ids as the page's for what the bench drives.
FLOOR = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>the floor</title></head><body>
<input type="file" id="pictures-input" multiple>
<button id="convert">Convert</button><button id="cancel" disabled>Cancel</button>
<p id="status"></p><ul id="outputs"></ul>
<script type="text/x-worker" id="reader">
onmessage = async (e) => {
  const files = e.data;
  let next = 0;
  try {
    await Promise.all(Array.from({ length: 16 }, async () => {
      while (next < files.length) {
        const i = next++;
        postMessage({ i, size: 897 + 2 * (await files[i].arrayBuffer()).byteLength });
      }
    }));
    postMessage({ done: true });
  } catch (err) {
    postMessage({ failed: true });
  }
};
</script>
<script>
let files = [];
const $ = (id) => document.getElementById(id);
$("pictures-input").onchange = (e) => { files = [...e.target.files]; };
const pictures = { get length() { return files.length; } }, adding = 0;
$("convert").onclick = () => {
  const started = performance.now();
  $("cancel").disabled = false;
  const link = (i, size) => {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([new Uint8Array(size)]));
    a.download = a.textContent = files[i].name.replace(/\\.cel$/, ".pcx");
    const li = document.createElement("li");
    li.append(a);
    $("outputs").append(li);
  };
  const end = () => {
    $("status").dataset.pageMs = performance.now() - started;
    $("cancel").disabled = true;
  };
  // Where this browser's workers cannot read files (WebKit, from disk),
  // the page reads them itself, as the page under test does.
  const inPage = async () => {
    let next = 0;
    await Promise.all(Array.from({ length: 16 }, async () => {
      while (next < files.length) {
        const i = next++;
        link(i, 897 + 2 * (await files[i].arrayBuffer()).byteLength);
      }
    }));
    end();
  };
  const w = new Worker(URL.createObjectURL(new Blob([$("reader").textContent])));
  w.onmessage = (e) => {
    if (e.data.failed) { $("outputs").replaceChildren(); inPage(); }
    else if (e.data.done) end();
    else link(e.data.i, e.data.size);
  };
  w.postMessage(files);
};
</script></body></html>
"""


def make_folder(top, count):
    folder = os.path.join(top, "f%d" % count)
    os.makedirs(folder)
    rng = random.Random(count)
    for i in range(count):
        with open(os.path.join(folder, "p%05d.cel" % i), "wb") as f:
            f.write(cel_bytes(64, 64, rng.randbytes(32 * 64)))
    return folder


def timed_run(browser, url, palette, folder):
    """Milliseconds from the click to the last output, as the page says."""
    browser.open(url)
    names = sorted(os.listdir(folder))
    if palette:
        browser.choose("palette-input", [palette])
    browser.choose("pictures-input", [os.path.join(folder, n) for n in names])
    browser.run("""await new Promise((ok) => { const t = () => pictures.length === args[0] &&
                   adding === 0 ? ok() : setTimeout(t, 10); t(); });""", len(names))
    browser.click("convert")
    # Asked again and again, not awaited in the page: a driver gives up on
    # a script after a minute, and a large batch takes longer.
    while not browser.run("return document.getElementById('cancel').disabled;"):
        time.sleep(0.02)
    return float(browser.run("return document.getElementById('status').dataset.pageMs;"))


def longest_hold(browser, folder):
    """(longest task, largest timer gap) in ms while 10,000 files are listed,
    from the input's change event on: the driver's own setting of the
    files, before it, is not the page's."""
    browser.open("file://" + PAGE)
    browser.run("""
        window.benchGap = 0; window.benchTask = null; window.benchFrom = Infinity;
        document.addEventListener("change", () => { benchFrom = performance.now(); }, true);
        let last = performance.now();
        window.benchTimer = setInterval(() => {
          const now = performance.now();
          if (last >= benchFrom) benchGap = Math.max(benchGap, now - last);
          last = now;
        }, 10);
        if ((PerformanceObserver.supportedEntryTypes || []).includes("longtask")) {
          benchTask = 0;
          new PerformanceObserver((list) => {
            for (const e of list.getEntries())
              if (e.startTime + e.duration > benchFrom) benchTask = Math.max(benchTask, e.duration);
          }).observe({ type: "longtask" });
        }""")
    names = sorted(os.listdir(folder))
    browser.choose("pictures-input", [os.path.join(folder, n) for n in names])
    browser.run("""await new Promise((ok) => { const t = () => pictures.length === args[0] &&
                   adding === 0 ? ok() : setTimeout(t, 10); t(); });""", len(names))
    return browser.run("clearInterval(benchTimer); return [benchTask, benchGap];")


def pss_by_name(pids):
    """Proportional set size in MiB, summed by process name."""
    sizes = {}
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
            with open("/proc/%d/smaps_rollup" % pid) as f:
                kb = next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            continue
        sizes[name] = sizes.get(name, 0) + kb / 1024
    return sizes


def browser_pids(browser):
    """The driver's process and every process below it."""
    return descendants(browser.driver.service.process.pid if hasattr(browser, "driver")
                       else browser.proc.pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--huge", action="store_true", help="also 20,000 pictures, once")
    ap.add_argument("--engines", default=",".join(browsers.ENGINES))
    args = ap.parse_args()
    top = tempfile.mkdtemp(prefix="quilter-webbatch-")
    try:
        floor = os.path.join(top, "floor.html")
        with open(floor, "w") as f:
            f.write(FLOOR)
        palette = os.path.join(top, "palette.kcf")
        with open(palette, "wb") as f:
            f.write(kcf_bytes([(i % 16, (i * 3) % 16, (i * 7) % 16) for i in range(160)]))
        counts = [500, 2000] + ([20000] if args.huge else [])
        folders = {n: make_folder(top, n) for n in counts + [10000]}
        for engine in args.engines.split(","):
            try:
                browser = browsers.start(engine)
            except browsers.Unavailable as e:
                print(engine + ": skipped:", e)
                continue
            try:
                print("%s %s:" % (engine, browser.version))
                medians = {}
                for n in counts:
                    runs = 1 if n > 2000 else args.runs
                    page, base = [], []
                    for _ in range(runs):
                        page.append(timed_run(browser, "file://" + PAGE, palette, folders[n]))
                        base.append(timed_run(browser, "file://" + floor, None, folders[n]))
                    p, b = statistics.median(page), statistics.median(base)
                    medians[n] = p
                    print("  %6d pictures: page %8.0f ms, floor %7.0f ms (%.2fx)%s"
                          % (n, p, b, p / b, "" if runs > 1 else ", one run"))
                    if n in (2000, 20000):
                        timed_run(browser, "file://" + PAGE, palette, folders[n])
                        pss = pss_by_name(browser_pids(browser))
                        print("    memory at the end (PSS, MiB): " + ", ".join(
                            "%s %.0f" % kv for kv in sorted(pss.items(), key=lambda kv: -kv[1])))
                print("  2,000 against 500: %.2fx the time" % (medians[2000] / medians[500]))
                task, gap = longest_hold(browser, folders[10000])
                print("  listing 10,000 files: longest task %s, largest 10 ms timer gap %.0f ms"
                      % ("%.0f ms" % task if task is not None else "not measured here", gap))
            finally:
                browser.quit()
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
