// The Library web app in headless Chromium (Debian's), against `kvtool library serve`
// on a small fixture index: "Card" and "kvtrial-card" (a photo and a PDF deep in folders)
// plugged in, "Travel" not.
// Environment: KVTOOL (the kvtool binary), SHOTS (where screenshots are saved).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

const KVTOOL = process.env.KVTOOL;
const SHOTS = process.env.SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "kvshots-"));
fs.mkdirSync(SHOTS, { recursive: true });
const HOSTILE = "<img src=x onerror=window.__pwned=1>.jpg";
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kvlibrary-"));
const env = { ...process.env, HOME: tmp, XDG_CONFIG_HOME: path.join(tmp, "xdg"), TARVOLK_CONFIG_DIR: path.join(tmp, "config") };
let server, browser, url, token;
const desktopCalls = [];

function put(file, when = 1700000000) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, "x");
  fs.utimesSync(file, when, when);
}

before(async () => {
  const card = path.join(tmp, "card"), away = path.join(tmp, "away");
  put(path.join(card, "Photos", "red car.jpg"));
  put(path.join(card, HOSTILE));
  put(path.join(card, "song.mp3"));
  for (let i = 0; i < 300; i++) put(path.join(card, "Videos", `clip_${String(i).padStart(3, "0")}.mov`), 1700000000 + i);
  put(path.join(away, "Trips", "trip.jpg"));
  const papers = path.join(tmp, "kvtrial", "Documents", "Taxes", "2020");
  put(path.join(papers, "portrait.png"));
  put(path.join(papers, "statement.pdf"));
  // The scan runs at background priority: on a busy machine it may wait long for the CPU.
  const run = (args) => execFileSync(KVTOOL, args, { env, timeout: 900000 });
  run(["index", "scan", "--root", card, "--name", "Card", "--uuid", "UUID-CARD"]);
  run(["index", "scan", "--root", away, "--name", "Travel"]);
  run(["index", "scan", "--root", path.join(tmp, "kvtrial"), "--name", "kvtrial-card"]);
  token = "t" + Math.random().toString(36).slice(2);
  server = spawn(KVTOOL, ["library", "serve", "--config", env.TARVOLK_CONFIG_DIR, "--port", "0", "--token", token, "--online", "Card", "--online", "kvtrial-card"],
    { env, stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: server.stdout });
  url = await new Promise((resolve, reject) => {
    server.on("exit", (code) => reject(new Error(`kvtool library serve ended with ${code}`)));
    lines.once("line", (l) => resolve(JSON.parse(l).url));
  });
  lines.on("line", (l) => desktopCalls.push(JSON.parse(l)));
  browser = await chromium.launch({ executablePath: "/usr/lib/chromium/chromium", env, args: ["--no-sandbox"] });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

// A fresh page with its console watched; every test ends with no console errors.
async function openPage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => window.library && window.library.state.items.length > 0);
  return { page, errors, close: () => context.close() };
}
// Types a search and waits for its answer to arrive.
async function typeSearch(page, text) {
  const answered = page.waitForResponse((r) => r.url().includes(`/api/search?q=${encodeURIComponent(text)}&`));
  await page.click("#q");
  await page.keyboard.type(text);
  await answered;
}
// Waits until the result count reads `text` (and, when given, every loaded name holds `part`).
async function countIs(page, text, part = "") {
  try {
    await page.waitForFunction(([t, p]) => document.querySelector("#count").textContent === t &&
      window.library.state.items.every((it) => it.name.includes(p)), [text, part]);
  } catch (e) {
    throw new Error(`the count reads "${await page.textContent("#count")}", not "${text}"`);
  }
}
const names = (page) => page.$$eval("#canvas .name, #canvas .c-name > span:not(.tag)", (els) => els.map((e) => e.textContent));

test("the page loads with its drives, sections and results", async () => {
  const { page, errors, close } = await openPage();
  assert.deepEqual(await page.$$eval("#sections li", (l) => l.map((e) => e.textContent)),
    ["All Files", "Videos", "Photos", "RAW", "Audio", "Documents", "Last 30 Days"]);
  const drives = await page.$$eval("#drives li", (l) => l.map((e) => ({ text: e.textContent, title: e.title })));
  assert.deepEqual(drives.map((d) => d.text).sort(), ["Card303", "TravelOffline", "kvtrial-card2"]);
  assert.ok(drives.some((d) => d.title === "Travel isn’t plugged in. You can still browse and search what was indexed."));
  await countIs(page, "240+ items");
  // The index line comes with the status, a request of its own beside the results.
  await page.waitForFunction(() => document.querySelector("#index-line").textContent !== "").catch(() => {});
  assert.equal(await page.textContent("#index-line"), "306 files on 3 drives");
  // Pages and answers arrive as the window's scheme handler sends them, uncompressed,
  // although the browser offers compression.
  const encodings = await page.evaluate(() => Promise.all(["/", "/app.js", "/api/search?q=&limit=240"].map(
    async (u) => (await fetch(u)).headers.get("content-encoding"))));
  assert.deepEqual(encodings, [null, null, null]);
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(SHOTS, `library-${scheme}.png`) });
  }
  assert.deepEqual(errors, []);
  await close();
});

test("a hostile file name is shown as text, never run", async () => {
  const { page, errors, close } = await openPage();
  await typeSearch(page, "onerror");
  await countIs(page, "1 item", "onerror");
  assert.deepEqual(await names(page), [HOSTILE]);
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction((n) => document.querySelector(".i-name")?.textContent === n, HOSTILE);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval("img[src='x']", (l) => l.length), 0);
  assert.match(await page.textContent("#status-left"), /^<img src=x onerror=window.__pwned=1>.jpg — /);
  assert.deepEqual(errors, []);
  await close();
});

test("filter chips, suggestions and the examples", async () => {
  const { page, errors, close } = await openPage();
  await page.click("#q");
  await page.waitForSelector("#suggest:not([hidden]) .opt");
  assert.equal(await page.textContent("#suggest .head"), "Search by name, by what’s in the shot, or with filters");
  await page.keyboard.type("ca");
  assert.deepEqual(await page.$$eval("#suggest .opt .v", (l) => l.map((e) => e.textContent)), ["camera:"]);
  await page.keyboard.press("Backspace");
  await page.keyboard.press("Backspace");
  await page.keyboard.type("kind:audio ");
  // "ca" may have answered with one item too: wait for the audio file itself.
  await countIs(page, "1 item", "song");
  assert.deepEqual(await page.$$eval("#chips .chip", (l) => l.map((e) => e.textContent)), ["Kindaudio"]);
  await page.waitForFunction(() => document.querySelector("#canvas .name, #canvas .c-name > span:not(.tag)")?.textContent === "song.mp3");
  assert.deepEqual(await names(page), ["song.mp3"]);
  await page.keyboard.type("-tag:music ");
  assert.equal(await page.$$eval("#chips .chip.neg", (l) => l.length), 1);
  // Backspace at the start picks the last chip, a second one removes it.
  await page.keyboard.press("Backspace");
  assert.equal(await page.$$eval("#chips .chip.picked", (l) => l.length), 1);
  await page.keyboard.press("Backspace");
  assert.equal(await page.$$eval("#chips .chip", (l) => l.length), 1);
  // foo:bar is no filter; width:1920 is one although never suggested.
  await page.keyboard.type("foo:bar width:1920 ");
  assert.deepEqual(await page.$$eval("#chips .chip b", (l) => l.map((e) => e.textContent)), ["Kind", "Width"]);
  assert.equal(await page.inputValue("#q"), "foo:bar ");
  assert.deepEqual(errors, []);
  await close();
});

test("keyboard moves through the grid and the list; the inspector follows", async () => {
  const { page, errors, close } = await openPage();
  await typeSearch(page, "clip");
  await countIs(page, "240+ items", "clip_");
  await page.focus("#content");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => window.library.state.sel), 0);
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => window.library.state.sel), 1);
  const columns = await page.evaluate(() => Math.max(1, Math.floor((document.querySelector("#scroller").clientWidth - 24) / 168)));
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => window.library.state.sel), 1 + columns);
  await page.waitForFunction(() => document.querySelector(".i-name")?.textContent.startsWith("clip_")).catch(async (e) => {
    throw new Error(`${e}: ${await page.innerHTML("#inspector-body")} ${errors} ${await page.evaluate(() => JSON.stringify([window.library.state.sel, window.library.state.items.length, window.library.state.seq, window.library.state.loading, window.library.state.inspector]))}`);
  });
  await page.keyboard.press("Meta+2");
  assert.equal(await page.evaluate(() => window.library.state.view), "list");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => window.library.state.sel), 2 + columns);
  await page.keyboard.press("End");
  assert.equal(await page.evaluate(() => window.library.state.sel), 239);
  // Typing a letter while the results have the focus goes to the search field.
  await page.keyboard.press("a");
  assert.equal(await page.evaluate(() => document.activeElement.id), "q");
  assert.equal(await page.inputValue("#q"), "clipa");
  await page.evaluate(() => window.library.command("view-grid"));
  assert.deepEqual(errors, []);
  await close();
});

test("scrolling to the end loads the next page", async () => {
  const { page, errors, close } = await openPage();
  await typeSearch(page, "clip");
  await countIs(page, "240+ items", "clip_");
  const live = await page.$$eval("#canvas .cell", (l) => l.length);
  assert.ok(live < 240, `only the visible cells exist (${live})`);
  await page.evaluate(() => { const s = document.querySelector("#scroller"); s.scrollTop = s.scrollHeight; });
  await countIs(page, "300 items");
  assert.deepEqual(errors, []);
  await close();
});

test("an unplugged drive: browse, inspect, preview, copy its path", async () => {
  const { page, errors, close } = await openPage();
  await page.click("#drives li:has-text('Travel')");
  await page.waitForFunction(() => document.querySelector("#title").textContent === "Travel");
  await page.dblclick("#canvas .cell");
  await page.waitForFunction(() => document.querySelector("#title").textContent === "Travel›Trips");
  await page.click("#canvas .cell");
  await page.waitForSelector(".banner");
  assert.equal(await page.textContent(".banner"),
    "Plug in Travel to open, preview or drag this file. Its details and thumbnail stay here while it’s away.");
  assert.equal(await page.isDisabled(".actions [data-action=open]"), true);
  assert.equal(await page.isDisabled(".actions [data-action=reveal]"), true);
  assert.equal(await page.isDisabled(".actions [data-action=quicklook]"), false);
  await page.keyboard.press(" ");
  await page.waitForSelector("#peek:not([hidden])");
  assert.equal(await page.textContent("#peek small"), "Travel isn’t plugged in — this is the saved preview");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#peek", { state: "hidden" });
  await page.click(".actions [data-action=copy_path]");
  await page.waitForFunction(() => document.querySelector("#toast").textContent === "Path copied");
  assert.ok(desktopCalls.some((c) => c.desktop === "copy_text" && c.arg.endsWith(path.join("away", "Trips", "trip.jpg"))));
  // Enter on the file: the page refuses at once with a toast.
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#toast").textContent === "Plug in Travel to open this");
  assert.deepEqual(errors, []);
  await close();
});

test("opening a plugged-in file runs the desktop action on its real path", async () => {
  const { page, errors, close } = await openPage();
  await typeSearch(page, "red car");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.library.state.sel === 0);
  await page.focus("#content");
  await page.keyboard.press("Enter");
  const want = path.join(tmp, "card", "Photos", "red car.jpg");
  for (let i = 0; i < 100 && !desktopCalls.some((c) => c.desktop === "open" && c.arg === want); i++) await page.waitForTimeout(50);
  assert.ok(desktopCalls.some((c) => c.desktop === "open" && c.arg === want), JSON.stringify(desktopCalls));
  assert.deepEqual(errors, []);
  await close();
});

test("a reloaded page's searches are not dropped as stale", async () => {
  const { page, errors, close } = await openPage();
  await page.click("#q");
  await page.keyboard.type("clip_00");
  for (let i = 0; i < 5; i++) await page.keyboard.press("Enter");
  await countIs(page, "10 items", "clip_00");
  assert.ok(await page.evaluate(() => window.library.state.seq) >= 6);
  await page.reload();
  await page.waitForFunction(() => window.library && window.library.state.items.length > 0);
  await typeSearch(page, "song");
  await countIs(page, "1 item", "song");
  assert.deepEqual(errors, []);
  await close();
});

test("search by meaning that failed is said beside the keyword results", async () => {
  const { page, errors, close } = await openPage();
  // As the data API answers when the model fails in an automatic search.
  await page.route("**/api/search?q=song*", async (route) => {
    const real = await route.fetch();
    const answer = await real.json();
    await route.fulfill({ response: real, json: { ...answer, semantic_error: "the model couldn't be loaded" } });
  });
  await typeSearch(page, "song");
  await countIs(page, "1 item", "song");
  assert.equal(await page.textContent("#notice"),
    "Search by meaning failed (the model couldn't be loaded), so these are keyword matches only");
  assert.equal(await page.isVisible("#notice"), true);
  // The next search that works clears it.
  await page.unroute("**/api/search?q=song*");
  await page.fill("#q", "");
  await typeSearch(page, "clip_00");
  await countIs(page, "10 items", "clip_00");
  assert.equal(await page.isVisible("#notice"), false);
  assert.deepEqual(errors, []);
  await close();
});

test("without the token nothing is answered", async () => {
  const base = new URL(url).origin;
  for (const p of ["/", "/api/drives", "/api/search?q=", "/thumb/1"]) {
    const res = await fetch(base + p, { redirect: "manual" });
    assert.equal(res.status, 403, p);
  }
  const res = await fetch(base + "/api/drives", { headers: { "X-Kv-Token": token } });
  assert.equal(res.status, 200);
  const wrong = await fetch(base + "/?token=nope", { redirect: "manual" });
  assert.equal(wrong.status, 403);
});

// Opens the folder of the photo and the PDF, in the view asked for.
async function openPapers(page, view) {
  await page.click("#drives li:has-text('kvtrial-card')");
  for (const [folder, title] of [["Documents", "kvtrial-card›Documents"], ["Taxes", "kvtrial-card›Documents›Taxes"],
    ["2020", "kvtrial-card›Documents›Taxes›2020"]]) {
    await page.dblclick(`#canvas :is(.cell, .row):has-text('${folder}')`);
    await page.waitForFunction((t) => document.querySelector("#title").textContent === t, title);
  }
  await page.waitForFunction(() => window.library.state.items.length === 2);
  await page.evaluate((v) => window.library.command(v === "list" ? "view-list" : "view-grid"), view);
}
// Resolves when no style transition runs (the search field widens and narrows in one).
const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a instanceof CSSTransition).map((a) => a.finished)));

test("at 1,280 px the path and the list's texts show whole; empty columns give their room", async () => {
  const { page, errors, close } = await openPage();
  await openPapers(page, "list");
  await page.waitForSelector("#canvas .row");
  const cut = (selector) => page.$$eval(selector, (l) => l.filter((e) => e.scrollWidth > e.clientWidth + 0.5)
    .map((e) => `${e.className} "${e.textContent}" ${e.clientWidth} of ${e.scrollWidth}`));
  assert.deepEqual(await cut("#title .crumb"), []);
  assert.deepEqual(await cut("#canvas .row :is(.c-kind, .c-size, .c-drive, .c-name > span), #list-head .col"), []);
  assert.deepEqual(await page.$$eval("#canvas .row .c-kind", (l) => l.map((e) => e.textContent).sort()),
    ["Document", "Photo"]);
  // Duration, Resolution, Codec and Camera are empty here: each is no wider than its header.
  const empty = await page.$$eval("#list-head :is(.c-dur, .c-res, .c-codec, .c-camera)", (l) => l.map((e) => {
    const text = document.createRange();
    text.selectNodeContents(e);
    return { col: e.dataset.col, width: e.getBoundingClientRect().width, text: text.getBoundingClientRect().width };
  }));
  for (const e of empty) assert.ok(e.width <= e.text + 16, JSON.stringify(e));
  // The search field, out of focus and empty, still shows its placeholder whole.
  assert.deepEqual(await cut("#q"), []);
  assert.ok((await page.$eval("#q", (q) => q.getBoundingClientRect().width)) >= 50);
  await page.screenshot({ path: path.join(SHOTS, "list-1280.png") });
  assert.deepEqual(errors, []);
  await close();
});

test("out of focus the filter chips show whole and the placeholder steps aside", async () => {
  const { page, errors, close } = await openPage();
  await openPapers(page, "grid");
  await page.click("#q");
  await page.keyboard.type("kind:photo drive:kvtrial-card before:2021 ");
  await page.focus("#content");
  await settled(page);
  const field = await page.evaluate(() => {
    const s = document.querySelector("#search").getBoundingClientRect(), row = document.querySelector("#chips").getBoundingClientRect();
    const q = document.querySelector("#q"), qr = q.getBoundingClientRect();
    const inside = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5;
    const chips = [...document.querySelectorAll("#chips .chip")].map((c) => {
      const r = c.getBoundingClientRect();
      return { text: c.textContent, whole: inside(r, s) && inside(r, row) && c.scrollWidth <= c.clientWidth + 0.5,
        underInput: qr.width > 0.5 && qr.left < r.right && qr.right > r.left };
    });
    return { chips, placeholder: q.matches(":placeholder-shown") && qr.width > 0.5 && getComputedStyle(q).visibility !== "hidden" };
  });
  assert.deepEqual(field.chips.map((c) => c.text), ["Kindphoto", "Drivekvtrial-card", "Before2021"]);
  for (const c of field.chips) assert.ok(c.whole && !c.underInput, JSON.stringify(c));
  assert.equal(field.placeholder, false);
  await page.screenshot({ path: path.join(SHOTS, "chips-out-of-focus.png") });
  assert.deepEqual(errors, []);
  await close();
});
