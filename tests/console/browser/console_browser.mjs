// The operator console in a real browser: headless Chromium opens /console of
// a live callvane (nats-server, the PBX simulator playing a short scenario
// made from the samples, callvane in production mode) and must show the
// calls as they ring, connect and finish, the call records, and presence as
// it changes. An outside caller whose number holds markup must show exactly
// as typed and run nothing. The page must never touch the CRM's long-poll
// feed "/events". callvane asks for tokens: the page must ask for one, refuse
// a wrong one, take the read token from its form or from "#token=" and keep
// it only in its HttpOnly cookie. Leaves console-live.png (a call up) and
// console.png (the end) beside this script.
//
// node console_browser.mjs BUILD_DIR SOURCE_DIR
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Browser } from "./cdp.mjs";
import { Live, readFor, recordLine } from "./live.mjs";

const [buildDir, sourceDir] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const MARKUP = "<img src=x onerror=alert(1)>";
const OUTSIDE = "74957771122";

let failures = 0, passes = 0;
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (ok) passes++;
  else failures++;
}

// The scenario: presence first, an internal call, an outside call from a
// caller whose number is markup, then the rest of presence. Gaps between
// events are cut to at most `maxGap` ms so the whole plays in seconds, and
// `leadIn` after the first one leaves time for the browser to open the page.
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
  let clock = Date.UTC(2021, 4, 4, 9, 0, 0), previous = null;
  for (const part of parts) {
    previous = null;
    for (const line of part) {
      const m = line.match(/^AMI\[[^\]]*\] \S+ (\{.*\})$/);
      if (!m) continue;
      const event = JSON.parse(m[1]);
      const parsed = Date.parse(event.Time);
      const t = isNaN(parsed) ? (previous ?? 0) : parsed;
      // The simulator sends the first event at once and keeps the gaps after it.
      if (out.length === 1) clock += leadIn;
      else if (out.length > 1) clock += previous === null ? maxGap : Math.min(Math.max(t - previous, 0), maxGap);
      previous = t;
      out.push(recordLine(out.length + 1, clock, event));
    }
  }
  return out.join("\n") + "\n";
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
  let browser = null, live = null;
  try {
    // Chromium first: the simulator plays the scenario as soon as callvane
    // logs in, and the lead-in leaves the page time to open.
    browser = await Browser.launch({ width: 1400, height: 820 });
    const page = await browser.newPage();
    await page.send("Page.addScriptToEvaluateOnNewDocument", { source: OBSERVER });
    const tokens = { token: "control-" + Math.random().toString(36).slice(2), readToken: "read-" + Math.random().toString(36).slice(2) };
    live = await Live.start({ buildDir, sourceDir, record: scenario(700, 8000), tokens });
    const { base, secret, readToken } = live;

    // The read token in the address: the page goes live and drops it from the address.
    await page.goto(base + "/console#token=" + encodeURIComponent(readToken));
    await page.waitFor(`document.getElementById("link").textContent === "live"`, { what: "the stream to open" });
    const address = await page.evaluate(`location.href`);
    check(!address.includes(readToken), `the token is gone from the address (${address})`);
    const cookies = await page.evaluate(`document.cookie`);
    check(!cookies.includes(readToken), "the page's script cannot read the token's cookie");

    // The internal call 201 -> 202 rings, connects and finishes; its record follows.
    const seen = (filter) => page.evaluate(`window.__seen.calls.filter(${filter}).map((s) => s.state).join(",")`);
    await page.waitFor(`window.__seen.calls.some((s) => s.from === "201" && s.state === "Finished")`, { timeout: 60000, what: "201 -> 202 to finish" });
    const internal = await seen(`(s) => s.from === "201" && s.to === "202"`);
    check(/^Calling(,Calling)*,Connected,Finished$/.test(internal), `201 -> 202 shown as it rang, connected and finished (${internal})`);
    await page.waitFor(`[...document.querySelectorAll("#cdrs tr")].some((r) => r.cells[1].textContent.startsWith("201") && r.cells[3].textContent === "ANSWER")`,
      { what: "the call record of 201 -> 202" });
    check(true, "the call record of 201 -> 202 is listed");

    // The outside call, whose caller number is markup: shown as typed, runs nothing.
    await page.waitFor(`window.__seen.calls.some((s) => s.to === "203" && s.state === "Connected")`, { timeout: 60000, what: "the outside call to connect" });
    await page.screenshot(join(here, "console-live.png"));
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

    // A second page opened now gets the whole picture from the stream's
    // opening, let in by the cookie alone.
    const second = await browser.newPage();
    await second.goto(base + "/console");
    await second.waitFor(`document.querySelectorAll("#cdrs tr").length >= 2 && document.querySelectorAll("#presence .chip").length >= 2`,
      { what: "the picture on a freshly opened page" });
    check(true, "a freshly opened page shows the records and presence from the picture");
    const pictureNumber = await second.evaluate(`[...document.querySelectorAll("#cdrs tr")].map((r) => r.cells[1].textContent).find((t) => t.includes("<"))`);
    check(pictureNumber === MARKUP, `the history picture shows the markup caller as typed too: ${JSON.stringify(pictureNumber)}`);

    // A browser without the cookie: the page asks for a token, refuses a
    // wrong one and takes the right one from its form; the stream is closed
    // to a client without one, and the read token opens no call control.
    const asking = await browser.newPage({ isolated: true });
    await asking.goto(base + "/console");
    await asking.waitFor(`!document.getElementById("login").hidden`, { what: "the page to ask for a token" });
    await asking.evaluate(`document.getElementById("token").value = "wrong-token"; document.getElementById("login").requestSubmit()`);
    await asking.waitFor(`document.getElementById("login-error").textContent === "wrong token"`, { what: "a wrong token refused" });
    check(true, "the page asks for a token and refuses a wrong one");
    check((await fetch(base + "/console/events")).status === 401, "the stream answers 401 without a token");
    const invoke = await fetch(base + "/pbx/invoke?command=daemon.asterisk.ping", { method: "POST", headers: { Authorization: "Bearer " + readToken } });
    check(invoke.status === 403, `the read token may not invoke commands (${invoke.status})`);

    await asking.evaluate(`document.getElementById("token").value = ${JSON.stringify(readToken)}; document.getElementById("login").requestSubmit()`);
    await asking.waitFor(`document.getElementById("link").textContent === "live"`, { what: "the form's token to open the stream" });
    check(true, "the token typed into the form opens the stream");

    const all = [...page.requests, ...second.requests, ...asking.requests];
    check(!all.some((u) => new URL(u).pathname === "/events"), `the page never asks for /events (${all.join(" ")})`);
    check(all.every((u) => u.startsWith(base)), "the page loads nothing from elsewhere");
    // The asking page's refusals show as 401 responses in its log; nothing else may.
    const errors = [...page.errors, ...asking.errors.filter((e) => !/status of 401/.test(e))];
    check(errors.length === 0, `no script errors (${errors.join("; ")})`);

    // Nothing secret reaches the page or its stream.
    const pageText = await (await fetch(base + "/console")).text();
    const streamText = await readFor(base + "/console/events", 1500, { Authorization: "Bearer " + readToken });
    check(streamText.includes("snapshot.ready"), "the stream opens for the read token");
    check(!pageText.includes(secret) && !streamText.includes(secret), "the AMI secret appears in neither the page nor the stream");

    await page.evaluate(`window.scrollTo(0, 0)`);
    await page.screenshot(join(here, "console.png"));
    console.log(`screenshot: ${join(here, "console.png")}`);
  } catch (err) {
    failures++;
    console.log(`FAIL ${err.message}`);
    if (live) live.dump();
  } finally {
    if (browser) await browser.close();
    if (live) await live.stop();
  }
  console.log(`console browser checks: ${passes} passed, ${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
}

await main();
