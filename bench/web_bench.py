#!/usr/bin/env python3
"""The web page beside the command-line program on the same machine:

  - whole-picture time, native against the page in headless Chromium, on
    bench's 4096x4096 run-heavy and random pictures (medians of --runs, and
    their ratio); the page's time is its worker's, from the program's start
    to its end, as the page reports it, and the page's whole, from the
    click to the last Blob made; the native one the process's. The page
    begins reading the palette and the first picture as they are chosen,
    as a user's page does while they reach for the button: here for as
    long as the driver takes between the pick and the click, which is
    printed too, and again with the click made by the page as the picture
    arrives, so that the reading begins with the run;
  - the browser's peak memory while the page converts a 1 MiB and a 512 MiB
    (32767x32767) random picture and previews the result: the resident size
    of the renderer the page and its workers run in, and of all of
    Chromium's processes together (the browser process keeps Blobs), each
    sampled every 50 ms, against the same before the run.

    bench/web_bench.py [--runs N] [--skip-large]

Needs the page (scripts/build-web), build-bench/ with make_pictures and
quilter (cmake -B build-bench -DQUILTER_BENCH=ON), Chromium, its driver and
selenium."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
import test_page  # noqa: E402

MAKE = os.path.join(ROOT, "build-bench", "bench", "make_pictures")
NATIVE = os.path.join(ROOT, "build-bench", "quilter")
PAGE = test_page.PAGE
SETTLE = 3  # seconds the browser runs before the first measurement


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(p))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def is_renderer(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"--type=renderer" in f.read()
    except OSError:
        return False


class Sampler:
    """Peak resident sizes of the browser's processes while it runs."""

    def __init__(self, root):
        self.root, self.peak_renderer, self.peak_total, self.stop = root, 0, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def sample(self):
        pids = descendants(self.root)
        renderer = max((rss(p) for p in pids if is_renderer(p)), default=0)
        return renderer, sum(rss(p) for p in pids)

    def run(self):
        while not self.stop:
            r, t = self.sample()
            self.peak_renderer, self.peak_total = max(self.peak_renderer, r), max(self.peak_total, t)
            time.sleep(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def page_run(driver, palette, picture, previews=True, at_once=False):
    """Converts one picture on a fresh page; the worker's milliseconds.
    Clicked through the driver, or `at_once` by the page as the picture
    is chosen, so that the reading begins with the run."""
    from selenium.webdriver.common.by import By
    driver.get("file://" + os.path.abspath(PAGE))
    driver.find_element(By.ID, "palette-input").send_keys(palette)
    driver.execute_script("""
        document.getElementById('pictures-input').addEventListener('change', () => {
          window.picked = performance.now();
          if (arguments[0]) document.getElementById('convert').click();
        })""", at_once)
    driver.find_element(By.ID, "pictures-input").send_keys(picture)
    if not at_once:
        driver.find_element(By.ID, "convert").click()
    deadline = time.time() + 3600
    while not driver.find_element(By.ID, "status").get_attribute("data-ms"):
        if time.time() > deadline:
            raise SystemExit("the page did not finish")
        time.sleep(0.02)
    status = driver.find_element(By.ID, "status")
    ms = {k: float(status.get_attribute("data-" + k)) for k in ("ms", "page-ms", "wait-ms")}
    ms["pick-ms"] = driver.execute_script("return run.started - window.picked")
    if previews:
        while not driver.execute_script(
                "return [...outputs.values()].every((o) => o.near === false || o.li.dataset.decoded ||"
                " o.li.querySelector('.error'))"):
            time.sleep(0.05)
        # An output the browser could not read back is shown as an error.
        ms["errors"] = driver.execute_script(
            "return [...outputs.values()].map((o) => o.li.querySelector('.error'))"
            ".filter((e) => e).map((e) => e.textContent)")
    return ms


def native_run(folder, picture):
    start = time.perf_counter()
    subprocess.run([NATIVE, "palette.kcf", picture], cwd=folder, check=True,
                   stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000


def mib(n):
    return f"{n / (1 << 20):.0f} MiB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--skip-large", action="store_true")
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="quilter-webbench-")
    subprocess.run([MAKE, "kcf", os.path.join(folder, "palette.kcf")], check=True)
    palette = os.path.join(folder, "palette.kcf")
    driver, profile = test_page.start_browser(folder)
    browser = descendants(driver.service.process.pid)
    # Chromium keeps Blobs past about 500 MiB on disk only once that store
    # is ready, a moment after it starts, and a Blob refused before then
    # stays refused for the session: settled first, as a user's browser is.
    time.sleep(SETTLE)
    try:
        print("whole-picture time, 4096x4096 (medians of", args.runs, "runs, alternating):")
        for kind in ("runs", "random"):
            name = kind + ".cel"
            subprocess.run([MAKE, "cel", kind, "4096", "4096", os.path.join(folder, name)], check=True)
            native, web, at_once = [], [], []
            for _ in range(args.runs):
                native.append(native_run(folder, name))
                web.append(page_run(driver, palette, os.path.join(folder, name), previews=False))
                at_once.append(page_run(driver, palette, os.path.join(folder, name), previews=False,
                                        at_once=True))
            n = statistics.median(native)
            print(f"  {kind:7} native {n:6.1f} ms")
            for label, runs in (("page", web), ("clicked as chosen", at_once)):
                w, p, r, g = (statistics.median(x[k] for x in runs)
                              for k in ("ms", "page-ms", "wait-ms", "pick-ms"))
                print(f"    {label}, clicked {g:.0f} ms after the pick: program {w:6.1f} ms ({w / n:.2f}x),"
                      f" of which waiting for bytes or buffers {r:5.1f} ms, the rest {w - r:6.1f} ms"
                      f" ({(w - r) / n:.2f}x); click to last Blob {p:6.1f} ms ({p / n:.2f}x)")
            os.remove(os.path.join(folder, name))
        print("peak memory while converting and previewing (resident):")
        sizes = [("1 MiB", 2048, 1024)] + ([] if args.skip_large else [("512 MiB", 32767, 32767)])
        for label, width, height in sizes:
            name = os.path.join(folder, f"m{width}.cel")
            subprocess.run([MAKE, "cel", "random", str(width), str(height), name], check=True)
            driver.get("file://" + os.path.abspath(PAGE))
            time.sleep(1)
            root = driver.service.process.pid
            before = Sampler(root).sample()
            with Sampler(root) as s:
                ms = page_run(driver, palette, name)
            print(f"  {label:7} picture: renderer {mib(before[0])} before, peak {mib(s.peak_renderer)};"
                  f" all of Chromium {mib(before[1])} before, peak {mib(s.peak_total)}"
                  f" (converted in {ms['ms'] / 1000:.1f} s)")
            for e in ms["errors"]:
                print("    the page says:", e)
            os.remove(name)
    finally:
        driver.quit()
        del browser
        subprocess.run(["rm", "-rf", folder, profile])


if __name__ == "__main__":
    main()
