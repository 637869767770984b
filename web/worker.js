// The conversion worker: runs the command line's own program (compiled to
// WebAssembly: QUILTER_WASM and createQuilter come before this in the same
// script) on the files the page posts, one run per worker, so that every
// run starts from the program's first state. Its file system
// is `files` below, which src/disk/disk_web.cc calls: inputs read from
// their Blobs a chunk at a time; outputs gathered a chunk at a time, each
// chunk handed to the page (transferred, not copied), which makes Blobs of
// them while the conversion goes on, and the file's name posted once it is
// committed; every message line posted as the program writes it.
"use strict";

// Each read of a Blob costs the browser milliseconds whatever its size, so
// reads are few and large; and so are the Blobs made of the output.
const READ_CHUNK = 16 << 20;   // bytes of a Blob read at once
const WRITE_CHUNK = 16 << 20;  // bytes of output gathered before they go to the page
const PROGRESS_EVERY = 100;   // ms between progress posts while reading

let cancelled = false;

// A macrotask, so that a Cancel posted meanwhile is seen: unlike
// setTimeout, never clamped however many pictures come one after another.
function nextTask() {
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve();
    ch.port2.postMessage(0);
  });
}

function makeFiles(inputs) {
  const reader = new FileReaderSync();
  const decoder = new TextDecoder();
  const byName = new Map();  // name -> {id, blob}
  let nextId = 1;
  for (const { name, blob } of inputs) byName.set(name, { id: nextId++, blob });
  const open = [];  // fd -> an open input or output
  // An output's last chunk is copied out, so that its buffer serves the
  // next output: a run of small pictures allocates it once.
  let spare = null;
  const buffer = () => {
    const b = spare || new Uint8Array(WRITE_CHUNK);
    spare = null;
    return b;
  };
  const newFd = (f) => {
    let fd = open.indexOf(null);
    if (fd < 0) fd = open.length;
    open[fd] = f;
    return fd;
  };
  let bytesRead = 0, lastProgress = 0, picture = -1, atPicture = true, nextOut = 1;
  let readMs = 0;  // time the browser took to read, for the benchmark
  const progress = (force) => {
    const now = performance.now();
    if (!force && now - lastProgress < PROGRESS_EVERY) return;
    lastProgress = now;
    postMessage({ type: "progress", pictures: picture < 0 ? 0 : picture, bytesRead });
  };
  // Reads from `start` into a new buffer; null when the browser refuses
  // (the file is gone or changed since it was picked).
  const fill = (f, start) => {
    if (!f.blob) return false;
    const started = performance.now();
    try {
      f.buf = new Uint8Array(reader.readAsArrayBuffer(f.blob.slice(start, start + READ_CHUNK)));
      f.bufStart = start;
      return true;
    } catch (e) {
      return false;
    } finally {
      readMs += performance.now() - started;
    }
  };
  return {
    open(name) {
      const entry = byName.get(name);
      if (!entry) return -1;
      const f = { input: true, id: entry.id, blob: entry.blob, pos: 0, buf: new Uint8Array(0), bufStart: 0 };
      // Read at once, so that a file that cannot be read cannot be opened.
      // An output of this run is with the page: it is open, but unread,
      // which nothing needs: its name is its own output name, so the batch
      // refuses it as a picture once open.
      if (f.blob && !fill(f, 0)) return -1;
      return newFd(f);
    },
    read(fd, heap, ptr, n) {
      const f = open[fd];
      if (!f || !f.input) return -1;
      let got = 0;
      while (got < n) {
        let off = f.pos - f.bufStart;
        if (off >= f.buf.length) {
          if (!f.blob) return -1;
          if (f.pos >= f.blob.size) break;
          if (!fill(f, f.pos)) return -1;
          off = 0;
          if (f.buf.length === 0) break;
        }
        const take = Math.min(n - got, f.buf.length - off);
        heap.set(f.buf.subarray(off, off + take), ptr + got);
        got += take;
        f.pos += take;
      }
      bytesRead += got;
      progress(false);
      return got;
    },
    create(name) {
      return newFd({ input: false, name, out: nextOut++, pending: buffer(), fill: 0 });
    },
    write(fd, heap, ptr, n) {
      const f = open[fd];
      if (!f || f.input) return -1;
      let done = 0;
      while (done < n) {
        const take = Math.min(n - done, WRITE_CHUNK - f.fill);
        f.pending.set(heap.subarray(ptr + done, ptr + done + take), f.fill);
        f.fill += take;
        done += take;
        if (f.fill === WRITE_CHUNK) {
          postMessage({ type: "chunk", out: f.out, bytes: f.pending }, [f.pending.buffer]);
          f.pending = buffer();
          f.fill = 0;
        }
      }
      return n;
    },
    commit(fd) {
      const f = open[fd];
      if (!f || f.input) return -1;
      const rest = f.pending.slice(0, f.fill);
      postMessage({ type: "chunk", out: f.out, bytes: rest }, [rest.buffer]);
      spare = f.pending;
      open[fd] = null;
      const id = nextId++;
      byName.set(f.name, { id, blob: null });
      postMessage({ type: "output", out: f.out, name: f.name, picture });
      return id;
    },
    close(fd) {
      const f = open[fd];
      if (!f) return -1;
      // An output never committed: the page drops what it was sent.
      if (!f.input) {
        postMessage({ type: "discard", out: f.out });
        spare = f.pending;
      }
      open[fd] = null;
      return 0;
    },
    readMs: () => readMs,
    identity(name) {
      const entry = byName.get(name);
      return entry ? entry.id : -1;
    },
    openIdentity(fd) {
      return open[fd] ? open[fd].id : -1;
    },
    message(heap, ptr, n) {
      const text = decoder.decode(heap.slice(ptr, ptr + n));
      postMessage({ type: "line", text, picture });
      // No other message ends so: the line that closes a picture.
      if (text.endsWith(" converted \n") || text.endsWith(" not converted.\n")) atPicture = true;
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
        postMessage({ type: "cancelled", pictures: picture });
        // The run stays here until the page ends this worker.
        await new Promise(() => {});
      }
    },
  };
}

// The module is made as soon as the worker starts, so that the page can
// keep a worker ready for the next run; its files come with the run.
const ready = createQuilter({
  wasmBinary: Uint8Array.from(atob(QUILTER_WASM), (c) => c.charCodeAt(0)),
});

async function run(palette, pictures) {
  const files = makeFiles([palette, ...pictures]);
  const Module = await ready;
  Module.files = files;
  const args = ["quilter", palette.name, ...pictures.map((p) => p.name)];
  const argv = Module._malloc(4 * args.length);
  args.forEach((a, i) => {
    const size = Module.lengthBytesUTF8(a) + 1;
    const p = Module._malloc(size);
    Module.stringToUTF8(a, p, size);
    Module.HEAPU32[(argv >> 2) + i] = p;
  });
  const started = performance.now();
  await Module.ccall("main", "number", ["number", "number"], [args.length, argv], { async: true });
  postMessage({ type: "finished", ms: performance.now() - started, readMs: files.readMs(),
                pictures: pictures.length });
}

onmessage = (e) => {
  const m = e.data;
  if (m.type === "run") {
    run(m.palette, m.pictures).catch((err) => postMessage({ type: "failed", text: String(err) }));
  } else if (m.type === "cancel") {
    cancelled = true;
  }
};
