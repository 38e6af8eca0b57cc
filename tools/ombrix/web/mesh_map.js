// The map of the mesh and the air above it: nodes at their positions (or where a force layout puts
// them), links with their SNR, and every transmission flying from its sender to each station that
// received it, coloured by packet kind; lost and overlapping deliveries are marked.

import { fitCanvas } from "./plot.js";

export const KIND_COLOURS = {
  ADVERT: "#3b82f6", TEXT: "#10b981", ACK: "#8b5cf6", GROUP_TEXT: "#f59e0b", GROUP_DATA: "#f59e0b",
  PATH_RETURN: "#14b8a6", TRACE: "#ec4899", REQUEST: "#64748b", RESPONSE: "#64748b",
};
export const KIND_NAMES = {
  ADVERT: "advert", TEXT: "direct message", ACK: "acknowledgement", GROUP_TEXT: "channel message",
  PATH_RETURN: "path", TRACE: "trace",
};

export function kindColour(kind) {
  return KIND_COLOURS[kind] || "#94a3b8";
}

const NODE_RADIUS = 9;
const LOST_COLOUR = "#dc2626";
const OVERLAP_COLOUR = "#ea580c";
const MARK_MS = 1200;

export class MeshMap {
  constructor(canvas, { onNodeClick } = {}) {
    this.canvas = canvas;
    this.nodes = new Map(); // id -> { id, name, key, repeat, x, y (layout units), online }
    this.links = new Map(); // "a-b" (a < b) -> { a, b, snr: {a>b, b>a} }
    this.flights = [];
    this.marks = [];
    this.transmitting = new Map(); // sender id -> until (performance time)
    this.highlight = null; // { pairs: Set("a>b"), colour }
    this.traceRoute = null; // [{ from, to, snr }]
    this.staticDirty = true;
    this.layoutSettled = false;
    this.onNodeClick = onNodeClick || (() => {});
    this.frames = []; // [frame interval, draw time] in ms, for whoever measures the page
    this.lastFrame = null;
    this.staticLayer = document.createElement("canvas");
    canvas.addEventListener("click", (e) => this.click(e));
    new ResizeObserver(() => { this.staticDirty = true; }).observe(canvas);
    requestAnimationFrame((t) => this.frame(t));
  }

  setNodes(list) {
    for (const n of list) this.updateNode(n);
  }

  updateNode(n) {
    const known = this.nodes.get(n.id);
    const node = known || { id: n.id, lx: Math.cos(n.id * 2.4) * 50, ly: Math.sin(n.id * 2.4) * 50 };
    for (const k of ["name", "key", "repeat", "online", "x", "y"]) if (n[k] !== undefined && n[k] !== null) node[k] = n[k];
    if (!known) {
      this.nodes.set(n.id, node);
      this.layoutSettled = false;
    }
    this.staticDirty = true;
  }

  addLink(from, to, snr) {
    if (from === to) return;
    const [a, b] = from < to ? [from, to] : [to, from];
    const id = `${a}-${b}`;
    let link = this.links.get(id);
    if (!link) {
      link = { a, b, snr: {} };
      this.links.set(id, link);
      this.layoutSettled = false;
    }
    if (snr !== undefined && snr !== null && link.snr[`${from}>${to}`] !== snr) {
      link.snr[`${from}>${to}`] = snr;
      this.staticDirty = true;
    }
    for (const id of [from, to]) if (!this.nodes.has(id)) this.updateNode({ id });
    this.staticDirty = true;
  }

  // ---- the air ----

  fly(from, to, kind, durationMs, state) {
    if (!this.nodes.has(from) || !this.nodes.has(to)) return null;
    const flight = { from, to, colour: kindColour(kind), start: performance.now(), duration: durationMs, state };
    this.flights.push(flight);
    if (this.flights.length > 2000) this.flights.splice(0, this.flights.length - 2000);
    return flight;
  }

  sending(from, durationMs) {
    this.transmitting.set(from, performance.now() + durationMs);
  }

  markOverlap(flight) {
    if (flight && flight.state === "ok") flight.state = "overlap";
  }

  setHighlight(pairs, colour) {
    this.highlight = pairs && pairs.size ? { pairs, colour } : null;
    this.staticDirty = true;
  }

  setTrace(route) {
    this.traceRoute = route;
    this.staticDirty = true;
  }

  // ---- layout ----

  hasPositions() {
    const all = [...this.nodes.values()];
    return all.length > 0 && all.every((n) => Number.isFinite(n.x) && Number.isFinite(n.y));
  }

  // A few rounds of a force layout: links pull, every pair pushes, everything drifts to the middle.
  relax(rounds) {
    const nodes = [...this.nodes.values()];
    const count = nodes.length;
    if (count < 2) return;
    const k = 60;
    for (let r = 0; r < rounds; r++) {
      const force = new Map(nodes.map((n) => [n.id, [0, 0]]));
      for (let i = 0; i < count; i++) {
        for (let j = i + 1; j < count; j++) {
          const p = nodes[i];
          const q = nodes[j];
          let dx = p.lx - q.lx;
          let dy = p.ly - q.ly;
          const d2 = Math.max(1, dx * dx + dy * dy);
          const f = (k * k) / d2;
          force.get(p.id)[0] += dx * f * 0.05;
          force.get(p.id)[1] += dy * f * 0.05;
          force.get(q.id)[0] -= dx * f * 0.05;
          force.get(q.id)[1] -= dy * f * 0.05;
        }
      }
      for (const link of this.links.values()) {
        const p = this.nodes.get(link.a);
        const q = this.nodes.get(link.b);
        const dx = p.lx - q.lx;
        const dy = p.ly - q.ly;
        const d = Math.max(1, Math.hypot(dx, dy));
        const f = (d - k) / d * 0.1;
        force.get(p.id)[0] -= dx * f;
        force.get(p.id)[1] -= dy * f;
        force.get(q.id)[0] += dx * f;
        force.get(q.id)[1] += dy * f;
      }
      let moved = 0;
      for (const n of nodes) {
        const [fx, fy] = force.get(n.id);
        const step = Math.min(10, Math.hypot(fx, fy));
        const len = Math.hypot(fx, fy) || 1;
        n.lx += (fx / len) * step - n.lx * 0.002;
        n.ly += (fy / len) * step - n.ly * 0.002;
        moved = Math.max(moved, step);
      }
      if (moved < 0.05) {
        this.layoutSettled = true;
        break;
      }
    }
    this.staticDirty = true;
  }

  // Layout units to canvas pixels: the nodes' bounding box fitted into the canvas with a margin.
  project(width, height) {
    const usePositions = this.hasPositions();
    const pts = [...this.nodes.values()].map((n) => (usePositions ? [n.x, -n.y] : [n.lx, n.ly]));
    let [x0, x1, y0, y1] = [Infinity, -Infinity, Infinity, -Infinity];
    for (const [x, y] of pts) {
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
    const margin = 40;
    const scale = Math.min((width - 2 * margin) / Math.max(1e-9, x1 - x0), (height - 2 * margin) / Math.max(1e-9, y1 - y0));
    const s = Number.isFinite(scale) && scale > 0 ? Math.min(scale, 1e6) : 1;
    const cx = (x0 + x1) / 2;
    const cy = (y0 + y1) / 2;
    for (const n of this.nodes.values()) {
      const [x, y] = usePositions ? [n.x, -n.y] : [n.lx, n.ly];
      n.px = width / 2 + (x - cx) * s;
      n.py = height / 2 + (y - cy) * s;
    }
  }

  // ---- drawing ----

  frame(t) {
    const began = performance.now();
    if (this.lastFrame !== null) {
      this.frames.push([t - this.lastFrame, 0]);
      if (this.frames.length > 5000) this.frames.shift();
    }
    this.lastFrame = t;
    if (!this.hasPositions() && !this.layoutSettled) this.relax(this.nodes.size > 60 ? 2 : 8);
    const { ctx, width, height } = fitCanvas(this.canvas);
    if (this.staticDirty) this.drawStatic(width, height);
    ctx.clearRect(0, 0, width, height);
    ctx.drawImage(this.staticLayer, 0, 0, width, height);
    this.drawAir(ctx, performance.now());
    if (this.frames.length) this.frames[this.frames.length - 1][1] = performance.now() - began;
    requestAnimationFrame((next) => this.frame(next));
  }

  drawStatic(width, height) {
    this.staticDirty = false;
    this.project(width, height);
    const layer = this.staticLayer;
    const ratio = window.devicePixelRatio || 1;
    layer.width = Math.round(width * ratio);
    layer.height = Math.round(height * ratio);
    const ctx = layer.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const many = this.nodes.size > 30;
    ctx.lineWidth = 1.5;
    ctx.font = "11px system-ui, sans-serif";
    for (const link of this.links.values()) {
      const p = this.nodes.get(link.a);
      const q = this.nodes.get(link.b);
      ctx.strokeStyle = "#cbd5e1";
      ctx.beginPath();
      ctx.moveTo(p.px, p.py);
      ctx.lineTo(q.px, q.py);
      ctx.stroke();
      if (!many) {
        const values = [link.snr[`${link.a}>${link.b}`], link.snr[`${link.b}>${link.a}`]].filter((v) => v !== undefined);
        const label = [...new Set(values)].map((v) => v.toFixed(1)).join(" / ");
        if (label) {
          ctx.fillStyle = "#64748b";
          ctx.textAlign = "center";
          ctx.fillText(`${label} dB`, (p.px + q.px) / 2, (p.py + q.py) / 2 - 5);
        }
      }
    }
    if (this.highlight) this.drawPairs(ctx, this.highlight.pairs, this.highlight.colour, 4);
    if (this.traceRoute) this.drawTraceRoute(ctx);
    for (const n of this.nodes.values()) this.drawNode(ctx, n, many);
  }

  drawPairs(ctx, pairs, colour, width) {
    ctx.strokeStyle = colour;
    ctx.lineWidth = width;
    for (const pair of pairs) {
      const [a, b] = pair.split(">").map(Number);
      const p = this.nodes.get(a);
      const q = this.nodes.get(b);
      if (!p || !q) continue;
      ctx.beginPath();
      ctx.moveTo(p.px, p.py);
      ctx.lineTo(q.px, q.py);
      ctx.stroke();
    }
    ctx.lineWidth = 1.5;
  }

  drawTraceRoute(ctx) {
    ctx.font = "600 11px system-ui, sans-serif";
    this.traceRoute.forEach((hop, i) => {
      const p = this.nodes.get(hop.from);
      const q = this.nodes.get(hop.to);
      if (!p || !q) return;
      const off = i % 2 ? 6 : -6;
      ctx.strokeStyle = KIND_COLOURS.TRACE;
      ctx.lineWidth = 3;
      ctx.setLineDash([6, 4]);
      ctx.beginPath();
      ctx.moveTo(p.px, p.py + off);
      ctx.lineTo(q.px, q.py + off);
      ctx.stroke();
      ctx.setLineDash([]);
      if (hop.snr !== undefined && hop.snr !== null) {
        ctx.fillStyle = KIND_COLOURS.TRACE;
        ctx.textAlign = "center";
        ctx.fillText(`${hop.snr.toFixed(2)} dB`, (p.px + q.px) / 2, (p.py + q.py) / 2 + off * 2.5);
      }
    });
    ctx.lineWidth = 1.5;
  }

  drawNode(ctx, n, many) {
    const r = many ? 6 : NODE_RADIUS;
    ctx.fillStyle = n.online === false ? "#e2e8f0" : n.repeat ? "#0f172a" : "#ffffff";
    ctx.strokeStyle = "#0f172a";
    ctx.lineWidth = 2;
    ctx.beginPath();
    if (n.repeat) {
      ctx.moveTo(n.px, n.py - r - 2);
      ctx.lineTo(n.px + r + 2, n.py);
      ctx.lineTo(n.px, n.py + r + 2);
      ctx.lineTo(n.px - r - 2, n.py);
      ctx.closePath();
    } else {
      ctx.arc(n.px, n.py, r, 0, 2 * Math.PI);
    }
    ctx.fill();
    ctx.stroke();
    ctx.fillStyle = "#0f172a";
    ctx.textAlign = "center";
    ctx.font = many ? "9px system-ui, sans-serif" : "600 12px system-ui, sans-serif";
    ctx.fillText(n.name || `node ${n.id}`, n.px, n.py + r + 13);
    if (!many && n.key) {
      ctx.font = "10px ui-monospace, monospace";
      ctx.fillStyle = "#64748b";
      ctx.fillText(n.key.slice(0, 8), n.px, n.py + r + 25);
    }
  }

  drawAir(ctx, now) {
    for (const [id, until] of this.transmitting) {
      const n = this.nodes.get(id);
      if (until < now || !n) {
        this.transmitting.delete(id);
        continue;
      }
      ctx.strokeStyle = "rgba(59,130,246,0.5)";
      ctx.lineWidth = 3;
      ctx.beginPath();
      ctx.arc(n.px, n.py, NODE_RADIUS + 6 + 3 * Math.sin(now / 80), 0, 2 * Math.PI);
      ctx.stroke();
    }
    const keep = [];
    for (const f of this.flights) {
      const p = this.nodes.get(f.from);
      const q = this.nodes.get(f.to);
      const u = (now - f.start) / f.duration;
      if (!p || !q) continue;
      if (u >= 1) {
        if (f.state !== "ok") this.marks.push({ node: f.to, from: f.from, state: f.state, until: now + MARK_MS });
        continue;
      }
      keep.push(f);
      const x = p.px + (q.px - p.px) * u;
      const y = p.py + (q.py - p.py) * u;
      ctx.strokeStyle = f.colour;
      ctx.globalAlpha = 0.35;
      ctx.lineWidth = 3;
      ctx.beginPath();
      ctx.moveTo(p.px, p.py);
      ctx.lineTo(x, y);
      ctx.stroke();
      ctx.globalAlpha = 1;
      ctx.fillStyle = f.state === "lost" ? LOST_COLOUR : f.colour;
      ctx.beginPath();
      ctx.arc(x, y, 4.5, 0, 2 * Math.PI);
      ctx.fill();
    }
    this.flights = keep;
    this.marks = this.marks.filter((m) => m.until > now);
    for (const m of this.marks) {
      const n = this.nodes.get(m.node);
      const from = this.nodes.get(m.from);
      if (!n || !from) continue;
      // The mark sits on the receiving end of the link, a little towards the sender.
      const d = Math.hypot(from.px - n.px, from.py - n.py) || 1;
      const x = n.px + ((from.px - n.px) / d) * 18;
      const y = n.py + ((from.py - n.py) / d) * 18;
      ctx.strokeStyle = m.state === "lost" ? LOST_COLOUR : OVERLAP_COLOUR;
      ctx.lineWidth = 2.5;
      ctx.beginPath();
      if (m.state === "lost") {
        ctx.moveTo(x - 5, y - 5); ctx.lineTo(x + 5, y + 5);
        ctx.moveTo(x + 5, y - 5); ctx.lineTo(x - 5, y + 5);
      } else {
        ctx.arc(x, y, 6, 0, 2 * Math.PI);
      }
      ctx.stroke();
    }
  }

  click(e) {
    const rect = this.canvas.getBoundingClientRect();
    const x = e.clientX - rect.left;
    const y = e.clientY - rect.top;
    let best = null;
    let bestD = 20;
    for (const n of this.nodes.values()) {
      const d = Math.hypot(n.px - x, n.py - y);
      if (d < bestD) {
        best = n;
        bestD = d;
      }
    }
    if (best) this.onNodeClick(best.id);
  }

  // Where a node is drawn, in page coordinates (tests click there).
  nodeScreenPosition(id) {
    const n = this.nodes.get(id);
    const rect = this.canvas.getBoundingClientRect();
    return n ? { x: rect.left + n.px, y: rect.top + n.py } : null;
  }
}
