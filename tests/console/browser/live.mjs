// A live callvane for the browser runs: nats-server, the PBX simulator
// playing a record file at its recorded pace, and callvane in production
// mode with a temporary config, history and logs, all on free ports.
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export async function waitFor(what, condition, timeout = 20000) {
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

function natsServer() {
  for (const p of ["/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"]) if (existsSync(p)) return p;
  return "nats-server";
}

// A record-file line: "AMI[<time>] <Event> <JSON>" with the time in the
// event's "Time" and its sequence number in "#".
export function recordLine(seq, atMs, event) {
  const stamp = new Date(atMs).toISOString().replace("Z", "+00:00");
  const body = { ...event, "#": String(seq), Time: stamp };
  return `AMI[${stamp}] ${body.Event} ${JSON.stringify(body)}`;
}

export class Live {
  // Starts the services; `record` is the record file's text. The
  // simulator starts playing once callvane logs in.
  // With `tokens` ({ token, readToken }) the HTTP routes ask for them;
  // `readToken` is kept on the result for the callers.
  static async start({ buildDir, sourceDir, record, tokens = null }) {
    const live = new Live();
    live.work = mkdtempSync(join(tmpdir(), "callvane-console-"));
    try {
      writeFileSync(join(live.work, "scenario.log"), record);
      const nats = live.spawn("nats-server", natsServer(), ["-a", "127.0.0.1", "-p", "-1"]);
      const natsPort = await waitFor("nats-server", () => nats.output.match(/client connections on 127\.0\.0\.1:(\d+)/)?.[1]);
      live.secret = "console-" + Math.random().toString(36).slice(2);
      const sim = live.spawn("pbxsim", join(buildDir, "callvane-pbxsim"),
        ["--port", "0", "--user", "callvane", "--secret", live.secret, "--file", "scenario.log", "--realtime"]);
      const amiPort = await waitFor("pbxsim", () => sim.output.match(/listening on 127\.0\.0\.1:(\d+)/)?.[1]);
      const httpPort = await freePort();
      writeFileSync(join(live.work, "config.json"), JSON.stringify({
        pbx: "", ami: { user: "callvane", password: live.secret, host: "127.0.0.1", port: String(amiPort) },
        mq: { host: "127.0.0.1", port: String(natsPort) }, database: { path: "history.db" }, files: "files",
        log_level: 4, log_path: "logs", long_poll: { event_time_to_live: 60 },
        http: { port: String(httpPort), ...(tokens ? { token: tokens.token, read_token: tokens.readToken } : {}) },
      }));
      copyFileSync(join(sourceDir, "samples", "headers.json"), join(live.work, "headers.json"));
      live.spawn("callvane", join(buildDir, "callvane"), ["-c", "config.json"]);
      live.base = `http://127.0.0.1:${httpPort}`;
      live.readToken = tokens?.readToken ?? "";
      const headers = tokens ? { Authorization: "Bearer " + tokens.readToken } : {};
      await waitFor("callvane's HTTP server", async () => {
        try { return (await fetch(live.base + "/history", { headers })).ok; } catch (_) { return false; }
      }, 30000);
      return live;
    } catch (err) {
      live.dump();
      await live.stop();
      throw err;
    }
  }

  constructor() { this.children = []; }

  spawn(label, command, args) {
    const child = spawn(command, args, { cwd: this.work, stdio: ["ignore", "pipe", "pipe"] });
    child.label = label;
    child.output = "";
    child.stdout.on("data", (d) => (child.output += d));
    child.stderr.on("data", (d) => (child.output += d));
    this.children.push(child);
    return child;
  }

  dump() {
    for (const child of this.children) console.log(`--- ${child.label}:\n${child.output.slice(-4000)}`);
  }

  // Newest first: callvane, then the simulator, then the queue.
  async stop() {
    for (const child of [...this.children].reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const gone = new Promise((r) => child.on("exit", r));
      child.kill("SIGTERM");
      const late = setTimeout(() => child.kill("SIGKILL"), 5000);
      await gone;
      clearTimeout(late);
    }
    if (this.work) rmSync(this.work, { recursive: true, force: true });
  }
}

// Reads a stream for `ms` milliseconds and returns what came.
export async function readFor(url, ms, headers = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  let text = "";
  try {
    const response = await fetch(url, { signal: controller.signal, headers });
    const decoder = new TextDecoder();
    for await (const chunk of response.body) text += decoder.decode(chunk, { stream: true });
  } catch (_) { /* cut off on purpose */ }
  clearTimeout(timer);
  return text;
}
