// The browser side of library_bench: argv KVTOOL CONFIG_DIR. Prints one JSON line per
// measurement, each with its baseline and the ratio.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import readline from "node:readline";

const require = createRequire(process.env.NODE_PATH + "/");
const { chromium } = require("playwright-core");
const [kvtool, config] = process.argv.slice(2);
const token = "b" + Math.random().toString(36).slice(2);
const server = spawn(kvtool, ["library", "serve", "--config", config, "--port", "0", "--token", token, "--online", "Drive 1"],
  { stdio: ["ignore", "pipe", "inherit"] });
const url = await new Promise((r) => readline.createInterface({ input: server.stdout }).once("line", (l) => r(JSON.parse(l).url)));
const origin = new URL(url).origin;
const browser = await chromium.launch({ executablePath: "/usr/lib/chromium/chromium" });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const print = (o) => console.log(JSON.stringify(o));

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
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
    const sc = document.querySelector("#scroller");
    sc.scrollTop = 0;
    let frames = 0, dropped = 0, last = performance.now();
    const end = last + 3000;
    await new Promise((resolve) => {
      const step = (now) => {
        if (slowMs) { const t = performance.now(); while (performance.now() - t < slowMs) { /* busy */ } }
        const d = now - last;
        last = now;
        frames++;
        if (d > 1.5 * (1000 / 60)) dropped += Math.round(d / (1000 / 60)) - 1;
        sc.scrollTop += 40;
        if (now < end) requestAnimationFrame(step); else resolve();
      };
      requestAnimationFrame(step);
    });
    return { frames, dropped, percent: (100 * dropped) / (frames + dropped) };
  }, slow);
  // The page's main-thread CPU time per frame while scrolling (thread time from the
  // browser's trace, so other processes competing for the CPU don't count).
  const traced = async (slow) => {
    await browser.startTracing(page, { categories: ["toplevel"] });
    const r = await scroll(slow);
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
  const real = await traced(0), control = await traced(20);
  print({ measure: "scroll_100k_dropped_frames_percent", value: real.percent, target: 1, frames: real.frames,
    baseline: "control slowed 20 ms a frame", baseline_value: control.percent, ratio: real.percent / Math.max(0.01, control.percent) });
  print({ measure: "scroll_100k_main_thread_cpu_ms_per_frame", value: real.cpu_ms_per_frame,
    baseline: "control slowed 20 ms a frame", baseline_value: control.cpu_ms_per_frame, ratio: real.cpu_ms_per_frame / Math.max(0.01, control.cpu_ms_per_frame) });
} finally {
  await browser.close();
  server.kill();
}
