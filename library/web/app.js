// The Library web app: search and browse every indexed drive. Plain script, no
// framework; every text from the index goes into the page as text, never as markup.
"use strict";

// ---------- small helpers ----------

const $ = (id) => document.getElementById(id);
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
// A search snippet as the index cuts it, as pieces: its words (by the browser's word
// breaks) and what lies between them, each marked when the index put it between "**".
const wordBreaks = new Intl.Segmenter(undefined, { granularity: "word" });
function snippetPieces(text) {
  const parts = String(text).split("**");
  // A marker left without its pair is text.
  if (parts.length % 2 === 0) parts.splice(-2, 2, parts[parts.length - 2] + "**" + parts[parts.length - 1]);
  const out = [];
  parts.forEach((p, i) => {
    for (const s of wordBreaks.segment(p)) out.push({ text: s.segment, word: !!s.isWordLike, mark: i % 2 === 1 });
  });
  return out;
}
// Characters that open a quotation or a bracket, with the one that closes each. The straight
// double quote does both, in turn; an apostrophe closes nothing that no ‘ opened.
const PAIRS = new Map([["(", ")"], ["[", "]"], ["{", "}"], ["\u201c", "\u201d"], ["\u2018", "\u2019"],
  ["\u00ab", "\u00bb"], ["\u2039", "\u203a"], ["\u300c", "\u300d"], ["\u300e", "\u300f"], ["\uff08", "\uff09"],
  ["\uff3b", "\uff3d"], ["\u3010", "\u3011"], ["\u300a", "\u300b"], ["\u3008", "\u3009"], ['"', '"']]);
// The quotations and brackets of `text` whose two ends are both there: [opening, closing] offsets.
function pairedAt(text) {
  const open = [], out = [];
  for (let i = 0; i < text.length; i++) {
    const k = open.findLastIndex((o) => o.close === text[i]);
    if (k >= 0) { out.push([open[k].at, i]); open.length = k; continue; }
    if (PAIRS.has(text[i])) open.push({ close: PAIRS.get(text[i]), at: i });
  }
  return out;
}
// Pieces [from, to) of a snippet, as shown: a quote or bracket whose partner lies beyond a
// cut end is left out, and each cut end is marked "…".
function shownPieces(pieces, from, to) {
  const starts = [];
  let all = "";
  for (const p of pieces) { starts.push(all.length); all += p.text; }
  const a = from < pieces.length ? starts[from] : all.length, b = to < pieces.length ? starts[to] : all.length;
  const dropped = new Set();
  for (const [o, c] of pairedAt(all)) {
    if (o < a && c >= a && c < b) dropped.add(c);
    if (o >= a && o < b && c >= b) dropped.add(o);
  }
  const out = from > 0 ? [{ text: "\u2026", mark: false }] : [];
  for (let i = from; i < to; i++) {
    const text = pieces[i].text.split("").filter((ch, k) => !dropped.has(starts[i] + k)).join("");
    if (text) out.push({ text, mark: pieces[i].mark });
  }
  if (to < pieces.length) out.push({ text: "\u2026", mark: false });
  return out;
}
// Shown pieces in curly quotes, the marked ones marked.
function quotedNodes(shown) {
  const nodes = [document.createTextNode("\u201c")];
  for (const p of shown) {
    const last = nodes[nodes.length - 1];
    if (!p.mark && last.nodeType === Node.TEXT_NODE) last.appendData(p.text);
    else if (p.mark && last.nodeName === "MARK") last.append(p.text);
    else nodes.push(p.mark ? el("mark", "", p.text) : document.createTextNode(p.text));
  }
  const last = nodes[nodes.length - 1];
  if (last.nodeType === Node.TEXT_NODE) last.appendData("\u201d");
  else nodes.push(document.createTextNode("\u201d"));
  return nodes;
}
// The whole snippet in curly quotes, its matched words marked.
const quotedSnippet = (text) => { const p = snippetPieces(text); return quotedNodes(shownPieces(p, 0, p.length)); };
// The snippet on a caption's one line `width` pixels wide, measured by `measure`: what comes
// before the first matched word gives way first, then what follows it, a whole word at a
// time, so the match shows however late it comes in the text.
function captionSnippet(text, width, measure) {
  const pieces = snippetPieces(String(text).replace(/\s+/g, " "));
  const n = pieces.length, first = Math.max(0, pieces.findIndex((p) => p.mark));
  const fits = (from, to) => measure("\u201c" + shownPieces(pieces, from, to).map((p) => p.text).join("") + "\u201d") <= width;
  // A cut falls before a word on the left of the match, after one on its right.
  const froms = [0], tos = [n];
  for (let i = 1; i <= first; i++) if (pieces[i].word) froms.push(i);
  for (let j = n - 1; j > first; j--) if (pieces[j - 1].word) tos.push(j);
  let from = froms.find((f) => fits(f, n));
  let to = n;
  if (from === undefined) {
    from = froms[froms.length - 1];
    to = tos.find((t) => fits(from, t)) ?? first + 1;
  }
  return quotedNodes(shownPieces(pieces, from, to));
}
// Fills the captions of new cells that show a snippet, measured against the captions' width.
let measureCanvas = null;
function fitCaptions(cells) {
  const metas = cells.map((e) => e.querySelector(".meta.snip")).filter((m) => m);
  if (!metas.length) return;
  const width = metas[0].clientWidth, style = getComputedStyle(metas[0]);
  measureCanvas = measureCanvas || document.createElement("canvas").getContext("2d");
  measureCanvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  // A pixel to spare: the page may round a text's width up where the canvas does not.
  const measure = (t) => measureCanvas.measureText(t).width + 1;
  for (const m of metas) m.replaceChildren(...captionSnippet(m.parentNode.parentNode.kvItem.snippet, width, measure));
}
const SVGNS = "http://www.w3.org/2000/svg";
function icon(name) {
  const s = document.createElementNS(SVGNS, "svg");
  const u = document.createElementNS(SVGNS, "use");
  u.setAttribute("href", "#i-" + name);
  s.appendChild(u);
  return s;
}
function post(msg) {
  try {
    if (window.ipc && window.ipc.postMessage) window.ipc.postMessage(JSON.stringify(msg));
  } catch (e) { /* outside the application */ }
}
window.addEventListener("error", (e) => post({ cmd: "log", msg: `error: ${e.message} (${e.filename}:${e.lineno})` }));
window.addEventListener("unhandledrejection", (e) => {
  const r = e.reason;
  post({ cmd: "log", msg: `unhandled: ${(r && r.stack) || r}` });
});

async function api(path, options) {
  try {
    const res = await fetch(path, options);
    let body = {};
    try { body = await res.json(); } catch (e) { body = {}; }
    if (!body || typeof body !== "object" || Array.isArray(body)) body = {};
    if (!res.ok && body.error === undefined) body.error = `Request failed (${res.status})`;
    return body;
  } catch (e) {
    return { error: String((e && e.message) || e) };
  }
}

// ---------- formatting ----------

const numberFormat = new Intl.NumberFormat();
const fmtNumber = (n) => numberFormat.format(n);
const fmtCompact = (n) => (n >= 10000 ? Math.round(n / 1000) + "k" : fmtNumber(n));
// A count and its noun, said of one or of many: "1 file", "2 files", "1,234 files".
const fmtCount = (n, one, many) => `${fmtNumber(n)} ${n === 1 ? one : many}`;
function fmtSize(n) {
  if (n === undefined || n === null) return "";
  if (n < 1000) return fmtCount(n, "byte", "bytes");
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1000, i = 0;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}
function fmtDuration(secs) {
  if (secs === undefined || secs === null || Number.isNaN(secs)) return "";
  let s = Math.max(0, Math.round(secs));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  s %= 60;
  const two = (x) => String(x).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}
const fmtPos = (ms) => fmtDuration(Math.floor(ms / 1000));
const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
const dateOnly = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
const fmtDate = (t) => (t ? dateTime.format(new Date(t * 1000)) : "");
const fmtDay = (t) => (t ? dateOnly.format(new Date(t * 1000)) : "");
function extOf(name) {
  const i = (name || "").lastIndexOf(".");
  return i > 0 ? name.slice(i + 1).toLowerCase() : null;
}
const RAW_VIDEO = new Set(["braw", "r3d", "ari", "arx", "crm"]);
const isRawVideo = (it) => !it.is_dir && RAW_VIDEO.has(extOf(it.name));
const KIND_LABEL = { video: "Video", image: "Photo", raw_image: "RAW photo", audio: "Audio", document: "Document" };
function kindLabel(it) {
  if (it.is_dir) return "Folder";
  if (isRawVideo(it)) return "RAW video";
  if (KIND_LABEL[it.kind]) return KIND_LABEL[it.kind];
  const e = extOf(it.name);
  return e ? e.toUpperCase() + " file" : "File";
}
const KIND_ICON = { video: "film", image: "photo", raw_image: "raw", audio: "wave", document: "doc" };
function kindIcon(it) {
  if (it.is_dir) return "folder";
  if (isRawVideo(it)) return "film";
  return KIND_ICON[it.kind] || "file";
}
const fmtRes = (it) => (it.width && it.height ? `${it.width}×${it.height}` : "");
function metaLine(it) {
  if (it.is_dir) return "Folder";
  let parts = [];
  if (it.kind === "video") {
    parts = [it.codec, it.camera].filter(Boolean);
    if (!parts.length && fmtRes(it)) parts = [fmtRes(it)];
  } else if (it.kind === "image" || it.kind === "raw_image") {
    parts = [it.camera || fmtRes(it)].filter(Boolean);
  } else if (it.kind === "audio") {
    parts = [it.codec].filter(Boolean);
  }
  return parts.length ? parts.join(" · ") : fmtSize(it.size);
}

// ---------- preferences and state ----------

function readPrefs() {
  let p = {};
  try { p = JSON.parse(localStorage.getItem("library.prefs")) || {}; } catch (e) { p = {}; }
  if (typeof p !== "object" || p === null) p = {};
  return {
    view: p.view === "list" ? "list" : "grid",
    size: typeof p.size === "number" && p.size ? p.size : 168,
    mode: ["auto", "keyword", "semantic"].includes(p.mode) ? p.mode : "auto",
    inspector: p.inspector !== false,
  };
}
function savePrefs() {
  try {
    localStorage.setItem("library.prefs", JSON.stringify({ view: S.view, size: S.size, mode: S.mode, inspector: S.inspector }));
  } catch (e) { /* ignored */ }
}
const prefs = readPrefs();
const S = {
  view: prefs.view, size: prefs.size, mode: prefs.mode, inspector: prefs.inspector,
  sort: "relevance", clientSort: null, scope: { type: "section", id: "all" }, searchHere: true,
  chips: [], text: "", items: [], more: false, loading: false, error: null, notice: null, seq: 0, sel: -1,
  // semantic: whether search by meaning is available (null until the data API says).
  drives: [], facets: null, semantic: null, modelError: null, back: [], forward: [],
};
// Search by meaning came or went: the controls and suggestions that offer it follow.
function semanticChanged() {
  renderFilterBar();
  if (!$("suggest").hidden) updateSuggest();
}
// Why search by meaning is off, from an answer of the data API: its model isn't installed,
// or an installed one couldn't be loaded (said with the reason).
function takeSemantic(a) {
  if (typeof a.semantic !== "boolean") return false;
  const error = !a.semantic && typeof a.model_error === "string" ? a.model_error : null;
  const changed = a.semantic !== S.semantic || error !== S.modelError;
  S.semantic = a.semantic;
  S.modelError = error;
  return changed;
}

const pad2 = (n) => String(n).padStart(2, "0");
const ymd = (d) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
const SECTIONS = [
  { id: "all", label: "All Files", icon: "all", query: "" },
  { id: "videos", label: "Videos", icon: "film", query: "kind:video" },
  { id: "photos", label: "Photos", icon: "photo", query: "kind:photo" },
  { id: "raw", label: "RAW", icon: "raw", query: "kind:raw" },
  { id: "audio", label: "Audio", icon: "wave", query: "kind:audio" },
  { id: "docs", label: "Documents", icon: "doc", query: "kind:doc" },
  { id: "recent", label: "Last 30 Days", icon: "clock", query: "after:" + ymd(new Date(Date.now() - 30 * 86400000)), sort: "newest" },
];
const section = (id) => SECTIONS.find((s) => s.id === id) || SECTIONS[0];

// ---------- queries ----------

function quote(v) {
  return /[\s"]/.test(v) ? '"' + v.replace(/"/g, "") + '"' : v;
}
function userQuery() {
  return [...S.chips.map((c) => c.raw), S.text.trim()].filter(Boolean).join(" ");
}
function scopeQuery() {
  if (S.scope.type === "section") return section(S.scope.id).query;
  if (!S.searchHere) return "";
  let q = "drive:" + quote(S.scope.drive);
  if (S.scope.path) q += " in:" + quote("/" + S.scope.path);
  return q;
}
const fullQuery = () => [scopeQuery(), userQuery()].filter(Boolean).join(" ");
const isListing = () => S.scope.type === "folder" && !userQuery();
function effectiveSort() {
  if (S.scope.type === "section" && section(S.scope.id).sort && S.sort === "relevance") return section(S.scope.id).sort;
  return S.sort;
}

// ---------- navigation ----------

const snapshot = () => ({ scope: { ...S.scope }, chips: S.chips.map((c) => ({ ...c })), text: S.text, searchHere: S.searchHere });
function restore(s) {
  S.scope = s.scope; S.chips = s.chips; S.text = s.text; S.searchHere = s.searchHere;
  $("q").value = s.text;
  renderChips();
  reload();
}
function navigate(scope, push = true, keepQuery = false) {
  if (push) { S.back.push(snapshot()); S.forward = []; }
  S.scope = scope;
  S.searchHere = true;
  if (!keepQuery) { S.chips = []; S.text = ""; $("q").value = ""; }
  S.clientSort = null;
  renderChips();
  reload();
}
function goBack() {
  if (!S.back.length) return;
  S.forward.push(snapshot());
  restore(S.back.pop());
}
function goForward() {
  if (!S.forward.length) return;
  S.back.push(snapshot());
  restore(S.forward.pop());
}
function driveName(key, fallback) {
  const d = S.drives.find((x) => x.key === key);
  return d ? d.name : fallback;
}
function openFolder(drive, path) {
  navigate({ type: "folder", drive, name: driveName(drive, drive), path: path || "" });
}
function goParent() {
  if (S.scope.type !== "folder" || !S.scope.path) return;
  const parts = S.scope.path.split("/");
  parts.pop();
  navigate({ ...S.scope, path: parts.join("/") });
}
function showFolderOf(it) {
  const parts = (it.path || "").split("/");
  parts.pop();
  navigate({ type: "folder", drive: it.drive_key, name: driveName(it.drive_key, it.drive), path: parts.join("/") });
}

// ---------- loading ----------

const PAGE = 240, SORT_CAP = 6000;
let selectFirst = false;
let searchTimer = 0;

function reload() {
  clearTimeout(searchTimer);
  refresh();
}
function scheduleSearch(delay = 170) {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(refresh, delay);
}
async function refresh() {
  const seq = ++S.seq;
  viewAt = lastChanges;
  S.items = []; S.more = false; S.error = null; S.notice = null; S.sel = -1; S.loading = true;
  $("scroller").scrollTop = 0;
  render();
  scheduleInspector();
  if (isListing()) {
    const a = await api(`/api/list?drive=${encodeURIComponent(S.scope.drive)}&path=${encodeURIComponent(S.scope.path)}`);
    if (seq !== S.seq) return;
    S.loading = false;
    if (a.error !== undefined) S.error = String(a.error);
    else S.items = Array.isArray(a.entries) ? a.entries : [];
    applyClientSort();
    render();
    scheduleInspector();
    return;
  }
  await loadPage(seq);
  if (S.clientSort) await loadAll(seq);
}
async function loadPage(seq) {
  S.loading = true;
  const url = `/api/search?q=${encodeURIComponent(fullQuery())}&mode=${encodeURIComponent(S.mode)}` +
    `&sort=${encodeURIComponent(effectiveSort())}&limit=${PAGE}&offset=${S.items.length}&seq=${seq}`;
  const a = await api(url);
  if (seq !== S.seq || a.stale) return;
  S.loading = false;
  if (takeSemantic(a)) semanticChanged();
  const hits = Array.isArray(a.hits) ? a.hits : [];
  if (a.error !== undefined && !hits.length && !S.items.length) S.error = String(a.error);
  if (typeof a.semantic_error === "string") {
    S.notice = `Search by meaning failed (${a.semantic_error}), so these are keyword matches only`;
  }
  S.items = S.items.concat(hits);
  S.more = !!a.more;
  applyClientSort();
  renderFilterBar();
  renderContent();
  if (S.sel < 0) scheduleInspector();
  if (S.sel < 0 && S.items.length && selectFirst) { selectFirst = false; select(0); }
}
function nextPage() {
  if (S.more && !S.loading && !following && !S.error) loadPage(S.seq);
}
async function loadAll(seq) {
  while (S.more && S.items.length < SORT_CAP && seq === S.seq) {
    if (S.loading || following) { await new Promise((r) => setTimeout(r, 50)); continue; }
    await loadPage(seq);
  }
  if (S.more && seq === S.seq) toast(`Sorted the first ${fmtCount(S.items.length, "result", "results")}`);
}

async function loadDrives() {
  const a = await api("/api/drives");
  if (Array.isArray(a.drives)) {
    S.drives = a.drives;
    renderDrives();
    renderTitle();
    followDrives();
  }
}
// The files of a drive that went away or came back follow it at once: greyed or in colour
// in the results, and the inspector's buttons with them.
function followDrives() {
  const online = new Map(S.drives.map((d) => [d.key, !!d.online]));
  let changed = false;
  for (const it of S.items) {
    if (it.is_dir || !online.has(it.drive_key) || online.get(it.drive_key) === (it.online !== false)) continue;
    it.online = online.get(it.drive_key);
    changed = true;
  }
  if (!changed) return;
  clearLive();
  paint();
  renderStatusLeft();
  loadInspector();
}
// ---------- following the index ----------

// The index counts the changes it finished to what a listing or a search shows; the open
// view was loaded at `viewAt` of them, and the status last said `lastChanges`.
let viewAt = null, lastChanges = null;
let following = false, followTimer = 0, followedAt = -Infinity, followGap = 0;
const itemKey = (it) => (it.is_dir ? "d:" + it.path : "f:" + it.id);
// Loads the open view again where it stands once the index changed what it shows: the
// query, the sort, the scroll position and the selection (while its item is still there)
// stay, and an item that is gone goes. One reload runs at a time, none while nothing
// changed, and the next waits ten times as long as the last took (1.5 s at least), so a
// drive being catalogued costs the page a small share of its time.
function follow() {
  clearTimeout(followTimer);
  if (viewAt === null) viewAt = lastChanges;
  if (following || lastChanges === viewAt) return;
  const wait = S.loading ? 200 : followedAt + followGap - performance.now();
  if (wait > 0) { followTimer = setTimeout(follow, wait); return; }
  reloadInPlace();
}
async function reloadInPlace() {
  following = true;
  const seq = S.seq, started = performance.now(), from = viewAt;
  viewAt = lastChanges;
  let items = [], more = false, error = null, folder = null, dropped = false;
  if (isListing()) {
    // A folder that is gone gives way to the nearest one around it that is still there.
    folder = S.scope.path;
    for (;;) {
      const a = await api(`/api/list?drive=${encodeURIComponent(S.scope.drive)}&path=${encodeURIComponent(folder)}`);
      if (seq !== S.seq) break;
      if (a.error === undefined) { items = Array.isArray(a.entries) ? a.entries : []; break; }
      if (!folder) { error = String(a.error); break; }
      folder = folder.includes("/") ? folder.slice(0, folder.lastIndexOf("/")) : "";
    }
  } else {
    // Down to where the view is scrolled and to its selection, in whole pages (a sort in
    // the page needs all it had); what lies further loads again as it is scrolled to.
    const range = visibleRange();
    let want = Math.max(range ? range[1] + 1 : 0, S.sel + 1, 1);
    if (S.clientSort) want = Math.max(want, S.items.length);
    want = Math.ceil(want / PAGE) * PAGE;
    while (items.length < want) {
      const limit = Math.min(want - items.length, 8 * PAGE);
      const a = await api(`/api/search?q=${encodeURIComponent(fullQuery())}&mode=${encodeURIComponent(S.mode)}` +
        `&sort=${encodeURIComponent(effectiveSort())}&limit=${limit}&offset=${items.length}&seq=${seq}`);
      if (seq !== S.seq || a.stale) { dropped = true; break; }
      const hits = Array.isArray(a.hits) ? a.hits : [];
      if (a.error !== undefined && !hits.length && !items.length) { error = String(a.error); break; }
      items = items.concat(hits);
      more = !!a.more;
      if (!more) break;
    }
  }
  following = false;
  followedAt = performance.now();
  followGap = Math.max(1500, 10 * (followedAt - started));
  // A load of the user's own took over meanwhile: it shows what is current.
  if (seq !== S.seq) return;
  // Answered as stale for a search of the same view: the change is still to be shown.
  if (dropped) { viewAt = from; return; }
  const was = S.items, selected = was[S.sel];
  if (folder !== null && folder !== S.scope.path) {
    S.scope = { ...S.scope, path: folder };
    $("scroller").scrollTop = 0;
    renderTitle();
  }
  if (error === null) {
    if (S.error === null && more === S.more && JSON.stringify(items) === JSON.stringify(was)) { follow(); return; }
    S.items = items;
    S.more = more;
    applyClientSort();
  } else {
    S.items = [];
    S.more = false;
  }
  S.error = error;
  S.sel = selected ? S.items.findIndex((it) => itemKey(it) === itemKey(selected)) : -1;
  // Only the cells whose item changed are drawn again; the others keep their pictures.
  layout();
  for (const [i, e] of live) {
    const it = S.items[i];
    if (!it || JSON.stringify(it) !== JSON.stringify(e.kvItem)) { e.remove(); live.delete(i); }
    else e.classList.toggle("sel", i === S.sel);
  }
  paint();
  renderFilterBar();
  renderEmpty();
  renderStatusLeft();
  placeInspector();
  if (!selected || S.sel < 0 || JSON.stringify(S.items[S.sel]) !== JSON.stringify(selected)) scheduleInspector();
  loadDrives();
  follow();
}

let lastLine = null, lastOnline = null, statusTimer = 0, statusAsked = false, statusAgain = false;
// Looks at the index status now and every few seconds after. Asked again while a look is
// under way, it looks once more when that one is answered: one look is out at a time and
// one timer waits, however often it is asked.
async function pollStatus() {
  clearTimeout(statusTimer);
  if (statusAsked) { statusAgain = true; return; }
  statusAsked = true;
  const a = await api("/api/status");
  statusAsked = false;
  if (typeof a.line === "string") {
    $("index-line").textContent = a.line;
    $("index-line").title = a.line;
    document.querySelector("#index-status .spinner").hidden = !a.busy;
    const meter = document.querySelector("#index-status meter");
    meter.hidden = !(a.busy && a.total > 0);
    if (a.busy && a.total > 0) meter.value = Math.min(100, (100 * a.done) / a.total);
    if (takeSemantic(a)) semanticChanged();
    // The drives are read again when the index changed, or at once when one was plugged in
    // or taken away.
    const online = Array.isArray(a.online) ? a.online.join("\n") : lastOnline;
    if ((lastLine !== null && a.line !== lastLine && !a.busy) || (lastOnline !== null && online !== lastOnline)) loadDrives();
    lastLine = a.line;
    lastOnline = online;
  }
  if (typeof a.changes === "number") {
    lastChanges = a.changes;
    follow();
  }
  statusTimer = setTimeout(pollStatus, statusAgain ? 0 : a.busy ? 1500 : 4000);
  statusAgain = false;
}
let facetsLoading = false;
async function loadFacets() {
  if (S.facets || facetsLoading) return;
  facetsLoading = true;
  const a = await api("/api/facets");
  facetsLoading = false;
  if (a.error === undefined) {
    S.facets = a;
    if (!$("suggest").hidden) updateSuggest();
  }
}

// ---------- sidebar and title ----------

function renderSections() {
  const ul = $("sections");
  ul.replaceChildren();
  for (const s of SECTIONS) {
    const li = el("li");
    li.dataset.section = s.id;
    li.append(icon(s.icon), el("span", "label", s.label));
    li.addEventListener("click", () => navigate({ type: "section", id: s.id }, true, true));
    if (S.scope.type === "section" && S.scope.id === s.id) li.classList.add("current");
    ul.append(li);
  }
}
function renderDrives() {
  const ul = $("drives");
  ul.replaceChildren();
  // The menu counts this computer's own drive among the drives; it is never indexed.
  const note = el("li", "note", "This computer’s own drive isn’t indexed, only drives you plug in.");
  if (!S.drives.length) { ul.append(el("li", "none", "No drives indexed yet"), note); return; }
  for (const d of S.drives) {
    const li = el("li", d.online ? "" : "offline");
    li.append(icon("drive"), el("span", "label", d.name));
    if (d.online) {
      li.append(el("span", "n", fmtCompact(d.files || 0)));
      li.title = `${d.name}: ${fmtCount(d.files || 0, "file", "files")} indexed`;
    } else {
      li.append(el("span", "pill", "Offline"));
      li.title = `${d.name} isn’t plugged in. You can still browse and search what was indexed.`;
    }
    if (S.scope.type === "folder" && S.scope.drive === d.key && !S.scope.path) li.classList.add("current");
    li.addEventListener("click", () => openFolder(d.key, ""));
    ul.append(li);
  }
  ul.append(note);
}
function renderTitle() {
  const t = $("title");
  t.replaceChildren();
  if (S.scope.type === "section") {
    const span = el("span", "crumb", section(S.scope.id).label);
    span.dataset.name = span.textContent;
    t.append(span);
  } else {
    const parts = S.scope.path ? S.scope.path.split("/") : [];
    const crumbs = [{ label: driveName(S.scope.drive, S.scope.name), path: "" }];
    parts.forEach((p, i) => crumbs.push({ label: p, path: parts.slice(0, i + 1).join("/") }));
    crumbs.forEach((c, i) => {
      if (i) t.append(el("span", "sep", "›"));
      const span = el("span", "crumb", c.label);
      span.dataset.name = c.label;
      if (c.path !== S.scope.path || userQuery()) {
        span.classList.add("link");
        span.addEventListener("click", () => openFolder(S.scope.drive, c.path));
      }
      t.append(span);
    });
  }
  $("back").disabled = !S.back.length;
  $("forward").disabled = !S.forward.length;
  renderSections();
  renderDrives();
  fitTitle();
}
// A path too long for the toolbar is cut at its start: its first folders give way to an
// ellipsis one by one until the folder shown is whole; that folder alone too long, or a
// section's name, is cut at its end (the style sheet's ellipsis).
function fitTitle() {
  const t = $("title");
  const crumbs = [...t.querySelectorAll(".crumb:not(.more)")];
  const last = crumbs[crumbs.length - 1];
  if (!last) return;
  const more = t.querySelector(".more") || el("span", "crumb more", "…");
  more.remove();
  for (const e of t.children) e.hidden = false;
  last.title = "";
  const cut = () => last.scrollWidth > last.clientWidth;
  if (!cut()) return;
  last.title = last.dataset.name;
  if (crumbs.length === 1) return;
  more.hidden = false;
  t.prepend(more);
  for (let k = 1; k < crumbs.length && cut(); k++) {
    // Everything before this crumb goes, but for the separator in front of it.
    const sep = crumbs[k].previousElementSibling;
    for (let e = more.nextElementSibling; e !== sep; e = e.nextElementSibling) e.hidden = true;
  }
}

// ---------- grid and list ----------

const COLUMNS = [
  { key: "name", head: "Name", cls: "c-name", sorts: ["name"] },
  { key: "kind", head: "Kind", cls: "c-kind", sorts: [] },
  { key: "dur", head: "Duration", cls: "c-dur", sorts: [] },
  { key: "res", head: "Resolution", cls: "c-res", sorts: [] },
  { key: "codec", head: "Codec", cls: "c-codec", sorts: [] },
  { key: "camera", head: "Camera", cls: "c-camera", sorts: [] },
  { key: "size", head: "Size", cls: "c-size", sorts: ["largest", "smallest"] },
  { key: "date", head: "Date", cls: "c-date", sorts: ["newest", "oldest"] },
  { key: "drive", head: "Drive", cls: "c-drive", sorts: [] },
];
const DESC_FIRST = new Set(["size", "date", "dur", "res"]);
function sortValue(it, key) {
  switch (key) {
    case "name": case "codec": case "camera": case "drive": return String(it[key] || "").toLowerCase();
    case "kind": return kindLabel(it);
    case "dur": return it.duration_secs !== undefined && it.duration_secs !== null ? it.duration_secs : -1;
    case "res": return (it.width || 0) * (it.height || 0);
    case "size": return it.size || 0;
    case "date": return it.captured_at || it.mtime || 0;
  }
  return 0;
}
function applyClientSort() {
  if (!S.clientSort) return;
  const selected = S.sel >= 0 ? S.items[S.sel] : null;
  const { key, dir } = S.clientSort;
  const sign = dir === "desc" ? -1 : 1;
  S.items = S.items.map((it, i) => [it, i]).sort(([a, ia], [b, ib]) => {
    if (!!a.is_dir !== !!b.is_dir) return a.is_dir ? -1 : 1;
    const va = sortValue(a, key), vb = sortValue(b, key);
    if (va < vb) return -sign;
    if (va > vb) return sign;
    return ia - ib;
  }).map(([it]) => it);
  if (selected) S.sel = S.items.indexOf(selected);
}
function sortedColumn() {
  if (S.clientSort) return S.clientSort;
  const s = effectiveSort();
  return { name: { key: "name", dir: "asc" }, largest: { key: "size", dir: "desc" }, smallest: { key: "size", dir: "asc" },
    newest: { key: "date", dir: "desc" }, oldest: { key: "date", dir: "asc" } }[s] || null;
}
function sortByColumn(key) {
  const col = COLUMNS.find((c) => c.key === key);
  if (col.sorts.length && !isListing()) {
    if (S.sort === col.sorts[0] && col.sorts.length === 1) {
      S.clientSort = { key, dir: S.clientSort && S.clientSort.dir === "desc" ? "asc" : "desc" };
      applyClientSort();
      render();
      return;
    }
    S.clientSort = null;
    S.sort = S.sort === col.sorts[0] && col.sorts[1] ? col.sorts[1] : col.sorts[0];
    $("sort").value = S.sort;
    reload();
    return;
  }
  const dir = S.clientSort && S.clientSort.key === key
    ? (S.clientSort.dir === "desc" ? "asc" : "desc") : (DESC_FIRST.has(key) ? "desc" : "asc");
  S.clientSort = { key, dir };
  applyClientSort();
  render();
  if (!isListing()) loadAll(S.seq);
}

const live = new Map();
let geo = { C: 1, w: 0, t: 0, h: 0 };
let lastView = null, scrolling = false, calmTimer = 0, frameAsked = false;

function layout() {
  const scroller = $("scroller"), n = S.items.length;
  if (S.view === "grid") {
    const A = scroller.clientWidth - 24;
    const C = Math.max(1, Math.floor(A / S.size));
    const w = Math.max(1, Math.floor(A / C));
    const t = Math.round((w - 12) * 0.72);
    geo = { C, w, t, h: t + 40 + 10 };
    $("canvas").style.height = (24 + Math.ceil(n / C) * geo.h) + "px";
  } else {
    geo = { C: 1, w: 0, t: 0, h: 24 };
    $("canvas").style.height = (8 + n * 24) + "px";
    fitColumns();
  }
}
function clearLive() {
  for (const e of live.values()) e.remove();
  live.clear();
}
function visibleRange() {
  const n = S.items.length;
  if (!n) return null;
  const T = $("scroller").scrollTop, H = $("scroller").clientHeight;
  if (S.view === "grid") {
    const r0 = Math.max(0, Math.floor((T - 12) / geo.h) - 3);
    const r1 = Math.ceil((T + H - 12) / geo.h) + 3;
    return [r0 * geo.C, Math.min(n - 1, (r1 + 1) * geo.C - 1)];
  }
  return [Math.max(0, Math.floor((T - 4) / 24) - 12), Math.min(n - 1, Math.ceil((T + H) / 24) + 12)];
}
function paint() {
  const range = visibleRange();
  for (const [i, e] of live) {
    if (!range || i < range[0] || i > range[1]) { e.remove(); live.delete(i); }
  }
  if (!range) return;
  const frag = document.createDocumentFragment();
  const made = [];
  for (let i = range[0]; i <= range[1]; i++) {
    if (live.has(i)) continue;
    const e = S.view === "grid" ? makeCell(i) : makeRow(i);
    live.set(i, e);
    made.push(e);
    frag.append(e);
  }
  $("canvas").append(frag);
  if (S.view === "grid") fitCaptions(made);
  // While the list scrolls, thumbnails wait for it to calm down: fetching and decoding
  // pictures that are gone a moment later costs frames.
  if (!scrolling) for (const e of made) startThumbs(e);
  const ahead = S.view === "grid" ? geo.C * 4 : 60;
  if (range[1] >= S.items.length - 1 - ahead) nextPage();
}
function thumbUrl(it, px, t) {
  let u = `/thumb/${encodeURIComponent(it.id)}?px=${px}`;
  const at = t !== undefined && t !== null ? t : it.moment_ms;
  if (at !== undefined && at !== null) u += `&t=${at}`;
  return u;
}
function glyph(it) {
  const g = el("div", "glyph");
  g.append(icon(kindIcon(it)));
  const e = extOf(it.name);
  if (!it.is_dir && e) g.append(el("span", "", e.toUpperCase()));
  return g;
}
// A thumbnail that asks for its picture only when started, retries twice, then shows the glyph.
function thumbImg(it, url) {
  const img = el("img", "loading");
  img.decoding = "async";
  img.draggable = false;
  img.alt = "";
  img.dataset.src = url;
  let tries = 0;
  img.addEventListener("load", () => img.classList.remove("loading"));
  img.addEventListener("error", () => {
    if (!img.isConnected) return;
    tries++;
    if (tries <= 2) {
      setTimeout(() => { if (img.isConnected) img.src = url + "&retry=" + tries; }, tries * 400);
    } else {
      img.replaceWith(glyph(it));
    }
  });
  return img;
}
function startThumbs(e) {
  for (const img of e.querySelectorAll("img[data-src]")) {
    if (!img.getAttribute("src")) img.src = img.dataset.src;
  }
}
function makeCell(i) {
  const it = S.items[i];
  const k = it.is_dir ? "dir" : isRawVideo(it) ? "braw" : it.kind || "dir";
  const e = el("div", `cell k-${k}` + (i === S.sel ? " sel" : "") + (!it.is_dir && it.online === false ? " offline" : ""));
  e.dataset.i = i;
  e.kvItem = it;
  const col = i % geo.C, row = Math.floor(i / geo.C);
  Object.assign(e.style, { left: 12 + col * geo.w + "px", top: 12 + row * geo.h + "px", width: geo.w + "px", height: geo.h + "px" });
  const th = el("div", "thumb");
  th.style.height = geo.t + "px";
  if (!it.is_dir && it.has_thumbnail) {
    const px = Math.min(512, Math.round(geo.w * (window.devicePixelRatio || 2)));
    th.append(thumbImg(it, thumbUrl(it, px)));
  } else {
    th.append(glyph(it));
  }
  if (!it.is_dir && (it.kind === "video" || it.kind === "audio") && it.duration_secs) th.append(el("span", "badge dur", fmtDuration(it.duration_secs)));
  if (!it.is_dir && it.online === false) {
    const b = el("span", "badge off");
    b.append(icon("plug"), document.createTextNode("Offline"));
    th.append(b);
  }
  if (it.moment_ms !== undefined && it.moment_ms !== null) th.append(el("span", "badge at", "at " + fmtPos(it.moment_ms)));
  const cap = el("div", "cap");
  const name = el("div", "name");
  name.append(el("span", "", it.name));
  // A snippet is filled in once the cell is on the page and its width known (fitCaptions).
  const meta = el("div", it.snippet ? "meta snip" : "meta", it.snippet ? null : metaLine(it));
  cap.append(name, meta);
  e.append(th, cap);
  e.title = tooltip(it);
  return e;
}
function tooltip(it) {
  if (it.is_dir) return it.name;
  let t = `${it.name}\n${it.summary || metaLine(it)}`;
  if (it.online === false) t += `\n${it.drive} isn’t plugged in`;
  return t;
}
function makeRow(i) {
  const it = S.items[i];
  const e = el("div", "row" + (i % 2 ? " alt" : "") + (i === S.sel ? " sel" : "") + (!it.is_dir && it.online === false ? " offline" : ""));
  e.dataset.i = i;
  e.kvItem = it;
  e.style.top = 4 + i * 24 + "px";
  const name = el("div", "col c-name");
  if (!it.is_dir && it.has_thumbnail) {
    const img = thumbImg(it, thumbUrl(it, 128));
    img.classList.add("mini");
    name.append(img);
  } else {
    const ic = icon(kindIcon(it));
    ic.classList.add("mini");
    name.append(ic);
  }
  name.append(el("span", "", it.name));
  if (!it.is_dir && it.online === false) name.append(el("span", "tag", "offline"));
  e.append(name, ...COLUMNS.slice(1).map((c) => el("div", `col ${c.cls}`, cellText(it, c.key))));
  e.title = tooltip(it);
  return e;
}
// The text of a list cell other than the name.
function cellText(it, key) {
  switch (key) {
    case "kind": return kindLabel(it);
    case "dur": return it.is_dir ? "" : fmtDuration(it.duration_secs);
    case "res": return it.is_dir ? "" : fmtRes(it);
    case "codec": return it.codec || "";
    case "camera": return it.camera || "";
    case "size": return it.is_dir ? "—" : fmtSize(it.size);
    case "date": return fmtDay(it.captured_at || it.mtime);
    case "drive": return it.drive || (S.scope.type === "folder" ? driveName(S.scope.drive, S.scope.name) : "");
  }
  return "";
}
// Columns sized from what they hold: each of these takes the width of its longest loaded
// text or of its header, whichever is wider, so that every column shown is whole; a column
// with nothing in it is left out. The widths are style variables the header and the rows
// share.
const SIZED = ["kind", "dur", "res", "codec", "camera", "size", "date", "drive"];
// Too narrow for all of them beside a name column of a useful width, columns give way in
// this order, the least useful first (Size and Date always stay).
const GIVE_WAY = ["camera", "codec", "res", "dur", "drive", "kind"];
const NAME_MIN = 180;
const colWidth = {};
let measurer = null;
function sizeColumns(sorted) {
  const content = $("content");
  if (!measurer) measurer = document.createElement("canvas").getContext("2d");
  const family = getComputedStyle(document.body).fontFamily;
  for (const key of SIZED) {
    measurer.font = `13px ${family}`;
    let w = 0;
    for (const t of new Set(S.items.map((it) => cellText(it, key)))) if (t) w = Math.max(w, measurer.measureText(t).width);
    // The sorted column's header is bold and also holds its arrow.
    measurer.font = `${sorted === key ? "700 " : ""}12px ${family}`;
    const head = measurer.measureText(COLUMNS.find((c) => c.key === key).head).width + (sorted === key ? 18 : 0);
    // Cell padding, and a pixel for rounding.
    colWidth[key] = w ? Math.ceil(Math.max(w, head)) + 13 : 0;
    content.style.setProperty(`--w-${key}`, colWidth[key] + "px");
  }
}
function fitColumns() {
  const sc = $("scroller"), content = $("content");
  const room = sc.clientWidth - 16 - NAME_MIN;
  const off = new Set(SIZED.filter((k) => !colWidth[k]));
  let need = SIZED.reduce((n, k) => n + colWidth[k], 0);
  for (const k of GIVE_WAY) {
    if (need <= room) break;
    if (!off.has(k)) { off.add(k); need -= colWidth[k]; }
  }
  for (const k of SIZED) content.classList.toggle(`off-${k}`, off.has(k));
  // The header also spans the scroll bar: its columns end where the rows' do.
  $("list-head").style.paddingRight = 8 + sc.offsetWidth - sc.clientWidth + "px";
}
function renderListHead() {
  const head = $("list-head");
  head.hidden = S.view !== "list";
  head.replaceChildren();
  if (S.view !== "list") return;
  const sc = sortedColumn();
  sizeColumns(sc && sc.key);
  for (const c of COLUMNS) {
    const d = el("div", `col ${c.cls}`, c.head);
    d.dataset.col = c.key;
    if (sc && sc.key === c.key) {
      d.classList.add("sorted");
      const ch = icon("chev");
      if (sc.dir === "asc") ch.style.transform = "rotate(180deg)";
      d.append(ch);
    }
    d.addEventListener("click", () => sortByColumn(c.key));
    head.append(d);
  }
}
function renderContent() {
  if (lastView !== S.view) { clearLive(); lastView = S.view; }
  renderListHead();
  layout();
  clearLive();
  paint();
  renderEmpty();
  renderStatusLeft();
  placeInspector();
}
// Example searches, the first by meaning (offered only where search by meaning is on).
const EXAMPLES = [
  ["night street neon", "what’s in the shot"],
  ["C002", "part of a file name"],
  ["kind:video camera:pocket", "clips from one camera"],
  ["duration:>1m res:4k", "long 4K clips"],
  ["codec:prores after:2024-07", "ProRes since July 2024"],
  ["kind:audio -tag:music", "sound without music"],
];
const examples = () => (S.semantic === true ? EXAMPLES : EXAMPLES.slice(1));
function examplesBox() {
  const box = el("div", "examples");
  for (const [q, why] of examples()) {
    const b = el("button", "", q);
    b.title = why;
    b.addEventListener("click", () => setQuery(q));
    box.append(b);
  }
  return box;
}
function renderEmpty() {
  const box = $("empty");
  box.replaceChildren();
  if (S.items.length || S.loading) { box.hidden = true; return; }
  box.hidden = false;
  const uq = userQuery();
  let head, text, examples = false;
  if (S.error !== null) { head = "Couldn’t search"; text = S.error; }
  else if (uq) {
    head = `No results for “${uq}”`;
    text = S.mode === "keyword" && S.semantic === true ? "Keyword looks at names, folders, details and tags. Try Auto or Meaning to search what’s in the shot."
      : "Try fewer words, a different filter, or search everywhere.";
    examples = true;
  } else if (S.scope.type === "folder") { head = "This folder is empty"; text = "Nothing here was indexed."; }
  else if (S.scope.id === "all") { head = "Nothing indexed yet"; text = "Plug in a drive and Kelvarun will catalogue it in the background."; }
  else { head = `No ${section(S.scope.id).label.toLowerCase()} yet`; text = "Search everything, or try one of these:"; examples = true; }
  box.append(el("h3", "", head), el("div", "", text));
  if (examples) box.append(examplesBox());
}
function renderStatusLeft() {
  const it = S.items[S.sel];
  let t = "";
  if (it) {
    if (it.is_dir) t = it.name;
    else {
      t = `${it.name} — ${fmtSize(it.size)}`;
      if (it.online === false) t += ` — on ${it.drive} (not plugged in)`;
    }
  }
  $("status-left").textContent = t;
  $("status-left").title = t;
}
function renderFilterBar() {
  for (const b of $("view-seg").children) b.classList.toggle("on", b.dataset.view === S.view);
  for (const b of $("mode-seg").children) {
    b.classList.toggle("on", b.dataset.mode === S.mode);
    if (b.dataset.mode === "semantic") {
      b.disabled = S.semantic === false;
      b.title = S.semantic !== false ? "What’s in the picture, from the on-device model"
        : S.modelError ? `Search by meaning needs the on-device model, which couldn’t be loaded (${S.modelError})`
        : "Search by meaning needs the on-device model, which isn’t installed";
    }
  }
  const inFolderSearch = S.scope.type === "folder" && !!userQuery();
  $("scope").hidden = !inFolderSearch;
  if (inFolderSearch) {
    const parts = S.scope.path ? S.scope.path.split("/") : [];
    $("scope-here").textContent = `“${parts.length ? parts[parts.length - 1] : driveName(S.scope.drive, S.scope.name)}”`;
    for (const b of $("scope").children) b.classList.toggle("on", (b.dataset.here === "1") === S.searchHere);
  }
  let count = "";
  if (S.loading && !S.items.length) count = isListing() ? "Loading…" : "Searching…";
  else if (S.error === null) count = `${fmtNumber(S.items.length)}${S.more ? "+" : ""} ${S.items.length === 1 ? "item" : "items"}`;
  $("count").textContent = count;
  $("notice").hidden = S.notice === null || S.error !== null;
  $("notice").textContent = S.notice || "";
  $("size").hidden = S.view !== "grid";
  $("size").value = S.size;
  $("sort").value = S.sort;
  $("sort").disabled = isListing();
  $("search").classList.toggle("has-query", S.chips.length > 0 || $("q").value.length > 0);
  document.body.classList.toggle("no-inspector", !S.inspector);
  $("toggle-inspector").classList.toggle("on", inspectorShown());
}
function render() {
  renderTitle();
  renderFilterBar();
  renderContent();
}

// ---------- selection, keyboard and mouse ----------

function select(i, scroll = true) {
  if (i < 0 || i >= S.items.length) return;
  const old = live.get(S.sel);
  if (old) old.classList.remove("sel");
  S.sel = i;
  const e = live.get(i);
  if (e) e.classList.add("sel");
  if (scroll) scrollIntoView(i);
  renderStatusLeft();
  placeInspector();
  scheduleInspector();
}
function scrollIntoView(i) {
  const sc = $("scroller");
  const top = S.view === "grid" ? 12 + Math.floor(i / geo.C) * geo.h : 4 + i * 24;
  const bottom = top + (S.view === "grid" ? geo.h : 24);
  if (top < sc.scrollTop) sc.scrollTop = top - 8;
  else if (bottom > sc.scrollTop + sc.clientHeight) sc.scrollTop = bottom - sc.clientHeight + 8;
}
function move(d) {
  if (!S.items.length) return;
  if (S.sel < 0) { select(0); return; }
  select(Math.max(0, Math.min(S.items.length - 1, S.sel + d)));
}
function activate(it) {
  if (!it) return;
  if (it.is_dir) openFolder(S.scope.type === "folder" ? S.scope.drive : it.drive_key, it.path);
  else doAction("open", it);
}
function setView(v) {
  if (v === S.view) return;
  S.view = v;
  savePrefs();
  render();
  if (S.sel >= 0) scrollIntoView(S.sel);
}
function setSize(px) {
  S.size = Math.max(96, Math.min(320, px));
  savePrefs();
  $("size").value = S.size;
  if (S.view === "grid") { layout(); clearLive(); paint(); if (S.sel >= 0) scrollIntoView(S.sel); }
}

let press = null;
function itemIndexOf(target) {
  const e = target.closest && target.closest(".cell, .row");
  return e ? Number(e.dataset.i) : -1;
}
function setupResults() {
  const sc = $("scroller");
  sc.addEventListener("scroll", () => {
    scrolling = true;
    if (!frameAsked) { frameAsked = true; requestAnimationFrame(() => { frameAsked = false; paint(); }); }
    clearTimeout(calmTimer);
    calmTimer = setTimeout(() => { scrolling = false; for (const e of live.values()) startThumbs(e); }, 90);
  });
  new ResizeObserver(() => {
    layout();
    clearLive();
    paint();
    // The inspector came or went for the selection: the selected item stays in view.
    if (keepSelInView && S.sel >= 0) scrollIntoView(S.sel);
    keepSelInView = false;
  }).observe(sc);
  const toolbar = new ResizeObserver(() => { fitTitle(); fitChips(); });
  toolbar.observe($("toolbar"));
  toolbar.observe($("search"));
  sc.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0) return;
    $("content").focus({ preventScroll: true });
    const i = itemIndexOf(ev.target);
    if (i < 0) return;
    select(i, false);
    press = { x: ev.clientX, y: ev.clientY, i, dragged: false };
  });
  document.addEventListener("mousemove", (ev) => {
    if (!press) return;
    if (!(ev.buttons & 1)) { press = null; return; }
    if (press.dragged || Math.hypot(ev.clientX - press.x, ev.clientY - press.y) < 5) return;
    press.dragged = true;
    const it = S.items[press.i];
    if (!it || it.is_dir) return;
    if (it.online === false) toast(`Plug in ${it.drive} to drag this file into another app`);
    else post({ cmd: "drag_file", id: it.id });
  });
  document.addEventListener("mouseup", () => { press = null; });
  sc.addEventListener("dblclick", (ev) => {
    const i = itemIndexOf(ev.target);
    if (i >= 0) activate(S.items[i]);
  });
  sc.addEventListener("contextmenu", (ev) => {
    const i = itemIndexOf(ev.target);
    if (i < 0) return;
    select(i, false);
    if (!S.items[i].is_dir) post({ cmd: "context", id: S.items[i].id });
  });
  $("content").addEventListener("mousedown", (ev) => {
    if (ev.target === $("content") || ev.target === sc || ev.target === $("canvas")) $("content").focus({ preventScroll: true });
  });
}
function setupWindow() {
  document.addEventListener("contextmenu", (ev) => {
    const t = ev.target;
    if (t.closest && (t.closest("input, textarea") || t.closest("#inspector-body"))) return;
    ev.preventDefault();
  });
  document.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0) return;
    const t = ev.target;
    if (!t.closest || !t.closest(".drag")) return;
    if (t.closest("button, input, select, .crumb, .seg, #search, #nav li")) return;
    post(ev.detail === 2 ? { cmd: "zoom" } : { cmd: "drag_window" });
  });
  window.addEventListener("blur", () => document.body.classList.add("inactive"));
  window.addEventListener("focus", () => document.body.classList.remove("inactive"));
}
const typing = () => {
  const a = document.activeElement;
  return !!a && ["INPUT", "SELECT", "TEXTAREA"].includes(a.tagName);
};
// Linux desktops keep the Super key for themselves: there Control is the command key.
const CTRL_IS_COMMAND = /Linux/.test(navigator.platform || "");
function onKey(ev) {
  const cmd = (ev.metaKey && !ev.ctrlKey) || (CTRL_IS_COMMAND && ev.ctrlKey && !ev.metaKey);
  if (cmd) {
    let name = null;
    const k = ev.key;
    if (k === "f" || k === "F") name = "find";
    else if (k === "1") name = "view-grid";
    else if (k === "2") name = "view-list";
    else if (ev.altKey && (ev.code === "KeyI" || k === "i" || k === "ˆ")) name = "inspector";
    else if (ev.altKey && (ev.code === "KeyC" || k === "c" || k === "ç")) name = "copy_path";
    else if (k === "r") name = "reveal";
    else if (k === "o" || k === "ArrowDown") name = "open";
    else if (k === "y") name = "quicklook";
    else if (k === "[") name = "back";
    else if (k === "]") name = "forward";
    else if (k === "=" || k === "+") name = "bigger";
    else if (k === "-") name = "smaller";
    else if (k === "ArrowUp") name = "parent";
    if (!name) return;
    if (typing() && !["find", "view-grid", "view-list", "inspector"].includes(name)) return;
    ev.preventDefault();
    command(name);
    return;
  }
  if (!$("peek").hidden && (ev.key === "Escape" || ev.key === " ")) { ev.preventDefault(); closePeek(); return; }
  if (typing()) return;
  const it = S.items[S.sel];
  switch (ev.key) {
    case "ArrowRight": if (S.view === "grid") { ev.preventDefault(); move(1); } return;
    case "ArrowLeft": if (S.view === "grid") { ev.preventDefault(); move(-1); } return;
    case "ArrowDown": ev.preventDefault(); move(S.view === "grid" ? geo.C : 1); return;
    case "ArrowUp": ev.preventDefault(); move(S.view === "grid" ? -geo.C : -1); return;
    case "Home": ev.preventDefault(); select(0); return;
    case "End": ev.preventDefault(); select(S.items.length - 1); return;
    case "PageDown": case "PageUp": {
      ev.preventDefault();
      const step = Math.max(1, Math.floor($("scroller").clientHeight / geo.h)) * geo.C;
      move(ev.key === "PageDown" ? step : -step);
      return;
    }
    case "Enter": ev.preventDefault(); activate(it); return;
    case " ": ev.preventDefault(); if (it && !it.is_dir) doAction("quicklook", it); return;
    case "Escape": if (!$("suggest").hidden) hideSuggest(); return;
  }
  if (ev.key.length === 1 && !ev.altKey && !ev.ctrlKey && !ev.metaKey) $("q").focus();
}

// ---------- inspector ----------

// In a narrow window the empty inspector gives its room to the results until something
// is selected or the user asks for it.
const NARROW = window.matchMedia("(max-width: 1000px)");
let inspectorAsked = false, keepSelInView = false;
function placeInspector() {
  const away = S.inspector && !inspectorAsked && !S.items[S.sel];
  if (document.body.classList.contains("inspector-away") === away) return;
  document.body.classList.toggle("inspector-away", away);
  $("toggle-inspector").classList.toggle("on", inspectorShown());
  if (NARROW.matches) keepSelInView = true;
}
const inspectorShown = () => S.inspector && !(NARROW.matches && document.body.classList.contains("inspector-away"));

let inspectorTimer = 0, inspectorToken = 0;
function scheduleInspector() {
  clearTimeout(inspectorTimer);
  inspectorTimer = setTimeout(loadInspector, 80);
}
async function loadInspector() {
  placeInspector();
  if (!S.inspector) return;
  const token = ++inspectorToken;
  const it = S.items[S.sel];
  const body = $("inspector-body");
  if (!it) {
    body.replaceChildren();
    if (S.items.length) body.append(el("div", "hint", "Select a file to see everything about it"));
    return;
  }
  if (it.is_dir) { inspectFolder(it); return; }
  inspectFile(it, null);
  const a = await api(`/api/file?id=${encodeURIComponent(it.id)}`);
  // A file the index no longer holds: the view is read again once the status says so.
  if (a.error !== undefined) pollStatus();
  if (token !== inspectorToken || a.error !== undefined) return;
  inspectFile(it, a);
}
function section_(title) {
  const s = el("div", "sec");
  s.append(el("h4", "", title));
  return s;
}
function infoTable(rows) {
  const t = el("table", "info");
  for (const [k, v] of rows) {
    if (v === undefined || v === null || v === "") continue;
    const tr = el("tr");
    tr.append(el("th", "", k), el("td", "", v));
    t.append(tr);
  }
  return t;
}
function inspectFolder(it) {
  const body = $("inspector-body");
  body.replaceChildren();
  const pv = el("div", "pv k-dir");
  pv.append(glyph(it));
  const open = el("button", "primary", "Open Folder");
  open.addEventListener("click", () => activate(it));
  const acts = el("div", "actions");
  acts.append(open);
  body.append(pv, el("div", "i-name", it.name), acts);
  if (it.mtime) {
    const s = section_("Information");
    s.append(infoTable([["Modified", fmtDate(it.mtime)]]));
    body.append(s);
  }
}
const DETAIL_ORDER = ["Format", "Dimensions", "Duration", "Frame rate", "Codec", "Audio", "Camera", "Lens", "ISO", "Captured", "Location"];
const STAGE = { done: "done", pending: "waiting", failed: "failed", not_applicable: "—" };
const stageWord = (s) => (s in STAGE ? STAGE[s] : s);
function tagText(t) {
  if (Array.isArray(t)) return String(t[0]);
  if (t && typeof t === "object") return String(t.tag);
  return String(t);
}
function inspectFile(it, a) {
  const body = $("inspector-body");
  const keepScroll = body.scrollTop;
  body.replaceChildren();
  const online = a ? !!a.local_path : it.online !== false;
  // Its drive is plugged in, but the file isn't where the index has it.
  const gone = !!(a && a.gone);
  // Something is at its path on its plugged-in drive, but it can't be reached.
  const unreachable = !gone && !!(a && a.unreachable);
  const file = (a && a.file) || {};
  const moments = (a && a.moments) || {};
  const frames = Array.isArray(moments.frames) ? moments.frames : [];
  const texts = Array.isArray(moments.texts) ? moments.texts : [];
  let at = it.moment_ms !== undefined && it.moment_ms !== null ? it.moment_ms : null;

  // Preview box.
  const pv = el("div", "pv k-" + (it.kind || "file"));
  pv.title = "Preview (Space)";
  pv.addEventListener("dblclick", () => doAction("quicklook", it));
  const show = (t) => {
    pv.replaceChildren();
    if (!it.has_thumbnail && !(frames.length && t !== null && t !== undefined)) pv.append(glyph(it));
    else {
      const img = el("img");
      img.alt = "";
      img.draggable = false;
      img.addEventListener("error", () => img.replaceWith(glyph(it)));
      img.src = thumbUrl(it, 512, t);
      pv.append(img);
      if (online && (t === null || t === undefined) && ["image", "raw_image", "video"].includes(it.kind)) {
        const big = new Image();
        big.onload = () => { if (img.isConnected) img.src = big.src; };
        big.src = thumbUrl(it, 1200, t);
      }
    }
    if ((it.kind === "video" || it.kind === "audio") && it.duration_secs) {
      pv.append(el("span", "badge dur", t !== null && t !== undefined ? `${fmtPos(t)} / ${fmtDuration(it.duration_secs)}` : fmtDuration(it.duration_secs)));
    }
  };
  show(at);
  body.append(pv, el("div", "i-name", it.name));

  const parts = (it.path || "").split("/");
  parts.pop();
  const where = el("div", "i-where", [it.drive, ...parts].join(" › "));
  where.title = "Show this folder";
  where.addEventListener("click", () => showFolderOf(it));
  body.append(where);

  if (gone) {
    const b = el("div", "banner");
    b.append(icon("reveal"), el("span", "", `This file was moved or deleted since ${it.drive} was indexed. Kelvarun is looking at its folder again.`));
    body.append(b);
  } else if (unreachable) {
    const b = el("div", "banner");
    b.append(icon("reveal"), el("span", "", `Kelvarun can’t reach this file on ${it.drive}: it can’t be read, or it leads off the drive.`));
    body.append(b);
  } else if (!online) {
    const b = el("div", "banner");
    b.append(icon("plug"), el("span", "", `Plug in ${it.drive} to open, preview or drag this file. Its details and thumbnail stay here while it’s away.`));
    body.append(b);
  }

  const acts = el("div", "actions");
  const mk = (label, ic, action, title, primary) => {
    const b = el("button", primary ? "primary" : "");
    if (ic) b.append(icon(ic));
    if (label) b.append(document.createTextNode(label));
    b.title = title || "";
    b.dataset.action = action;
    if (gone && action !== "copy_path") {
      b.title = "This file was moved or deleted";
      b.disabled = true;
    } else if (unreachable && action !== "copy_path") {
      b.title = `Kelvarun can’t reach this file on ${it.drive}`;
      b.disabled = true;
    } else if (!online && action !== "copy_path") {
      b.title = `Plug in ${it.drive} to open`;
      if (action !== "quicklook") b.disabled = true;
    }
    b.addEventListener("click", () => doAction(action, it));
    acts.append(b);
    return b;
  };
  mk("Open", null, "open", "", true);
  const ow = mk("Open With", null, "open_with", "");
  ow.id = "open-with";
  ow.append(icon("chev"));
  mk("", "eye", "quicklook", "Preview (Space)");
  mk("", "reveal", "reveal", "Reveal in Files (Ctrl+R)");
  mk("", "copy", "copy_path", "Copy Path (Ctrl+Alt+C)");
  body.append(acts);

  // Moments.
  let markFrame = () => {};
  if (frames.length) {
    const s = section_("Moments");
    const strip = el("div", "strip");
    const buttons = frames.map((f) => {
      const t = f.t_ms || 0;
      const b = el("button");
      const img = el("img");
      img.alt = "";
      img.loading = "lazy";
      img.draggable = false;
      img.src = thumbUrl(it, 256, t);
      b.append(img, el("span", "", fmtPos(t)));
      b.addEventListener("click", () => { at = t; markFrame(); show(t); });
      strip.append(b);
      return [b, t];
    });
    markFrame = () => {
      let best = -1, bestD = Infinity;
      buttons.forEach(([, t], i) => { const d = Math.abs(t - (at || 0)); if (d < bestD) { bestD = d; best = i; } });
      buttons.forEach(([b], i) => b.classList.toggle("on", at !== null && i === best));
    };
    markFrame();
    s.append(strip);
    body.append(s);
  }

  const speech = texts.filter((x) => x.source === "speech");
  const ocr = texts.filter((x) => x.source !== "speech");
  if (speech.length) {
    const s = section_("Transcript");
    const list = el("div", "lines");
    let marked = null;
    for (const x of speech) {
      const start = x.t_ms !== undefined && x.t_ms !== null ? x.t_ms : null;
      const end = x.end_ms !== undefined && x.end_ms !== null ? x.end_ms : (start !== null ? start + 1 : null);
      const line = el("div", "line");
      line.append(el("span", "t", fmtPos(start || 0)), el("span", "", x.text));
      if (at !== null && start !== null && at >= start && at < end) { line.classList.add("on"); marked = marked || line; }
      line.addEventListener("click", () => {
        for (const l of list.children) l.classList.remove("on");
        line.classList.add("on");
        if (start !== null) { at = start; markFrame(); show(start); }
      });
      list.append(line);
    }
    s.append(list);
    body.append(s);
    if (marked) requestAnimationFrame(() => { list.scrollTop = marked.offsetTop - list.clientHeight / 2; });
  }
  if (ocr.length) {
    const s = section_("Text in picture");
    const list = el("div", "lines");
    for (const x of ocr) {
      const t = x.t_ms !== undefined && x.t_ms !== null ? x.t_ms : null;
      const line = el("div", "line");
      line.append(el("span", "t", t !== null ? fmtPos(t) : ""), el("span", "", x.text));
      line.addEventListener("click", () => { if (t !== null) { at = t; markFrame(); show(t); } });
      list.append(line);
    }
    s.append(list);
    body.append(s);
  }
  if (it.snippet && !speech.length && !ocr.length) {
    const s = section_(at !== null ? `Match at ${fmtPos(at)}` : "Match");
    const m = el("div");
    m.append(...quotedSnippet(it.snippet));
    s.append(m);
    body.append(s);
  }

  // Information.
  const details = (a && a.details && typeof a.details === "object") ? a.details : {};
  const rows = [["Kind", kindLabel(it)], ["Size", fmtSize(it.size)]];
  for (const k of DETAIL_ORDER) if (details[k] !== undefined) rows.push([k, String(details[k])]);
  if (!a) {
    rows.push(["Dimensions", fmtRes(it)], ["Duration", fmtDuration(it.duration_secs)], ["Codec", it.codec], ["Camera", it.camera]);
  }
  for (const k of Object.keys(details).filter((k) => !DETAIL_ORDER.includes(k)).sort()) rows.push([k, String(details[k])]);
  rows.push(["Modified", fmtDate(it.mtime)]);
  if (file.first_seen) rows.push(["Indexed", fmtDate(file.first_seen)]);
  rows.push(["Drive", it.drive + (it.online === false ? " (not plugged in)" : "")]);
  if (a && a.local_path) rows.push(["Path", a.local_path]);
  const info = section_("Information");
  info.append(infoTable(rows));
  body.append(info);

  const tags = Array.isArray(file.tags) ? file.tags.slice(0, 24).map(tagText) : [];
  if (tags.length) {
    const s = section_("Tags");
    const box = el("div", "tags");
    for (const t of tags) {
      const b = el("button", "", t);
      b.title = `Find more tagged “${t}”`;
      b.addEventListener("click", () => addChip("tag:" + quote(t)));
      box.append(b);
    }
    s.append(box);
    body.append(s);
  }
  if (a && file.metadata !== undefined) {
    const s = section_("Index");
    // Without the model nothing waits for it: the file is read for meaning once one is
    // installed, or once the one installed loads.
    const meaning = S.semantic !== false || file.embedding !== "pending" ? stageWord(file.embedding)
      : S.modelError ? `off (the model couldn’t be loaded: ${S.modelError})` : "off (no model installed)";
    s.append(el("div", "", `Details ${stageWord(file.metadata)} · thumbnail ${stageWord(file.preview)} · search by meaning ${meaning}`));
    if (file.error) s.append(el("div", "err", file.error));
    body.append(s);
  }
  body.scrollTop = keepScroll;
}

// ---------- file actions, commands, preview and toast ----------

async function doAction(action, item) {
  const it = item || S.items[S.sel];
  if (!it || it.is_dir) return;
  if (action === "open_with") {
    const b = $("open-with");
    // Beside the inspector's button while it shows; else the host opens it at the pointer.
    if (b && b.isConnected && b.getClientRects().length) {
      const r = b.getBoundingClientRect();
      post({ cmd: "open_with_menu", id: it.id, x: r.left, y: r.bottom + 4 });
    } else {
      post({ cmd: "open_with_menu", id: it.id });
    }
    return;
  }
  if (it.online === false && action !== "copy_path") {
    if (action === "quicklook") { peek(it); return; }
    toast(`Plug in ${it.drive} to ${action === "reveal" ? "show this in Files" : "open this"}`);
    return;
  }
  if (action === "quicklook" && !$("peek").hidden) { closePeek(); return; }
  const a = await api(`/api/action?action=${encodeURIComponent(action)}&id=${encodeURIComponent(it.id)}`, { method: "POST" });
  if (a.error !== undefined) {
    toast(String(a.error));
    pollStatus();
  } else if (action === "copy_path") toast("Path copied");
}
const lastRun = new Map();
function command(name) {
  const now = performance.now();
  if (lastRun.has(name) && now - lastRun.get(name) < 150) return;
  lastRun.set(name, now);
  switch (name) {
    case "open": activate(S.items[S.sel]); break;
    case "open_with": case "quicklook": case "reveal": case "copy_path": doAction(name); break;
    case "find": $("q").focus(); $("q").select(); break;
    case "view-grid": setView("grid"); break;
    case "view-list": setView("list"); break;
    case "bigger": setSize(S.size + 24); break;
    case "smaller": setSize(S.size - 24); break;
    case "inspector":
      if (S.inspector && !inspectorShown()) {
        inspectorAsked = true;
        placeInspector();
        loadInspector();
        break;
      }
      S.inspector = !S.inspector;
      inspectorAsked = false;
      placeInspector();
      savePrefs();
      renderFilterBar();
      requestAnimationFrame(() => { layout(); clearLive(); paint(); });
      if (S.inspector) loadInspector();
      break;
    case "parent": goParent(); break;
    case "back": goBack(); break;
    case "forward": goForward(); break;
  }
}
function peek(it) {
  const p = $("peek");
  if (!p.hidden) { closePeek(); return; }
  const img = p.querySelector("img");
  if (it.has_thumbnail) { img.hidden = false; img.src = thumbUrl(it, 1600); } else { img.hidden = true; img.removeAttribute("src"); }
  const cap = p.querySelector(".peek-caption");
  cap.replaceChildren(el("div", "", it.name), el("small", "", `${it.drive} isn’t plugged in — this is the saved preview`));
  p.hidden = false;
}
function closePeek() { $("peek").hidden = true; }
let toastTimer = 0;
function toast(text) {
  const t = $("toast");
  t.textContent = String(text);
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 2600);
}

// ---------- search field, chips and suggestions ----------

const KEYS = [
  ["kind", "Kind", "video, photo, raw, audio, doc"], ["camera", "Camera", "camera model contains"],
  ["lens", "Lens", "lens contains"], ["codec", "Codec", "prores, h.264, braw…"], ["res", "Resolution", "4k, >=1080p, hd"],
  ["duration", "Duration", ">1m30s, <10s, 1m..5m"], ["iso", "ISO", ">=800, 100..400"],
  ["after", "After", "2024-07-01, 2024-07, 2024"], ["before", "Before", "2024-08"], ["tag", "Tag", "beach, interview"],
  ["in", "In folder", "\"Workshop R26\", /DCIM"], ["drive", "Drive", "drive name"], ["ext", "Type", "braw, mov, wav"],
  ["fps", "FPS", "24, >30"], ["size", "Size", ">1GB, <500MB"], ["name", "Name", "file name contains"],
  ["online", "Online", "yes, no"], ["sort", "Sort", "newest, oldest, largest, name"],
];
const LABELS = Object.fromEntries([...KEYS.map(([k, l]) => [k, l]), ["format", "Format"], ["width", "Width"], ["height", "Height"], ["date", "Date"]]);
const VALUES = {
  kind: ["video", "photo", "raw", "audio", "doc"], res: ["4k", "6k", "8k", "1080p", "720p", ">=4k", ">=1080p"],
  duration: [">10s", ">1m", ">5m", "<30s", "1m..5m"], iso: [">=800", ">=1600", "<=400"],
  fps: ["24", "25", "30", "50", "60", ">60"], size: [">1GB", ">10GB", "<100MB"], online: ["yes", "no"],
  sort: ["newest", "oldest", "largest", "smallest", "name"],
};
function tokens(text) {
  const out = [];
  let cur = null, inQ = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (!inQ && /\s/.test(c)) {
      if (cur) { cur.end = i; out.push(cur); cur = null; }
      continue;
    }
    if (!cur) cur = { text: "", start: i, end: i, open: false };
    if (c === '"') inQ = !inQ;
    cur.text += c;
  }
  if (cur) { cur.end = text.length; cur.open = inQ; out.push(cur); }
  return out;
}
function filterToken(t) {
  const m = /^(-?)([A-Za-z]+):(.+)$/s.exec(t);
  if (!m || !(m[2].toLowerCase() in LABELS)) return null;
  if ((m[3].match(/"/g) || []).length % 2) return null;
  return { raw: t, neg: m[1] === "-", key: m[2].toLowerCase(), value: m[3].replace(/"/g, "") };
}
let picked = -1;
const chipText = (c) => `${c.neg ? "not " : ""}${LABELS[c.key]} ${c.value}`;
function renderChips() {
  const box = $("chips");
  box.replaceChildren();
  const more = el("span", "more");
  more.addEventListener("mousedown", (ev) => ev.preventDefault());
  more.addEventListener("click", (ev) => { ev.stopPropagation(); showMoreChips(); });
  S.chips.forEach((c, i) => {
    const chip = el("span", "chip" + (c.neg ? " neg" : "") + (i === picked ? " picked" : ""));
    chip.title = c.raw;
    chip.append(el("b", "", (c.neg ? "not " : "") + LABELS[c.key]), el("span", "", c.value));
    const x = el("button");
    x.title = "Remove";
    x.append(icon("x"));
    x.addEventListener("mousedown", (ev) => ev.preventDefault());
    x.addEventListener("click", (ev) => { ev.stopPropagation(); removeChip(i); });
    chip.addEventListener("click", () => editChip(i));
    chip.append(x);
    box.append(chip);
  });
  box.append(more);
  const field = $("search");
  field.classList.toggle("has-query", S.chips.length > 0 || $("q").value.length > 0);
  field.classList.toggle("has-chips", S.chips.length > 0);
  fitChips();
}
// The field asks for the room its chips need (the style sheet bounds it); the chips it
// still has no room for, the last ones, are counted in one chip after those shown, "+N",
// which lists them: every chip shown is whole, and the first always shows.
function fitChips() {
  const box = $("chips"), more = box.querySelector(".more");
  if (!more) return;
  const chips = [...box.querySelectorAll(".chip")];
  for (const c of chips) c.hidden = false;
  more.hidden = true;
  const field = $("search"), q = $("q");
  const need = field.offsetWidth - box.clientWidth + box.scrollWidth - q.offsetWidth + (parseFloat(getComputedStyle(q).minWidth) || 0);
  field.style.setProperty("--field-need", Math.ceil(need) + "px");
  let n = 0;
  while (n < chips.length - 1 && box.scrollWidth > box.clientWidth) {
    chips[chips.length - 1 - n++].hidden = true;
    more.hidden = false;
    more.textContent = `+${n}`;
  }
  more.title = S.chips.slice(S.chips.length - n).map(chipText).join(", ");
}
// The chips counted in "+N", listed under the field; choosing one edits it.
function showMoreChips() {
  const q = $("q");
  // Taking the focus may leave fewer chips room: count them after.
  if (document.activeElement !== q) q.focus();
  const n = [...$("chips").querySelectorAll(".chip")].filter((c) => c.hidden).length;
  hl = -1;
  const first = S.chips.length - n;
  showSuggest(S.chips.slice(first).map((c, i) => ({ label: c.raw, hint: chipText(c), chip: first + i })));
}
function removeChip(i) { S.chips.splice(i, 1); picked = -1; renderChips(); reload(); }
function editChip(i) {
  const [c] = S.chips.splice(i, 1);
  picked = -1;
  const q = $("q");
  q.value = q.value ? q.value.replace(/\s+$/, "") + " " + c.raw : c.raw;
  S.text = q.value;
  renderChips();
  q.focus();
  q.setSelectionRange(q.value.length, q.value.length);
}
function addChip(raw) {
  const f = filterToken(raw);
  if (!f) return;
  S.chips = S.chips.filter((c) => c.raw !== raw);
  S.chips.push(f);
  renderChips();
  reload();
}
function chipify(all) {
  const q = $("q"), text = q.value;
  const rest = [];
  let made = 0;
  for (const t of tokens(text)) {
    const finished = all || t.end < text.length;
    const f = finished && !t.open ? filterToken(t.text) : null;
    if (f) { S.chips.push(f); made++; } else rest.push(t.text);
  }
  if (made) {
    q.value = rest.join(" ") + (/\s$/.test(text) && rest.length ? " " : "");
    renderChips();
  }
  S.text = q.value;
  return made;
}
function setQuery(q) {
  S.chips = [];
  $("q").value = q;
  chipify(true);
  renderChips();
  hideSuggest();
  if (S.scope.type === "section" && S.scope.id !== "all") navigate({ type: "section", id: "all" }, true, true);
  else reload();
}
function clearSearch() {
  S.chips = []; $("q").value = ""; S.text = ""; picked = -1;
  renderChips();
  updateSuggest();
  reload();
}
let rows = [], hl = -1;
function hideSuggest() { $("suggest").hidden = true; rows = []; hl = -1; }
function showSuggest(items, head, foot) {
  const box = $("suggest");
  rows = items;
  box.replaceChildren();
  if (head) box.append(el("div", "head", head));
  items.forEach((r, i) => {
    const o = el("div", "opt" + (i === hl ? " hl" : ""));
    o.setAttribute("role", "option");
    o.append(el("span", "v", r.label));
    if (r.hint) o.append(el("span", "h", r.hint));
    o.addEventListener("mousedown", (ev) => { ev.preventDefault(); accept(i); });
    box.append(o);
  });
  if (foot) box.append(el("div", "foot", foot));
  const f = $("search").getBoundingClientRect();
  box.style.left = Math.min(Math.max(8, f.left), window.innerWidth - 528) + "px";
  box.style.top = f.bottom + 6 + "px";
  box.style.width = Math.max(340, f.width) + "px";
  box.hidden = false;
}
function highlight(d) {
  if (!rows.length) return;
  hl = hl < 0 ? (d > 0 ? 0 : rows.length - 1) : (hl + d + rows.length) % rows.length;
  const opts = $("suggest").querySelectorAll(".opt");
  opts.forEach((o, i) => o.classList.toggle("hl", i === hl));
  if (opts[hl]) opts[hl].scrollIntoView({ block: "nearest" });
}
function showExamples() {
  hl = -1;
  showSuggest(examples().map(([q, why]) => ({ label: q, hint: why, example: q })),
    S.semantic === true ? "Search by name, by what’s in the shot, or with filters" : "Search by name or with filters",
    "Filters: " + KEYS.slice(0, 13).map(([k]) => k + ":").join("  "));
}
function currentToken() {
  const q = $("q"), caret = q.selectionStart == null ? q.value.length : q.selectionStart;
  let start = caret;
  while (start > 0 && !/\s/.test(q.value[start - 1])) start--;
  return { start, caret, text: q.value.slice(start, caret) };
}
function monthsBack() {
  const d = new Date(), out = [];
  for (let i = 0; i < 4; i++) {
    const m = new Date(d.getFullYear(), d.getMonth() - i, 1);
    out.push(`${m.getFullYear()}-${pad2(m.getMonth() + 1)}`);
  }
  out.push(String(d.getFullYear()), String(d.getFullYear() - 1));
  return out;
}
function updateSuggest() {
  const q = $("q");
  if (document.activeElement !== q) { hideSuggest(); return; }
  if (!q.value.trim() && !S.chips.length) { showExamples(); return; }
  const tok = currentToken();
  const m = /^(-?)([A-Za-z]*)(:?)(.*)$/s.exec(tok.text);
  let items = [];
  if (m && m[2] && !m[3]) {
    const letters = m[2].toLowerCase();
    items = KEYS.filter(([k]) => k.startsWith(letters)).map(([k, , hint]) => ({ label: `${m[1]}${k}:`, hint, insert: `${m[1]}${k}:` }));
  } else if (m && m[2] && m[3]) {
    const key = m[2].toLowerCase(), typed = m[4].replace(/"/g, "").toLowerCase();
    let cands = [];
    if (VALUES[key]) cands = VALUES[key].map((v) => ({ value: v }));
    else if (key === "drive") cands = S.drives.map((d) => ({ value: d.name, count: d.files }));
    else if (key === "after" || key === "before") cands = monthsBack().map((v) => ({ value: v }));
    else if (S.facets) cands = Array.isArray(S.facets[key]) ? S.facets[key] : [];
    else loadFacets();
    items = cands.filter((c) => !typed || String(c.value).toLowerCase().includes(typed)).slice(0, 12).map((c) => ({
      label: `${m[1]}${key}:${c.value}`, hint: c.count !== undefined ? fmtNumber(c.count) : "",
      insert: `${m[1]}${key}:${quote(String(c.value))} `, value: true,
    }));
  }
  if (!items.length) { hideSuggest(); return; }
  hl = 0;
  showSuggest(items);
}
function accept(i) {
  const r = rows[i];
  if (!r) return;
  const q = $("q");
  if (r.example !== undefined) { setQuery(r.example); q.focus(); return; }
  if (r.chip !== undefined) { hideSuggest(); editChip(r.chip); return; }
  const tok = currentToken();
  let end = tok.caret;
  while (end < q.value.length && !/\s/.test(q.value[end])) end++;
  q.value = q.value.slice(0, tok.start) + r.insert + q.value.slice(end);
  const caret = tok.start + r.insert.length;
  q.setSelectionRange(caret, caret);
  if (r.value) { chipify(false); reload(); }
  S.text = q.value;
  renderChips();
  updateSuggest();
}
function setupSearch() {
  const q = $("q"), field = $("search");
  // The path and the field share the toolbar anew as the field takes or leaves the focus.
  q.addEventListener("focus", () => { field.classList.add("wide"); fitTitle(); fitChips(); updateSuggest(); });
  q.addEventListener("blur", () => {
    field.classList.remove("wide");
    hideSuggest();
    if (chipify(true)) reload();
    fitTitle();
    fitChips();
  });
  q.addEventListener("input", () => {
    picked = -1;
    chipify(false);
    renderChips();
    updateSuggest();
    scheduleSearch(S.mode === "semantic" ? 300 : 170);
  });
  q.addEventListener("click", updateSuggest);
  q.addEventListener("keydown", (ev) => {
    const open = !$("suggest").hidden;
    if (open && (ev.key === "ArrowDown" || ev.key === "ArrowUp")) { ev.preventDefault(); highlight(ev.key === "ArrowDown" ? 1 : -1); return; }
    if (open && (ev.key === "Tab" || ev.key === "Enter") && hl >= 0) { ev.preventDefault(); accept(hl); return; }
    if (ev.key === "Enter") {
      ev.preventDefault();
      chipify(true);
      hideSuggest();
      selectFirst = true;
      reload();
      return;
    }
    if (ev.key === "Escape") {
      ev.preventDefault();
      if (open) hideSuggest();
      else if (q.value || S.chips.length) clearSearch();
      else $("content").focus();
      return;
    }
    if (ev.key === "ArrowDown" && !open) {
      ev.preventDefault();
      $("content").focus();
      if (S.sel < 0) select(0);
      return;
    }
    if (ev.key === "Backspace" && q.selectionStart === 0 && q.selectionEnd === 0 && S.chips.length) {
      ev.preventDefault();
      if (picked >= 0) removeChip(picked);
      else { picked = S.chips.length - 1; renderChips(); }
    }
  });
  $("clear").addEventListener("mousedown", (ev) => ev.preventDefault());
  $("clear").addEventListener("click", clearSearch);
  field.addEventListener("mousedown", (ev) => {
    if (ev.target === field || ev.target.closest(".search-icon") || ev.target === $("chips")) { ev.preventDefault(); q.focus(); }
  });
}

// ---------- start ----------

function setupControls() {
  $("back").addEventListener("click", goBack);
  $("forward").addEventListener("click", goForward);
  for (const b of $("view-seg").children) b.addEventListener("click", () => setView(b.dataset.view));
  for (const b of $("mode-seg").children) b.addEventListener("click", () => {
    if (b.disabled || b.dataset.mode === S.mode) return;
    S.mode = b.dataset.mode;
    savePrefs();
    renderFilterBar();
    if (userQuery()) reload();
  });
  for (const b of $("scope").children) b.addEventListener("click", () => { S.searchHere = b.dataset.here === "1"; reload(); });
  $("sort").addEventListener("change", () => { S.sort = $("sort").value; S.clientSort = null; reload(); });
  $("size").addEventListener("input", () => setSize(Number($("size").value)));
  $("toggle-inspector").addEventListener("click", () => command("inspector"));
  $("peek").addEventListener("click", closePeek);
  document.addEventListener("keydown", onKey);
}

window.library = {
  command, toast,
  search: (q) => setQuery(String(q)),
  browse(driveName_, path = "") {
    const d = S.drives.find((x) => x.name === driveName_ || x.key === driveName_);
    if (d) openFolder(d.key, path);
  },
  section: (id) => navigate({ type: "section", id }),
  select: (i) => { $("content").focus({ preventScroll: true }); select(i); },
  setMode(m) { S.mode = m; renderFilterBar(); if (userQuery()) reload(); },
  focusSearch: () => $("q").focus(),
  render: () => { render(); loadInspector(); },
  // A drive came or went: the status, and with it the drives and the view, are read now.
  statusNow: () => { pollStatus(); },
  state: S,
};

async function start() {
  renderSections();
  renderDrives();
  setupControls();
  setupResults();
  setupWindow();
  setupSearch();
  loadInspector();
  // The index status comes before the first view, so that the view knows which of the
  // index's changes it shows.
  await Promise.all([loadDrives(), pollStatus()]);
  navigate({ type: "section", id: "all" }, false);
  setTimeout(loadFacets, 2500);
  $("content").focus({ preventScroll: true });
  setInterval(loadDrives, 20000);
}
start();
