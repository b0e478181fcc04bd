// The operator console in a real browser: headless Chromium opens /console of
// a live callvane (nats-server, the PBX simulator playing a short scenario
// made from the samples, callvane in production mode) and must show the
// calls as they ring, connect and finish, the call records, and presence as
// it changes. An outside caller whose number holds markup must show exactly
// as typed and run nothing. The page must never touch the CRM's long-poll
// feed "/events". Leaves console.png beside this script.
//
// node console_browser.mjs BUILD_DIR SOURCE_DIR
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Browser } from "./cdp.mjs";

const [buildDir, sourceDir] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const MARKUP = "<img src=x onerror=alert(1)>";
const OUTSIDE = "74957771122";

const children = [];
let failures = 0, passes = 0;
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (ok) passes++;
  else failures++;
}

// The scenario: presence first, an internal call, an outside call from a
// caller whose number is markup, then the rest of presence. Gaps between
// events are cut to at most `maxGap` ms so the whole plays in seconds, and
// the first event leaves time for the browser to open the page.
function scenario(maxGap, leadIn) {
  const read = (name) => readFileSync(join(sourceDir, "samples", name), "utf8").split("\n").filter((l) => l.startsWith("AMI["));
  const presence = read("presence.log");
  const parts = [
    presence.slice(0, 4),
    read("internal_answered.log"),
    read("interception.log").map((l) => l.split(OUTSIDE).join(MARKUP)),
    presence.slice(4),
  ];
  const out = [];
  let clock = Date.UTC(2021, 4, 4, 9, 0, 0), previous = null, seq = 0;
  for (const part of parts) {
    previous = null;
    for (const line of part) {
      const m = line.match(/^AMI\[[^\]]*\] (\S+) (\{.*\})$/);
      if (!m) continue;
      const event = JSON.parse(m[2]);
      const parsed = Date.parse(event.Time);
      const t = isNaN(parsed) ? (previous ?? 0) : parsed;
      if (seq === 0) clock += leadIn;
      else clock += previous === null ? maxGap : Math.min(Math.max(t - previous, 0), maxGap);
      previous = t;
      const stamp = new Date(clock).toISOString().replace("Z", "+00:00");
      event.Time = stamp;
      event["#"] = String(++seq);
      out.push(`AMI[${stamp}] ${m[1]} ${JSON.stringify(event)}`);
    }
  }
  return out.join("\n") + "\n";
}

function start(name, command, args, cwd) {
  const child = spawn(command, args, { cwd, stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.label = name;
  children.push(child);
  return child;
}
async function waitFor(what, condition, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
async function stopAll() {
  for (const child of children.reverse()) {
    if (child.exitCode !== null) continue;
    child.kill("SIGTERM");
    const gone = new Promise((r) => child.on("exit", r));
    const late = setTimeout(() => child.kill("SIGKILL"), 5000);
    await gone;
    clearTimeout(late);
  }
}
function natsServer() {
  for (const p of ["/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"]) if (existsSync(p)) return p;
  return "nats-server";
}

// Records what the page shows as it changes: each call row's state and
// each extension chip's presence, in order, so no passing state is missed.
const OBSERVER = `(() => {
  window.__seen = { calls: [], presence: [] };
  const last = new Map();
  const note = () => {
    for (const row of document.querySelectorAll("#calls tr")) {
      const key = "call " + row.dataset.call, state = row.cells[2].textContent;
      if (last.get(key) !== state) {
        last.set(key, state);
        window.__seen.calls.push({ id: row.dataset.call, from: row.cells[0].firstChild?.textContent, to: row.cells[1].firstChild?.textContent, state });
      }
    }
    for (const chip of document.querySelectorAll("#presence .chip")) {
      const key = "ext " + chip.dataset.ext, online = chip.classList.contains("online");
      if (last.get(key) !== online) {
        last.set(key, online);
        window.__seen.presence.push({ ext: chip.dataset.ext, number: chip.textContent, online });
      }
    }
  };
  const observe = () => new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  if (document.body) observe(); else document.addEventListener("DOMContentLoaded", observe);
})();`;

async function main() {
  const work = mkdtempSync(join(tmpdir(), "callvane-console-"));
  let browser = null;
  try {
    writeFileSync(join(work, "scenario.log"), scenario(700, 5000));

    const nats = start("nats-server", natsServer(), ["-a", "127.0.0.1", "-p", "-1"], work);
    const natsPort = await waitFor("nats-server", () => nats.output.match(/client connections on 127\.0\.0\.1:(\d+)/)?.[1]);
    const secret = "console-" + Math.random().toString(36).slice(2);
    const sim = start("pbxsim", join(buildDir, "callvane-pbxsim"),
      ["--port", "0", "--user", "callvane", "--secret", secret, "--file", "scenario.log", "--realtime"], work);
    const amiPort = await waitFor("pbxsim", () => sim.output.match(/listening on 127\.0\.0\.1:(\d+)/)?.[1]);

    browser = await Browser.launch({ width: 1400, height: 820 });
    const page = await browser.newPage();
    await page.send("Page.addScriptToEvaluateOnNewDocument", { source: OBSERVER });

    const httpPort = await freePort();
    writeFileSync(join(work, "config.json"), JSON.stringify({
      pbx: "", ami: { user: "callvane", password: secret, host: "127.0.0.1", port: String(amiPort) },
      mq: { host: "127.0.0.1", port: String(natsPort) }, database: { path: "history.db" }, files: "files",
      log_level: 4, log_path: "logs", http: { port: String(httpPort) }, long_poll: { event_time_to_live: 60 },
    }));
    copyFileSync(join(sourceDir, "samples", "headers.json"), join(work, "headers.json"));
    const callvane = start("callvane", join(buildDir, "callvane"), ["-c", "config.json"], work);
    const base = `http://127.0.0.1:${httpPort}`;
    await waitFor("callvane's HTTP server", async () => {
      try { return (await fetch(base + "/history")).ok; } catch (_) { return false; }
    }, 30000);

    await page.goto(base + "/console");
    await page.waitFor(`document.getElementById("link").textContent === "live"`, { what: "the stream to open" });

    // The internal call 201 -> 202 rings, connects and finishes; its record follows.
    const seen = (filter) => page.evaluate(`window.__seen.calls.filter(${filter}).map((s) => s.state).join(",")`);
    await page.waitFor(`window.__seen.calls.some((s) => s.from === "201" && s.state === "Finished")`, { timeout: 60000, what: "201 -> 202 to finish" });
    const internal = await seen(`(s) => s.from === "201" && s.to === "202"`);
    check(/^Calling(,Calling)*,Connected,Finished$/.test(internal), `201 -> 202 shown as it rang, connected and finished (${internal})`);
    await page.waitFor(`[...document.querySelectorAll("#cdrs tr")].some((r) => r.cells[1].textContent.startsWith("201") && r.cells[3].textContent === "ANSWER")`,
      { what: "the call record of 201 -> 202" });
    check(true, "the call record of 201 -> 202 is listed");

    // The outside call, whose caller number is markup: shown as typed, runs nothing.
    await page.waitFor(`window.__seen.calls.some((s) => s.to === "203" && s.state === "Finished")`, { timeout: 60000, what: "the outside call to finish" });
    const outside = await seen(`(s) => s.to === "203"`);
    check(/Calling.*Connected.*Finished/.test(outside), `the outside call to 203 rang, connected and finished (${outside})`);
    const shownAs = await page.evaluate(`window.__seen.calls.find((s) => s.to === "203").from`);
    check(shownAs === MARKUP, `the markup caller shows as typed: ${JSON.stringify(shownAs)}`);
    const injected = await page.evaluate(`document.querySelectorAll("img, iframe, object, embed").length + document.scripts.length - 1`);
    check(injected === 0 && page.dialogs.length === 0, `the markup ran nothing (elements ${injected}, dialogs ${JSON.stringify(page.dialogs)})`);

    // Presence: 201 online, 202 online after it registers, then 201 offline.
    await page.waitFor(`window.__seen.presence.some((p) => p.number === "201" && !p.online) && window.__seen.presence.some((p) => p.number === "202" && p.online)`,
      { timeout: 60000, what: "presence changes" });
    const presence = await page.evaluate(`window.__seen.presence.map((p) => p.number + (p.online ? "+" : "-")).join(",")`);
    const order = presence.split(",");
    check(order.indexOf("201+") >= 0 && order.indexOf("201+") < order.lastIndexOf("201-"), `presence of 201 went online then offline (${presence})`);
    check(order.includes("202+"), `presence of 202 came online (${presence})`);
    const board = await page.evaluate(`[...document.querySelectorAll("#presence .chip")].map((c) => c.textContent + (c.classList.contains("online") ? "+" : "-")).sort().join(",")`);
    check(board === "201-,202+", `the board shows both extensions as they are now (${board})`);

    // A second page opened now gets the whole picture from the stream's opening.
    const second = await browser.newPage();
    await second.goto(base + "/console");
    await second.waitFor(`document.querySelectorAll("#cdrs tr").length >= 2 && document.querySelectorAll("#presence .chip").length >= 2`,
      { what: "the picture on a freshly opened page" });
    check(true, "a freshly opened page shows the records and presence from the picture");
    const pictureNumber = await second.evaluate(`[...document.querySelectorAll("#cdrs tr")].map((r) => r.cells[1].textContent).find((t) => t.includes("<"))`);
    check(pictureNumber === MARKUP, `the history picture shows the markup caller as typed too: ${JSON.stringify(pictureNumber)}`);

    const all = [...page.requests, ...second.requests];
    check(!all.some((u) => new URL(u).pathname === "/events"), `the page never asks for /events (${all.join(" ")})`);
    check(all.every((u) => u.startsWith(base)), "the page loads nothing from elsewhere");
    check(page.errors.length === 0, `no script errors (${page.errors.join("; ")})`);

    // Nothing secret reaches the page or its stream.
    const pageText = await (await fetch(base + "/console")).text();
    const streamText = await readStream(base + "/console/events", 1500);
    check(!pageText.includes(secret) && !streamText.includes(secret), "the AMI secret appears in neither the page nor the stream");

    await page.evaluate(`window.scrollTo(0, 0)`);
    await page.screenshot(join(here, "console.png"));
    console.log(`screenshot: ${join(here, "console.png")}`);
    if (process.env.CONSOLE_SCREENSHOT) copyFileSync(join(here, "console.png"), process.env.CONSOLE_SCREENSHOT);
  } catch (err) {
    failures++;
    console.log(`FAIL ${err.message}`);
    for (const child of children) console.log(`--- ${child.label}:\n${child.output.slice(-4000)}`);
  } finally {
    if (browser) await browser.close();
    await stopAll();
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`console browser checks: ${passes} passed, ${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
}

async function readStream(url, ms) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  let text = "";
  try {
    const response = await fetch(url, { signal: controller.signal });
    const decoder = new TextDecoder();
    for await (const chunk of response.body) text += decoder.decode(chunk, { stream: true });
  } catch (_) { /* cut off on purpose */ }
  clearTimeout(timer);
  return text;
}

await main();
