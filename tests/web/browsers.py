"""The three browser engines the page is tested in, behind one small
interface, each from Debian's packages and driven by what Debian or the
page's lockfile has, so that nothing is downloaded at test time:

- chromium: Chromium through chromium-driver, with python3-selenium;
- webkit: WebKitGTK's MiniBrowser through WebKitWebDriver (webkit2gtk-driver),
  with python3-selenium, on a display (xvfb-run gives one);
- firefox: Firefox ESR over WebDriver BiDi, with puppeteer-core from
  web/package-lock.json (bidi_browser.js).

start(engine) gives a Browser, or raises Unavailable saying why the engine
cannot run here: not installed, or refused by its own sandbox (which needs
user namespaces, off in some containers), in the engine's own words."""

import glob
import json
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
ENGINES = ("chromium", "webkit", "firefox")
WAIT = 60  # seconds a script in the page may take


class Unavailable(Exception):
    """The engine cannot run here; the message says why."""


def _refused(engine, text):
    """Unavailable where the engine's start failed for want of its sandbox."""
    if any(w in text.lower() for w in ("sandbox", "namespace", "no_new_privs")):
        return Unavailable("%s cannot start here: %s" % (engine, " ".join(text.split())[:400]))
    return None


# The script that runs an async function's body in the page for selenium,
# with the arguments it is given, and hands back its value or its error.
_ASYNC = """
const done = arguments[arguments.length - 1];
const args = Array.prototype.slice.call(arguments, 0, -1);
(async (...args) => { %s
})(...args).then((value) => done({ value }), (e) => done({ error: String(e && e.stack || e) }));
"""


class _Selenium:
    def __init__(self, name, driver, cleanup=()):
        self.name = name
        self.driver = driver
        self.cleanup = cleanup
        driver.set_script_timeout(WAIT)
        self.version = driver.capabilities.get("browserVersion", "?")

    def open(self, url):
        self.driver.get(url)

    def choose(self, id_, paths):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.ID, id_).send_keys("\n".join(paths))

    def click(self, id_):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.ID, id_).click()

    def run(self, body, *args):
        got = self.driver.execute_async_script(_ASYNC % body, *args)
        if "error" in got:
            raise AssertionError("in the page: " + got["error"])
        return got.get("value")

    def quit(self):
        self.driver.quit()
        for path in self.cleanup:
            shutil.rmtree(path, ignore_errors=True)


class _Bidi:
    def __init__(self, firefox):
        self.name = "firefox"
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "bidi_browser.js"), firefox],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if not first:
            err = self.proc.stderr.read()
            self.proc.wait()
            raise _refused("firefox", err) or AssertionError("Firefox did not start: " + err)
        self.version = json.loads(first)["ready"]

    def _ask(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("Firefox's driver ended: " + self.proc.stderr.read())
        answer = json.loads(line)
        if "error" in answer:
            raise AssertionError("in the page: " + answer["error"])
        return answer.get("value")

    def open(self, url):
        self._ask(op="open", url=url)

    def choose(self, id_, paths):
        self._ask(op="choose", id=id_, paths=list(paths))

    def click(self, id_):
        self._ask(op="click", id=id_)

    def run(self, body, *args):
        return self._ask(op="run", body=body, args=list(args))

    def quit(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def _need_selenium():
    try:
        import selenium  # noqa: F401
    except ImportError:
        raise Unavailable("needs selenium (as root: apt-get install python3-selenium)")


def sandbox_refusal(binary):
    """Chromium's own words where its sandbox cannot start here (a container
    or chroot without user namespaces, a nosuid mount, no_new_privs), as it
    says them when asked for a blank page; None where it starts."""
    profile = tempfile.mkdtemp(prefix="quilter-chromium-probe-")
    try:
        args = [binary, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        proc = subprocess.run(args + ["--dump-dom", "about:blank"], capture_output=True,
                              timeout=WAIT, text=True, errors="replace")
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    if proc.returncode != 0 and "sandbox" in proc.stderr.lower():
        lines = [line.strip() for line in proc.stderr.splitlines() if "sandbox" in line.lower()]
        return " ".join(lines)
    return None


def chromium_options(binary, profile):
    """Headless Chromium with a profile of its own that asks nothing of the
    network: as the page's tests start it."""
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for arg in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1000,1300",
                "--user-data-dir=" + profile]:
        options.add_argument(arg)
    # Chromium's sandbox refuses to start as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return options


def _chromium():
    _need_selenium()
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service

    binary = shutil.which("chromium") or "/usr/bin/chromium"
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not os.access(binary, os.X_OK) or not os.access(driver, os.X_OK):
        raise Unavailable("needs Chromium (as root: apt-get install chromium chromium-driver)")
    # The driver says only that Chromium exited; Chromium itself says why.
    refusal = sandbox_refusal(binary)
    if refusal:
        raise Unavailable("chromium cannot start here: " + refusal)
    profile = tempfile.mkdtemp(prefix="quilter-chromium-")
    options = chromium_options(binary, profile)
    try:
        return _Selenium("chromium", webdriver.Chrome(service=Service(driver), options=options),
                         [profile])
    except WebDriverException as e:
        shutil.rmtree(profile, ignore_errors=True)
        raise _refused("chromium", str(e)) or e


def _webkit():
    _need_selenium()
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.webkitgtk.options import Options

    driver = shutil.which("WebKitWebDriver")
    browsers = sorted(glob.glob("/usr/lib/*/webkit2gtk-4.*/MiniBrowser"))
    if not driver or not browsers:
        raise Unavailable("needs WebKitGTK's driver (as root: apt-get install webkit2gtk-driver)")
    if not os.environ.get("DISPLAY"):
        raise Unavailable("needs a display for WebKitGTK (xvfb-run, from the xvfb package)")
    options = Options()
    options.binary_location = browsers[-1]
    options.add_argument("--automation")
    try:
        # Debian 12's selenium (4.8) takes the driver's path itself, later
        # ones a Service.
        try:
            from selenium.webdriver.webkitgtk.service import Service
            browser = webdriver.WebKitGTK(options=options, service=Service(driver))
        except TypeError:
            browser = webdriver.WebKitGTK(executable_path=driver, options=options)
        return _Selenium("webkit", browser)
    except WebDriverException as e:
        raise _refused("webkit", str(e)) or e


def _firefox():
    firefox = shutil.which("firefox-esr") or shutil.which("firefox")
    if not firefox:
        raise Unavailable("needs Firefox (as root: apt-get install firefox-esr)")
    if not shutil.which("node"):
        raise Unavailable("needs node (as root: apt-get install nodejs)")
    if not os.path.isdir(os.path.join(ROOT, "web", "node_modules", "puppeteer-core")):
        raise Unavailable("needs puppeteer-core in web/node_modules (scripts/build-web installs it)")
    return _Bidi(firefox)


def start(engine):
    return {"chromium": _chromium, "webkit": _webkit, "firefox": _firefox}[engine]()
