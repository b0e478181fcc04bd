// The operator console page under an office's worth of load, in headless
// Chromium: 500 calls up and 2,000 extensions in the opening picture, then
// ten seconds of churn (every 100 ms a call ends with its record and a new
// one rings, then connects; 100 presence changes a second). Measures what a
// person would feel: how soon a freshly opened page shows everything, frames
// per second and long tasks during the churn, the page's main-thread time,
// heap and DOM size.
//
// The page is src/console/console.html as callvane serves it; its stream is
// played by this script in callvane's exact format (the frames of
// /console/events), so the run measures the browser side alone and needs no
// PBX: the simulator cannot bring 2,000 extensions up quickly, since
// callvane asks the PBX about each new one (see the note of this branch).
//
// Run through the browser test's runner, which installs the Node packages:
//   tests/console/browser/run.sh build-test . bench/console/console_load.mjs [RUNS]
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { Browser } from "./cdp.mjs";

const [, sourceDir, runsArg] = process.argv.slice(2);
const RUNS = Number(runsArg || 3);
const EXTENSIONS = 2000, CALLS = 500, CHURN_MS = 10000, STEP_MS = 100, PRESENCE_PER_STEP = 10;
// CONSOLE_PAGE=<file> measures another version of the page (an older one, say).
const page = readFileSync(process.env.CONSOLE_PAGE || join(sourceDir, "src", "console", "console.html"));

const frame = (name, data) => `event: ${name}\n` + data.split("\n").map((l) => `data: ${l}`).join("\n") + "\n\n";
const stamp = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, "Z");
const party = (n) => ({ extension: `PJSIP/${n}`, number: String(n) });
function call(n, state, at) {
  const a = 1000 + ((2 * n) % EXTENSIONS), b = a + 1;
  return { time: stamp(at), event: "provider.v1.calls", entire_id: `g${n}`, call_id: `g${n}-1`, state, from: party(a), to: party(b) };
}
function record(n, at) {
  const c = call(n, "Finished", at);
  return {
    event: "provider.v1.cdr", entire_id: c.entire_id,
    details: [{ event: "provider.v1.cdr.detail", call_id: c.call_id, status: "ANSWER", call_flow: "", started: stamp(at - 60000),
      answered: stamp(at - 55000), finished: stamp(at), from: c.from, to: c.to, duration: 60, conversation: 55, record_file: "", finish_cause: "Normal Clearing" }],
  };
}
const piece = (no, total, data) => JSON.stringify({ result: "Success", no, total, data });

// One client's stream: the picture, then the churn until it is closed.
function serveStream(res) {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
  const now = Date.now();
  const calls = [], exts = [], history = [];
  for (let n = 0; n < CALLS; n++) calls.push(piece(n + 1, CALLS, { ...call(n, "Connected", now), time: undefined }));
  for (let i = 0; i < EXTENSIONS; i++) exts.push(piece(i + 1, EXTENSIONS, { name: "", ...party(1000 + i), online: true }));
  for (let n = 0; n < 20; n++) history.push({ no: String(n + 1), ...record(100000 + n, now - 60000 * (20 - n)) });
  res.write("retry: 2000\n\n");
  res.write(frame("snapshot.calls", [...calls, '{"result":"Success"}'].join("\n")));
  res.write(frame("snapshot.presence", [...exts, '{"result":"Success"}'].join("\n")));
  res.write(frame("snapshot.history", JSON.stringify({ history })));
  res.write(frame("snapshot.ready", "{}"));
  let step = 0;
  const timer = setInterval(() => {
    const at = Date.now();
    const ending = step, starting = CALLS + step;
    res.write(frame("calls", JSON.stringify(call(ending, "Finished", at))));
    res.write(frame("cdr", JSON.stringify(record(ending, at))));
    res.write(frame("calls", JSON.stringify(call(starting, "Calling", at))));
    if (step >= 10) res.write(frame("calls", JSON.stringify(call(starting - 10, "Connected", at))));
    for (let k = 0; k < PRESENCE_PER_STEP; k++) {
      const i = (step * PRESENCE_PER_STEP + k) % EXTENSIONS;
      res.write(frame("presence", JSON.stringify({ time: stamp(at), event: "provider.v1.presence", ...party(1000 + i), online: step % 2 === 1 })));
    }
    step++;
  }, STEP_MS);
  res.on("close", () => clearInterval(timer));
}

function startServer() {
  const server = createServer((req, res) => {
    if (req.url === "/console") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(page);
    }
    if (req.url === "/console/events") return serveStream(res);
    res.writeHead(404).end();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Frames and long tasks, counted by the page itself from the start.
const PROBE = `(() => {
  window.__probe = { frames: 0, longTasks: 0, longMs: 0 };
  const tick = () => { window.__probe.frames++; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) { window.__probe.longTasks++; window.__probe.longMs += e.duration; }
  }).observe({ type: "longtask", buffered: true });
})();`;
const everything = `document.querySelectorAll("#calls tr").length >= ${CALLS} && document.querySelectorAll("#presence .chip").length >= ${EXTENSIONS}`;
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

async function run(base) {
  const browser = await Browser.launch({ width: 1400, height: 900 });
  try {
    const page = await browser.newPage();
    await page.send("Page.addScriptToEvaluateOnNewDocument", { source: PROBE });
    const opened = Date.now();
    await page.goto(base + "/console");
    await page.waitFor(everything, { interval: 10, what: "500 calls and 2,000 extensions" });
    const pictureMs = Date.now() - opened;
    await wait(1000);
    const before = await page.metrics();
    const probeBefore = await page.evaluate(`({ ...window.__probe })`);
    const eventsBefore = Number(await page.evaluate(`document.getElementById("n-events").textContent`));
    const t0 = Date.now();
    await wait(CHURN_MS);
    const seconds = (Date.now() - t0) / 1000;
    const after = await page.metrics();
    const probeAfter = await page.evaluate(`({ ...window.__probe })`);
    const eventsAfter = Number(await page.evaluate(`document.getElementById("n-events").textContent`));
    const share = (name) => ((after[name] - before[name]) / seconds) * 100;
    // CONSOLE_SCREENSHOT=docs/console.png keeps how the page looks under the load.
    if (process.env.CONSOLE_SCREENSHOT) await page.screenshot(process.env.CONSOLE_SCREENSHOT);
    const up = Number(await page.evaluate(`document.getElementById("n-calls").textContent`));
    if (up < CALLS - 20) throw new Error(`only ${up} calls shown up`);
    return {
      "picture ms": pictureMs,
      "events/s": (eventsAfter - eventsBefore) / seconds,
      fps: (probeAfter.frames - probeBefore.frames) / seconds,
      "long tasks": probeAfter.longTasks - probeBefore.longTasks,
      "script %": share("ScriptDuration"),
      "layout+style %": share("LayoutDuration") + share("RecalcStyleDuration"),
      "main thread %": share("TaskDuration"),
      "heap MB": after.JSHeapUsedSize / 1048576,
      "DOM nodes": after.Nodes,
    };
  } finally {
    await browser.close();
  }
}

const server = await startServer();
const base = `http://127.0.0.1:${server.address().port}`;
const median = (values) => { const s = [...values].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const results = [];
try {
  for (let i = 0; i < RUNS; i++) {
    const r = await run(base);
    results.push(r);
    console.log(`run ${i + 1}: ` + Object.entries(r).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(", "));
  }
  console.log(`median of ${RUNS}: ` + Object.keys(results[0]).map((k) => `${k} ${median(results.map((r) => r[k])).toFixed(1)}`).join(", "));
} finally {
  server.closeAllConnections?.();
  server.close();
}
