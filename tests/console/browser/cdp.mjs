// A headless Chromium driven over the DevTools protocol: just what the
// console's browser test and load run need (open a page, evaluate script,
// wait for a condition, take a screenshot, read performance metrics).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";

export function findChromium() {
  for (const name of [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (name && existsSync(name)) return name;
  }
  return null;
}

export class Browser {
  static async launch({ width = 1400, height = 900 } = {}) {
    const binary = findChromium();
    if (!binary) throw new Error("no chromium found");
    const profile = mkdtempSync(join(tmpdir(), "callvane-chromium-"));
    const args = [
      "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-extensions",
      "--disable-background-networking", "--disable-sync", "--disable-dev-shm-usage", "--mute-audio",
      "--remote-debugging-port=0", `--user-data-dir=${profile}`, `--window-size=${width},${height}`,
    ];
    // Chromium's sandbox refuses to run as root (CI runs as root).
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    args.push("about:blank");
    const child = spawn(binary, args, { stdio: ["ignore", "ignore", "pipe"] });
    const url = await new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(new Error("chromium did not start:\n" + text)), 30000);
      child.stderr.on("data", (chunk) => {
        text += chunk;
        const m = text.match(/DevTools listening on (ws:\/\/\S+)/);
        if (m) { clearTimeout(timer); resolve(m[1]); }
      });
      child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`chromium exited (${code}):\n${text}`)); });
    });
    child.stderr.resume();
    const browser = new Browser(child, profile, await connect(url));
    return browser;
  }

  constructor(child, profile, socket) {
    this.child = child;
    this.profile = profile;
    this.socket = socket;
    this.next = 1;
    this.waiting = new Map();
    this.listeners = [];
    socket.on("message", (raw) => {
      const msg = JSON.parse(raw);
      if (msg.id !== undefined) {
        const w = this.waiting.get(msg.id);
        if (!w) return;
        this.waiting.delete(msg.id);
        if (msg.error) w.reject(new Error(`${w.method}: ${msg.error.message}`));
        else w.resolve(msg.result);
      } else {
        for (const l of this.listeners) l(msg);
      }
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.socket.send(JSON.stringify(msg));
    });
  }

  // `isolated`: in a browser context of its own (no cookies shared).
  async newPage({ isolated = false } = {}) {
    const target = { url: "about:blank" };
    if (isolated) target.browserContextId = (await this.send("Target.createBrowserContext")).browserContextId;
    const { targetId } = await this.send("Target.createTarget", target);
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(this, sessionId);
    this.listeners.push((msg) => { if (msg.sessionId === sessionId) page.dispatch(msg); });
    await page.send("Page.enable");
    await page.send("Runtime.enable");
    await page.send("Log.enable");
    await page.send("Network.enable");
    await page.send("Performance.enable");
    return page;
  }

  async close() {
    try { await Promise.race([this.send("Browser.close"), new Promise((r) => setTimeout(r, 3000))]); } catch (_) { /* gone */ }
    this.socket.close();
    if (this.child.exitCode === null) this.child.kill("SIGKILL");
    await new Promise((r) => (this.child.exitCode !== null ? r() : this.child.on("exit", r)));
    // Chromium's helper processes may still be writing into the profile for
    // a moment after the browser exits; a leftover temporary folder is no fault.
    try {
      rmSync(this.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (_) { /* left in the temporary directory */ }
  }
}

function connect(url) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 512 * 1024 * 1024 });
    socket.once("open", () => resolve(socket));
    socket.once("error", reject);
  });
}

export class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.requests = [];  // every URL the page asked for
    this.errors = [];    // uncaught exceptions, console errors, policy refusals
    this.dialogs = [];   // alert/confirm/prompt texts (markup that ran would open one)
    this.loaded = null;
  }
  send(method, params = {}) { return this.browser.send(method, params, this.sessionId); }
  dispatch(msg) {
    const p = msg.params || {};
    if (msg.method === "Network.requestWillBeSent") this.requests.push(p.request.url);
    if (msg.method === "Runtime.exceptionThrown") this.errors.push(p.exceptionDetails.text + " " + (p.exceptionDetails.exception?.description || ""));
    if (msg.method === "Runtime.consoleAPICalled" && p.type === "error") this.errors.push(p.args.map((a) => a.value ?? a.description).join(" "));
    // Refusals by the page's content security policy, among others.
    if (msg.method === "Log.entryAdded" && p.entry.level === "error") this.errors.push(p.entry.text);
    if (msg.method === "Page.javascriptDialogOpening") {
      this.dialogs.push(p.message);
      this.send("Page.handleJavaScriptDialog", { accept: false }).catch(() => {});
    }
    if (msg.method === "Page.loadEventFired" && this.loaded) { this.loaded(); this.loaded = null; }
  }
  async goto(url) {
    const load = new Promise((r) => (this.loaded = r));
    const { errorText } = await this.send("Page.navigate", { url });
    if (errorText) throw new Error(`navigate ${url}: ${errorText}`);
    await load;
  }
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (exceptionDetails) throw new Error(`evaluate: ${exceptionDetails.text} ${exceptionDetails.exception?.description || ""}`);
    return result.value;
  }
  // Polls `expression` until it is truthy; returns its value.
  async waitFor(expression, { timeout = 20000, interval = 50, what = expression } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(expression);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, interval));
    }
  }
  async screenshot(path) {
    const { data } = await this.send("Page.captureScreenshot", { format: "png" });
    writeFileSync(path, Buffer.from(data, "base64"));
  }
  async metrics() {
    const { metrics } = await this.send("Performance.getMetrics");
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  }
}
