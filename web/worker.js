// The conversion worker: runs the command line's own program (compiled to
// WebAssembly: QUILTER_WASM and createQuilter come before this in the same
// script) on the files the page posts, one run per worker, so that every
// run starts from the program's first state. Its file system
// is `files` below, which src/disk/disk_web.cc calls: inputs read ahead by
// readers (web/reader.js, workers the page starts and joins to this one by
// a MessageChannel each), the first two from when the page names them,
// before the run, and handed over in chunks, used as the program asks;
// outputs gathered a chunk at a time, each chunk handed to the page
// (transferred, not copied), which makes Blobs of them while the conversion
// goes on, and the file's name posted once it is committed; every message
// line posted as the program writes it.
//
//   in:  {type: "readers", ports}             the readers' channels, before anything else
//        {type: "prepare", inputs}            files the run will open first: {token, blob}
//        {type: "run", palette, pictures}     the run: each {name, blob, token}
//        {type: "cancel"}                     stop after the picture being converted
//        {type: "buffer", bytes}              an output buffer back from the page
//   out: {type: "line", text, picture, closes, converted}
//                                             a line of the report, of picture (-1: the
//                                             palette); `closes`: its last, with its result
//        {type: "progress", pictures, bytesRead}
//        {type: "chunk", out, bytes, copy}    the next bytes of output `out`; a
//                                             buffer to hand back unless `copy`
//        {type: "output", out, name, picture} output `out` is complete, named
//        {type: "discard", out}               output `out` is dropped
//        {type: "cancelled", pictures}
//        {type: "finished", ms, waitMs, pictures}
//        {type: "failed", text}               the program stopped: why
"use strict";

// The browser reads a Blob at a few hundred MiB a second, and faster with
// two reading at once (the page starts two): each reader takes every
// other part of a file.
const PART = 4 << 20;          // bytes of a file one reader reads in turn
const AHEAD_FILES = 16;        // small inputs read at once beyond the one in use
const AHEAD_BYTES = 2 * PART;  // until they hold this many bytes
const WRITE_CHUNK = 16 << 20;  // bytes of output gathered before they go to the page
const OUT_BUFFERS = 3;         // one filling, two with the page
const COPY_BELOW = 1 << 20;    // bytes of output sent as a copy, not a buffer
const PROGRESS_EVERY = 100;    // ms between progress posts while reading
// What an input call answers when its bytes have not arrived: the program
// waits for the readers (files.wait) and asks again.
const NOT_YET = -2;

let cancelled = false;

// A macrotask, so that a Cancel posted meanwhile is seen: unlike
// setTimeout, never clamped however many pictures come one after another.
// One channel for all of them: WebKit slows down with every channel left
// open (a batch of 2,000 pictures took 14 times the time of 500).
const tick = new MessageChannel();
let ticked = null;
tick.port1.onmessage = () => {
  const resolve = ticked;
  ticked = null;
  resolve();
};
function nextTask() {
  return new Promise((resolve) => {
    ticked = resolve;
    tick.port2.postMessage(0);
  });
}

// The readers, started with the worker. A file being read is a `reading`:
// its parts go to the readers in turn, and the chunks they post come back
// to it by offset; each wakes the program if it waits.
const readings = new Map();  // key -> a reading not yet stopped
let nextKey = 1, nextReader = 0;
let waiting = null;
const wake = () => {
  if (waiting) {
    const w = waiting;
    waiting = null;
    w();
  }
};
// The output buffers: at most OUT_BUFFERS made, each handed to the page
// full and handed back once the page has made a Blob of it, so that
// output waiting for the page is bounded and no buffer is garbage.
const outBuffers = [];  // those back, free
let outBuffersMade = 0;
function outBuffer() {
  if (outBuffers.length) return outBuffers.pop();
  if (outBuffersMade === OUT_BUFFERS) return null;
  outBuffersMade++;
  return new Uint8Array(WRITE_CHUNK);
}
// The readers' ports, each a reader's end of its channel to this worker.
const readers = [];
function joinReaders(ports) {
  for (const r of ports) {
    r.onmessage = (e) => {
      const m = e.data;
      const f = readings.get(m.key);
      if (f && m.failed) f.failedAt = Math.min(f.failedAt, m.offset);
      else if (f) f.chunks.set(m.offset, { bytes: m.bytes, from: r });
      wake();
    };
    readers.push(r);
  }
}

function startReading(blob) {
  const f = { key: nextKey++, blob, chunks: new Map(), failedAt: Infinity };
  readings.set(f.key, f);
  for (let start = 0; start < blob.size; start += PART) {
    readers[nextReader].postMessage({ type: "read", key: f.key, blob, start,
                                      end: Math.min(blob.size, start + PART) });
    nextReader = (nextReader + 1) % readers.length;
  }
  return f;
}

function stopReading(f) {
  if (readings.delete(f.key)) for (const r of readers) r.postMessage({ type: "stop", key: f.key });
}

// Readings begun before the run, of the files the page expects it to open
// first, by the page's token for each: taken over by the run, or stopped
// once the page expects others, or when the run begins without them.
let prepared = new Map();  // token -> reading
function prepareReadings(inputs) {
  const next = new Map();
  for (const { token, blob } of inputs) {
    if (blob.size > 0) next.set(token, prepared.get(token) || startReading(blob));
  }
  for (const [token, f] of prepared) if (!next.has(token)) stopReading(f);
  prepared = next;
}
function takePrepared(token) {
  const f = prepared.get(token);
  prepared.delete(token);
  return f;
}

function makeFiles(inputs) {
  const decoder = new TextDecoder();
  const byName = new Map();  // name -> {id, blob}
  let nextId = 1;
  for (const { name, blob } of inputs) byName.set(name, { id: nextId++, blob });
  const open = [];  // fd -> an open input or output
  // A small last part goes as a copy, and its buffer stays here: a batch of
  // small pictures then never waits for the page to hand buffers back.
  const sendPending = (f) => {
    if (f.fill <= COPY_BELOW) {
      postMessage({ type: "chunk", out: f.out, bytes: f.pending.slice(0, f.fill), copy: true });
      outBuffers.push(f.pending);
    } else {
      postMessage({ type: "chunk", out: f.out, bytes: f.pending.subarray(0, f.fill) }, [f.pending.buffer]);
    }
    f.pending = null;
    f.fill = 0;
  };
  const newFd = (f) => {
    let fd = open.indexOf(null);
    if (fd < 0) fd = open.length;
    open[fd] = f;
    return fd;
  };
  let bytesRead = 0, lastProgress = 0, picture = -1, atPicture = true, nextOut = 1;
  let waitMs = 0;  // time the program waited for bytes or buffers, for the benchmark
  let held = null; // the report's last line, not yet posted
  const postHeld = (closes, converted) => {
    if (!held) return;
    postMessage({ type: "line", text: held.text, picture: held.picture, closes, converted });
    held = null;
  };
  const progress = (force) => {
    const now = performance.now();
    if (!force && now - lastProgress < PROGRESS_EVERY) return;
    lastProgress = now;
    postMessage({ type: "progress", pictures: picture < 0 ? 0 : picture, bytesRead });
  };
  // The program opens its inputs in the order given, one after another:
  // the next one is read while the one before is used, so that the
  // browser's start of a read is not waited for at each file; at the
  // start, the palette and the first picture at once. `cursor` is the
  // place in `inputs` after the file opened last; `lookahead` holds the
  // readings started for those after it, in order.
  // Small files are read AHEAD_FILES at once, since the browser's start
  // of each read, not its bytes, is then what costs; large ones one at a
  // time beyond the one in use, since each takes both readers.
  let cursor = 0, readTo = 0, aheadBytes = 0;
  const lookahead = [];  // {index, reading}
  const readAhead = (files) => {
    while (readTo < inputs.length && (lookahead.length < files ||
           (lookahead.length < AHEAD_FILES && aheadBytes < AHEAD_BYTES))) {
      const next = inputs[readTo];
      if (next.blob.size > 0) {
        lookahead.push({ index: readTo, reading: takePrepared(next.token) || startReading(next.blob) });
        aheadBytes += next.blob.size;
      }
      readTo++;
    }
  };
  // The reading for an open of `name`: the one read ahead if it is this
  // file, else a new one. Returns null for a file with nothing to read.
  const readingFor = (name, blob) => {
    let index = cursor;
    while (index < inputs.length && inputs[index].name !== name) index++;
    let f = null;
    // Those passed over are not what the program reads next.
    while (lookahead.length && lookahead[0].index <= index) {
      const { index: at, reading } = lookahead.shift();
      aheadBytes -= inputs[at].blob.size;
      if (at === index && inputs[index].blob === blob) f = reading;
      else stopReading(reading);
    }
    if (index < inputs.length) {
      cursor = index + 1;
      readTo = Math.max(readTo, cursor);
    }
    if (!f && blob && blob.size > 0) f = startReading(blob);
    readAhead(1);
    return f;
  };
  readAhead(2);
  prepareReadings([]);
  return {
    // An input is read from its start as it opens (or before); the chunks
    // wait in its reading by offset, each taken whole into `chunk` when the
    // program reaches it and handed back to its reader once used.
    open(name) {
      const entry = byName.get(name);
      if (!entry) return -1;
      // An output of this run is with the page: it is open, but unread,
      // which nothing needs: its name is its own output name, so the batch
      // refuses it as a picture once open.
      const blob = entry.blob, size = blob ? blob.size : 0;
      return newFd({ input: true, id: entry.id, blob, size, reading: readingFor(name, blob),
                     pos: 0, chunk: null, chunkEnd: 0 });
    },
    // 0 once the first bytes are in, so that a file that cannot be read
    // cannot be opened; -1 if the browser refused them.
    openState(fd) {
      const f = open[fd];
      if (f.size === 0 || f.reading.chunks.has(0)) return 0;
      return f.reading.failedAt === 0 ? -1 : NOT_YET;
    },
    read(fd, heap, ptr, n) {
      const f = open[fd];
      if (!f || !f.input || !f.blob) return -1;
      const r = f.reading;
      let got = 0;
      while (got < n && f.pos < f.size) {
        if (f.pos === f.chunkEnd) {
          // Its buffer goes back to the reader, to be filled again.
          if (f.chunk) f.chunk.from.postMessage({ type: "used", key: r.key, bytes: f.chunk.bytes }, [f.chunk.bytes.buffer]);
          f.chunk = r.chunks.get(f.pos) || null;
          if (!f.chunk) {
            if (got > 0) break;
            return f.pos >= r.failedAt ? -1 : NOT_YET;
          }
          r.chunks.delete(f.pos);
          f.chunkEnd = f.pos + f.chunk.bytes.length;
        }
        const bytes = f.chunk.bytes, at = bytes.length - (f.chunkEnd - f.pos);
        const take = Math.min(n - got, f.chunkEnd - f.pos);
        heap.set(bytes.subarray(at, at + take), ptr + got);
        got += take;
        f.pos += take;
      }
      bytesRead += got;
      progress(false);
      return got;
    },
    // Until a reader's chunk or an output buffer comes back.
    async wait() {
      const started = performance.now();
      await new Promise((resolve) => { waiting = resolve; });
      waitMs += performance.now() - started;
    },
    // An output fills one buffer at a time and hands it to the page
    // whole, and its last part as it is committed.
    create(name) {
      return newFd({ input: false, name, out: nextOut++, pending: null, fill: 0 });
    },
    write(fd, heap, ptr, n) {
      const f = open[fd];
      if (!f || f.input) return -1;
      let done = 0;
      while (done < n) {
        if (!f.pending && !(f.pending = outBuffer())) return done > 0 ? done : NOT_YET;
        const take = Math.min(n - done, WRITE_CHUNK - f.fill);
        f.pending.set(heap.subarray(ptr + done, ptr + done + take), f.fill);
        f.fill += take;
        done += take;
        if (f.fill === WRITE_CHUNK) sendPending(f);
      }
      return n;
    },
    commit(fd) {
      const f = open[fd];
      if (!f || f.input) return -1;
      if (f.fill > 0) sendPending(f);
      else if (f.pending) outBuffers.push(f.pending);
      open[fd] = null;
      const id = nextId++;
      byName.set(f.name, { id, blob: null });
      postMessage({ type: "output", out: f.out, name: f.name, picture });
      return id;
    },
    close(fd) {
      const f = open[fd];
      if (!f) return -1;
      // An input's readers stop, and what they sent since is dropped.
      if (f.input && f.reading) stopReading(f.reading);
      // An output never committed: the page drops what it was sent.
      if (!f.input) {
        postMessage({ type: "discard", out: f.out });
        if (f.pending) outBuffers.push(f.pending);
      }
      open[fd] = null;
      return 0;
    },
    waitMs: () => waitMs,
    identity(name) {
      const entry = byName.get(name);
      return entry ? entry.id : -1;
    },
    openIdentity(fd) {
      return open[fd] ? open[fd].id : -1;
    },
    openSize(fd) {
      return open[fd].size;
    },
    // Each line is held until the next one or the program's word that its
    // picture's report is complete, so that it goes to the page saying
    // whether it closes that report, and with what result.
    message(heap, ptr, n) {
      postHeld(false, false);
      held = { text: decoder.decode(heap.slice(ptr, ptr + n)), picture };
    },
    endPicture(converted) {
      postHeld(true, converted);
      atPicture = true;
    },
    // The last line, once the program has written it.
    flushLines() {
      postHeld(false, false);
    },
    // The batch's first question after a picture's report line (or after
    // the palette) opens the next picture.
    atPicture() {
      if (!atPicture) return 0;
      atPicture = false;
      picture++;
      return 1;
    },
    async betweenPictures() {
      progress(true);
      await nextTask();
      if (cancelled) {
        postHeld(false, false);
        postMessage({ type: "cancelled", pictures: picture });
        // The run stays here until the page ends this worker.
        await new Promise(() => {});
      }
    },
  };
}

// The program's code is compiled once, for two instances: a throwaway
// one that converts a small picture (warmUp below) and the run's. The
// browser compiles a function when it is first called and optimises it once
// it is hot, for every instance of the module, so the run starts on code
// made ready while the user was choosing files: otherwise a first 8 MiB
// picture took about twice as long as the next.
const compiled = WebAssembly.compile(Uint8Array.from(atob(QUILTER_WASM), (c) => c.charCodeAt(0)));
function instance() {
  return compiled.then((module) => new Promise((resolve, reject) => {
    createQuilter({
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(module, imports).then((i) => receive(i, module), reject);
        return {};
      },
    }).then(resolve, reject);
  }));
}

function callMain(Module, files, args) {
  Module.files = files;
  const all = ["quilter", ...args];
  const argv = Module._malloc(4 * all.length);
  all.forEach((a, i) => {
    const size = Module.lengthBytesUTF8(a) + 1;
    const p = Module._malloc(size);
    Module.stringToUTF8(a, p, size);
    Module.HEAPU32[(argv >> 2) + i] = p;
  });
  return Module.ccall("main", "number", ["number", "number"], [all.length, argv], { async: true });
}

// The warm-up's files, in memory: a palette and a picture whose rows take
// each of the encoder's ways (a run across the row, short runs, noise),
// wide enough for runs past a strip; what it writes is dropped.
function warmUpFiles() {
  const width = 4096, height = 48, line = width / 2;
  const cel = new Uint8Array(4 + line * height);
  new DataView(cel.buffer).setInt16(0, width, true);
  new DataView(cel.buffer).setInt16(2, height, true);
  let x = 0x9e3779b9;
  for (let y = 0; y < height; y++) {
    const row = cel.subarray(4 + y * line, 4 + (y + 1) * line);
    for (let i = 0; i < line; i++) {
      x ^= x << 13;
      x ^= x >>> 17;
      x ^= x << 5;
      row[i] = y % 3 === 0 ? 0x77 : y % 3 === 1 ? (i >> 3) * 0x11 : x & 0xff;
    }
  }
  const inputs = new Map([["warm.kcf", { id: 1, bytes: new Uint8Array(320) }],
                          ["warm.cel", { id: 2, bytes: cel }]]);
  const open = [];  // fd -> {id, bytes, pos}, or {id} for an output
  let nextId = 3;
  const decoder = new TextDecoder();
  let next = true;
  return {
    report: "",
    open(name) {
      const f = inputs.get(name);
      return f ? open.push({ ...f, pos: 0 }) - 1 : -1;
    },
    openState: () => 0,
    read(fd, heap, ptr, n) {
      const f = open[fd], take = Math.min(n, f.bytes.length - f.pos);
      heap.set(f.bytes.subarray(f.pos, f.pos + take), ptr);
      f.pos += take;
      return take;
    },
    wait: async () => {},
    create: () => open.push({ id: nextId++ }) - 1,
    write: (fd, heap, ptr, n) => n,
    commit: (fd) => open[fd].id,
    close: () => 0,
    identity: (name) => inputs.get(name)?.id ?? -1,
    openIdentity: (fd) => open[fd].id,
    openSize: (fd) => open[fd].bytes.length,
    message(heap, ptr, n) {
      this.report += decoder.decode(heap.slice(ptr, ptr + n));
    },
    endPicture() {
      next = true;
    },
    atPicture() {
      const at = next;
      next = false;
      return at ? 1 : 0;
    },
    betweenPictures: async () => {},
  };
}

async function warmUp() {
  const files = warmUpFiles();
  const status = await callMain(await instance(), files, ["warm.kcf", "warm.cel"]);
  if (status !== 0 || files.report !== "warm.cel converted \nDone.\n") {
    throw new Error("status " + status + ", report " + JSON.stringify(files.report));
  }
}

// The run's instance, made as soon as the worker starts (after the warm-up),
// so that the page can keep a worker ready for the next run; its files come
// with the run. A warm-up that fails costs only time, and says so.
const ready = warmUp()
  .catch((e) => console.error("quilter: the warm-up did not convert its picture:", String(e)))
  .then(instance);

async function run(palette, pictures) {
  const Module = await ready;
  const started = performance.now();
  const files = makeFiles([palette, ...pictures]);
  await callMain(Module, files, [palette.name, ...pictures.map((p) => p.name)]);
  files.flushLines();
  postMessage({ type: "finished", ms: performance.now() - started, waitMs: files.waitMs(),
                pictures: pictures.length });
}

// A fault in the program surfaces where it waited last, outside run():
// said to the page, not left as a run that never ends.
self.onunhandledrejection = (e) => postMessage({ type: "failed", text: String(e.reason) });

onmessage = (e) => {
  const m = e.data;
  if (m.type === "run") {
    run(m.palette, m.pictures).catch((err) => postMessage({ type: "failed", text: String(err) }));
  } else if (m.type === "readers") {
    joinReaders(m.ports);
  } else if (m.type === "prepare") {
    prepareReadings(m.inputs);
  } else if (m.type === "cancel") {
    cancelled = true;
  } else if (m.type === "buffer") {
    outBuffers.push(new Uint8Array(m.bytes.buffer));
    wake();
  }
};
