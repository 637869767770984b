// The preview worker: reads the PCX files the converter made, from their
// Blobs, as any PCX reader would (version 5, one 8-bit plane, run-length
// encoded, the 256-colour palette at the end), so that what the page shows
// is what the file holds. A file is read a chunk at a time and never held
// whole, nor is its picture: a preview is sampled from the rows as they are
// decoded and posted in bands, and the 1:1 view asks for one region at a
// time, which is decoded from the nearest row the first pass marked.
//
//   in:  {type: "preview", id, blob, maxW, maxH}    a preview of file `id`, at most maxW x maxH
//        {type: "region", id, blob, marks, x, y, w, h, seq}   a part at 1:1
//        (`blob` is the file's Blob, or its bytes where workers cannot read Blobs)
//   out: {type: "size", id, width, height, pw, ph}  the picture's size and the preview's
//        {type: "band", id, y, rows, pixels}        rows of the preview, RGBA
//        {type: "decoded", id, marks}               the preview is whole; where rows start
//        {type: "region", id, seq, x, y, w, h, pixels}
//        {type: "error", id, of, text, unreadable}  the request `of` failed; unreadable:
//                                                   the browser refused the file's bytes
"use strict";

const CHUNK = 16 << 20;    // bytes of a file read at once: each read costs milliseconds
const MARK_EVERY = 64;     // rows between the marks of where rows start
const BAND_MS = 60;        // ms between posted bands of a preview

const reader = new FileReaderSync();

// A file is a Blob, or its bytes where this browser's workers cannot read
// Blobs (the page then reads it and hands the bytes over): both read alike.
function bytesOf(file, start, end) {
  if (file instanceof Uint8Array) return file.subarray(start, end);
  return new Uint8Array(reader.readAsArrayBuffer(file.slice(start, end)));
}
const sizeOf = (file) => (file instanceof Uint8Array ? file.length : file.size);

// Reads `blob` from `pos`, a chunk at a time.
function byteSource(blob, pos) {
  let buf = new Uint8Array(0), at = 0, start = pos;
  return {
    // The next chunk, or false at the end of the file.
    more() {
      start += buf.length;
      if (start >= sizeOf(blob)) return false;
      buf = bytesOf(blob, start, start + CHUNK);
      at = 0;
      return buf.length > 0;
    },
    get buf() { return buf; },
    get at() { return at; },
    set at(v) { at = v; },
    get offset() { return start + at; },
  };
}

function header(blob) {
  const first = bytesOf(blob, 0, 128), h = new DataView(first.buffer, first.byteOffset, first.length);
  if (h.byteLength < 128 || h.getUint8(0) !== 10 || h.getUint8(2) !== 1 || h.getUint8(3) !== 8 ||
      h.getUint8(65) !== 1)
    throw new Error("not a 256-colour run-length PCX file");
  const width = h.getUint16(8, true) - h.getUint16(4, true) + 1;
  const height = h.getUint16(10, true) - h.getUint16(6, true) + 1;
  const bpl = h.getUint16(66, true);
  if (width < 1 || height < 1 || bpl < width) throw new Error("damaged PCX header");
  const size = sizeOf(blob), tail = bytesOf(blob, Math.max(0, size - 769), size);
  if (tail.length !== 769 || tail[0] !== 12) throw new Error("no 256-colour palette at the end");
  // Each colour as one little-endian RGBA word, ready for a Uint32Array view.
  const colours = new Uint32Array(256);
  for (let i = 0; i < 256; i++)
    colours[i] = 0xff000000 | (tail[1 + 3 * i + 2] << 16) | (tail[1 + 3 * i + 1] << 8) | tail[1 + 3 * i];
  return { width, height, bpl, colours, end: size - 769 };
}

// Decodes rows in order from a mark ({offset, runLeft, runValue}) at `row`,
// calling onRow(y, bytes) for each with its `bpl` bytes (the same buffer
// every time) until it returns false or the rows end. A run may carry from
// one row into the next; marks record where, for later starts.
function decodeRows(blob, pcx, mark, row, onRow, marks) {
  const src = byteSource(blob, mark.offset);
  const line = new Uint8Array(pcx.bpl);
  let runLeft = mark.runLeft, runValue = mark.runValue;
  for (let y = row; y < pcx.height; y++) {
    if (marks && y % MARK_EVERY === 0) marks[y / MARK_EVERY] = { offset: src.offset, runLeft, runValue };
    let x = 0;
    while (x < pcx.bpl) {
      if (runLeft > 0) {
        const n = Math.min(runLeft, pcx.bpl - x);
        line.fill(runValue, x, x + n);
        x += n;
        runLeft -= n;
        continue;
      }
      let buf = src.buf, at = src.at;
      // The inner loop takes plain bytes straight from the chunk.
      while (x < pcx.bpl && at < buf.length) {
        const b = buf[at];
        if (b >= 0xc0) break;
        line[x++] = b;
        at++;
      }
      src.at = at;
      if (x >= pcx.bpl) break;
      if (at >= buf.length) {
        if (!src.more()) throw new Error("the picture data ends early");
        continue;
      }
      const count = buf[at++] & 0x3f;
      src.at = at;
      if (at >= buf.length && !src.more()) throw new Error("the picture data ends early");
      runValue = src.buf[src.at++];
      runLeft = count;
    }
    if (src.offset > pcx.end) throw new Error("the picture data runs into the palette");
    if (onRow(y, line) === false) return;
  }
}

// A preview of at most maxW x maxH, nearest pixel, posted in bands.
function preview(id, blob, maxW, maxH) {
  const pcx = header(blob);
  const scale = Math.min(1, maxW / pcx.width, maxH / pcx.height);
  const pw = Math.max(1, Math.round(pcx.width * scale)), ph = Math.max(1, Math.round(pcx.height * scale));
  const cols = new Uint32Array(pw);
  for (let i = 0; i < pw; i++) cols[i] = Math.min(pcx.width - 1, Math.floor(((i + 0.5) * pcx.width) / pw));
  postMessage({ type: "size", id, width: pcx.width, height: pcx.height, pw, ph });
  const marks = [];
  let band = null, bandY = 0, bandRows = 0, out = 0, last = performance.now();
  const flush = () => {
    if (bandRows === 0) return;
    const pixels = new Uint8ClampedArray(band.buffer, 0, bandRows * pw * 4);
    postMessage({ type: "band", id, y: bandY, rows: bandRows, pixels }, [band.buffer]);
    band = null;
    bandRows = 0;
    last = performance.now();
  };
  decodeRows(blob, pcx, { offset: 128, runLeft: 0, runValue: 0 }, 0, (y, line) => {
    // Every preview row whose centre falls in this row.
    while (out < ph && Math.min(pcx.height - 1, Math.floor(((out + 0.5) * pcx.height) / ph)) === y) {
      if (!band) {
        band = new Uint32Array(pw * Math.max(1, Math.min(ph - out, 256)));
        bandY = out;
      }
      const row = band.subarray(bandRows * pw, (bandRows + 1) * pw);
      for (let i = 0; i < pw; i++) row[i] = pcx.colours[line[cols[i]]];
      bandRows++;
      out++;
      if (bandRows * pw === band.length || performance.now() - last > BAND_MS) flush();
    }
    return true;
  }, marks);
  flush();
  postMessage({ type: "decoded", id, marks });
}

// The region [x, x + w) x [y, y + h) at 1:1.
function region(id, blob, marks, x, y, w, h, seq) {
  const pcx = header(blob);
  w = Math.max(0, Math.min(w, pcx.width - x));
  h = Math.max(0, Math.min(h, pcx.height - y));
  const pixels = new Uint32Array(w * h);
  const m = Math.floor(y / MARK_EVERY);
  if (w > 0 && h > 0) {
    decodeRows(blob, pcx, marks[m], m * MARK_EVERY, (row, line) => {
      if (row < y) return true;
      const dst = pixels.subarray((row - y) * w, (row - y + 1) * w);
      for (let i = 0; i < w; i++) dst[i] = pcx.colours[line[x + i]];
      return row + 1 < y + h;
    }, null);
  }
  postMessage({ type: "region", id, seq, x, y, w, h, pixels: new Uint8ClampedArray(pixels.buffer) },
              [pixels.buffer]);
}

onmessage = (e) => {
  const m = e.data;
  try {
    if (m.type === "preview") preview(m.id, m.blob, m.maxW, m.maxH);
    else if (m.type === "region") region(m.id, m.blob, m.marks, m.x, m.y, m.w, m.h, m.seq);
  } catch (err) {
    postMessage({ type: "error", id: m.id, of: m.type, text: err.message,
                  unreadable: err.name === "NotReadableError" });
  }
};
