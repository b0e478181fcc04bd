// Checks docs/asyncapi.yaml and docs/openapi.yaml: both must be valid
// documents, and callvane's real traffic must fit their schemas:
//   1. every universal event of every sample replay (callvane --test -v);
//   2. a live callvane (nats-server, callvane-pbxsim playing samples, this
//      script as the CRM on NATS): every message on provider.v1.> and
//      crm.v1.cmd.call_notify (with its Base64 payload), every whois request,
//      every command's replies over NATS and over POST /pbx/invoke, and the
//      answers of every HTTP route.
// Prints one line per fault and ends with "N passed, N failed".
//   node check.mjs BUILD_DIR SOURCE_DIR
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Parser as AsyncApiParser } from "@asyncapi/parser";
import SwaggerParser from "@apidevtools/swagger-parser";
import { XMLParser, XMLValidator } from "fast-xml-parser";
import { parse as parseYaml } from "yaml";
import { AsyncApi, OpenApi, loadDocuments } from "./contracts.mjs";
import { Nats } from "./nats.mjs";

const [buildDir, sourceDir] = process.argv.slice(2);
let passed = 0, failed = 0;
function check(fault, what) {
  if (fault) {
    failed++;
    console.log(`FAIL ${what}: ${fault}`);
  } else {
    passed++;
  }
}
function section(title) { console.log(`== ${title}`); }

// ---- 1. The documents themselves.
const { asyncapiText, openapiText } = loadDocuments(sourceDir);
section("docs/asyncapi.yaml and docs/openapi.yaml are valid documents");
{
  const { document, diagnostics } = await new AsyncApiParser().parse(asyncapiText);
  const errors = diagnostics.filter((d) => d.severity === 0);
  for (const d of errors) console.log(`   asyncapi: ${d.message} at ${d.path.join("/")}`);
  check(document && errors.length === 0 ? "" : `${errors.length} error(s)`, "asyncapi.yaml (AsyncAPI 3.0)");
  try {
    await SwaggerParser.validate(parseYaml(openapiText));
    check("", "openapi.yaml (OpenAPI 3.1)");
  } catch (e) {
    check(e.message, "openapi.yaml (OpenAPI 3.1)");
  }
}
const asyncApi = new AsyncApi(asyncapiText);
const openApi = new OpenApi(openapiText);
const subjectsSeen = new Map();
function onSubject(subject, text, source) {
  subjectsSeen.set(subject, (subjectsSeen.get(subject) ?? 0) + 1);
  check(asyncApi.checkSubject(subject, text), `${source} ${subject}`);
}

// ---- 2. Sample replays.
section("universal events of every sample replay");
const callvane = join(buildDir, "callvane");
const samples = readdirSync(join(sourceDir, "samples")).filter((f) => f.endsWith(".log")).sort();
for (const sample of samples) {
  const run = spawnSync(callvane, ["--test", join("samples", sample), "-c", join("samples", "config.json"), "-v"],
    { cwd: sourceDir, encoding: "utf8", maxBuffer: 64 << 20 });
  check(run.status === 0 ? "" : `exit status ${run.status}: ${run.stderr.slice(-300)}`, `replay ${sample}`);
  let events = 0;
  for (const line of run.stderr.split("\n")) {
    const m = line.match(/^([a-z.]+): (\{.*\})$/);
    if (!m) continue;
    events++;
    onSubject("provider.v1." + m[1], m[2], sample);
  }
  console.log(`   ${sample}: ${events} events`);
}

// ---- 3. A live callvane.
section("a live callvane: NATS traffic, commands and HTTP routes");
const work = mkdtempSync(join(tmpdir(), "callvane-contracts-"));
const children = [];
function start(label, command, args) {
  const child = spawn(command, args, { cwd: work, stdio: ["ignore", "pipe", "pipe"] });
  child.label = label;
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  children.push(child);
  return child;
}
async function waitFor(what, condition, timeout = 30000) {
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
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The scenario: several samples one after the other at a quick pace, after a
// lead-in that gives the check time to subscribe its extensions.
const OUTSIDE = "74957771122";
function scenario() {
  const read = (name) => readFileSync(join(sourceDir, "samples", name), "utf8").split("\n").filter((l) => l.startsWith("AMI["));
  const presence = read("presence.log");
  const parts = [presence.slice(0, 4), read("internal_answered.log"), read("interception.log"), read("supervisor_listen.log"),
    read("conference.log"), read("park_and_retrieve.log"), read("incoming_queue.log"), read("blind_transfer.log"), presence.slice(4)];
  const out = [];
  let clock = Date.UTC(2021, 4, 4, 9, 0, 0), previous = null;
  for (const part of parts) {
    previous = null;
    for (const line of part) {
      const m = line.match(/^AMI\[[^\]]*\] \S+ (\{.*\})$/);
      if (!m) continue;
      const event = JSON.parse(m[1]);
      const parsed = Date.parse(event.Time);
      const t = isNaN(parsed) ? (previous ?? 0) : parsed;
      if (out.length === 1) clock += 8000;
      else if (out.length > 1) clock += previous === null ? 300 : Math.min(Math.max(t - previous, 0), 150);
      previous = t;
      const stamp = new Date(clock).toISOString().replace("Z", "+00:00");
      const body = { ...event, "#": String(out.length + 1), Time: stamp };
      out.push(`AMI[${stamp}] ${body.Event} ${JSON.stringify(body)}`);
    }
  }
  return out.join("\n") + "\n";
}

const natsPath = ["/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"].find(existsSync) ?? "nats-server";
let nats, base;
const closers = [];
try {
  writeFileSync(join(work, "scenario.log"), scenario());
  // The record server callvane downloads recordings from: 1000 bytes each.
  const recordings = createHttpServer((request, response) => {
    response.writeHead(request.url.startsWith("/rec/") ? 200 : 404, { "Content-Type": "audio/mpeg" });
    response.end(request.url.startsWith("/rec/") ? Buffer.alloc(1000, 7) : "");
  });
  await new Promise((r) => recordings.listen(0, "127.0.0.1", r));
  closers.push(() => recordings.close());
  const natsChild = start("nats-server", natsPath, ["-a", "127.0.0.1", "-p", "-1"]);
  const natsPort = await waitFor("nats-server", () => natsChild.output.match(/client connections on 127\.0\.0\.1:(\d+)/)?.[1]);
  nats = await Nats.open(Number(natsPort));

  // The CRM's side: everything callvane publishes, and whois answers.
  nats.subscribe("provider.v1.>", ({ subject, data }) => {
    if (!subject.startsWith("provider.v1.cmd.")) onSubject(subject, data.toString(), "live");
  });
  nats.subscribe("crm.v1.cmd.call_notify", ({ subject, data }) => {
    onSubject(subject, data.toString(), "live");
    let note;
    try { note = JSON.parse(data.toString()); } catch (_) { return; }
    if (typeof note.payload !== "string" || note.subject === "crm.v1.cmd.call_notify") return;
    const inner = Buffer.from(note.payload, "base64").toString();
    check(Buffer.from(inner).toString("base64") === note.payload ? "" : "payload is not standard Base64", "call_notify payload encoding");
    check(asyncApi.checkSubject(note.subject, inner), `call_notify payload of ${note.subject}`);
  });
  const whoisAnswer = (number) => JSON.stringify({ Data: number === OUTSIDE
    ? { Client: "Acme Ltd", Responsible: [{ Assigned: "manual", Employee: "Carol", Extension: "203" }, { Assigned: "auto", Employee: "Bob", Extension: "202" }], is_employee: false, Extension: "" }
    : { Client: "", Responsible: [], is_employee: false, Extension: "" } });
  nats.subscribe("crm.v1.cmd.whois", ({ subject, reply, data }) => {
    onSubject(subject, data.toString(), "live");
    let number = "";
    try { number = JSON.parse(data.toString()).Number; } catch (_) { /* answered empty */ }
    const answer = whoisAnswer(number);
    check(asyncApi.checkOneOf(["WhoisResponse"], answer, "whois answer"), "the check's own whois answer");
    if (reply) nats.publish(reply, answer);
  });
  await nats.flush();

  const secret = "contracts-" + Math.random().toString(36).slice(2);
  const sim = start("pbxsim", join(buildDir, "callvane-pbxsim"),
    ["--port", "0", "--user", "callvane", "--secret", secret, "--file", "scenario.log", "--realtime"]);
  const amiPort = await waitFor("pbxsim", () => sim.output.match(/listening on 127\.0\.0\.1:(\d+)/)?.[1]);
  const httpPort = await freePort();
  writeFileSync(join(work, "config.json"), JSON.stringify({
    pbx: "", ami: { user: "callvane", password: secret, host: "127.0.0.1", port: String(amiPort) },
    mq: { host: "127.0.0.1", port: String(natsPort) }, database: { path: "history.db" }, files: "files",
    log_level: 4, log_path: "logs", http: { port: String(httpPort) }, long_poll: { event_time_to_live: 600 },
    records: { request: `http://127.0.0.1:${recordings.address().port}/rec/%s` },
  }));
  writeFileSync(join(work, "headers.json"), readFileSync(join(sourceDir, "samples", "headers.json")));
  start("callvane", callvane, ["-c", "config.json"]);
  base = `http://127.0.0.1:${httpPort}`;
  await waitFor("callvane's HTTP server", async () => {
    try { return (await fetch(base + "/history")).ok; } catch (_) { return false; }
  });

  // One HTTP exchange, checked against openapi.yaml.
  const xmlParser = new XMLParser({ ignoreAttributes: false, attributeNamePrefix: "", parseTagValue: false,
    parseAttributeValue: false, trimValues: false, isArray: (name) => ["history_record", "history_detail", "details"].includes(name) });
  async function http(method, path, { headers = {}, body, expectStatus } = {}) {
    const response = await fetch(base + path, { method, headers, body });
    const text = Buffer.from(await response.arrayBuffer()).toString("latin1");
    const contentType = response.headers.get("content-type") ?? "";
    const answer = { status: response.status, contentType, body: text, headers: Object.fromEntries(response.headers) };
    let fault = "";
    if (contentType.startsWith("application/xml")) {
      const valid = XMLValidator.validate(text);
      if (valid !== true) fault = `not well-formed XML: ${JSON.stringify(valid.err)}`;
      else {
        const parsed = xmlParser.parse(text);
        answer.xmlValue = typeof parsed.history === "object" ? parsed.history : {};
      }
    }
    const route = path.split("?")[0];
    check(fault || openApi.check(route, answer) || (expectStatus && expectStatus !== response.status ? `status ${response.status}, expected ${expectStatus}` : ""),
      `${method} ${path}${headers.Accept ? " (" + headers.Accept + ")" : ""}`);
    return answer;
  }
  const form = (fields) => ({ headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: new URLSearchParams(fields).toString() });
  for (const number of ["201", "202", "203", "205"]) {
    await http("POST", "/pbx/subscribe", { ...form({ user: "checker", extension: number, session: "contracts" }), expectStatus: 200 });
  }

  // Commands, over NATS and over HTTP, while calls are up.
  await waitFor("a live call", async () => (await nats.request("provider.v1.cmd.calls.active", "{}")).length > 1, 30000);
  const active = (await nats.request("provider.v1.cmd.calls.active", "{}")).slice(0, -1).map((r) => JSON.parse(r).data);
  const call = active[0];
  const callId = call.call_id;
  const rooms = new Set();
  nats.subscribe("provider.v1.meetings", ({ data }) => { try { rooms.add(JSON.parse(data.toString()).room); } catch (_) { /* checked above */ } });
  const party = { extension: "PJSIP/201", number: "201" };
  const payloads = {
    "provider.v1.cmd.calls.dial": [{ from: party, to_number: "202", user_data: { ticket: "42" } }, { from: party, to_number: "202", auto_answer: true }],
    "provider.v1.cmd.calls.hangup": [{ call_id: callId }, { call_id: "no-such-call" }],
    "provider.v1.cmd.calls.redirect": [{ call_id: callId, method: "blind", to_number: "203" }],
    "provider.v1.cmd.calls.redirect-abort": [{ call_id: callId }],
    "provider.v1.cmd.calls.hold": [{ call_id: callId }],
    "provider.v1.cmd.calls.unhold": [{ call_id: callId }],
    "provider.v1.cmd.calls.dtmf": [{ call_id: callId, digit: "1#" }],
    "provider.v1.cmd.calls.history": [{ number: "202", limit: 5 }],
    "provider.v1.cmd.extensions.detail": [{ number: "201" }, { number: "PJSIP/201" }],
    "provider.v1.cmd.spy": [{ call_id: callId, method: "WHISPER", spy: { extension: "PJSIP/205" } }],
    "provider.v1.cmd.spy.stop": [{ call_id: callId }],
    "provider.v1.cmd.records.get": [{ record: "2021/05/04/rec-1.wav" }],
    "provider.v1.cmd.records.listen": [{ record: "2021/05/04/rec-1.wav", listener: { extension: "PJSIP/202" } }, { record: "x", listener: { extension: "PJSIP/999" } }],
    "provider.v1.cmd.meetings.create": [{ organizer: party }],
    "provider.v1.cmd.meetings.transform": [{ call_id: callId }],
    "provider.v1.cmd.meetings.invite": [{ room: "zzzz", members: [party] }],
    "provider.v1.cmd.meetings.kick": [{ room: "zzzz", member: party }],
    "provider.v1.cmd.meetings.mute": [{ room: "zzzz", member: party, status: true }],
    "provider.v1.cmd.meetings.details": [{ room: "zzzz" }],
  };
  async function command(subject, payload, label, wellFormed = false) {
    const spec = asyncApi.command(subject);
    if (!spec) return check(`no operation for ${subject}`, label);
    // The check's own well-formed requests must fit the documented request.
    if (wellFormed) check(asyncApi.checkOneOf([spec.request], payload, subject), `${label}: request`);
    // Over NATS: every piece and the final envelope.
    let replies = [];
    try { replies = await nats.request(subject, payload); } catch (e) { return check(e.message, label); }
    for (const reply of replies) check(asyncApi.checkOneOf(spec.replies, reply, subject), `${label} over NATS`);
    // Over HTTP: the same envelopes, one per line.
    const answer = await http("POST", "/pbx/invoke?command=" + encodeURIComponent(subject), { body: payload, expectStatus: 200 });
    for (const line of answer.body.split("\n")) check(asyncApi.checkOneOf(spec.replies, line, subject), `${label} over HTTP`);
  }
  const subjects = asyncApi.commandSubjects();
  for (const subject of subjects) {
    const list = payloads[subject] ?? [{}];
    for (const p of list) await command(subject, JSON.stringify(p), `${subject} ${JSON.stringify(p).slice(0, 60)}`, true);
    // And what a careless client sends: an empty object, and text that is not JSON.
    for (const text of ["{}", "not json"]) await command(subject, text, `${subject} ${text}`);
  }
  // Requests outside the documented values, refused by the service.
  for (const [subject, p] of [["provider.v1.cmd.calls.redirect", { call_id: callId, method: "Blind", to_number: "203" }],
    ["provider.v1.cmd.spy", { call_id: callId, method: "shout", spy: { extension: "PJSIP/205" } }]]) {
    await command(subject, JSON.stringify(p), `${subject} ${JSON.stringify(p).slice(0, 60)}`);
  }
  // A created room, as the conference sample reports rooms, then its details.
  for (const room of [...rooms].slice(0, 2)) {
    await command("provider.v1.cmd.meetings.details", JSON.stringify({ room }), `meetings.details of room ${room}`);
    await command("provider.v1.cmd.meetings.kick", JSON.stringify({ room, member: { number: "nobody" } }), `meetings.kick in room ${room}`);
  }
  await http("POST", "/pbx/invoke?command=no.such.command", { body: "{}", expectStatus: 200 });

  // The rest of the scenario: details stored, interception completed.
  await waitFor("the scenario's end (presence after the calls)", () => (subjectsSeen.get("provider.v1.cdr.detail") ?? 0) >= 6 &&
    (subjectsSeen.get("provider.v1.calls.intercept") ?? 0) >= 1 && (subjectsSeen.get("provider.v1.presence") ?? 0) >= 4, 120000);
  await sleep(1000);
  await command("provider.v1.cmd.calls.history", JSON.stringify({ number: "202", limit: 3 }), "calls.history with details");

  // HTTP routes.
  const xml = { Accept: "application/xml, text/html" };
  for (const path of ["/history", "/history/0", "/history/1", "/history/abc", "/history/record", "/history/users/202", "/history/users/nobody"]) {
    await http("GET", path, { expectStatus: 200 });
    await http("GET", path, { headers: xml, expectStatus: 200 });
  }
  await http("GET", "/history/record/2021/05/04/rec-1.wav", { expectStatus: 200 });
  const link = JSON.parse((await nats.request("provider.v1.cmd.records.get", JSON.stringify({ record: "2021/05/04/rec-1.wav" })))[0]).data?.path ?? "";
  const file = "/history/files/" + link.split("/history/files/")[1];
  check(link ? "" : "records.get gave no link", "a recording fetched from the record server");
  await http("GET", file, { expectStatus: 200 });
  await http("GET", file, { headers: { Range: "bytes=100-199" }, expectStatus: 206 });
  await http("GET", file, { headers: { Range: "bytes=500-" }, expectStatus: 206 });
  await http("GET", file, { headers: { Range: "bytes=1000-" }, expectStatus: 416 });
  await http("GET", file, { headers: { Range: "bytes=300-100" }, expectStatus: 416 });
  await http("GET", "/history/files/missing.mp3", { expectStatus: 404 });
  await http("POST", "/pbx/subscribe", { ...form({ user: "checker", session: "contracts" }), expectStatus: 400 });
  await http("POST", "/pbx/subscribe", { ...form({ extension: "201", session: "contracts" }), expectStatus: 400 });
  await http("POST", "/pbx/subscribe", { ...form({ extension: "201", user: "checker" }), expectStatus: 400 });
  await http("POST", "/pbx/unsubscribe", { ...form({}), expectStatus: 400 });
  const feed = await http("GET", "/events?timeout=1&category=events&since_time=0", { expectStatus: 200 });
  const feedEvents = JSON.parse(feed.body).events ?? [];
  check(feedEvents.length ? "" : "no events kept in the feed", "/events kept events");
  const universal = asyncApi.publishedSubjects().filter((s) => s.startsWith("provider.v1.")).flatMap((s) => asyncApi.subjectMessages(s));
  for (const e of feedEvents) check(asyncApi.checkOneOf([...new Set(universal)], JSON.stringify(e.data), "feed event"), "/events event data");
  await http("GET", `/events?timeout=1&category=events&since_time=${Date.now() + 3600000}`, { expectStatus: 200 });
  for (const query of ["category=events", "timeout=0&category=events", "timeout=121&category=events", "timeout=1", "timeout=1&category=events&since_time=abc"]) {
    await http("GET", "/events?" + query, { expectStatus: 200 });
  }
  await http("POST", "/pbx/unsubscribe", { ...form({ session: "contracts" }), expectStatus: 200 });
  await http("GET", "/status", { expectStatus: 200 });
  await http("POST", "/status", { expectStatus: 405 });
  await http("GET", "/metrics", { expectStatus: 200 });
  await http("GET", "/console", { expectStatus: 200 });

  // The console's stream: the opening picture holds command replies and a history page.
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 1500);
  let stream = "";
  try {
    const response = await fetch(base + "/console/events", { signal: controller.signal });
    check(openApi.check("/console/events", { status: response.status, contentType: response.headers.get("content-type"), body: "" }), "GET /console/events");
    const decoder = new TextDecoder();
    for await (const chunk of response.body) stream += decoder.decode(chunk, { stream: true });
  } catch (_) { /* cut off on purpose */ }
  clearTimeout(timer);
  const frames = stream.split("\n\n").map((f) => ({ name: f.match(/^event: (.*)$/m)?.[1], data: f.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6)) }));
  for (const { name, data } of frames) {
    if (name === "snapshot.calls" || name === "snapshot.presence") {
      const spec = asyncApi.command(name === "snapshot.calls" ? "provider.v1.cmd.calls.active" : "provider.v1.cmd.extensions.presence");
      for (const line of data) check(asyncApi.checkOneOf(spec.replies, line, name), `console ${name}`);
    } else if (name === "snapshot.history") {
      check(openApi.schemaCheck({ $ref: "#/components/schemas/HistoryRecords" })(JSON.parse(data.join("\n"))), "console snapshot.history");
    }
  }
  check(frames.some((f) => f.name === "snapshot.ready") ? "" : "no snapshot.ready", "console stream opening picture");
} catch (e) {
  check(e.stack ?? String(e), "live callvane");
  for (const child of children) console.log(`--- ${child.label}:\n${child.output.slice(-3000)}`);
} finally {
  nats?.close();
  for (const close of closers) close();
  for (const child of [...children].reverse()) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const gone = new Promise((r) => child.on("exit", r));
    child.kill("SIGTERM");
    const late = setTimeout(() => child.kill("SIGKILL"), 5000);
    await gone;
    clearTimeout(late);
  }
  rmSync(work, { recursive: true, force: true });
}

// ---- 4. Coverage: every subject and command of the document was seen.
section("coverage");
for (const subject of [...asyncApi.publishedSubjects(), "crm.v1.cmd.whois"]) {
  check(subjectsSeen.get(subject) ? "" : "never seen in the traffic", `subject ${subject}`);
}
const unseenMessages = Object.keys(asyncApi.doc.components.messages).filter((m) => !asyncApi.seen.get(m));
console.log(`   asyncapi messages never seen: ${unseenMessages.join(", ") || "none"}`);
console.log(`   subjects seen: ${[...subjectsSeen].map(([s, n]) => `${s} ${n}`).join(", ")}`);
console.log(`   openapi answers seen: ${[...openApi.seen].sort().join(", ")}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
