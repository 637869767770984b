// A reader: a worker of the conversion worker's own (web/worker.js) that
// reads the parts of its inputs it is given, so that the browser's reading,
// which costs milliseconds a MiB, goes on while the program converts. It
// streams each part (Blob.slice(...).stream()) and posts it on in chunks,
// transferred: the first small, so that the program can start soon, then
// each twice the last, up to CHUNK bytes, so that it waits for few. It
// stays at most AHEAD bytes ahead of what the program has used, so that
// memory does not grow with the picture, and fills again the buffers the
// program hands back, so that none is garbage.
//
//   in:  {type: "read", key, blob, start, end}  a part to post, in order
//        {type: "used", key, bytes}             a chunk the program is done with, back
//        {type: "stop", key}                    the file is closed: drop its parts
//   out: {key, offset, bytes}                   a chunk, at its offset in the file
//        {key, offset, failed: true}            the browser refused the part at offset
"use strict";

const FIRST_CHUNK = 64 << 10;
const CHUNK = 1 << 20;
const AHEAD = 8 << 20;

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
      postMessage({ key, offset, bytes: chunk }, [chunk.buffer]);
      offset += n;
      size = Math.min(CHUNK, 2 * size);
    }
  } catch (e) {
    // The file is gone, or changed since it was picked.
    if (!stopped.has(key)) postMessage({ key, offset, failed: true });
  } finally {
    source.cancel();
  }
}

async function readLoop() {
  for (;;) {
    while (parts.length === 0) await waitForPoke();
    // A closed file's parts are gone from `parts` already.
    const part = parts.shift();
    // Parts are read one after another, so that the next file does not
    // slow the one in use; but a small one beside the rest: a read's start
    // costs milliseconds, and a palette's would delay a picture's part.
    if (part.end - part.start <= FIRST_CHUNK) readPart(part);
    else await readPart(part);
  }
}

onmessage = (e) => {
  const m = e.data;
  if (m.type === "read") {
    parts.push(m);
  } else if (m.type === "used") {
    if (!stopped.has(m.key)) ahead.set(m.key, aheadOf(m.key) - m.bytes.length);
    free.push(m.bytes.buffer);
  } else if (m.type === "stop") {
    stopped.add(m.key);
    ahead.delete(m.key);
    for (let i = parts.length - 1; i >= 0; i--) if (parts[i].key === m.key) parts.splice(i, 1);
  }
  poke();
};

readLoop();
