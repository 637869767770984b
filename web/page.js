// The page: the palette slot and the list of pictures, the run (in a worker
// built from the script text above it, one worker a run), the report as
// the command line prints it, the PCX files as the worker posts them, with
// their previews (from the preview worker), their downloads and the .zip.
"use strict";

const $ = (id) => document.getElementById(id);
const MiB = 1 << 20;
const ZIP_LIMIT = 0xffffffff;   // the largest size or offset a zip without Zip64 holds
const ZIP_MAX_ENTRIES = 0xffff;
const TILE = 256;               // the 1:1 view decodes whole tiles of this side

// A fault of the page itself, not of a picture: said at the top, plainly.
function pageError(text) {
  const p = $("page-error");
  p.hidden = false;
  p.textContent = text;
}

// A worker from one of the page's worker scripts, with `onError` called
// if it fails to start or fails later; null, said at the top, where the
// browser refuses to start it.
function workerFrom(id, onError) {
  const url = URL.createObjectURL(new Blob([$(id).textContent], { type: "text/javascript" }));
  let w = null;
  try {
    w = new Worker(url);
  } catch (e) {
    pageError("This browser refused to start a worker the page needs (" + id + "): " + e);
  }
  URL.revokeObjectURL(url);
  if (w) {
    w.onerror = (e) => {
      e.preventDefault();
      onError(e.message || "it could not be started");
    };
    w.onmessageerror = () => onError("a message from it could not be read");
  }
  return w;
}

function sizeText(n) {
  if (n < 1024) return n + " bytes";
  if (n < MiB) return (n / 1024).toFixed(1) + " KiB";
  if (n < 1024 * MiB) return (n / MiB).toFixed(1) + " MiB";
  return (n / 1024 / MiB).toFixed(2) + " GiB";
}

function element(tag, props, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const c of children) e.append(c);
  return e;
}

// ---- The files chosen

let palette = null;          // {name, blob}
const pictures = [];         // {name, blob, row, result}
const pictureNamed = new Map();  // name -> its entry in `pictures`
let adding = 0;              // batches of files still being listed

function setPalette(name, blob) {
  palette = { name, blob };
  $("palette-name").textContent = name + " (" + sizeText(blob.size) + ")";
  $("palette-lines").replaceChildren();
  updateButtons();
}

function addPicture(name, blob) {
  let p = pictureNamed.get(name);
  if (!p) {
    p = { name };
    const remove = element("button", { type: "button", className: "quiet", textContent: "Remove" });
    remove.setAttribute("aria-label", "Remove " + name);
    remove.onclick = () => afterRun("Removed after this run.", () => {
      pictures.splice(pictures.indexOf(p), 1);
      pictureNamed.delete(name);
      p.row.remove();
      updateButtons();
    });
    p.size = element("td");
    p.result = element("td");
    p.row = element("tr", {}, element("td", { textContent: name }), p.size, p.result, element("td", {}, remove));
    pictures.push(p);
    pictureNamed.set(name, p);
    document.querySelector("#pictures tbody").append(p.row);
  }
  p.blob = blob;
  p.size.textContent = sizeText(blob.size);
  p.result.replaceChildren();
}

// What a run shows (report lines, results in the rows, files below) is
// put on the page at most every SHOW_EVERY ms, all that came meanwhile at
// once: the page's layout is redone whole, at every frame, wherever a
// line or row is added, and a batch of thousands would spend its time on
// that. The rest is shown as the run ends.
const SHOW_EVERY = 250;
let toShow = [], showTimer = 0;
function later(show) {
  toShow.push(show);
  if (!showTimer) showTimer = setTimeout(showNow, SHOW_EVERY);
}
function showNow() {
  clearTimeout(showTimer);
  showTimer = 0;
  const all = toShow;
  toShow = [];
  for (const show of all) show();
}

// A task of its own for each slice, so that listing a folder of thousands
// of files never holds the page for long.
const ADD_SLICE = 200;
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// Every `.kcf` goes to the palette slot; anything else is a picture, as the
// command line converts whatever it is given. A batch is taken in name order.
async function addFiles(list) {
  list.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  adding++;
  updateButtons();
  try {
    for (let i = 0; i < list.length; i += ADD_SLICE) {
      if (i > 0) await nextTask();
      for (const { name, blob } of list.slice(i, i + ADD_SLICE)) {
        if (/\.kcf$/i.test(name)) setPalette(name, blob);
        else addPicture(name, blob);
      }
    }
  } finally {
    adding--;
    updateButtons();
  }
}

// Each input is emptied once its files are taken, so that a file chosen
// again (an edited palette, say) is a change the page sees, and read anew.
$("palette-input").onchange = (e) => {
  const f = e.target.files[0];
  e.target.value = "";
  if (f) afterRun("", () => setPalette(f.name, f));
};
$("pictures-input").onchange = (e) => {
  const list = [...e.target.files].map((f) => ({ name: f.name, blob: f }));
  e.target.value = "";
  afterRun("", () => addFiles(list));
};
$("folder-input").onchange = (e) => {
  const list = [...e.target.files].map((f) => ({ name: f.webkitRelativePath || f.name, blob: f }));
  e.target.value = "";
  afterRun("", () => addFiles(list));
};

// A change made while a run goes on waits for its end: the page shows
// what the run uses until then, and says that the change is to come.
let afterThisRun = [];
function afterRun(note, change) {
  if (!worker) {
    change();
    return;
  }
  afterThisRun.push(change);
  $("queued").hidden = false;
  $("queued").textContent = "Changes made during this run (" + afterThisRun.length +
    ") take effect when it ends. " + note;
}
function applyQueued() {
  const changes = afterThisRun;
  afterThisRun = [];
  $("queued").hidden = true;
  for (const change of changes) change();
}
$("clear").onclick = () => {
  pictures.splice(0).forEach((p) => p.row.remove());
  pictureNamed.clear();
  // The last run's status is about pictures no longer listed.
  run = null;
  updateButtons();
};

// A dropped folder is read to its last file, its names kept as paths.
async function droppedFiles(items) {
  const out = [];
  const walk = async (entry) => {
    if (entry.isFile) {
      const file = await new Promise((ok, fail) => entry.file(ok, fail));
      out.push({ name: entry.fullPath.replace(/^\//, ""), blob: file });
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {
        const batch = await new Promise((ok, fail) => reader.readEntries(ok, fail));
        if (batch.length === 0) break;
        for (const e of batch) await walk(e);
      }
    }
  };
  const entries = [...items].map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  for (const e of entries) if (e) await walk(e);
  return out;
}
document.addEventListener("dragover", (e) => {
  e.preventDefault();
  $("drop").classList.add("over");
});
document.addEventListener("dragleave", (e) => {
  if (e.target === document.documentElement || e.target === $("drop")) $("drop").classList.remove("over");
});
document.addEventListener("drop", async (e) => {
  e.preventDefault();
  $("drop").classList.remove("over");
  const list = e.dataTransfer.items && e.dataTransfer.items.length ? await droppedFiles(e.dataTransfer.items)
    : [...e.dataTransfer.files].map((f) => ({ name: f.name, blob: f }));
  afterRun("", () => addFiles(list));
});

// ---- The run

// Whether this browser's workers can read the Blobs the page hands them:
// WebKit's cannot, for a page opened from disk. Asked once, of a reader
// worker; where they cannot, the readers run in the page and the preview
// worker is handed bytes. Nothing goes to a conversion worker before the
// answer (see send).
let workersRead = null;  // known once `probed` is settled
const probed = new Promise((resolve) => {
  let w = null;
  const url = URL.createObjectURL(new Blob([$("reader-worker").textContent], { type: "text/javascript" }));
  try {
    w = new Worker(url);
  } catch (e) {
    // Then no reader can be a worker either.
  }
  URL.revokeObjectURL(url);
  if (!w) return resolve(false);
  const answer = (readable) => {
    w.terminate();
    resolve(readable);
  };
  w.onerror = (e) => {
    e.preventDefault();
    answer(false);
  };
  w.onmessage = (e) => answer(e.data.readable === true);
  w.postMessage({ type: "probe", blob: new Blob([new Uint8Array(8)]) });
}).then((readable) => (workersRead = readable));

// A conversion worker and its readers, which the page starts (a worker
// may not start workers of its own in every browser: WebKit refuses them
// for a page opened from disk) and joins to it by a channel each: worker
// readers where workers can read Blobs, else readers in the page. Any of
// them failing ends the run it serves, or, for the next run's, is said at
// the top; null where the browser refuses to start the worker.
const READERS = 2;
function startConverter() {
  const fail = (text) => converterFailed(w, text);
  const w = workerFrom("convert-worker", fail);
  if (!w) return null;
  w.readers = [];
  w.ready = probed.then(() => {
    const ports = [];
    for (let i = 0; i < READERS; i++) {
      const ch = new MessageChannel();
      if (workersRead) {
        const r = workerFrom("reader-worker", (text) => fail("a reader stopped: " + text));
        if (!r) return Promise.reject(new Error("this browser refused to start a reader"));
        r.postMessage({ type: "port", port: ch.port1 }, [ch.port1]);
        w.readers.push({ stop: () => r.terminate() });
      } else {
        w.readers.push(startReader(ch.port1));
      }
      ports.push(ch.port2);
    }
    w.postMessage({ type: "readers", ports }, ports);
  });
  w.ready.catch((e) => fail(String(e.message || e)));
  return w;
}
// Everything posted to a conversion worker goes after its readers, in order.
function send(w, message, transfer) {
  w.ready.then(() => w.postMessage(message, transfer || []));
}
function stopConverter(w) {
  w.terminate();
  for (const r of w.readers) r.stop();
}
function converterFailed(w, text) {
  if (w && w === worker) {
    endRun("The converter stopped: " + text);
  } else if (w && w === spare) {
    stopConverter(spare);
    spare = null;
    prepared = "";
    pageError("The converter could not be made ready: " + text);
  }
}

let worker = null;
// The program is built for WebAssembly's 128-bit vectors (Chrome and Edge
// 91, Firefox 89, Safari 16.4): where the browser lacks them, or workers,
// the page says so at the top instead of failing at the first picture.
// The probe is the smallest module that uses them: (func (result v128)
// (v128.const i32x4 0 0 0 0)).
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 0x60, 0, 1, 0x7b, 3, 2, 1, 0,
                                   10, 22, 1, 20, 0, 0xfd, 0x0c, ...new Array(16).fill(0), 0x0b]);
function missingFeature() {
  if (typeof WebAssembly !== "object" || !WebAssembly.validate(SIMD_PROBE)) return "WebAssembly SIMD";
  if (typeof Worker !== "function") return "web workers";
  return null;
}
let unsupported = null;
function checkBrowser() {
  const missing = missingFeature();
  unsupported = missing && "This browser cannot convert here: the page needs " + missing +
    " (Chrome or Edge 91, Firefox 89, Safari 16.4, or later).";
  if (unsupported) pageError(unsupported);
  return !unsupported;
}

let spare = checkBrowser() ? startConverter() : null;  // the next run's, started already
let run = null;   // {total, done, bytes, started, lastBlob}

// The browser takes milliseconds to start reading a file and a few more
// for each MiB, so the spare worker starts on the palette and the first
// picture as soon as they are chosen rather than at the click. Each file
// picked has a number, by which the worker knows its reading again at the
// run: a Blob posted arrives as a new object each time.
const tokens = new WeakMap();
let nextToken = 1;
function asInput({ name, blob }) {
  if (!tokens.has(blob)) tokens.set(blob, nextToken++);
  return { name, blob, token: tokens.get(blob) };
}
let prepared = "";  // the tokens the spare worker was last asked to read
function prepare() {
  const inputs = [palette, pictures[0]].filter((f) => f).map(asInput);
  const key = inputs.map((i) => i.token).join(" ");
  if (!spare || key === prepared) return;
  prepared = key;
  send(spare, { type: "prepare", inputs });
}

function updateButtons() {
  const busy = worker !== null;
  if (!busy) prepare();
  $("convert").disabled = busy || adding > 0 || unsupported !== null || !palette || pictures.length === 0;
  $("cancel").disabled = !busy;
  $("clear").disabled = busy || pictures.length === 0;
  $("no-pictures").hidden = pictures.length > 0;
  $("zip").disabled = busy || outputs.size === 0;
  if (!busy && !run) {
    $("status").textContent = !palette ? "Choose a palette." : pictures.length === 0 ? "Choose pictures." : "Ready.";
  }
}

function showProgress() {
  const done = run.done, bytes = run.bytes;
  $("progress").max = Math.max(1, run.totalBytes);
  $("progress").value = Math.min(bytes, run.totalBytes);
  $("progress").setAttribute("aria-valuetext", done + " of " + run.total + " pictures");
  $("status").textContent = done + " of " + run.total + " pictures converted, " + sizeText(bytes) +
    " of " + sizeText(run.totalBytes) + " read.";
}

function endRun(text) {
  showNow();
  stopConverter(worker);
  worker = null;
  spare = startConverter();
  prepared = "";
  $("status").textContent = text;
  applyQueued();
  updateButtons();
  $("convert").focus();
}

$("convert").onclick = () => {
  // The next run's worker, made again if it failed.
  if (unsupported) return;
  if (!spare) spare = startConverter();
  if (!spare) return;
  clearOutputs();
  $("report").textContent = "";
  $("palette-lines").replaceChildren();
  toShow = [];
  for (const p of pictures) p.result.replaceChildren();
  const list = pictures.slice();
  run = { started: performance.now(), lastBlob: null, total: list.length, done: 0, bytes: 0, totalBytes: list.reduce((s, p) => s + p.blob.size, palette.blob.size) };
  worker = spare;
  spare = null;
  const parts = new Map();  // output number -> the Blobs of its chunks so far
  worker.onmessage = (e) => {
    const m = e.data;
    if (m.type === "line") {
      // Appended, not rewritten: a batch's report grows by one line a picture.
      later(() => $("report").append(m.text));
      const line = m.text.replace(/\n$/, "");
      if (m.text === "Done.\n") return;
      const p = m.picture >= 0 ? list[m.picture] : null;
      const where = p ? p.result : $("palette-lines");
      if (m.closes) {
        run.done++;
        showProgress();
        const word = m.converted ? "Converted" : "Not converted";
        if (p) later(() => p.result.prepend(element("strong", { textContent: word })));
      } else {
        // The line in the command line's words, beside the file it is about.
        const li = element("li", { textContent: line });
        if (where === p?.result) {
          later(() => {
            let ul = where.querySelector("ul");
            if (!ul) where.append((ul = element("ul", { className: "lines" })));
            ul.append(li);
          });
        } else later(() => where.append(li));
      }
    } else if (m.type === "progress") {
      run.bytes = m.bytesRead;
      showProgress();
    } else if (m.type === "chunk") {
      // A Blob copies what it is made from: the buffer goes back, to be
      // filled again.
      (parts.get(m.out) || parts.set(m.out, []).get(m.out)).push(new Blob([m.bytes], { type: "image/x-pcx" }));
      if (!m.copy) send(worker, { type: "buffer", bytes: m.bytes }, [m.bytes.buffer]);
    } else if (m.type === "discard") {
      parts.delete(m.out);
    } else if (m.type === "output") {
      // An output of one chunk is that chunk's Blob: a second Blob over it
      // would cost the browser as much again, for thousands of small files.
      const chunks = parts.get(m.out) || [];
      addOutput(m.name, chunks.length === 1 ? chunks[0] : new Blob(chunks, { type: "image/x-pcx" }));
      parts.delete(m.out);
      run.lastBlob = performance.now();
    } else if (m.type === "finished") {
      // For the benchmark: the program's time in the worker, and the
      // whole run's here, from the click to the last output's Blob made
      // and offered (not to the next run's worker, made below).
      const ms = { ms: m.ms, pageMs: (run.lastBlob ?? performance.now()) - run.started, waitMs: m.waitMs };
      run.bytes = run.totalBytes;
      showProgress();
      endRun("Done: " + run.done + " of " + run.total + " pictures in " + (m.ms / 1000).toFixed(2) + " s.");
      for (const k in ms) $("status").dataset[k] = ms[k].toFixed(1);
    } else if (m.type === "cancelled") {
      endRun("Cancelled after " + run.done + " of " + run.total + " pictures; the files converted so far are below.");
    } else if (m.type === "failed") {
      endRun("The converter stopped: " + m.text);
    }
  };
  send(worker, {
    type: "run",
    palette: asInput(palette),
    pictures: list.map(asInput),
  });
  updateButtons();
  showProgress();
  $("cancel").focus();
};

$("cancel").onclick = () => {
  if (!worker) return;
  send(worker, { type: "cancel" });
  $("status").textContent = "Cancelling after the picture being converted…";
};

// ---- The results

const outputs = new Map();   // name -> {name, blob, url, li, canvas, marks, width, height}
// Previews and the 1:1 view; if their worker fails, the files are still
// there to download, each marked as not shown.
function previewsFailed(text) {
  pageError("Previews stopped: " + text);
  pending = false;
  for (const o of outputs.values()) notShown(o, text);
}
function notShown(o, text) {
  if (o.li.dataset.decoded || o.li.querySelector(".error")) return;
  o.li.append(element("p", { className: "error", textContent: "This file cannot be shown: " + text }));
}
const decoder = workerFrom("decode-worker", previewsFailed);
// A request about `blob`: the Blob itself, or, where workers cannot read
// Blobs, its bytes (read here, handed over).
function decode(message, blob) {
  if (workersRead !== false) {
    decoder.postMessage({ ...message, blob });
    return;
  }
  readAgainIfRefused(blob).then((b) => decoder.postMessage({ ...message, blob: b }, [b.buffer]),
    (e) => decoder.onmessage({ data: { type: "error", id: message.id, of: message.type, text: String(e),
                                      unreadable: e.name === "NotReadableError" } }));
}
let nextId = 1;
const byId = new Map();

function clearOutputs() {
  for (const o of outputs.values()) URL.revokeObjectURL(o.url);
  nearView.disconnect();
  forgetZip();
  outputs.clear();
  byId.clear();
  $("outputs").replaceChildren();
  $("zip-status").replaceChildren();
  closeViewer();
}

function addOutput(name, blob) {
  const old = outputs.get(name);
  if (old) {
    URL.revokeObjectURL(old.url);
    nearView.unobserve(old.li);
    old.li.remove();
  }
  const o = { name, blob, id: nextId++, url: URL.createObjectURL(blob), marks: null };
  const leaf = name.slice(name.lastIndexOf("/") + 1);
  // Its canvas is made when it first comes near view (nearView below).
  o.canvas = null;
  o.info = element("span", { textContent: sizeText(blob.size) });
  const link = element("a", { href: o.url, download: leaf, textContent: "Download " + leaf });
  o.view = element("button", { type: "button", className: "quiet", textContent: "View 1:1", disabled: true });
  o.view.setAttribute("aria-label", "View " + name + " at 1:1");
  o.view.onclick = () => openViewer(o);
  o.li = element("li", {}, element("strong", { className: "name", textContent: name }),
                 element("div", { className: "actions" }, link, o.view, o.info));
  byLi.set(o.li, o);
  outputs.set(name, o);
  byId.set(o.id, o);
  o.preview = "none";  // "asked", "shown"
  o.near = undefined;  // known once the observer has looked
  later(() => {
    if (outputs.get(name) !== o) return;  // replaced meanwhile
    $("outputs").append(o.li);
    if (decoder) nearView.observe(o.li);
    else notShown(o, "this browser refused to start the preview worker");
  });
  updateButtons();
}

// Previews are decoded only for the files in view or near it, and their
// pixels let go once far from it: a batch of thousands would otherwise
// hold thousands of canvases, and decode them all while it runs.
const nearView = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const o = byLi.get(entry.target);
    if (!o) continue;
    o.near = entry.isIntersecting;
    if (o.near && o.preview === "none") {
      if (!o.canvas) {
        o.canvas = element("canvas", { width: 1, height: 1 });
        o.canvas.setAttribute("role", "img");
        o.canvas.setAttribute("aria-label", "Preview of " + o.name);
        o.li.firstChild.after(o.canvas);
      }
      o.preview = "asked";
      decode({ type: "preview", id: o.id, maxW: 480, maxH: 360 }, o.blob);
    } else if (!o.near && o.preview === "shown") {
      o.preview = "none";
      o.canvas.width = o.canvas.height = 1;
    }
  }
}, { rootMargin: "1500px 0px" });
const byLi = new WeakMap();  // a result's list item -> the result

if (decoder) decoder.onmessage = (e) => {
  const m = e.data, o = byId.get(m.id);
  if (!o) return;
  if (m.type === "error" && m.of === "region") {
    // Said in the view, which asks again at the next scroll.
    pending = false;
    if (o === viewing) {
      $("viewer-error").hidden = false;
      $("viewer-error").textContent = "This part of " + o.name + " cannot be shown: " + m.text;
    }
    return;
  }
  if (m.type === "size") {
    o.width = m.width;
    o.height = m.height;
    o.canvas.width = m.pw;
    o.canvas.height = m.ph;
    o.info.textContent = m.width + " × " + m.height + ", " + sizeText(o.blob.size);
  } else if (m.type === "band") {
    o.canvas.getContext("2d").putImageData(new ImageData(m.pixels, o.canvas.width, m.rows), 0, m.y);
  } else if (m.type === "decoded") {
    o.marks = m.marks;
    o.view.disabled = false;
    o.li.dataset.decoded = "1";
    o.preview = "shown";
    // Far from view again meanwhile: its pixels go at once.
    if (!o.near) {
      o.preview = "none";
      o.canvas.width = o.canvas.height = 1;
    }
  } else if (m.type === "region") {
    viewerRegion(o, m);
  } else if (m.type === "error" && m.unreadable && (o.refused || 0) < READ_AGAIN_MS.length) {
    // Asked again after a wait, before the file is called lost.
    const wait = READ_AGAIN_MS[o.refused || 0];
    o.refused = (o.refused || 0) + 1;
    if (o.preview === "asked") setTimeout(() => decode({ type: "preview", id: o.id, maxW: 480, maxH: 360 }, o.blob), wait);
  } else if (m.type === "error" && m.unreadable) {
    // The browser dropped bytes it was given to keep (past what its Blob
    // storage holds): the file would download broken, so it is not offered.
    o.li.querySelector("a")?.remove();
    o.li.append(element("p", { className: "error", textContent: "This browser could not keep " + o.name +
      " (" + sizeText(o.blob.size) + "): it cannot be shown or saved. Convert it with the quilter command." }));
  } else if (m.type === "error") {
    notShown(o, m.text);
  }
};

// ---- The 1:1 view: only the tiles in view are decoded.

let viewing = null, viewSeq = 0, cached = null, pending = false;

function openViewer(o) {
  viewing = o;
  cached = null;
  $("viewer").hidden = false;
  $("viewer-title").textContent = o.name + " at 1:1 (" + o.width + " × " + o.height + ")";
  $("sizer").style.width = o.width + "px";
  $("sizer").style.height = o.height + "px";
  $("viewport").scrollTo(0, 0);
  drawView();
  $("viewport").focus();
}

function closeViewer() {
  viewing = null;
  cached = null;
  $("viewer-error").hidden = true;
  $("viewer").hidden = true;
}
$("viewer-close").onclick = () => {
  const o = viewing;
  closeViewer();
  if (o) o.view.focus();
};

function drawView() {
  if (!viewing || pending) return;
  const vp = $("viewport"), canvas = $("view");
  const w = Math.min(vp.clientWidth, viewing.width), h = Math.min(vp.clientHeight, viewing.height);
  const x = vp.scrollLeft, y = vp.scrollTop;
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  if (cached && x >= cached.x && y >= cached.y && x + w <= cached.x + cached.w && y + h <= cached.y + cached.h) {
    canvas.getContext("2d").drawImage(cached.canvas, x - cached.x, y - cached.y, w, h, 0, 0, w, h);
    return;
  }
  const x0 = Math.floor(x / TILE) * TILE, y0 = Math.floor(y / TILE) * TILE;
  const x1 = Math.ceil((x + w) / TILE) * TILE, y1 = Math.ceil((y + h) / TILE) * TILE;
  if (!decoder) return;
  pending = true;
  decode({ type: "region", id: viewing.id, marks: viewing.marks,
           x: x0, y: y0, w: x1 - x0, h: y1 - y0, seq: ++viewSeq }, viewing.blob);
}

function viewerRegion(o, m) {
  pending = false;
  $("viewer-error").hidden = true;
  if (o !== viewing) return;
  const c = element("canvas", { width: Math.max(1, m.w), height: Math.max(1, m.h) });
  if (m.w > 0 && m.h > 0) c.getContext("2d").putImageData(new ImageData(m.pixels, m.w, m.h), 0, 0);
  cached = { x: m.x, y: m.y, w: m.w, h: m.h, canvas: c };
  drawView();
}

let scrollQueued = false;
$("viewport").addEventListener("scroll", () => {
  if (scrollQueued) return;
  scrollQueued = true;
  requestAnimationFrame(() => {
    scrollQueued = false;
    drawView();
  });
});
addEventListener("resize", () => drawView());

// ---- The .zip of every output (fflate, stored: a PCX is compressed already)

// A Blob's bytes, asked again after a wait where the browser refuses them:
// Chromium's store of large Blobs refuses reads for a moment after it
// starts, and they succeed a second or two later.
const READ_AGAIN_MS = [250, 1000, 3000];
async function readAgainIfRefused(blob) {
  for (let i = 0; ; i++) {
    try {
      return new Uint8Array(await blob.arrayBuffer());
    } catch (e) {
      if (e.name !== "NotReadableError" || i === READ_AGAIN_MS.length) throw e;
      await new Promise((resolve) => setTimeout(resolve, READ_AGAIN_MS[i]));
    }
  }
}

let zipped = null;  // {blob, url}: the last zip made, until the outputs change
function forgetZip() {
  if (zipped) URL.revokeObjectURL(zipped.url);
  zipped = null;
}

function zipSize(list) {
  let offset = 0, central = 0;
  for (const o of list) {
    const n = new TextEncoder().encode(o.name).length;
    if (offset > ZIP_LIMIT || o.blob.size >= ZIP_LIMIT) return Infinity;
    offset += 30 + n + o.blob.size + 16;
    central += 46 + n;
  }
  return offset + central + 22;
}

$("zip").onclick = async () => {
  const list = [...outputs.values()];
  const status = $("zip-status");
  const size = zipSize(list);
  if (list.length >= ZIP_MAX_ENTRIES || size > ZIP_LIMIT) {
    status.replaceChildren(element("span", { className: "error", textContent:
      "These files make a zip of " + (size === Infinity ? "more than 4 GiB" : sizeText(size)) +
      (list.length >= ZIP_MAX_ENTRIES ? " with " + list.length + " files" : "") +
      ", past what a zip without Zip64 holds (4 GiB, 65535 files), and the zip library here " +
      "writes no Zip64. Download the files one by one, or convert fewer at a time." }));
    return;
  }
  $("zip").disabled = true;
  status.textContent = "Making the zip…";
  const parts = [];
  let fail = null;
  const zip = new fflate.Zip((err, chunk) => {
    if (err) fail = err;
    else parts.push(new Blob([chunk]));
  });
  try {
    for (const o of list) {
      const entry = new fflate.ZipPassThrough(o.name);
      zip.add(entry);
      for (let at = 0; ; at += 4 * MiB) {
        let chunk;
        try {
          chunk = await readAgainIfRefused(o.blob.slice(at, at + 4 * MiB));
        } catch (e) {
          throw new Error("this browser could not read " + o.name + " back (" + e + ")");
        }
        const last = at + 4 * MiB >= o.blob.size;
        entry.push(chunk, last);
        if (last) break;
      }
      if (fail) break;
    }
    if (!fail) zip.end();
  } catch (e) {
    fail = e.message;
  }
  updateButtons();
  if (fail) {
    status.replaceChildren(element("span", { className: "error", textContent: "The zip failed: " + fail }));
    return;
  }
  forgetZip();
  const blob = new Blob(parts, { type: "application/zip" });
  zipped = { blob, url: URL.createObjectURL(blob) };
  const a = element("a", { href: zipped.url, download: "pcx-files.zip", textContent: "pcx-files.zip" });
  status.replaceChildren(a, " (" + list.length + " files, " + sizeText(blob.size) + ")");
  a.click();
};

updateButtons();
