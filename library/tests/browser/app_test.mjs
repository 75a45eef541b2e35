// The Library web app in headless Chromium (Debian's), against `kvtool library serve`
// on a small fixture index: "Card" and "kvtrial-card" (a photo and a PDF deep in folders)
// plugged in, "Travel" not; and on a second index of real pictures, a clip, a song and a
// PDF (their thumbnails made by kelvarun-preview, built beside kvtool).
// Environment: KVTOOL (the kvtool binary), SHOTS (where screenshots are saved).
import { test, describe, before, after } from "node:test";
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
let main, browser, url;
let desktopCalls = [];

function put(file, when = 1700000000) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, "x");
  fs.utimesSync(file, when, when);
}
// The scan runs at background priority: on a busy machine it may wait long for the CPU.
const kvtool = (args, config = env.TARVOLK_CONFIG_DIR) =>
  execFileSync(KVTOOL, args, { env: { ...env, TARVOLK_CONFIG_DIR: config }, timeout: 900000 });

// `kvtool library serve` on the index in `config` with the drives named plugged in.
// `plug(names)` plugs in exactly those drives while it runs (the others go away);
// `scan(root, name)` plugs in the folder as the drive `name` and catalogues it.
async function serve(config, online) {
  const token = "t" + Math.random().toString(36).slice(2);
  const proc = spawn(KVTOOL, ["library", "serve", "--config", config, "--port", "0", "--token", token,
    ...online.flatMap((d) => ["--online", d])], { env, stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: proc.stdout });
  const address = await new Promise((resolve, reject) => {
    proc.on("exit", (code) => reject(new Error(`kvtool library serve ended with ${code}`)));
    lines.once("line", (l) => resolve(JSON.parse(l).url));
  });
  const calls = [], plugged = [], scanned = [];
  lines.on("line", (l) => {
    const j = JSON.parse(l);
    if (j.online) plugged.shift()(j.online);
    else if (j.scanned) scanned.shift()(j.scanned);
    else calls.push(j);
  });
  const plug = (names) => new Promise((resolve) => {
    plugged.push(resolve);
    proc.stdin.write(JSON.stringify({ online: names }) + "\n");
  });
  const scan = (root, name) => new Promise((resolve, reject) => {
    scanned.push((r) => (r.error ? reject(new Error(r.error)) : resolve(r)));
    proc.stdin.write(JSON.stringify({ scan: { root, name } }) + "\n");
  });
  return { proc, url: address, token, calls, plug, scan };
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
  kvtool(["index", "scan", "--root", card, "--name", "Card", "--uuid", "UUID-CARD"]);
  kvtool(["index", "scan", "--root", away, "--name", "Travel"]);
  kvtool(["index", "scan", "--root", path.join(tmp, "kvtrial"), "--name", "kvtrial-card"]);
  main = await serve(env.TARVOLK_CONFIG_DIR, ["Card", "kvtrial-card"]);
  ({ url, calls: desktopCalls } = main);
  browser = await chromium.launch({ executablePath: "/usr/lib/chromium/chromium", env, args: ["--no-sandbox"] });
});

after(async () => {
  if (browser) await browser.close();
  if (main) main.proc.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

// A fresh page with its console watched; every test ends with no console errors.
// With `clock`, the page's timers run on a clock the test moves on. It is ready when
// results show, or with `empty` when the first load is through.
async function openPage({ clock, empty, ...options } = {}, address = url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(address);
  await page.waitForFunction((e) => window.library && (e ? window.library.state.seq > 0 && !window.library.state.loading
    : window.library.state.items.length > 0), !!empty);
  // A route's handler still reading its answer as the page closes would fail after the test
  // ended: the handlers are let go first, and what they were doing is dropped.
  const close = async () => {
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await context.close();
  };
  return { page, errors, close };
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
  const drives = await page.$$eval("#drives li:not(.note)", (l) => l.map((e) => ({ text: e.textContent, title: e.title })));
  assert.deepEqual(drives.map((d) => d.text).sort(), ["Card303", "TravelOffline", "kvtrial-card2"]);
  // The menu counts this computer's own drive among its drives: the list says why it isn't here.
  assert.equal(await page.textContent("#drives li.note"), "This computer’s own drive isn’t indexed, only drives you plug in.");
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
  assert.equal(await page.textContent("#suggest .head"), "Search by name or with filters");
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

// The examples offer a search by meaning only where search by meaning is on: here no model
// is installed, and the data API is made to say one is.
test("example searches by meaning are offered only with the model", async () => {
  const cases = [
    { semantic: false, head: "Search by name or with filters", meaning: false },
    { semantic: true, head: "Search by name, by what’s in the shot, or with filters", meaning: true },
  ];
  for (const c of cases) {
    const { page, errors, close } = await openPage();
    if (c.semantic) {
      await page.route("**/api/status", async (r) => {
        const real = await r.fetch();
        await r.fulfill({ response: real, json: { ...(await real.json()), semantic: true } });
      });
      await page.evaluate(() => window.library.statusNow());
      await page.waitForFunction(() => window.library.state.semantic === true);
    }
    await page.click("#q");
    await page.waitForSelector("#suggest:not([hidden]) .opt");
    const shown = await page.evaluate(() => ({ head: document.querySelector("#suggest .head").textContent,
      rows: [...document.querySelectorAll("#suggest .opt")].map((o) => o.textContent) }));
    assert.equal(shown.head, c.head);
    assert.equal(shown.rows.some((r) => r.includes("what’s in the shot")), c.meaning, shown.rows.join(" | "));
    assert.ok(shown.rows.some((r) => r.includes("part of a file name")), shown.rows.join(" | "));
    assert.deepEqual(errors, []);
    await close();
  }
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

// A hit found in a file's text carries the index's snippet, its matched words between "**":
// the grid's caption and the inspector show them marked, never the markers. At 1,280 and
// 760 px (the pictures stay in SHOTS).
test("a search snippet's matched words show marked in the caption and the inspector", async () => {
  const { page, errors, close } = await openPage();
  const snippet = "**INVOICE** 2024 Total due: 1,250 for **invoice** work…";
  await page.route("**/api/search?q=statement*", async (route) => {
    const real = await route.fetch();
    const answer = await real.json();
    const hits = answer.hits.map((it) => ({ ...it, snippet }));
    await route.fulfill({ response: real, json: { ...answer, hits } });
  });
  await typeSearch(page, "statement");
  await countIs(page, "1 item", "statement");
  // The caption's one line holds what fits of it (the next test looks at its cut).
  const caption = await page.$eval("#canvas .meta", (m) => ({ text: m.textContent, marks: [...m.querySelectorAll("mark")].map((k) => k.textContent) }));
  assert.ok(caption.text.startsWith("“INVOICE 2024 ") && caption.text.endsWith("”") && !caption.text.includes("**"), caption.text);
  assert.equal(caption.marks[0], "INVOICE");
  await page.focus("#content");
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction(() => document.querySelectorAll("#inspector-body mark").length === 2);
  const shown = await page.$eval("#inspector-body", (b) => ({ text: b.textContent, marks: [...b.querySelectorAll("mark")].map((k) => k.textContent) }));
  assert.deepEqual(shown.marks, ["INVOICE", "invoice"]);
  assert.ok(shown.text.includes("“INVOICE 2024 Total due: 1,250 for invoice work…”"), shown.text);
  assert.ok(!shown.text.includes("**"), shown.text);
  // No model is installed here: nothing is said to wait for one.
  assert.ok(!/search by meaning waiting/.test(shown.text), shown.text);
  for (const width of [1280, 760]) {
    await page.setViewportSize({ width, height: 640 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(SHOTS, `snippet-marked-${width}.png`) });
  }
  assert.deepEqual(errors, []);
  await close();
});

// A caption has one line: a snippet whose match comes late in the text shows the match and
// the words around it, at every width a cell may have. What doesn't fit gives way a whole
// word at a time, first before the match, then after it, each cut marked "…"; a quote or
// bracket whose partner was cut away goes with it, and the caption's own quotes stay paired.
test("a caption's snippet is cut at whole words around its match, its quotes paired", async () => {
  const { page, errors, close } = await openPage();
  const cases = [
    { snippet: "…Total due: 348 EUR Thank you for visiting Main Street **Bakery** see you soon", cutBefore: true },
    { snippet: "**Bakery** receipt, Total due: 348 EUR, thank you for visiting, see you soon", cutBefore: false },
    { snippet: "Receipt “Summer Festival weekend pass, two adults, Total due: 120 **euros**” thank you", cutBefore: true },
    { snippet: "Deposit (paid on arrival for the **weekend** pass of two adults with parking) thanks", cutBefore: true },
  ];
  for (const c of cases) {
    await page.route("**/api/search?q=statement*", async (route) => {
      const real = await route.fetch();
      const answer = await real.json();
      await route.fulfill({ response: real, json: { ...answer, hits: answer.hits.map((it) => ({ ...it, snippet: c.snippet })) } });
    });
    await page.fill("#q", "");
    await typeSearch(page, "statement");
    await countIs(page, "1 item", "statement");
    const words = new Set(c.snippet.replace(/\*\*/g, "").split(/[^\p{L}\p{N}]+/u).filter((w) => w));
    for (const size of [96, 160, 256]) {
      await page.$eval("#size", (e, px) => { e.value = px; e.dispatchEvent(new Event("input")); }, size);
      const shown = await page.$eval("#canvas .meta", (m) => {
        const box = m.getBoundingClientRect(), mark = m.querySelector("mark").getBoundingClientRect();
        // Nothing of the caption is hidden by its box or a box inside it.
        const boxes = [m, ...m.querySelectorAll("*:not(mark)")];
        return { text: m.textContent, inside: mark.left >= box.left - 0.5 && mark.right <= box.right + 0.5,
          fits: boxes.every((b) => b.scrollWidth <= b.clientWidth) };
      });
      const at = `${c.snippet} at ${size} px: ${shown.text}`;
      assert.ok(shown.inside && shown.fits, at);
      assert.ok(shown.text.startsWith("“") && shown.text.endsWith("”"), at);
      // Every word shown is a whole word of the snippet.
      for (const w of shown.text.split(/[^\p{L}\p{N}]+/u).filter((x) => x)) assert.ok(words.has(w), `${w} in ${at}`);
      // Inside the caption's quotes, every quote and bracket has its partner.
      const inner = shown.text.slice(1, -1);
      const pairs = { "“": "”", "(": ")" }, open = [];
      for (const ch of inner) {
        if (pairs[ch]) open.push(pairs[ch]);
        else if (Object.values(pairs).includes(ch)) assert.equal(open.pop(), ch, `${ch} in ${at}`);
      }
      assert.deepEqual(open, [], at);
      // Words before the match gave way, not the match.
      if (size === 96) assert.equal(shown.text.startsWith("“…"), c.cutBefore, at);
    }
    await page.screenshot({ path: path.join(SHOTS, `snippet-cut-${cases.indexOf(c)}.png`) });
    await page.unroute("**/api/search?q=statement*");
  }
  assert.deepEqual(errors, []);
  await close();
});

// Search by meaning is off: the "Meaning" button's title and the inspector's Index line
// say why, no model installed or one that couldn't be loaded (with the reason).
test("why search by meaning is off is said as it is", async () => {
  const cases = [
    { model_error: undefined, title: "Search by meaning needs the on-device model, which isn’t installed",
      line: "search by meaning off (no model installed)" },
    { model_error: "config.json: missing \"vision_config\"",
      title: "Search by meaning needs the on-device model, which couldn’t be loaded (config.json: missing \"vision_config\")",
      line: "search by meaning off (the model couldn’t be loaded: config.json: missing \"vision_config\")" },
  ];
  for (const c of cases) {
    const { page, errors, close } = await openPage();
    const off = { semantic: false, ...(c.model_error ? { model_error: c.model_error } : {}) };
    for (const route of ["**/api/status", "**/api/search?*"]) {
      await page.route(route, async (r) => {
        const real = await r.fetch();
        await r.fulfill({ response: real, json: { ...(await real.json()), ...off } });
      });
    }
    await typeSearch(page, "statement");
    await countIs(page, "1 item", "statement");
    await page.focus("#content");
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => /search by meaning/.test(document.querySelector("#inspector-body").textContent));
    const shown = await page.evaluate(() => ({
      title: document.querySelector('#mode-seg [data-mode="semantic"]').title,
      line: [...document.querySelectorAll("#inspector-body div")].map((e) => e.textContent)
        .find((t) => t.startsWith("Details ")).replace(/^.* · /, ""),
    }));
    assert.deepEqual(shown, { title: c.title, line: c.line });
    assert.deepEqual(errors, []);
    await close();
  }
});

// Counts say their noun as of one or of many, sizes in bytes included.
test("a count's noun agrees with it", async () => {
  const { page, errors, close } = await openPage();
  const cases = [["size", 0, "0 bytes"], ["size", 1, "1 byte"], ["size", 2, "2 bytes"], ["size", 999, "999 bytes"],
    ["size", 1500, "1.5 KB"], ["files", 0, "0 files"], ["files", 1, "1 file"], ["files", 2, "2 files"]];
  const said = await page.evaluate((c) => c.map(([what, n]) => (what === "size" ? fmtSize(n) : fmtCount(n, "file", "files"))), cases);
  assert.deepEqual(said, cases.map((c) => c[2]));
  assert.deepEqual(errors, []);
  await close();
});

test("without the token nothing is answered", async () => {
  const base = new URL(url).origin;
  for (const p of ["/", "/api/drives", "/api/search?q=", "/thumb/1"]) {
    const res = await fetch(base + p, { redirect: "manual" });
    assert.equal(res.status, 403, p);
  }
  const res = await fetch(base + "/api/drives", { headers: { "X-Kv-Token": main.token } });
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
// Resolves when no style transition runs (the search field widens and narrows in one); a
// transition cut short by another counts as ended.
const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));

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

// ---------- the Library at the window's widths ----------

// The drive "Photos": pictures (two with their camera in EXIF), one with a long name, a
// clip, a song and a PDF, in a folder whose path is longer than a narrow toolbar.
const LONG = "beach holiday with the whole family at the seaside in the evening light, long exposure.jpg";
const DEEP = "2023 Summer holidays in the south/Day 14 the long walk along the coast/Exports for the album";
const FILTERS = "kind:photo drive:Photos after:2020 size:<1GB -ext:pdf";

// Writes an EXIF block naming the camera into a JPEG, as a camera does.
function withCamera(file, make, model) {
  const jpeg = fs.readFileSync(file);
  const values = [make, model].map((v) => Buffer.from(v + "\0", "latin1"));
  const tiff = Buffer.alloc(8 + 2 + 2 * 12 + 4);  // header, two entries, no next directory
  tiff.write("II*\0", 0, "latin1");
  tiff.writeUInt32LE(8, 4);
  tiff.writeUInt16LE(2, 8);
  let at = tiff.length;
  [0x010f, 0x0110].forEach((tag, i) => {  // Make, Model: ASCII
    tiff.writeUInt16LE(tag, 10 + 12 * i);
    tiff.writeUInt16LE(2, 12 + 12 * i);
    tiff.writeUInt32LE(values[i].length, 14 + 12 * i);
    tiff.writeUInt32LE(at, 18 + 12 * i);
    at += values[i].length;
  });
  const body = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff, ...values]);
  const head = Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff]);
  fs.writeFileSync(file, Buffer.concat([jpeg.subarray(0, 2), head, body, jpeg.subarray(2)]));
}

// The cases every layout check runs through: window widths, colour schemes, inspector.
const CASES = [1280, 760].flatMap((width) => ["light", "dark"].flatMap((scheme) =>
  [true, false].map((inspector) => ({ width, scheme, inspector,
    name: `${width}-${scheme}-${inspector ? "inspector" : "no-inspector"}` }))));
async function arrange(page, { width, scheme, inspector }) {
  await page.setViewportSize({ width, height: 640 });
  await page.emulateMedia({ colorScheme: scheme });
  // The command ignores a repeat within 150 ms: ask again until it took.
  await page.waitForFunction((want) => {
    if (window.library.state.inspector !== want) window.library.command("inspector");
    return window.library.state.inspector === want;
  }, inspector, { polling: 200 });
  await settled(page);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe("the Library at the window's widths", () => {
  let photos;
  before(async () => {
    const config = path.join(tmp, "photos-config"), root = path.join(tmp, "photos"), deep = path.join(root, DEEP);
    fs.mkdirSync(deep, { recursive: true });
    const ffmpeg = (...args) => execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", ...args]);
    for (const [name, size] of [["beach_0001.jpg", "640x480"], ["beach_0002.jpg", "640x480"], ["beach_0003.jpg", "1024x683"], [LONG, "480x640"]])
      ffmpeg("-i", `testsrc2=size=${size}`, "-frames:v", "1", path.join(deep, name));
    withCamera(path.join(deep, "beach_0001.jpg"), "Canon", "Canon EOS R5");
    withCamera(path.join(deep, LONG), "Sony", "ILCE-7M4");
    ffmpeg("-i", "testsrc2=size=640x360:rate=25:duration=3", "-pix_fmt", "yuv420p", "-c:v", "libx264", path.join(deep, "beach clip.mp4"));
    ffmpeg("-i", "sine=frequency=440:duration=61", path.join(deep, "beach song.mp3"));
    fs.writeFileSync(path.join(deep, "beach notes.pdf"), "x");
    kvtool(["index", "scan", "--root", root, "--name", "Photos", "--uuid", "UUID-PHOTOS"], config);
    const made = JSON.parse(kvtool(["index", "enrich", "--stages", "probe,preview", "--foreground"], config));
    assert.equal(made.preview.done, 5, JSON.stringify(made));
    photos = await serve(config, ["Photos"]);
  });
  after(() => { if (photos) photos.proc.kill(); });

  // The folder of the fixture, in the view asked for.
  async function openDeep(page, view) {
    await page.evaluate(([d, v]) => { window.library.command(v); window.library.browse("Photos", d); }, [DEEP, `view-${view}`]);
    await page.waitForFunction(() => window.library.state.items.length === 7 && !window.library.state.loading);
  }

  test("every list column shown is whole, in line with its header; the name keeps its room and its picture", async () => {
    const { page, errors, close } = await openPage({}, photos.url);
    await openDeep(page, "list");
    await page.waitForFunction(() => [...document.querySelectorAll("#canvas .row img.mini")].every((i) => i.complete && !i.classList.contains("loading")));
    const GIVE_WAY = ["camera", "codec", "res", "dur", "drive", "kind"];
    for (const c of CASES) {
      await arrange(page, c);
      const seen = await page.evaluate((long) => {
        const problems = [];
        const box = (e) => e.getBoundingClientRect();
        const cut = (e) => e.scrollWidth > e.clientWidth + 0.5;
        const head = [...document.querySelectorAll("#list-head .col")];
        const shown = head.filter((h) => box(h).width > 0.5);
        for (const h of shown) if (cut(h)) problems.push(`header ${h.dataset.col} ${h.clientWidth} of ${h.scrollWidth}`);
        const rows = [...document.querySelectorAll("#canvas .row")];
        const nameLefts = new Set();
        for (const row of rows) {
          const cells = [...row.children];
          const visible = cells.filter((e) => box(e).width > 0.5);
          if (visible.length !== shown.length) problems.push(`a row shows ${visible.length} cells under ${shown.length} headers`);
          shown.forEach((h, i) => {
            const cell = visible[i];
            if (!cell) return;
            if (Math.abs(box(cell).left - box(h).left) > 0.5 || Math.abs(box(cell).right - box(h).right) > 0.5)
              problems.push(`${h.dataset.col} cell ${box(cell).left}-${box(cell).right} under its header ${box(h).left}-${box(h).right}`);
            if (h.dataset.col !== "name" && cut(cell)) problems.push(`${h.dataset.col} "${cell.textContent}" ${cell.clientWidth} of ${cell.scrollWidth}`);
          });
          const mini = row.querySelector(".mini"), text = row.querySelector(".c-name > span:not(.tag)");
          if (Math.round(box(mini).width) !== 20 || Math.round(box(mini).height) !== 16) problems.push(`picture ${box(mini).width}×${box(mini).height}`);
          nameLefts.add(Math.round(box(text).left));
          if (text.textContent === long) {
            if (!cut(text) || getComputedStyle(text).textOverflow !== "ellipsis") problems.push("the long name isn't cut by an ellipsis of its own");
            if (box(text).right > box(text.parentElement).right + 0.5) problems.push("the long name runs past its column");
          } else if (cut(text)) {
            problems.push(`name "${text.textContent}" cut`);
          }
        }
        if (nameLefts.size !== 1) problems.push(`names start at ${[...nameLefts]}`);
        const name = shown.find((h) => h.dataset.col === "name");
        const t = document.querySelector("#title"), crumbs = [...t.children].filter((e) => box(e).width > 0.5);
        // Only the folder shown may be cut, at its end with an ellipsis, its name in its tooltip.
        for (const e of crumbs) {
          if (cut(e) && !(e === crumbs[crumbs.length - 1] && getComputedStyle(e).textOverflow === "ellipsis" && e.title === e.textContent))
            problems.push(`the crumb "${e.textContent}" is cut`);
        }
        if (cut(t)) problems.push("the path runs out of the title");
        return { problems, shown: shown.map((h) => h.dataset.col), name: name ? box(name).width : 0,
          title: crumbs.map((e) => e.textContent).join("") };
      }, LONG);
      await page.screenshot({ path: path.join(SHOTS, `list-${c.name}.png`) });
      assert.deepEqual(seen.problems, [], c.name);
      const hidden = ["name", "kind", "dur", "res", "codec", "camera", "size", "date", "drive"].filter((k) => !seen.shown.includes(k));
      // Columns give way in a fixed order, the least useful first.
      assert.deepEqual(hidden.sort(), GIVE_WAY.slice(0, hidden.length).sort(), `${c.name}: ${hidden} gave way`);
      assert.ok(seen.name >= 150, `${c.name}: the name column is ${seen.name} px`);
      if (c.width === 1280 && !c.inspector) assert.equal(hidden.length, 0, `${c.name}: ${hidden} gave way`);
      // The path, whole or cut at its start.
      const path_ = "Photos›" + DEEP.replaceAll("/", "›");
      assert.ok(seen.title === path_ || (seen.title.startsWith("…") && path_.endsWith(seen.title.slice(1))), `${c.name}: ${seen.title}`);
      if (c.width === 760) assert.ok(seen.title.startsWith("…"), `${c.name}: ${seen.title}`);
    }
    assert.deepEqual(errors, []);
    await close();
  });

  test("with five filters every chip shown is whole, the others are counted in one, and the buttons stay in the window", async () => {
    const { page, errors, close } = await openPage({}, photos.url);
    await openDeep(page, "grid");
    await page.click("#q");
    await page.keyboard.type(`${FILTERS} beach`);
    await page.waitForFunction(() => window.library.state.chips.length === 5);
    const whole = ["Kindphoto", "DrivePhotos", "After2020", "Size<1GB", "not Typepdf"];
    for (const c of CASES) {
      for (const focused of [true, false]) {
        await arrange(page, c);
        await page.focus(focused ? "#q" : "#content");
        await settled(page);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const seen = await page.evaluate(() => {
          const problems = [];
          const box = (e) => e.getBoundingClientRect();
          const within = (r, o) => r.width > 0.5 && r.left >= o.left - 0.5 && r.right <= o.right + 0.5;
          const field = box(document.querySelector("#search")), row = box(document.querySelector("#chips"));
          const chips = [...document.querySelectorAll("#chips > *")].filter((e) => box(e).width > 0.5);
          for (const chip of chips) {
            const r = box(chip);
            if (!within(r, field) || !within(r, row) || chip.scrollWidth > chip.clientWidth + 0.5) problems.push(`"${chip.textContent}" is cut`);
            for (const part of chip.children) if (!within(box(part), r)) problems.push(`a part of "${chip.textContent}" is cut`);
          }
          const q = box(document.querySelector("#q"));
          if (chips.length && q.width > 0.5 && q.left < box(chips[chips.length - 1]).right - 0.5) problems.push("the text runs under a chip");
          for (const id of ["clear", "toggle-inspector"]) {
            const b = document.getElementById(id), r = box(b);
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            if (r.width < 1 || r.right > innerWidth || !b.contains(hit)) problems.push(`#${id} can't be pressed`);
          }
          return { problems, chips: chips.map((e) => e.textContent), input: q.width };
        });
        const name = `${c.name}-${focused ? "focused" : "unfocused"}`;
        await page.screenshot({ path: path.join(SHOTS, `chips-${name}.png`) });
        assert.deepEqual(seen.problems, [], name);
        // The chips shown are whole, the first always and those after it that fit; one chip
        // after them counts the others.
        const more = seen.chips.filter((t) => /^\+\d+$/.test(t)), shown = seen.chips.filter((t) => !/^\+\d+$/.test(t));
        assert.ok(shown.length >= 1, name);
        assert.deepEqual(shown, whole.slice(0, shown.length), name);
        assert.deepEqual(more, shown.length < 5 ? [`+${5 - shown.length}`] : [], name);
        assert.deepEqual(seen.chips, [...shown, ...more], name);
        if (focused) assert.ok(seen.input >= 40, `${name}: ${seen.input} px to type in`);
      }
    }
    // The count lists the chips it stands for; choosing one edits it.
    await arrange(page, CASES.find((c) => c.width === 760 && c.inspector));
    await page.focus("#content");
    await page.click("#chips .more");
    await page.waitForSelector("#suggest:not([hidden])");
    const listed = await page.$$eval("#suggest .opt .v", (l) => l.map((e) => e.textContent));
    const hidden = await page.evaluate(() => window.library.state.chips.map((c) => c.raw)
      .slice(-Number(document.querySelector("#chips .more").textContent.slice(1))));
    assert.deepEqual(listed, hidden);
    await page.click("#suggest .opt");
    assert.equal(await page.inputValue("#q"), `beach ${hidden[0]}`);
    assert.equal(await page.evaluate(() => window.library.state.chips.length), 4);
    assert.deepEqual(errors, []);
    await close();
  });

  test("the suggestion list hides what is under it and shows its Filters line whole", async () => {
    const { page, errors, close } = await openPage({}, photos.url);
    await openDeep(page, "list");
    for (const c of CASES) {
      await arrange(page, c);
      await page.focus("#content");
      await page.focus("#q");
      await page.waitForSelector("#suggest:not([hidden]) .foot");
      const seen = await page.evaluate(() => {
        const box = document.querySelector("#suggest"), foot = box.querySelector(".foot");
        const b = box.getBoundingClientRect(), f = foot.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(foot);
        const text = range.getBoundingClientRect();
        return { background: getComputedStyle(box).backgroundColor, foot: foot.textContent,
          whole: text.left >= b.left && text.right <= b.right && f.top >= b.top && f.bottom <= b.bottom &&
            b.right <= innerWidth && box.scrollWidth <= box.clientWidth && box.scrollHeight <= box.clientHeight };
      });
      await page.screenshot({ path: path.join(SHOTS, `suggestions-${c.name}.png`) });
      const alpha = /^rgba\(.*,\s*([\d.]+)\)$/.exec(seen.background);
      assert.ok(!alpha || Number(alpha[1]) === 1, `${c.name}: ${seen.background}`);
      assert.equal(seen.foot, "Filters: kind:  camera:  lens:  codec:  res:  duration:  iso:  after:  before:  tag:  in:  drive:  ext:");
      assert.ok(seen.whole, `${c.name}: the Filters line is cut`);
    }
    assert.deepEqual(errors, []);
    await close();
  });

  test("a section's name is cut at its end, the status line stays in the window, and an empty inspector gives its room when narrow", async () => {
    const { page, errors, close } = await openPage({}, photos.url);
    // A long index line, as while a drive's pictures are read.
    const line = "Indexing Photos: reading text in pictures, 1,234 of 5,678";
    await page.route("**/api/status", (route) => route.fulfill({ json: { busy: true, line, done: 1234, total: 5678 } }));
    for (const c of CASES) {
      await page.evaluate(() => window.library.section("recent"));
      await page.waitForFunction(() => !window.library.state.loading && window.library.state.sel < 0);
      await arrange(page, c);
      const box = (sel) => page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, width: r.width }; });
      // Nothing selected: narrow, the inspector gives its room to the results; wide it stays.
      const away = c.inspector && c.width < 1000;
      assert.equal((await box("#inspector")).width > 0, c.inspector && !away, `${c.name}: empty inspector`);
      if (away) assert.ok((await box("#scroller")).right >= c.width - 1, `${c.name}: the results take the room`);
      assert.equal(await page.evaluate(() => document.querySelector("#toggle-inspector").classList.contains("on")), c.inspector && !away, c.name);
      await page.screenshot({ path: path.join(SHOTS, `inspector-empty-${c.name}.png`) });
      // The title: the section's name whole, or cut at its end.
      const title = await page.$eval("#title", (t) => {
        const crumb = t.querySelector(".crumb:not([hidden])");
        return { text: t.textContent, cut: crumb.scrollWidth > crumb.clientWidth + 0.5,
          ellipsis: getComputedStyle(crumb).textOverflow === "ellipsis", tip: crumb.title };
      });
      assert.equal(title.text, "Last 30 Days", c.name);
      if (title.cut) assert.deepEqual([title.ellipsis, title.tip], [true, "Last 30 Days"], c.name);
      // The long name selected: the inspector comes back for it, and the status bar holds
      // both lines, each whole or cut at its end with its tooltip.
      await page.evaluate((long) => window.library.browse("Photos", long), DEEP);
      await page.waitForFunction(() => window.library.state.items.length === 7 && !window.library.state.loading);
      await page.evaluate((long) => window.library.select(window.library.state.items.findIndex((it) => it.name === long)), LONG);
      await page.evaluate(() => window.library.statusNow());
      await page.waitForFunction((l) => document.querySelector("#index-line").textContent === l, line);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal((await box("#inspector")).width > 0, c.inspector, `${c.name}: inspector with a selection`);
      const bar = await page.evaluate(() => ["#status-left", "#index-line", "#index-status meter"].map((sel) => {
        const e = document.querySelector(sel), r = e.getBoundingClientRect(), bar = document.querySelector("#statusbar").getBoundingClientRect();
        return { sel, inside: r.width > 0.5 && r.left >= bar.left - 0.5 && r.right <= Math.min(bar.right, innerWidth) + 0.5,
          cut: e.scrollWidth > e.clientWidth + 0.5, ellipsis: getComputedStyle(e).textOverflow === "ellipsis",
          tip: e.title === e.textContent };
      }));
      await page.screenshot({ path: path.join(SHOTS, `status-${c.name}.png`) });
      for (const b of bar) {
        assert.ok(b.inside, `${c.name}: ${b.sel} runs out of the window`);
        if (b.cut) assert.ok(b.ellipsis && b.tip, `${c.name}: ${b.sel} is cut without an ellipsis or its tooltip`);
      }
      // Narrow with nothing selected, the user opens the empty inspector: it shows.
      if (away) {
        await page.evaluate(() => window.library.section("recent"));
        await page.waitForFunction(() => !window.library.state.loading && document.querySelector("#inspector").getBoundingClientRect().width === 0);
        await page.waitForFunction(() => { window.library.command("inspector"); return document.querySelector("#inspector").getBoundingClientRect().width > 0; }, null, { polling: 200 });
        assert.equal(await page.evaluate(() => window.library.state.inspector), true);
      }
    }
    assert.deepEqual(errors, []);
    await close();
  });

  test("a drive taken away turns its files offline in the open view and the inspector, and back", async () => {
    const { page, errors, close } = await openPage({ clock: true }, photos.url);
    await openDeep(page, "grid");
    await page.evaluate(() => window.library.select(window.library.state.items.findIndex((it) => it.name === "beach_0001.jpg")));
    await page.waitForFunction(() => document.querySelector(".i-name")?.textContent === "beach_0001.jpg" &&
      !document.querySelector(".actions [data-action=open]").disabled);
    const shows = (offline) => page.waitForFunction((off) => {
      const cells = [...document.querySelectorAll("#canvas .cell")];
      const open = document.querySelector(".actions [data-action=open]");
      const drive = document.querySelector("#drives li");
      return cells.length === 7 && cells.every((c) => c.classList.contains("offline") === off && !!c.querySelector(".badge.off") === off) &&
        open && open.disabled === off && !!document.querySelector(".banner") === off && drive.classList.contains("offline") === off;
    }, offline, { timeout: 10000 }).catch(async () => {
      throw new Error(`the view doesn't show Photos ${offline ? "offline" : "plugged in"}: ` +
        await page.evaluate(() => JSON.stringify(window.library.state.items.map((it) => [it.name, it.online]))));
    });
    await page.evaluate(() => {
      window.statusAsks = 0;
      const fetched = window.fetch;
      window.fetch = (u, o) => { if (String(u).includes("/api/status")) window.statusAsks++; return fetched(u, o); };
    });
    const asks = () => page.evaluate(() => window.statusAsks);
    for (const [plugged, offline] of [[[], true], [["Photos"], false]]) {
      assert.deepEqual(await photos.plug(plugged), plugged);
      if (offline) {
        // Told at once (as the program tells it), however often, the page looks now, once.
        // Counted in the page in one go: once the look is answered the page may look once
        // more, for the tellings that came while it was out.
        const burst = await page.evaluate(() => {
          const before = window.statusAsks;
          for (let i = 0; i < 3; i++) window.library.statusNow();
          return window.statusAsks - before;
        });
        assert.ok(burst <= 1, `${burst} looks at once`);
      } else {
        // Untold, the page hears of it at its next look at the index status, without a click.
        await page.clock.fastForward(4000);
      }
      await shows(offline);
      await page.screenshot({ path: path.join(SHOTS, `drive-${offline ? "unplugged" : "plugged-in"}.png`) });
    }
    // Told while it waits for its next look, the page looks now; each wait after brings one
    // look, never two.
    const answered = page.waitForResponse((r) => r.url().includes("/api/status"));
    await page.evaluate(() => window.library.statusNow());
    await answered;
    for (let i = 0; i < 3; i++) {
      await new Promise((r) => setTimeout(r, 200));
      const before = await asks();
      await page.clock.fastForward(4000);
      assert.ok(await asks() - before <= 1, `${await asks() - before} looks in one wait`);
    }
    assert.deepEqual(errors, []);
    await close();
  });
});

// ---------- the open view follows the index ----------

describe("the open view follows the index", () => {
  let stick, root;
  before(async () => {
    root = path.join(tmp, "stick");
    for (let i = 0; i < 200; i++) put(path.join(root, "Music", `track_${String(i).padStart(3, "0")}.mp3`));
    put(path.join(root, "Photos", "view.jpg"));
    stick = await serve(path.join(tmp, "stick-config"), []);
  });
  after(() => { if (stick) stick.proc.kill(); });

  test("a drive catalogued, changed and catalogued again shows in the open view with no click, where the user left it", async () => {
    const { page, errors, close } = await openPage({ clock: true, empty: true }, stick.url);
    // What the page asks for: its loads of results, and how many run at once.
    await page.evaluate(() => {
      window.loads = 0; window.running = 0; window.most = 0;
      const fetched = window.fetch;
      window.fetch = async (u, o) => {
        if (!/\/api\/(search|list)\?/.test(String(u))) return fetched(u, o);
        window.loads++; window.most = Math.max(window.most, ++window.running);
        try { return await fetched(u, o); } finally { window.running--; }
      };
    });
    const loads = () => page.evaluate(() => window.loads);
    // The page's next look at the index status, and the load it brings when something changed.
    const look = async () => {
      const answered = page.waitForResponse((r) => r.url().includes("/api/status"));
      await page.clock.fastForward(4000);
      await answered;
      await page.evaluate(() => 0);
      await page.waitForFunction(() => window.running === 0);
    };
    // Waits until the view holds (or no longer holds) the file.
    const holds = (name, yes = true) => page.waitForFunction(([n, y]) =>
      window.library.state.items.some((it) => it.name === n) === y, [name, yes]);
    const shown = () => page.evaluate(() => ({ names: window.library.state.items.map((it) => it.name),
      count: document.querySelector("#count").textContent, empty: document.querySelector("#empty").hidden ? "" :
        document.querySelector("#empty h3").textContent, sel: window.library.state.items[window.library.state.sel]?.name,
      top: document.querySelector("#scroller").scrollTop, sort: document.querySelector("#sort").value,
      inspector: document.querySelector(".i-name")?.textContent }));
    assert.equal((await shown()).empty, "Nothing indexed yet");
    // Nothing changes: the page looks at the status and loads nothing.
    let before = await loads();
    await look();
    assert.equal(await loads(), before);

    // The first drive: All Files shows its files at the page's next look.
    await stick.scan(root, "Stick");
    await look();
    await holds("view.jpg");
    let now = await shown();
    assert.equal(now.empty, "");
    assert.equal(now.count, "201 items");

    // Sorted by name, scrolled down, an item selected; then a file comes first by name and
    // one goes.
    await page.selectOption("#sort", "name");
    await countIs(page, "201 items");
    await page.evaluate(() => { document.querySelector("#scroller").scrollTop = 2000; });
    await page.waitForFunction(() => document.querySelector("#canvas .cell[data-i='60']"));
    await page.click("#canvas .cell[data-i='60']");
    await page.clock.fastForward(200);
    await page.waitForFunction(() => document.querySelector(".i-name")?.textContent === "track_060.mp3");
    const top = await page.evaluate(() => document.querySelector("#scroller").scrollTop);
    // The selected file moves one place down: it stays selected.
    put(path.join(root, "Music", "a first.mp3"));
    fs.rmSync(path.join(root, "Music", "track_150.mp3"));
    await stick.scan(root, "Stick");
    // Told many times at once, the page still loads once, one request at a time.
    before = await loads();
    await page.evaluate(() => { for (let i = 0; i < 3; i++) window.library.statusNow(); });
    await look();
    await holds("track_150.mp3", false);
    now = await shown();
    assert.equal(await loads() - before, 1);
    assert.equal(await page.evaluate(() => window.most), 1);
    assert.equal(now.names[0], "a first.mp3");
    assert.ok(!now.names.includes("track_150.mp3"));
    assert.deepEqual([now.count, now.sel, now.top, now.sort, now.inspector], ["201 items", "track_060.mp3", top, "name", "track_060.mp3"]);
    assert.equal(await page.evaluate(() => window.library.state.sel), 61);
    for (const width of [1280, 760]) {
      for (const scheme of ["light", "dark"]) {
        await page.setViewportSize({ width, height: 800 });
        await page.emulateMedia({ colorScheme: scheme });
        await page.screenshot({ path: path.join(SHOTS, `follow-changed-${width}-${scheme}.png`) });
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate((t) => { document.querySelector("#scroller").scrollTop = t; }, top);
    // Nothing changed since: later looks load nothing.
    before = await loads();
    await look();
    await look();
    assert.equal(await loads(), before);

    // The selected file goes: it is no longer shown, selected or offered for Open.
    fs.rmSync(path.join(root, "Music", "track_060.mp3"));
    await stick.scan(root, "Stick");
    await look();
    await holds("track_060.mp3", false);
    await page.clock.fastForward(200);
    now = await shown();
    assert.deepEqual([now.count, now.sel, now.inspector, now.top], ["200 items", undefined, undefined, top]);
    assert.equal(await page.$$eval(".actions [data-action=open]", (l) => l.length), 0);

    // A folder of the drive open: a file added there shows; the folder gone, the view
    // shows the folder around it.
    await page.evaluate(() => window.library.browse("Stick", "Photos"));
    await page.waitForFunction(() => window.library.state.items.length === 1 && !window.library.state.loading);
    put(path.join(root, "Photos", "more.jpg"));
    await stick.scan(root, "Stick");
    await look();
    await holds("more.jpg");
    assert.deepEqual((await shown()).names.sort(), ["more.jpg", "view.jpg"]);
    fs.rmSync(path.join(root, "Photos"), { recursive: true });
    await stick.scan(root, "Stick");
    await look();
    await holds("view.jpg", false);
    now = await shown();
    assert.deepEqual([now.names, await page.textContent("#title")], [["Music"], "Stick"]);
    for (const width of [1280, 760]) {
      for (const scheme of ["light", "dark"]) {
        await page.setViewportSize({ width, height: 800 });
        await page.emulateMedia({ colorScheme: scheme });
        await page.screenshot({ path: path.join(SHOTS, `follow-folder-gone-${width}-${scheme}.png`) });
      }
    }
    // The browser reports the answer that the folder is gone as a failed load.
    assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), []);
    assert.ok(errors.length <= 1, errors.join("\n"));
    await close();
  });
});

// ---------- a file moved before the index saw it ----------

describe("a file moved or deleted before the index saw it", () => {
  let moving, root;
  before(async () => {
    root = path.join(tmp, "moving");
    put(path.join(root, "Photos", "old name.jpg"));
    const config = path.join(tmp, "moving-config");
    kvtool(["index", "scan", "--root", root, "--name", "Moving"], config);
    moving = await serve(config, ["Moving"]);
  });
  after(() => { if (moving) moving.proc.kill(); });

  test("its inspector says so, its actions are off, and its folder is looked at again", async () => {
    const { page, errors, close } = await openPage({}, moving.url);
    await page.evaluate(() => window.library.select(0));
    await page.waitForFunction(() => document.querySelector(".i-name")?.textContent === "old name.jpg");
    fs.renameSync(path.join(root, "Photos", "old name.jpg"), path.join(root, "Photos", "new name.jpg"));
    await page.evaluate(() => window.library.render());
    await page.waitForSelector(".banner");
    assert.equal(await page.textContent(".banner"),
      "This file was moved or deleted since Moving was indexed. Kelvarun is looking at its folder again.");
    for (const action of ["open", "open_with", "quicklook", "reveal"]) {
      assert.equal(await page.isDisabled(`.actions [data-action=${action}]`), true, action);
    }
    assert.equal(await page.isDisabled(".actions [data-action=copy_path]"), false);
    const asked = () => moving.calls.some((c) => c.look_again && c.look_again.folder === "Photos");
    for (let i = 0; i < 100 && !asked(); i++) await page.waitForTimeout(50);
    assert.ok(asked(), JSON.stringify(moving.calls));
    // The menu bar's Open goes through the page to the data API, which says the same.
    await page.evaluate(() => window.library.command("open"));
    await page.waitForFunction(() => document.querySelector("#toast").textContent !== "");
    assert.equal(await page.textContent("#toast"), "“old name.jpg” was moved or deleted");
    await page.screenshot({ path: path.join(SHOTS, "moved-file.png") });
    // The browser reports the refused action as a failed load.
    assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), []);
    await close();
  });
});
