// Runs the page's program (build-web/quilter.js and its .wasm) under node,
// in a folder, over a file layer of node's own calls that makes it wait at
// every call that can: each open, read and write first answers "not yet",
// and reads and writes take few bytes at a time. The report goes to
// standard error and the outputs into the folder, as the command line's
// do, so that a test can compare the two (tests/web/test_waits.py).
//
//   node run_waiting.js quilter.js quilter.wasm FOLDER ARG...
//
// (with --no-experimental-fetch where node has it: tests/web/node_flags.py)
"use strict";

const fs = require("fs");
const path = require("path");

const [program, wasm, folder, ...args] = process.argv.slice(2);
const NOT_YET = -2;    // as web/worker.js answers while bytes are on the way
const MOST = 4099;     // bytes a read or a write takes at once, at most

// The module is built for a worker, whose address it asks for.
globalThis.self = { location: { href: "" } };
const createQuilter = require(path.resolve(program));

const at = (name) => path.join(folder, name);
const identity = (stat) => stat.ino;
const open = [];  // fd -> {fd, temp, name, asked}
let waits = 0;

// True the first time a call is asked, so that it answers "not yet" once.
function first(f) {
  if (f.asked) {
    f.asked = false;
    return false;
  }
  f.asked = true;
  return true;
}

function slot(f) {
  const fd = open.indexOf(null) >= 0 ? open.indexOf(null) : open.length;
  open[fd] = f;
  return fd;
}

let nextPicture = true;
const files = {
  open(name) {
    try {
      return slot({ fd: fs.openSync(at(name), "r"), input: true, asked: false });
    } catch (e) {
      return -1;
    }
  },
  openState(fd) {
    return first(open[fd]) ? NOT_YET : 0;
  },
  read(fd, heap, ptr, n) {
    const f = open[fd];
    if (first(f)) return NOT_YET;
    try {
      return fs.readSync(f.fd, heap, ptr, Math.min(n, MOST), null);
    } catch (e) {
      return -1;
    }
  },
  create(name) {
    const temp = at(name) + ".waiting-test";
    return slot({ fd: fs.openSync(temp, "w"), temp, name, asked: false });
  },
  write(fd, heap, ptr, n) {
    const f = open[fd];
    if (first(f)) return NOT_YET;
    return fs.writeSync(f.fd, heap, ptr, Math.min(n, MOST));
  },
  commit(fd) {
    const f = open[fd];
    fs.closeSync(f.fd);
    fs.renameSync(f.temp, at(f.name));
    open[fd] = null;
    return identity(fs.statSync(at(f.name)));
  },
  close(fd) {
    const f = open[fd];
    fs.closeSync(f.fd);
    if (f.temp) fs.unlinkSync(f.temp);
    open[fd] = null;
    return 0;
  },
  identity(name) {
    try {
      return identity(fs.statSync(at(name)));
    } catch (e) {
      return -1;
    }
  },
  openIdentity(fd) {
    return identity(fs.fstatSync(open[fd].fd));
  },
  openSize(fd) {
    return fs.fstatSync(open[fd].fd).size;
  },
  message(heap, ptr, n) {
    const text = Buffer.from(heap.subarray(ptr, ptr + n)).toString();
    process.stderr.write(text);
  },
  endPicture() {
    nextPicture = true;
  },
  atPicture() {
    const r = nextPicture;
    nextPicture = false;
    return r ? 1 : 0;
  },
  async betweenPictures() {
    await new Promise(setImmediate);
  },
  async wait() {
    waits++;
    await new Promise(setImmediate);
  },
};

// The module instantiated here, from the file's bytes, as web/worker.js
// does from its own: no emscripten's glue then fetches or reads anything,
// whatever its version (6.0 under node 24 reaches for XMLHttpRequest).
createQuilter({
  instantiateWasm(imports, receive) {
    WebAssembly.instantiate(fs.readFileSync(wasm), imports).then((r) => receive(r.instance, r.module),
      (e) => { console.error("the module did not instantiate:", e); process.exit(1); });
    return {};
  },
}).then(async (Module) => {
  Module.files = files;
  const all = ["quilter", ...args];
  const argv = Module._malloc(4 * all.length);
  all.forEach((a, i) => {
    const size = Module.lengthBytesUTF8(a) + 1;
    const p = Module._malloc(size);
    Module.stringToUTF8(a, p, size);
    Module.HEAPU32[(argv >> 2) + i] = p;
  });
  const status = await Module.ccall("main", "number", ["number", "number"], [all.length, argv], { async: true });
  process.stdout.write(JSON.stringify({ status, waits }) + "\n");
});
