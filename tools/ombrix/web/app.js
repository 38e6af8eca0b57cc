// The live page: the map and the air, the packet list, the clock, a companion panel per node and
// the charts, fed by the server's event stream.

import { MeshMap, KIND_NAMES, kindColour } from "./mesh_map.js";
import { NodePanel, api } from "./node_panel.js";
import { AirtimeStats, drawMeshCharts } from "./charts.js";

const LIST_ROWS = 400;
const FLIGHT_MIN_MS = 300;
const FLIGHT_MAX_MS = 1500;
const RECENT_MS = 3000; // events older than this (simulated) when they reach the page are not animated

const state = {
  nodes: new Map(),
  transmissions: new Map(), // "from:seq" -> transmission
  byIndex: new Map(), // the ether's transmission index -> transmission
  receptions: new Map(), // station -> [{ start, end, flight }] of its recent deliveries, simulated ms
  clock: { now_ms: 0, speed: null, paused: false, virtual: false, controls: false },
  clockAt: performance.now(),
  panels: new Map(),
  stats: new AirtimeStats(),
  selectedPacket: null,
};

const map = new MeshMap(document.getElementById("map"), { onNodeClick: openPanel });
window.ombrix = { map, state, openPanel }; // for whoever drives the page from outside (tests)

function nameOf(id) {
  const n = state.nodes.get(id);
  return (n && n.name) || `node${id}`;
}

function nodeByHash(hex) {
  for (const n of state.nodes.values()) if (n.key && n.key.startsWith(hex)) return n;
  return null;
}

function simNow() {
  const c = state.clock;
  if (c.paused || !c.virtual) return c.now_ms;
  return c.now_ms + (performance.now() - state.clockAt) * (c.speed || 1);
}

const panelHost = {
  nodeByHash, nameOf, stats: state.stats, now: simNow,
  showTrace: (route) => map.setTrace(route),
  close: (panel) => {
    panel.root.remove();
    state.panels.delete(panel.id);
  },
};

function openPanel(id) {
  if (!state.companions) return;
  const known = state.panels.get(id);
  if (known) {
    known.root.scrollIntoView({ block: "nearest" });
    return known;
  }
  const panel = new NodePanel(document.getElementById("panels"), id, panelHost);
  state.panels.set(id, panel);
  return panel;
}

// ---- the air ----

function flightDuration(airtimeMs) {
  const speed = state.clock.virtual ? state.clock.speed || 50 : 1;
  return Math.min(FLIGHT_MAX_MS, Math.max(FLIGHT_MIN_MS, airtimeMs / speed));
}

function recent(event) {
  return event.t_ms >= state.clock.now_ms - RECENT_MS;
}

function onTx(e) {
  const airtime = (e.airtime_us || 0) / 1000;
  const tx = { ...e, airtime, heard: 0, lost: 0, overlapped: 0, flights: new Map(), receivers: new Set() };
  state.transmissions.set(`${e.from}:${e.seq}`, tx);
  state.byIndex.set(e.n, tx);
  if (state.byIndex.size > 4000) {
    const oldest = state.byIndex.keys().next().value;
    const old = state.byIndex.get(oldest);
    state.byIndex.delete(oldest);
    state.transmissions.delete(`${old.from}:${old.seq}`);
  }
  state.stats.transmitted(e.from, e.t_ms, airtime);
  if (recent(e)) map.sending(e.from, flightDuration(airtime));
  addRow(tx);
}

function onDelivery(e, lost) {
  const tx = state.transmissions.get(`${e.from}:${e.seq}`);
  if (!tx) return;
  tx.receivers.add(e.to);
  const flight = recent(e) ? map.fly(e.from, e.to, tx.kind, flightDuration(tx.airtime), lost ? "lost" : "ok") : null;
  if (lost) {
    tx.lost += 1;
  } else {
    tx.heard += 1;
    state.stats.received(e.to, tx.t_ms, tx.airtime);
    noteOverlap(e.to, tx, flight);
  }
  updateRow(tx);
}

// Two frames on the air at one station at once: one of them may not be decoded there.
function noteOverlap(station, tx, flight) {
  const list = (state.receptions.get(station) || []).filter((r) => r.end > tx.t_ms - 1);
  const mine = { start: tx.t_ms, end: tx.t_ms + tx.airtime, flight, tx };
  for (const r of list) {
    if (r.start < mine.end && mine.start < r.end) {
      map.markOverlap(r.flight);
      map.markOverlap(flight);
      r.tx.overlapped += 1;
      tx.overlapped += 1;
      updateRow(r.tx);
    }
  }
  list.push(mine);
  state.receptions.set(station, list);
}

function onPacket(e) {
  const tx = state.byIndex.get(e.n);
  if (!tx) return;
  tx.fields = e.fields;
  updateRow(tx);
}

function forgetAir() {
  state.transmissions.clear();
  state.byIndex.clear();
  state.receptions.clear();
  state.stats.nodes.clear();
  state.selectedPacket = null;
  map.setHighlight(null);
  document.getElementById("packets").replaceChildren();
}

// ---- the packet list ----

function cell(text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

function addRow(tx) {
  const body = document.getElementById("packets");
  const tr = document.createElement("tr");
  tr.className = "pkt";
  tr.dataset.kind = tx.kind || "";
  tr.dataset.n = tx.n;
  tr.addEventListener("click", () => selectPacket(tx));
  tx.row = tr;
  fillRow(tx);
  body.prepend(tr);
  while (body.children.length > LIST_ROWS) body.lastChild.remove();
}

function updateRow(tx) {
  if (tx.row) fillRow(tx);
}

function describeEnds(f) {
  if (!f) return "";
  if (f.error) return f.error;
  const parts = [];
  if (f.dest) parts.push(`to ${f.dest}`);
  if (f.src) parts.push(`from ${f.src}`);
  if (f.channel) parts.push(`channel ${f.channel}`);
  if (f.name) parts.push(`"${f.name}"`);
  if (f.key && !f.name) parts.push(`key ${f.key.slice(0, 8)}`);
  if (f.ack !== undefined) parts.push(`ack ${f.ack.toString(16).padStart(8, "0")}`);
  if (f.tag !== undefined) parts.push(`tag ${f.tag.toString(16).padStart(8, "0")}`);
  return parts.join(", ");
}

function describePath(f) {
  if (!f) return "";
  if (f.hop_snrs) return f.hop_snrs.map((s) => `${s.toFixed(1)} dB`).join(" ") || "–";
  return f.path && f.path.length ? f.path.join(",") : "–";
}

function fillRow(tx) {
  const f = tx.fields;
  const kind = cell(KIND_NAMES[tx.kind] || tx.kind || "?", "kind");
  kind.style.borderLeft = `4px solid ${kindColour(tx.kind)}`;
  const heard = `${tx.heard}` + (tx.lost ? ` ✗${tx.lost}` : "") + (tx.overlapped ? ` ⊘${tx.overlapped}` : "");
  tx.row.replaceChildren(cell((tx.t_ms / 1000).toFixed(3)), cell(nameOf(tx.from)), kind, cell(tx.route || ""),
    cell(describePath(f), "mono"), cell(describeEnds(f), "mono"), cell(`${tx.len} B`), cell(`${tx.airtime.toFixed(0)} ms`),
    cell(heard));
  tx.row.classList.toggle("same", !!state.selectedPacket && sameAs(tx, state.selectedPacket));
}

function sameAs(a, b) {
  return a === b || (a.fields && b.fields && a.fields.id && a.fields.id === b.fields.id);
}

function selectPacket(tx) {
  state.selectedPacket = state.selectedPacket === tx ? null : tx;
  const pairs = new Set();
  for (const other of state.byIndex.values()) {
    const same = !!state.selectedPacket && sameAs(other, tx);
    if (same) for (const to of other.receivers) pairs.add(`${other.from}>${to}`);
    if (other.row) other.row.classList.toggle("same", same);
  }
  map.setHighlight(pairs, kindColour(tx.kind));
}

// ---- the clock ----

function showClock() {
  const c = state.clock;
  const text = `${(simNow() / 1000).toFixed(1)} s` + (c.virtual ? " simulated" : "") +
    (c.paused ? ", paused" : c.virtual ? (c.speed ? `, ×${c.speed}` : ", as fast as it goes") : "");
  document.getElementById("clock").textContent = text;
  for (const id of ["pause", "go", "speed"]) document.getElementById(id).disabled = !c.controls;
  document.getElementById("pause").hidden = c.paused;
  document.getElementById("go").hidden = !c.paused;
}

async function clockCommand(body) {
  try {
    setClock(await api("/api/clock", body));
  } catch (e) {
    document.getElementById("clock").textContent = e.message;
  }
}

function setClock(c) {
  state.clock = { ...state.clock, ...c };
  state.clockAt = performance.now();
  const speed = document.getElementById("speed");
  if (document.activeElement !== speed) speed.value = c.speed ? String(c.speed) : "";
  showClock();
}

document.getElementById("pause").addEventListener("click", () => clockCommand({ action: "pause" }));
document.getElementById("go").addEventListener("click", () => clockCommand({ action: "go" }));
document.getElementById("speed").addEventListener("change", (e) => clockCommand({ speed: Number(e.target.value) || null }));

// ---- the stream ----

function onNode(e) {
  const n = { ...(state.nodes.get(e.id) || { id: e.id }) };
  for (const k of ["name", "key", "repeat", "online"]) if (e[k] !== null && e[k] !== undefined) n[k] = e[k];
  state.nodes.set(e.id, n);
  map.updateNode(n);
  const panel = state.panels.get(e.id);
  if (panel) schedule(`panel${e.id}`, () => panel.refresh());
  schedule("delivery", refreshDelivery);
}

const pending = new Map();
function schedule(key, work, delay = 150) {
  if (pending.has(key)) return;
  pending.set(key, setTimeout(() => {
    pending.delete(key);
    work();
  }, delay));
}

function onEvent(e) {
  switch (e.event) {
    case "tx": onTx(e); break;
    case "rx": onDelivery(e, false); break;
    case "lost": onDelivery(e, true); break;
    case "packet": onPacket(e); break;
    case "link": map.addLink(e.from, e.to, e.snr); break;
    case "node": onNode(e); break;
    case "clock": setClock(e); break;
    case "join":
      if (!state.nodes.has(e.id)) {
        state.nodes.set(e.id, { id: e.id });
        map.updateNode({ id: e.id });
      }
      break;
    default: break;
  }
}

async function refreshDelivery() {
  if (!state.messages) return;
  try {
    drawMeshCharts(await api("/api/delivery"), document.getElementById("ratio"), document.getElementById("latency"));
  } catch (e) {
    // the server is gone; the stream's own error says so
  }
}

async function start() {
  const mesh = await api("/api/mesh");
  document.title = mesh.title;
  document.getElementById("title").textContent = mesh.title;
  state.companions = mesh.companions;
  state.messages = mesh.messages;
  if (!mesh.companions) document.getElementById("panels-hint").textContent =
    "This page watches only: the nodes' one connection each is held by whoever runs them (a scenario).";
  document.querySelector(".mesh-charts").hidden = !mesh.messages;
  for (const n of mesh.nodes) state.nodes.set(n.id, n);
  map.setNodes(mesh.nodes);
  for (const l of mesh.links) map.addLink(l.from, l.to, l.snr);
  setClock(mesh.clock);
  document.getElementById("count").textContent = `${mesh.nodes.length} nodes`;
  const stream = new EventSource("/events");
  stream.onopen = () => {
    // A stream opened again starts with the recent events once more: what was shown goes first.
    if (state.streamOpened) forgetAir();
    state.streamOpened = true;
  };
  stream.onmessage = (m) => onEvent(JSON.parse(m.data));
  stream.onerror = () => { document.getElementById("clock").textContent = "reconnecting…"; };
  setInterval(() => {
    showClock();
    for (const panel of state.panels.values()) panel.drawCharts();
    document.getElementById("count").textContent = `${state.nodes.size} nodes, ${map.links.size} links`;
    if (!state.companions) refreshDelivery(); // a scenario's messages come without node events
  }, 1000);
  refreshDelivery();
  document.body.dataset.ready = "1";
}

start().catch((e) => {
  document.getElementById("clock").textContent = `could not load the mesh: ${e.message}`;
});
