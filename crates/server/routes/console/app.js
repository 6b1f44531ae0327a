// The staff console. No framework: the page is built with DOM calls, every
// value set as text (never as HTML). The API token goes to the server once,
// at sign-in; the session lives in an HttpOnly cookie this script cannot read.
"use strict";

const state = { rows: [], names: [], loaded: false, cursor: null, events: [], polling: false };
const table = { query: "", unlinked: false, moved: false, status: "", sort: "recipient_id", desc: false, page: 0 };
const PAGE = 50;

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (value === true) node.setAttribute(key, "");
    else if (value !== false && value != null) node.setAttribute(key, value);
  }
  for (const child of children) if (child != null) node.append(child);
  return node;
}

async function api(method, path, body, type) {
  const init = { method, credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    init.body = body;
    init.headers["Content-Type"] = type || "application/json";
  }
  const response = await fetch(path, init);
  if (response.status === 401 && path !== "/console/session") {
    showSignIn();
    throw new Error("signed out");
  }
  const text = await response.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = text; }
  if (!response.ok) {
    const error = new Error((data && data.detail) || response.statusText);
    error.status = response.status;
    throw error;
  }
  return data;
}

function showSignIn() {
  state.loaded = false;
  document.getElementById("nav").hidden = true;
  document.getElementById("page").hidden = true;
  document.getElementById("sign-in").hidden = false;
  document.getElementById("token").focus();
}

async function signIn(event) {
  event.preventDefault();
  const input = document.getElementById("token");
  const error = document.getElementById("sign-in-error");
  error.textContent = "";
  try {
    await api("POST", "/console/session", JSON.stringify({ token: input.value }));
  } catch (e) {
    error.textContent = e.status === 401 ? "That is not this service's API token." : "Sign-in failed: " + e.message;
    input.value = "";
    input.focus();
    return;
  }
  input.value = "";
  await start();
}

async function signOut() {
  await api("DELETE", "/console/session");
  state.rows = [];
  showSignIn();
}

async function load() {
  const [rows, names] = await Promise.all([api("GET", "/v1/report"), api("GET", "/console/recipients")]);
  state.rows = rows.map((row, i) => {
    row.discord_username = names[i] ?? null;
    row.search = [row.recipient_id, row.user_id, row.shopify_customer_id, row.order_name, row.discord_username]
      .filter(Boolean).join("\n").toLowerCase();
    return row;
  });
  state.loaded = true;
}

async function start() {
  document.getElementById("sign-in").hidden = true;
  document.getElementById("nav").hidden = false;
  document.getElementById("page").hidden = false;
  await load();
  render();
  live();
}

// New events arrive by long-polling /v1/events; each one reloads the rows.
async function live() {
  if (state.polling) return;
  state.polling = true;
  try {
    if (state.cursor === null) {
      // The history so far, a page at a time (at most 50 000 events).
      state.events = [];
      let after = 0;
      for (let i = 0; i < 50; i++) {
        const part = await api("GET", `/v1/events?after=${after}&limit=1000`);
        state.events.push(...part.events);
        after = part.next;
        if (part.events.length < 1000) break;
      }
      state.cursor = after;
      noteChanges(state.events);
      if ((location.hash || "#/") === "#/") render();
      else if (location.hash === "#/recipients") renderTable();
    }
    while (state.loaded) {
      const page = await api("GET", `/v1/events?after=${state.cursor}&timeout=25&limit=100`);
      state.cursor = page.next;
      if (page.events.length) {
        state.events.push(...page.events);
        noteChanges(page.events);
        await load();
        // Redrawn where nothing typed or shown would be lost.
        const hash = location.hash || "#/";
        if (hash === "#/") render();
        else if (hash === "#/recipients") renderTable();
      }
    }
  } catch {
    // Not served here (404), or signed out: no live updates.
  } finally {
    state.polling = false;
  }
}

// The time of each recipient's latest event, for "Last change" and "Moved
// in the last 24 h".
const lastChange = new Map();
function noteChanges(events) {
  for (const e of events) lastChange.set(e.recipient_id, e.time);
}

function renderLive() {
  const region = document.getElementById("live");
  if (region) region.textContent = `Events so far: ${state.events.length}; the latest at ${state.events.at(-1)?.time ?? "—"}.`;
}

function page(title, ...children) {
  const section = document.getElementById("page");
  section.replaceChildren(el("h2", { text: title }), ...children);
  document.title = title + " · Shipments console";
}

function metricValue(text, name, label) {
  for (const line of text.split("\n")) {
    if (line.startsWith(name + (label ? "{" + label + "}" : " "))) return Number(line.split(" ").pop());
  }
  return null;
}

async function overview() {
  const rows = state.rows;
  const linked = rows.filter((r) => r.shopify_customer_id).length;
  const labels = new Map();
  for (const r of rows) {
    const label = r.tracking_status || r.fulfillment_status || "no order";
    labels.set(label, (labels.get(label) || 0) + 1);
  }
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const eventsToday = state.events.filter((e) => new Date(e.time) >= today).length;
  const stats = el("ul", { class: "stats" });
  const stat = (name, value) => stats.append(el("li", {}, el("strong", { text: String(value) }), name));
  stat("Recipients", rows.length);
  stat("Linked", linked);
  stat("Unlinked", rows.length - linked);
  stat("Events today", eventsToday);
  const byLabel = el("ul", {});
  for (const [label, count] of [...labels].sort()) byLabel.append(el("li", { text: `${label}: ${count}` }));
  page("Overview", stats, el("h3", { text: "By shipment label" }), byLabel,
    el("p", { id: "live", "aria-live": "polite" }), el("p", { id: "health" }));
  renderLive();
  try {
    const metrics = await (await fetch("/metrics")).text();
    const pending = metricValue(metrics, "shopify_sync_events", 'state="pending"');
    const failed = metricValue(metrics, "shopify_sync_events", 'state="failed"');
    const age = metricValue(metrics, "shopify_sync_data_age_seconds");
    stat("Notices pending", pending ?? 0);
    stat("Notices failed", failed ?? 0);
    const health = document.getElementById("health");
    if (health && age !== null) health.textContent = `Data last written ${Math.round(age)} s ago.`;
  } catch {
    // The figures are a nicety; the page stands without them.
  }
}

const columns = [
  ["recipient_id", "Recipient ID"], ["user_id", "User ID"], ["discord_username", "Discord username"],
  ["shopify_customer_id", "Customer"], ["order_name", "Order"], ["fulfillment_status", "Fulfillment"],
  ["tracking_status", "Tracking"], ["last_change", "Last change"],
];

function filtered() {
  const query = table.query.trim().toLowerCase();
  const since = new Date(Date.now() - 24 * 3600 * 1000).toISOString();
  for (const r of state.rows) r.last_change = lastChange.get(r.recipient_id) ?? null;
  let rows = state.rows.filter((r) =>
    (!query || r.search.includes(query)) &&
    (!table.unlinked || !r.shopify_customer_id) &&
    (!table.moved || (r.last_change !== null && r.last_change >= since)) &&
    (!table.status || r.fulfillment_status === table.status || r.tracking_status === table.status));
  const key = table.sort;
  const sign = table.desc ? -1 : 1;
  rows = rows.slice().sort((a, b) => sign * String(a[key] ?? "").localeCompare(String(b[key] ?? "")));
  return rows;
}

function recipients() {
  const statuses = [...new Set(state.rows.flatMap((r) => [r.fulfillment_status, r.tracking_status]).filter(Boolean))].sort();
  const search = el("input", { id: "search", type: "search", value: table.query,
    oninput: (e) => { table.query = e.target.value; table.page = 0; renderTable(); } });
  const unlinked = el("input", { id: "unlinked", type: "checkbox", checked: table.unlinked,
    onchange: (e) => { table.unlinked = e.target.checked; table.page = 0; renderTable(); } });
  const moved = el("input", { id: "moved", type: "checkbox", checked: table.moved,
    onchange: (e) => { table.moved = e.target.checked; table.page = 0; renderTable(); } });
  const status = el("select", { id: "status", onchange: (e) => { table.status = e.target.value; table.page = 0; renderTable(); } },
    el("option", { value: "", text: "Any" }), ...statuses.map((s) => el("option", { value: s, text: s, selected: s === table.status })));
  const controls = el("div", { class: "controls" },
    el("span", {}, el("label", { for: "search", text: "Search" }), search),
    el("span", {}, unlinked, el("label", { for: "unlinked", text: "Unlinked only" })),
    el("span", {}, moved, el("label", { for: "moved", text: "Moved in the last 24 h" })),
    el("span", {}, el("label", { for: "status", text: "Status" }), status));
  page("Recipients", controls, el("p", { id: "count", "aria-live": "polite" }),
    el("div", { class: "scroll", id: "table" }), el("div", { class: "controls", id: "pager" }));
  renderTable();
}

function renderTable() {
  const rows = filtered();
  const pages = Math.max(1, Math.ceil(rows.length / PAGE));
  table.page = Math.min(table.page, pages - 1);
  const shown = rows.slice(table.page * PAGE, (table.page + 1) * PAGE);
  const head = el("tr", {}, ...columns.map(([key, name]) => {
    const sorted = table.sort === key;
    return el("th", { scope: "col", "aria-sort": sorted ? (table.desc ? "descending" : "ascending") : "none" },
      el("button", { type: "button", text: name, onclick: () => {
        table.desc = sorted ? !table.desc : false; table.sort = key; renderTable();
      } }));
  }));
  const body = el("tbody", {}, ...shown.map((r) => el("tr", {}, ...columns.map(([key, name]) => {
    if (key === "recipient_id") {
      return el("td", { "data-label": name }, el("a", { href: "#/recipient/" + encodeURIComponent(r.recipient_id), text: r.recipient_id }));
    }
    return el("td", { "data-label": name, text: r[key] ?? "—" });
  }))));
  document.getElementById("table").replaceChildren(
    el("table", {}, el("caption", { text: "Recipients" }), el("thead", {}, head), body));
  document.getElementById("count").textContent =
    `${rows.length} of ${state.rows.length} recipients; page ${table.page + 1} of ${pages}`;
  document.getElementById("pager").replaceChildren(
    el("button", { type: "button", text: "Previous page", disabled: table.page === 0,
      onclick: () => { table.page--; renderTable(); } }),
    el("button", { type: "button", text: "Next page", disabled: table.page >= pages - 1,
      onclick: () => { table.page++; renderTable(); } }));
}

function details(object) {
  const list = el("dl", {});
  for (const [key, value] of Object.entries(object || {})) {
    const text = value === null ? "—" : typeof value === "object" ? JSON.stringify(value) : String(value);
    const dd = key === "tracking_url" && value && /^https?:\/\//.test(value)
      ? el("dd", {}, el("a", { href: value, rel: "noopener noreferrer", target: "_blank", text: value }))
      : el("dd", { text });
    list.append(el("dt", { text: key }), dd);
  }
  return list;
}

async function recipient(id) {
  const row = state.rows.find((r) => r.recipient_id === id);
  if (!row) return page("No such recipient", el("p", { text: "No recipient has that id." }));
  const message = el("p", { role: "status" });
  const name = el("input", { id: "username", value: row.discord_username ?? "" });
  const save = el("form", { onsubmit: async (e) => {
    e.preventDefault();
    try {
      await api("POST", "/v1/recipients", JSON.stringify([{ user_id: row.user_id, recipient_id: row.recipient_id, discord_username: name.value }]));
      await load();
      message.textContent = "Saved.";
    } catch (err) { message.textContent = "Not saved: " + err.message; }
  } }, el("label", { for: "username", text: "Discord username" }), name, el("button", { type: "submit", text: "Save" }));
  const remove = el("button", { type: "button", text: "Remove recipient", onclick: async () => {
    if (!confirm(`Remove recipient ${row.recipient_id}?`)) return;
    try {
      await api("DELETE", "/v1/recipients/" + encodeURIComponent(row.recipient_id));
      await load();
      location.hash = "#/recipients";
    } catch (err) { message.textContent = "Not removed: " + err.message; }
  } });
  const events = state.events.filter((e) => e.recipient_id === id);
  const { search: _s, ...shown } = row;
  page("Recipient " + id, details(shown), save, remove, message,
    el("h3", { text: "Customer" }), el("div", { id: "customer", text: row.shopify_customer_id ? "Loading…" : "Not linked." }),
    el("h3", { text: "Events" }), events.length
      ? el("ul", {}, ...events.map((e) => el("li", { text: `${e.time}: ${e.before?.tracking_status ?? "—"} → ${e.after?.tracking_status ?? "—"} (${e.after?.order_name ?? ""})` })))
      : el("p", { text: "No events." }));
  if (row.shopify_customer_id) {
    try {
      const customer = await api("GET", "/v1/customers/" + encodeURIComponent(row.shopify_customer_id));
      document.getElementById("customer")?.replaceChildren(details(customer));
    } catch (err) {
      const node = document.getElementById("customer");
      if (node) node.textContent = err.message;
    }
  }
}

async function notices() {
  page("Notices", el("p", { text: "Loading…" }));
  let failed;
  try {
    failed = await api("GET", "/v1/events?status=failed&limit=1000");
  } catch (err) {
    return page("Notices", el("p", { text: "Notices are not served here: " + err.message }));
  }
  const list = failed.events || [];
  const head = el("tr", {}, ...["Event", "Recipient", "Sink", "Tries", "Reason", "Action"].map((name) => el("th", { scope: "col", text: name })));
  const message = el("p", { role: "status", id: "notice-result" });
  const rows = list.map((d) => el("tr", {},
    el("td", { text: `${d.seq} (${d.time})` }),
    el("td", {}, el("a", { href: "#/recipient/" + encodeURIComponent(d.recipient_id), text: d.recipient_id })),
    el("td", { text: d.sink }), el("td", { text: String(d.attempts) }), el("td", { text: d.last_error ?? "—" }),
    el("td", {}, el("button", { type: "button", text: "Retry", "aria-label": `Retry notice ${d.seq} to ${d.sink}`,
      onclick: async () => {
        try {
          await api("POST", "/v1/events/retry", JSON.stringify({ seq: d.seq, sink: d.sink }));
          await notices();
          document.getElementById("notice-result").textContent = `Notice ${d.seq} is being sent again.`;
        } catch (err) { message.textContent = "Not retried: " + err.message; }
      } }))));
  page("Notices", list.length
    ? el("div", { class: "scroll" }, el("table", {}, el("caption", { text: "Failed notices" }), el("thead", {}, head), el("tbody", {}, ...rows)))
    : el("p", { text: "No failed notices." }), message);
}

// Checks a recipients file before anything is written: CSV with the
// columns user_id,recipient_id,discord_username, or a JSON array.
function parseRecipients(text, name) {
  const problems = [];
  const recipients = [];
  const check = (line, r) => {
    if (!r.user_id) problems.push(`line ${line}: user_id is missing`);
    else if (!r.recipient_id) problems.push(`line ${line}: recipient_id is missing`);
    else recipients.push(r);
  };
  if (name.endsWith(".json") || text.trimStart().startsWith("[")) {
    let data;
    try { data = JSON.parse(text); } catch (e) { return { problems: ["line 1: not JSON: " + e.message], recipients }; }
    if (!Array.isArray(data)) return { problems: ["line 1: the file must be a JSON array"], recipients };
    data.forEach((r, i) => check(i + 1, r && typeof r === "object" ? r : {}));
    return { problems, recipients };
  }
  const lines = text.split(/\r?\n/);
  const header = lines[0].split(",").map((s) => s.trim());
  if (header.join(",") !== "user_id,recipient_id,discord_username") {
    problems.push("line 1: the header must be user_id,recipient_id,discord_username");
    return { problems, recipients };
  }
  lines.slice(1).forEach((line, i) => {
    if (!line.trim()) return;
    const cells = line.split(",").map((s) => s.trim());
    if (cells.length !== 3) { problems.push(`line ${i + 2}: expected 3 columns, found ${cells.length}`); return; }
    check(i + 2, { user_id: cells[0], recipient_id: cells[1], discord_username: cells[2] || null });
  });
  return { problems, recipients };
}

function add() {
  const output = el("div", { role: "status", id: "upload-result" });
  const file = el("input", { id: "file", type: "file", accept: ".csv,.json,text/csv,application/json" });
  const upload = el("form", { onsubmit: async (e) => {
    e.preventDefault();
    const chosen = file.files[0];
    if (!chosen) return;
    const { problems, recipients } = parseRecipients(await chosen.text(), chosen.name);
    if (problems.length) {
      output.replaceChildren(el("p", { class: "error", text: "Nothing was written. Problems:" }),
        el("ul", {}, ...problems.map((p) => el("li", { text: p }))));
      return;
    }
    try {
      const result = await api("POST", "/v1/recipients", JSON.stringify(recipients));
      await load();
      output.replaceChildren(el("p", { text: `Added. The list now holds ${result.recipients} recipients (${result.linked} linked).` }));
    } catch (err) { output.replaceChildren(el("p", { class: "error", text: "Not written: " + err.message })); }
  } }, el("label", { for: "file", text: "Recipients file" }), file, el("button", { type: "submit", text: "Upload" }));
  page("Add recipients", el("p", { text: "A CSV file with the columns user_id,recipient_id,discord_username, or a JSON array of recipients." }), upload, output);
}

function render() {
  if (!state.loaded) return;
  const hash = location.hash || "#/";
  if (hash.startsWith("#/recipient/")) return recipient(decodeURIComponent(hash.slice(12)));
  if (hash === "#/recipients") return recipients();
  if (hash === "#/notices") return notices();
  if (hash === "#/add") return add();
  return overview();
}

document.addEventListener("DOMContentLoaded", async () => {
  document.getElementById("sign-in-form").addEventListener("submit", signIn);
  document.getElementById("sign-out").addEventListener("click", signOut);
  window.addEventListener("hashchange", render);
  const session = await api("GET", "/console/session");
  if (session.signed_in) await start();
  else showSignIn();
});
