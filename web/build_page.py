#!/usr/bin/env python3
"""Assembles quilter.html: the page (page.html) with its style, its script
(the zip library, the readers' reader.js, then page.js) and its workers' scripts (the program's
WebAssembly module with worker.js; the readers' reader.js; decode.js)
inlined, and a Content-Security-Policy that lets the page run exactly
those scripts and style, compile WebAssembly and start workers from blob:
URLs, and nothing else: no request of any kind.

    build_page.py --program quilter.js --wasm quilter.wasm --fflate fflate/umd/index.js --out quilter.html
"""

import argparse
import base64
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT = 200 * 1000  # bytes the whole page may take


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def digest(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def inline(text, what):
    # Nothing inlined may end its own element early.
    if "</script" in text.lower() or "</style" in text.lower():
        sys.exit(f"build_page: {what} holds a closing tag and cannot be inlined")
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True, help="the emscripten module (quilter.js)")
    ap.add_argument("--wasm", required=True, help="its WebAssembly (quilter.wasm)")
    ap.add_argument("--fflate", required=True, help="fflate's browser build (umd/index.js)")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    style = inline(read(os.path.join(HERE, "page.css")), "page.css")
    # The page holds the readers too, for a browser whose workers cannot
    # read Blobs (web/reader.js).
    script = inline(read(args.fflate) + "\n" + read(os.path.join(HERE, "reader.js")) + "\n" +
                    read(os.path.join(HERE, "page.js")), "the page script")
    with open(args.wasm, "rb") as f:
        wasm = base64.b64encode(f.read()).decode()
    convert = inline('const QUILTER_WASM = "' + wasm + '";\n' +
                     read(args.program) + "\n" + read(os.path.join(HERE, "worker.js")), "the program")
    reader = inline(read(os.path.join(HERE, "reader.js")), "reader.js")
    decode = inline(read(os.path.join(HERE, "decode.js")), "decode.js")
    csp = "; ".join([
        "default-src 'none'",
        # WebAssembly compiles from bytes (in the worker, which takes this
        # policy from the page); no string is ever run as script.
        "script-src " + digest(script) + " 'wasm-unsafe-eval'",
        "worker-src blob:",
        "style-src " + digest(style),
        "img-src data:",
        "connect-src 'none'",
        "form-action 'none'",
        "base-uri 'none'",
    ])
    page = read(os.path.join(HERE, "page.html"))
    for key, value in (("@CSP@", csp), ("@STYLE@", style), ("@CONVERT_WORKER@", convert),
                       ("@READER_WORKER@", reader), ("@DECODE_WORKER@", decode), ("@SCRIPT@", script)):
        if page.count(key) != 1:
            sys.exit(f"build_page: page.html must hold {key} once")
        page = page.replace(key, value)
    data = page.encode()
    if len(data) > LIMIT:
        sys.exit(f"build_page: the page is {len(data)} bytes, past its limit of {LIMIT}")
    with open(args.out, "wb") as f:
        f.write(data)
    print(f"{args.out}: {len(data)} bytes")


if __name__ == "__main__":
    main()
