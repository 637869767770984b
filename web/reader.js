"use strict";

const FIRST_CHUNK = 64 << 10;
const CHUNK = 1 << 20;
const AHEAD = 8 << 20;

// A part's bytes, as a source that fills a view whole: straight into the
// view where the browser's Blob streams are byte streams, else copied from
// the chunks the stream makes. fill() returns the view filled, over its
// buffer's new object (a byte stream's read moves the buffer it fills), and
// throws if the part ends first: a read that failed.
function partSource(blob) {
  const stream = blob.stream();
  let byob = null;
  try {
    byob = stream.getReader({ mode: "byob" });
  } catch (e) {
    // Not a byte stream in this browser.
  }
  const plain = byob ? null : stream.getReader();
  let rest = new Uint8Array(0);
  return {
    async fill(view) {
      // Taken first: once its buffer has moved, a view's length is 0.
      const at = view.byteOffset, length = view.length;
      for (let got = 0; got < length;) {
        if (byob) {
          const { done, value } = await byob.read(new Uint8Array(view.buffer, at + got, length - got));
          if (done) throw new Error("short read");
          view = new Uint8Array(value.buffer, at, length);
          got += value.length;
        } else {
          if (rest.length === 0) {
            const { done, value } = await plain.read();
            if (done) throw new Error("short read");
            rest = value;
          }
          const take = Math.min(rest.length, length - got);
          view.set(rest.subarray(0, take), got);
          rest = rest.subarray(take);
          got += take;
        }
      }
      return view;
    },
    cancel() {
      (byob || plain).cancel().catch(() => {});
    },
  };
}

// Serves the conversion worker at the other end of `port` until stop().
function startReader(port) {
  let running = true;
  const parts = [];          // waiting, in the order given
  const free = [];           // buffers of CHUNK bytes, back from the program
  const ahead = new Map();   // key -> bytes posted and not yet used
  let waiting = [];          // reads waiting for room or work, woken by any message
  const stopped = new Set(); // keys of files closed (a key is never used again)

  function poke() {
    const w = waiting;
    waiting = [];
    for (const resolve of w) resolve();
  }
  const waitForPoke = () => new Promise((resolve) => waiting.push(resolve));
  const aheadOf = (key) => ahead.get(key) || 0;

  async function readPart({ key, blob, start, end }) {
    const source = partSource(blob.slice(start, end));
    let size = FIRST_CHUNK, offset = start;
    try {
      while (offset < end) {
        while (aheadOf(key) >= AHEAD && !stopped.has(key)) await waitForPoke();
        if (stopped.has(key)) break;
        const room = new Uint8Array(free.pop() || new ArrayBuffer(CHUNK), 0, Math.min(size, end - offset));
        const chunk = await source.fill(room), n = chunk.length;
        if (stopped.has(key)) break;
        ahead.set(key, aheadOf(key) + n);
        port.postMessage({ key, offset, bytes: chunk }, [chunk.buffer]);
        offset += n;
        size = Math.min(CHUNK, 2 * size);
      }
    } catch (e) {
      // The file is gone, or changed since it was picked.
      if (!stopped.has(key)) port.postMessage({ key, offset, failed: true });
    } finally {
      source.cancel();
    }
  }

  // A small part at once, into a buffer of its own size: for a folder of
  // small pictures, a stream and a buffer of CHUNK bytes each would cost
  // more than their bytes (five times the time, in Firefox).
  async function readSmall({ key, blob, start, end }) {
    try {
      const bytes = new Uint8Array(await blob.slice(start, end).arrayBuffer());
      if (bytes.length !== end - start) throw new Error("short read");
      if (stopped.has(key)) return;
      ahead.set(key, aheadOf(key) + bytes.length);
      port.postMessage({ key, offset: start, bytes }, [bytes.buffer]);
    } catch (e) {
      if (!stopped.has(key)) port.postMessage({ key, offset: start, failed: true });
    }
  }

  async function readLoop() {
    while (running) {
      while (running && parts.length === 0) await waitForPoke();
      if (!running) return;
      // A closed file's parts are gone from `parts` already.
      const part = parts.shift();
      // Parts are read one after another, so that the next file does not
      // slow the one in use; but a small one beside the rest: a read's start
      // costs milliseconds, and a palette's would delay a picture's part.
      if (part.end - part.start <= FIRST_CHUNK) readSmall(part);
      else await readPart(part);
    }
  }

  function fromConverter(e) {
    const m = e.data;
    if (m.type === "read") {
      parts.push(m);
    } else if (m.type === "used") {
      if (!stopped.has(m.key)) ahead.set(m.key, aheadOf(m.key) - m.bytes.length);
      // Only whole chunks' buffers are filled again; a small part's goes.
      if (m.bytes.buffer.byteLength === CHUNK) free.push(m.bytes.buffer);
    } else if (m.type === "stop") {
      stopped.add(m.key);
      ahead.delete(m.key);
      for (let i = parts.length - 1; i >= 0; i--) if (parts[i].key === m.key) parts.splice(i, 1);
    }
    poke();
  }

  port.onmessage = fromConverter;
  readLoop();
  return {
    stop() {
      running = false;
      for (const part of parts) stopped.add(part.key);
      for (const key of ahead.keys()) stopped.add(key);
      parts.length = 0;
      port.close();
      poke();
    },
  };
}

// In a worker of its own: the page hands over the port, or asks first
// whether a worker can read its Blobs here.
if (typeof WorkerGlobalScope !== "undefined" && self instanceof WorkerGlobalScope) {
  onmessage = (e) => {
    const m = e.data;
    if (m.type === "port") startReader(m.port);
    else if (m.type === "probe") {
      m.blob.arrayBuffer().then((b) => b.byteLength === m.blob.size, () => false)
        .then((readable) => postMessage({ type: "probe", readable }));
    }
  };
}
