// The browser side of library_bench: argv KVTOOL CONFIG_DIR. Prints one JSON line per
// measurement, each with its baseline and the ratio.
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const require = createRequire(process.env.NODE_PATH + "/");
const { chromium } = require("playwright-core");
const [kvtool, config] = process.argv.slice(2);
const token = "b" + Math.random().toString(36).slice(2);
const server = spawn(kvtool, ["library", "serve", "--config", config, "--port", "0", "--token", token, "--online", "Drive 1"],
  { stdio: ["pipe", "pipe", "inherit"] });
const lines = readline.createInterface({ input: server.stdout });
const url = await new Promise((r) => lines.once("line", (l) => r(JSON.parse(l).url)));
// A line {"scanned": ...} answers each folder the server was asked to catalogue.
const scanned = [];
lines.on("line", (l) => { const j = JSON.parse(l); if (j.scanned && scanned.length) scanned.shift()(j.scanned); });
const catalogue = (root, name) => new Promise((resolve) => {
  scanned.push(resolve);
  server.stdin.write(JSON.stringify({ scan: { root, name } }) + "\n");
});
const origin = new URL(url).origin;
const browser = await chromium.launch({ executablePath: "/usr/lib/chromium/chromium" });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const print = (o) => console.log(JSON.stringify(o));

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // Scrolls the grid 40 px a frame for `ms`, each frame slowed by `slowMs`, counting the frames
  // it took and those it missed at 60 a second.
  await context.addInitScript(() => {
    window.kvScrollFrames = (ms, slowMs) => new Promise((resolve) => {
      const sc = document.querySelector("#scroller");
      let frames = 0, dropped = 0, last = performance.now();
      const end = last + ms;
      const step = (now) => {
        if (slowMs) { const t = performance.now(); while (performance.now() - t < slowMs) { /* busy */ } }
        const d = now - last;
        last = now;
        frames++;
        if (d > 1.5 * (1000 / 60)) dropped += Math.round(d / (1000 / 60)) - 1;
        sc.scrollTop += 40;
        if (now < end) requestAnimationFrame(step); else resolve({ frames, dropped, percent: (100 * dropped) / (frames + dropped) });
      };
      requestAnimationFrame(step);
    });
  });
  // The page's main-thread CPU time while `run` goes (thread time from the browser's trace, so
  // other processes competing for the CPU don't count).
  const mainThreadCpu = async (run) => {
    await browser.startTracing(page, { categories: ["toplevel"] });
    const r = await run();
    const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
    const names = new Map(events.filter((e) => e.name === "thread_name").map((e) => [e.pid + ":" + e.tid, e.args.name]));
    let cpu = 0, end = {};
    for (const e of events.filter((e) => e.ph === "X" && e.tdur !== undefined && names.get(e.pid + ":" + e.tid) === "CrRendererMain").sort((a, b) => a.ts - b.ts)) {
      if (end[e.tid] && e.ts < end[e.tid]) continue;  // nested in a task already counted
      end[e.tid] = e.ts + e.dur;
      cpu += e.tdur / 1000;
    }
    return { ...r, cpu_ms_per_frame: cpu / Math.max(1, r.frames) };
  };
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.library && window.library.state.items.length > 0, null, { timeout: 120000 });

  // 1. Page load to interactive, from the scheme handler's answers.
  const loads = [], ready = [], sheets = [];
  for (let i = 0; i < 7; i++) {
    await page.goto(origin + "/");
    const nav = await page.evaluate(() => performance.getEntriesByType("navigation")[0].toJSON());
    loads.push(nav.domInteractive);
    ready.push(nav.domContentLoadedEventEnd);
    await page.goto(origin + "/app.css");
    sheets.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].domInteractive || performance.getEntriesByType("navigation")[0].responseEnd));
  }
  print({ measure: "page_load_to_interactive_ms", value: median(loads), target: 300, dom_content_loaded_ms: median(ready),
    baseline: "style sheet alone", baseline_value: median(sheets), ratio: median(loads) / Math.max(1, median(sheets)) });

  // 2. First results painted after the last key (the search waits 170 ms after it by design).
  await page.goto(origin + "/");
  await page.waitForFunction(() => window.library && window.library.state.items.length > 0, null, { timeout: 120000 });
  // Each finds files in the generated index: a search without results paints nothing to wait for.
  const words = ["beach", "lisbon", "concert", "sunset", "tokyo market", "is:video", "wedding"];
  const afterKey = [], afterSend = [], bare = [], server = [];
  for (const w of words) {
    await page.click("#q");
    await page.fill("#q", "");
    await page.evaluate(() => window.library.search(""));
    await page.waitForTimeout(300);
    const t = await page.evaluate(async (text) => {
      const q = document.querySelector("#q");
      q.focus();
      let sent = 0, serverMs = null;
      const orig = window.fetch;
      window.fetch = (u, o) => {
        if (!String(u).includes("/api/search") || !String(u).includes(encodeURIComponent(text))) return orig(u, o);
        sent = performance.now();
        // The server's own time for the search ("ms"), read from a copy of the answer.
        return orig(u, o).then((r) => { r.clone().json().then((j) => { serverMs = j.ms; }, () => {}); return r; });
      };
      const painted = new Promise((resolve, reject) => {
        setTimeout(() => reject(new Error("no results painted for " + text + " within 30 s")), 30000);
        const obs = new MutationObserver(() => {
          const it = window.library.state.items[0];
          if (it && sent && document.querySelector("#canvas").children.length) {
            obs.disconnect();
            requestAnimationFrame(() => resolve(performance.now()));
          }
        });
        obs.observe(document.querySelector("#canvas"), { childList: true });
      });
      q.value = text;
      const lastKey = performance.now();
      q.dispatchEvent(new Event("input"));
      const at = await painted;
      window.fetch = orig;
      const f0 = performance.now();
      await (await orig(`/api/search?q=${encodeURIComponent(text)}&mode=auto&sort=relevance&limit=240&offset=0`)).json();
      return [at - lastKey, at - sent, performance.now() - f0, serverMs];
    }, w);
    afterKey.push(t[0]); afterSend.push(t[1]); bare.push(t[2]);
    if (typeof t[3] === "number") server.push(t[3]);
  }
  print({ measure: "first_results_after_last_key_ms", value: median(afterKey), target: 100, debounce_ms: 170,
    after_request_sent_ms: median(afterSend), server_search_ms: server.length ? median(server) : null,
    baseline: "bare /api/search request", baseline_value: median(bare),
    ratio: median(afterSend) / Math.max(1, median(bare)) });

  // 3. Scrolling 100,000 results: dropped frames against a control slowed by 20 ms per frame.
  const scroll = async (slow) => page.evaluate(async (slowMs) => {
    const S = window.library.state;
    const seed = S.items.slice(0, 240);
    S.items = Array.from({ length: 100000 }, (_, i) => ({ ...seed[i % seed.length], id: seed[i % seed.length].id }));
    S.more = false;
    window.library.render();
    document.querySelector("#scroller").scrollTop = 0;
    return window.kvScrollFrames(3000, slowMs);
  }, slow);
  const traced = (slow) => mainThreadCpu(() => scroll(slow));
  const real = await traced(0), control = await traced(20);
  print({ measure: "scroll_100k_dropped_frames_percent", value: real.percent, target: 1, frames: real.frames,
    baseline: "control slowed 20 ms a frame", baseline_value: control.percent, ratio: real.percent / Math.max(0.01, control.percent) });
  print({ measure: "scroll_100k_main_thread_cpu_ms_per_frame", value: real.cpu_ms_per_frame,
    baseline: "control slowed 20 ms a frame", baseline_value: control.cpu_ms_per_frame, ratio: real.cpu_ms_per_frame / Math.max(0.01, control.cpu_ms_per_frame) });

  // 4. Scrolling All Files while a drive is being catalogued, against the same scroll while
  // the index is quiet: the page reloads its open view in place at each change it hears of
  // (every 1.5 s while the index is busy), and pages on as it is scrolled. The drive gets
  // 2,000 new files before each of its passes, one pass after another, until the scroll ends.
  const drive = fs.mkdtempSync(path.join(os.tmpdir(), "kvlibrarybench-drive-"));
  let made = 0;
  const grow = () => {
    const folder = path.join(drive, `folder ${made / 2000}`);
    fs.mkdirSync(folder);
    for (let f = 0; f < 2000; f++) fs.writeFileSync(path.join(folder, `IMG_${made + f}.jpg`), "");
    made += 2000;
  };
  const scrollAll = async (during) => {
    await page.goto(origin + "/");
    await page.waitForFunction(() => window.library && window.library.state.items.length > 0, null, { timeout: 120000 });
    await page.evaluate(() => {
      window.loads = 0;
      window.reloads = 0;
      const fetched = window.fetch;
      window.fetch = (u, o) => {
        if (String(u).includes("/api/search?")) window.loads++;
        // A reload in place starts at the first item; the next pages don't.
        if (String(u).includes("/api/search?") && String(u).includes("&offset=0&")) window.reloads++;
        return fetched(u, o);
      };
    });
    let scrolling = true, passes = 0, added = 0;
    const done = during ? (async () => {
      while (scrolling) {
        grow();
        const r = await catalogue(drive, "Catalogued");
        passes++;
        added += r.added || 0;
      }
    })() : null;
    const r = await mainThreadCpu(() => page.evaluate(async () => ({ ...(await window.kvScrollFrames(8000, 0)),
      loads: window.loads, reloads: window.reloads, items: window.library.state.items.length })));
    scrolling = false;
    if (done) await done;
    return { ...r, passes, added };
  };
  const quiet = await scrollAll(false), busy = await scrollAll(true);
  fs.rmSync(drive, { recursive: true, force: true });
  print({ measure: "scroll_all_files_while_cataloguing_dropped_frames_percent", value: busy.percent, frames: busy.frames,
    search_requests: busy.loads, reloads_in_place: busy.reloads, passes: busy.passes, files_catalogued: busy.added,
    baseline: "the same scroll with the index quiet", baseline_value: quiet.percent, baseline_search_requests: quiet.loads,
    ratio: busy.percent / Math.max(0.01, quiet.percent) });
  print({ measure: "scroll_all_files_while_cataloguing_main_thread_cpu_ms_per_frame", value: busy.cpu_ms_per_frame,
    baseline: "the same scroll with the index quiet", baseline_value: quiet.cpu_ms_per_frame,
    ratio: busy.cpu_ms_per_frame / Math.max(0.01, quiet.cpu_ms_per_frame) });
} finally {
  await browser.close();
  server.kill();
}
