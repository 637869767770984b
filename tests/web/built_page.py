"""The page's build, as the page's tests find it: a page older than anything
it is made from (the front end's files in web/, and the program's
WebAssembly and glue beside it) is refused, so that a test never passes on
a page that is no longer what they make: a build that stopped halfway, or
a program built again without the page (`cmake --build build-web --target
quilter`)."""

import glob
import os

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# What web/web.cmake assembles the page from (its DEPENDS), the program aside.
PARTS = ["web/*.js", "web/*.html", "web/*.css", "web/build_page.py"]


def newer_part(page):
    """A file the page is made from that is newer than it, or None."""
    made = os.path.getmtime(page)
    here = os.path.dirname(page)
    parts = [p for pattern in PARTS for p in glob.glob(os.path.join(ROOT, pattern))]
    parts += [os.path.join(here, n) for n in ("quilter.js", "quilter.wasm")]
    for path in parts:
        if os.path.exists(path) and os.path.getmtime(path) > made:
            return os.path.relpath(path, ROOT)
    return None


def refuse_if_stale(page):
    """Exits with a failure if `page` is older than something it is made from."""
    part = newer_part(page)
    if part:
        raise SystemExit("%s is older than %s: build it again (scripts/build-web)" % (page, part))
