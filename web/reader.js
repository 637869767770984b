// A reader: a worker of the conversion worker's own (web/worker.js) that
// reads the parts of its inputs it is given, so that the browser's reading,
// which costs milliseconds a MiB, goes on while the program converts. It
// streams each part (Blob.slice(...).stream()) and posts it on in chunks,
// transferred, each chunk's buffer its own: the first small, so that the
// program can start soon, then each twice the last, up to CHUNK bytes,
// so that it waits for few; and stays at most
// AHEAD bytes ahead of what the program has used, so that memory does not
// grow with the picture.
//
//   in:  {type: "read", key, blob, start, end}  a part to post, in order
//        {type: "used", key, bytes}             chunks the program is done with
//        {type: "stop", key}                    the file is closed: drop its parts
//   out: {key, offset, bytes}                   a chunk, at its offset in the file
//        {key, offset, failed: true}            the browser refused the part at offset
"use strict";

const FIRST_CHUNK = 64 << 10;
const CHUNK = 1 << 20;
const AHEAD = 8 << 20;

const parts = [];          // waiting, in the order given
const ahead = new Map();   // key -> bytes posted and not yet used
let wake = null;           // the reading loop, when it waits for room or work
const stopped = new Set(); // keys of files closed (a key is never used again)

function poke() {
  if (wake) {
    const w = wake;
    wake = null;
    w();
  }
}
const waitForPoke = () => new Promise((resolve) => { wake = resolve; });
const aheadOf = (key) => ahead.get(key) || 0;

async function readPart({ key, blob, start, end }) {
  const stream = blob.slice(start, end).stream().getReader();
  let size = FIRST_CHUNK;
  let chunk = new Uint8Array(Math.min(size, end - start));
  let fill = 0, offset = start;
  try {
    for (;;) {
      while (aheadOf(key) >= AHEAD && !stopped.has(key)) await waitForPoke();
      if (stopped.has(key)) break;
      const { done, value } = await stream.read();
      if (done) break;
      for (let at = 0; at < value.length;) {
        const take = Math.min(chunk.length - fill, value.length - at);
        chunk.set(value.subarray(at, at + take), fill);
        fill += take;
        at += take;
        if (fill === chunk.length) {
          ahead.set(key, aheadOf(key) + fill);
          postMessage({ key, offset, bytes: chunk }, [chunk.buffer]);
          offset += fill;
          size = Math.min(CHUNK, 2 * size);
          chunk = new Uint8Array(Math.min(size, end - offset));
          fill = 0;
        }
      }
    }
  } catch (e) {
    // The file is gone, or changed since it was picked.
    if (!stopped.has(key)) postMessage({ key, offset, failed: true });
  } finally {
    stream.cancel().catch(() => {});
  }
}

async function readLoop() {
  for (;;) {
    while (parts.length === 0) await waitForPoke();
    const part = parts.shift();
    if (!stopped.has(part.key)) await readPart(part);
  }
}

onmessage = (e) => {
  const m = e.data;
  if (m.type === "read") {
    parts.push(m);
  } else if (m.type === "used") {
    if (!stopped.has(m.key)) ahead.set(m.key, aheadOf(m.key) - m.bytes);
  } else if (m.type === "stop") {
    stopped.add(m.key);
    ahead.delete(m.key);
    for (let i = parts.length - 1; i >= 0; i--) if (parts[i].key === m.key) parts.splice(i, 1);
  }
  poke();
};

readLoop();
