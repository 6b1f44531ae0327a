// The staff console in a real browser: the real `shopify-sync serve` on
// 127.0.0.1, Debian's chromium driven by puppeteer-core, axe-core on each
// page. Driven by roles and accessible names, as a person sees the page.
//
//   node console_test.cjs --exe PATH --out DIR [--measure N]
//
// Exits 77 (skipped) when chromium or the node packages are missing.
// With --measure N, serves N recipients and prints how long the first screen
// and a search take (docs/performance.md) instead of asserting anything timed.
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const assert = require("node:assert/strict");

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []));
const SKIP = 77;
const nodeDir = process.env.SERVICE_NODE_DIR || path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "service-node");

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try { return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim(); } catch { /* next */ }
  }
  return null;
}

let puppeteer, axePath;
try {
  puppeteer = require(path.join(nodeDir, "node_modules", "puppeteer-core"));
  axePath = require.resolve(path.join(nodeDir, "node_modules", "axe-core", "axe.min.js"));
} catch {
  console.log(`SKIP: puppeteer-core or axe-core is not installed in ${nodeDir} (scripts/install-deps)`);
  process.exit(SKIP);
}
const chromium = findChromium();
if (!chromium) {
  console.log("SKIP: no chromium on PATH (scripts/install-deps, or set CHROMIUM)");
  process.exit(SKIP);
}

const TOKEN = "console-test-token-" + Math.random().toString(16).slice(2, 10).padEnd(8, "0");
const out = args.out;
fs.mkdirSync(out, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "console-test-"));

// N recipients; three in four are linked, their orders in a few states.
function writeData(n) {
  const recipients = [], customers = [], orders = [], fulfillments = [];
  const states = ["delivered", "in_transit", "fulfilled", "open"];
  for (let i = 1; i <= n; i++) {
    recipients.push({ user_id: String(100000 + i), recipient_id: `r-${i}`, discord_username: `member${i}` });
    if (i % 4 !== 0) {
      customers.push({ id: `cust-${i}`, discord_username: `member${i}` });
      orders.push({ id: String(5000 + i), customer_id: `cust-${i}` });
      fulfillments.push({ order_id: String(5000 + i), status: states[i % states.length], detail: `TRK${i}`,
        detail_list: [`https://track.example/TRK${i}`] });
    }
  }
  fs.writeFileSync(path.join(work, "recipients.json"), JSON.stringify(recipients));
  fs.writeFileSync(path.join(work, "customers.json"), JSON.stringify(customers));
  fs.writeFileSync(path.join(work, "store.json"), JSON.stringify({ orders, fulfillments }));
}

function startServe(extra = []) {
  const child = spawn(args.exe, ["serve", "--database", path.join(work, "state.db"), "--listen", "127.0.0.1:0",
    "--recipients", path.join(work, "recipients.json"), "--customers", path.join(work, "customers.json"),
    "--store", path.join(work, "store.json"), ...extra],
  { env: { ...process.env, SHOPIFY_SYNC_API_TOKEN: TOKEN }, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    let stdout = "";
    child.stdout.on("data", (d) => {
      stdout += d;
      const m = /listening (\S+)/.exec(stdout);
      if (m) resolve({ child, base: `http://${m[1]}`, stderr: () => stderr });
    });
    child.on("exit", (code) => reject(new Error(`serve exited ${code}: ${stderr}`)));
  });
}

async function ready(base) {
  for (let i = 0; i < 200; i++) {
    try { if ((await fetch(base + "/readyz")).ok) return; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("serve never became ready");
}

async function launch() {
  const flags = ["--headless=new", "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--disable-gpu", `--user-data-dir=${fs.mkdtempSync(path.join(work, "profile-"))}`];
  if (process.getuid?.() === 0) flags.push("--no-sandbox");
  return puppeteer.launch({ executablePath: chromium, args: flags, headless: true, protocolTimeout: 30000 });
}

const byRole = (page, role, name) =>
  page.waitForSelector(`::-p-aria([name="${name}"][role="${role}"])`, { timeout: 10000, visible: true });
const button = (page, name) => byRole(page, "button", name);
const byLabel = (page, name) => page.waitForSelector(`::-p-aria(${name})`, { timeout: 10000, visible: true });

async function signIn(page, base, token) {
  await page.goto(base + "/", { waitUntil: "load" });
  const field = await byLabel(page, "API token");
  await field.type(token);
  await (await button(page, "Sign in")).click();
}

async function axe(page, name) {
  await page.addScriptTag({ path: axePath }).catch(() => null);
  // The CSP refuses inline scripts, so axe comes in through the devtools protocol.
  const loaded = await page.evaluate(() => typeof window.axe !== "undefined");
  if (!loaded) await page.evaluate(fs.readFileSync(axePath, "utf8"));
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.help}`);
  });
  assert.deepEqual(result, [], `axe on ${name}`);
  await page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });
}

// Each page at a phone's width: nothing to scroll sideways.
async function atPhoneWidth(page, origin, hashes) {
  await page.setViewport({ width: 390, height: 844 });
  for (const hash of hashes) {
    await page.goto(origin + "/" + hash, { waitUntil: "load" });
    await page.waitForSelector("#page h2", { visible: true });
    await new Promise((r) => setTimeout(r, 200));
    await noSidewaysScroll(page, hash);
  }
  await page.setViewport({ width: 1280, height: 900 });
}

async function noSidewaysScroll(page, name) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
  assert.equal(wide, false, `${name} scrolls sideways at ${page.viewport().width} px`);
}

async function cellTexts(page, column) {
  return page.evaluate((column) => {
    const table = document.querySelector("table");
    const index = [...table.querySelectorAll("thead th")].findIndex((th) => th.textContent === column);
    return [...table.querySelectorAll("tbody tr")].map((tr) => tr.children[index].textContent);
  }, column);
}

// A notices receiver on 127.0.0.1 that refuses the first body (400, so
// that notice fails at once) and takes the rest: a retry then goes through.
function refusingReceiver() {
  const http = require("node:http");
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      server.bodies.push(body);
      if (server.bodies.length === 1) {
        res.writeHead(400, { "Content-Type": "text/plain" });
        res.end("refused by the test");
      } else {
        res.writeHead(204);
        res.end();
      }
    });
  });
  server.bodies = [];
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function functional() {
  writeData(120);
  const receiver = await refusingReceiver();
  process.env.SHOPIFY_SYNC_NOTIFY_SECRET = "console-test-notify-key";
  const serve = await startServe(["--notify", `http://127.0.0.1:${receiver.address().port}/hook`]);
  await ready(serve.base);
  const browser = await launch();
  const origin = serve.base;
  try {
    const page = await browser.newPage();
    const requests = [];
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("request", (r) => requests.push(r.url()));

    // Wrong token: a clear message, no session, nothing else shown.
    await signIn(page, origin, "not-the-token-at-all");
    await page.waitForFunction(() => document.querySelector("[role=alert]")?.textContent.length > 0);
    const alert = await page.$eval("[role=alert]", (n) => n.textContent);
    assert.match(alert, /not this service's API token/);
    assert.equal((await page.cookies()).length, 0, "a wrong token made a cookie");
    await axe(page, "sign-in");

    // Right token: the session cookie, with its flags; the token kept nowhere.
    // By keyboard: the field has the focus, Enter submits.
    assert.equal(await page.evaluate(() => document.activeElement?.id), "token");
    await page.keyboard.type(TOKEN);
    await page.keyboard.press("Enter");
    await button(page, "Sign out");
    const cookies = await page.cookies();
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, "Strict");
    assert.equal(cookies[0].path, "/");
    assert.equal(cookies[0].secure, false);
    assert.equal(await page.evaluate(() => document.cookie), "", "the session cookie is readable by script");
    const stored = await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + location.href);
    assert.ok(!stored.includes(TOKEN), "the token is stored in the browser");
    await page.waitForFunction(() => /Recipients/.test(document.querySelector("main").textContent));
    await page.waitForFunction(() => document.querySelector(".stats")?.textContent.includes("120"));
    await axe(page, "overview");

    // The session works for /v1/ reads as the bearer token does.
    const report = await page.evaluate(async () => (await fetch("/v1/report")).status);
    assert.equal(report, 200);

    // The table: search, "Unlinked only", "Status", sorting, paging.
    await (await byRole(page, "link", "Recipients")).click();
    await byRole(page, "columnheader", "Discord username");
    await axe(page, "recipients");
    assert.equal((await cellTexts(page, "Discord username")).length, 50, "the first page holds 50 rows");
    await (await byLabel(page, "Search")).type("member12");
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 2);
    assert.deepEqual((await cellTexts(page, "Discord username")).sort(), ["member12", "member120"]);
    // A user id finds its recipient too.
    await page.$eval("#search", (n) => { n.value = ""; });
    await (await byLabel(page, "Search")).type("100007");
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 1);
    assert.deepEqual(await cellTexts(page, "Recipient ID"), ["r-7"]);
    await page.$eval("#search", (n) => { n.value = ""; n.dispatchEvent(new Event("input")); });
    await (await byLabel(page, "Unlinked only")).click();
    await page.waitForFunction(() => document.getElementById("count").textContent.startsWith("30 of 120"));
    assert.ok((await cellTexts(page, "Customer")).every((t) => t === "—"));
    await (await byLabel(page, "Unlinked only")).click();
    await page.select("::-p-aria(Status)", "In Transit");
    await page.waitForFunction(() => document.getElementById("count").textContent.startsWith("30 of 120"));
    assert.ok((await cellTexts(page, "Fulfillment")).every((t) => t === "In Transit"));
    await page.select("::-p-aria(Status)", "");
    // Sorting by a column's header, then the other way.
    await (await button(page, "Discord username")).click();
    let names = await cellTexts(page, "Discord username");
    assert.equal(names[0], "member1");
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b)));
    await (await button(page, "Discord username")).click();
    names = await cellTexts(page, "Discord username");
    assert.equal(names[0], "member99");
    await (await button(page, "Next page")).click();
    await page.waitForFunction(() => document.getElementById("count").textContent.includes("page 2 of 3"));

    // Phone width: no sideways scrolling.
    await page.setViewport({ width: 390, height: 844 });
    await noSidewaysScroll(page, "recipients");
    await page.screenshot({ path: path.join(out, "recipients-390.png") });
    await page.setViewport({ width: 1280, height: 900 });

    // A recipient's page: the row, the customer, editing the username.
    await page.goto(origin + "/#/recipient/r-5", { waitUntil: "load" });
    await page.waitForFunction(() => document.getElementById("customer")?.textContent.includes("cust-5"));
    await axe(page, "recipient");
    await page.$eval("#username", (n) => { n.value = ""; });
    await (await byLabel(page, "Discord username")).type("renamed5");
    await (await button(page, "Save")).click();
    await page.waitForFunction(() => document.querySelector("[role=status]")?.textContent === "Saved.");
    const renamed = await (await fetch(origin + "/console/recipients", { headers: { Cookie: `shopify_sync_session=${(await page.cookies())[0].value}` } })).json();
    assert.equal(renamed[4], "renamed5");

    // An upload with a bad line: the problem by line, nothing written.
    const bad = path.join(work, "bad.csv");
    fs.writeFileSync(bad, "user_id,recipient_id,discord_username\n9001,r-new,newbie\n9002,,nobody\n");
    await page.goto(origin + "/#/add", { waitUntil: "load" });
    // A file input's accessible name includes its button's text: found
    // through the label a person reads instead.
    const label = await page.waitForSelector("label::-p-text(Recipients file)", { visible: true });
    const input = (await label.evaluateHandle((l) => l.control)).asElement();
    await input.uploadFile(bad);
    await (await button(page, "Upload")).click();
    await page.waitForFunction(() => document.getElementById("upload-result")?.textContent.includes("line 3"));
    await axe(page, "add");
    const afterBad = await (await fetch(origin + "/v1/recipients/r-new", { headers: { Authorization: `Bearer ${TOKEN}` } })).status;
    assert.equal(afterBad, 404, "a file with a bad line was written");

    // The rename unlinked r-5: its notice failed, and the Notices page says why.
    for (let i = 0; i < 100; i++) {
      const failed = await (await fetch(origin + "/v1/events?status=failed", { headers: { Authorization: `Bearer ${TOKEN}` } })).json();
      if (failed.events.length) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.goto(origin + "/#/notices", { waitUntil: "load" });
    await byRole(page, "columnheader", "Reason");
    const notice = await page.evaluate(() => [...document.querySelectorAll("tbody tr")].map((tr) => tr.textContent));
    assert.equal(notice.length, 1);
    assert.match(notice[0], /r-5/);
    assert.match(notice[0], /400/);
    await axe(page, "notices");
    // Retry: the same event goes out again, and the list no longer holds it.
    await (await button(page, "Retry notice 1 to generic")).click();
    await page.waitForFunction(() => document.getElementById("notice-result")?.textContent.includes("sent again"));
    assert.ok(await page.evaluate(() => document.querySelector("main").textContent.includes("No failed notices.")));
    for (let i = 0; i < 100 && receiver.bodies.length < 2; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(receiver.bodies.length, 2, "the retried notice was not sent");
    assert.equal(JSON.parse(receiver.bodies[0]).seq, 1);
    assert.equal(JSON.parse(receiver.bodies[1]).seq, 1);
    const left = await (await fetch(origin + "/v1/events?status=failed", { headers: { Authorization: `Bearer ${TOKEN}` } })).json();
    assert.deepEqual(left.events, []);
    // A retry of what has not failed is refused.
    const again = await fetch(origin + "/v1/events/retry", { method: "POST", body: JSON.stringify({ seq: 1, sink: "generic" }),
      headers: { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" } });
    assert.equal(again.status, 404);

    // Live: an event written elsewhere appears on the open overview without a reload.
    await page.goto(origin + "/#/", { waitUntil: "load" });
    await page.waitForFunction(() => document.getElementById("live")?.textContent.startsWith("Events so far: 1;"));
    const linked = await fetch(origin + "/v1/recipients", { method: "POST",
      body: JSON.stringify([{ user_id: "100008", recipient_id: "r-8", discord_username: "member7" }]),
      headers: { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" } });
    assert.equal(linked.status, 200);
    await page.waitForFunction(() => document.getElementById("live")?.textContent.startsWith("Events so far: 2;"));
    // Both moved recipients, and only they, pass "Moved in the last 24 h".
    await (await byRole(page, "link", "Recipients")).click();
    await (await byLabel(page, "Moved in the last 24 h")).click();
    await page.waitForFunction(() => document.getElementById("count").textContent.startsWith("2 of 120"));
    assert.deepEqual((await cellTexts(page, "Recipient ID")).sort(), ["r-5", "r-8"]);
    assert.ok((await cellTexts(page, "Last change")).every((t) => /^\d{4}-\d\d-\d\dT/.test(t)));

    await atPhoneWidth(page, origin, ["#/", "#/recipient/r-2", "#/notices", "#/add"]);

    // CSRF: a write with the session but from another origin is refused.
    const session = (await page.cookies())[0].value;
    const forged = await fetch(origin + "/v1/recipients/r-1", { method: "DELETE",
      headers: { Cookie: `shopify_sync_session=${session}`, Origin: "http://evil.example" } });
    assert.equal(forged.status, 403);
    const bare = await fetch(origin + "/v1/recipients/r-1", { method: "DELETE", headers: { Cookie: `shopify_sync_session=${session}` } });
    assert.equal(bare.status, 403, "a session write without Origin passed");
    assert.equal((await fetch(origin + "/v1/recipients/r-1", { headers: { Authorization: `Bearer ${TOKEN}` } })).status, 200);

    assert.deepEqual(errors, [], "the page threw");
    // No request left the service's origin.
    assert.deepEqual(requests.filter((u) => !u.startsWith(origin) && !u.startsWith("data:")), []);

    // Sign-out ends the session on the server too.
    await page.goto(origin + "/", { waitUntil: "load" });
    await (await button(page, "Sign out")).click();
    await byLabel(page, "API token");
    const reused = await fetch(origin + "/v1/report", { headers: { Cookie: `shopify_sync_session=${session}` } });
    assert.equal(reused.status, 401, "a signed-out session still reads");
    assert.equal(serve.stderr().includes(session), false, "the session id was logged");
    assert.equal(serve.stderr().includes(TOKEN), false, "the token was logged");
  } finally {
    await browser.close();
    serve.child.kill("SIGTERM");
    receiver.close();
  }
  console.log("console in the browser: ok");
}

async function measure(n) {
  writeData(n);
  const serve = await startServe();
  await ready(serve.base);
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(serve.base + "/#/recipients", { waitUntil: "load" });
    await (await byLabel(page, "API token")).type(TOKEN);
    const start = Date.now();
    await (await button(page, "Sign in")).click();
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 50, { polling: "raf" });
    const firstScreen = Date.now() - start;
    const search = await byLabel(page, "Search");
    await search.type("member1999", { delay: 20 });
    const typed = Date.now();
    await page.waitForFunction(() => document.getElementById("count").textContent.startsWith("11 of"), { polling: "raf" });
    const searchMs = Date.now() - typed;
    // The filter alone, in the page, for each keystroke's work.
    const filterMs = await page.evaluate(() => {
      const input = document.getElementById("search");
      const t0 = performance.now();
      for (const q of ["m", "me", "member", "member19", "member1999"]) {
        input.value = q;
        input.dispatchEvent(new Event("input"));
      }
      return (performance.now() - t0) / 5;
    });
    console.log(JSON.stringify({ recipients: n, first_screen_ms: firstScreen, search_after_last_key_ms: searchMs,
      filter_and_render_per_key_ms: Number(filterMs.toFixed(1)) }));
  } finally {
    await browser.close();
    serve.child.kill("SIGTERM");
  }
}

const timer = setTimeout(() => { console.error("console test: over its 120 s"); process.exit(1); }, 120000);
(args.measure ? measure(Number(args.measure)) : functional())
  .then(() => { clearTimeout(timer); fs.rmSync(work, { recursive: true, force: true }); })
  .catch((e) => { console.error(e); process.exit(1); });
