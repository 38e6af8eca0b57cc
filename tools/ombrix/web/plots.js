// Small SVG plots for our pages, with no library: a histogram, bars, lines over time and a timeline.
// Each function draws into a container element and marks what it drew with data attributes
// (data-plot on the svg, data-label and data-value on bars and points), so that a test reading the
// page can check the drawing against the data.
"use strict";

const Plots = (() => {
  const NS = "http://www.w3.org/2000/svg";
  const W = 640, H = 240, M = {left: 48, right: 12, top: 12, bottom: 36};
  const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
                   "#bcbd22", "#17becf"];

  function el(name, attrs, parent, text) {
    const node = document.createElementNS(NS, name);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    if (text !== undefined) node.textContent = text;
    if (parent) parent.appendChild(node);
    return node;
  }

  function frame(container, kind, xLabel, yLabel) {
    const svg = el("svg", {viewBox: `0 0 ${W} ${H}`, width: W, height: H, "data-plot": kind});
    container.appendChild(svg);
    el("line", {x1: M.left, y1: H - M.bottom, x2: W - M.right, y2: H - M.bottom, class: "axis"}, svg);
    el("line", {x1: M.left, y1: M.top, x2: M.left, y2: H - M.bottom, class: "axis"}, svg);
    el("text", {x: (W + M.left) / 2, y: H - 4, "text-anchor": "middle", class: "label"}, svg, xLabel);
    el("text", {x: 12, y: H / 2, transform: `rotate(-90 12 ${H / 2})`, "text-anchor": "middle", class: "label"},
       svg, yLabel);
    return svg;
  }

  function ticksY(svg, max, format) {
    for (let i = 0; i <= 4; i++) {
      const v = max * i / 4, y = yOf(v, max);
      el("text", {x: M.left - 4, y: y + 4, "text-anchor": "end", class: "tick"}, svg, format(v));
    }
  }

  const yOf = (v, max) => H - M.bottom - (max > 0 ? v / max : 0) * (H - M.top - M.bottom);
  const plain = (v) => (Math.round(v * 100) / 100).toString();

  function empty(container, text) {
    const p = document.createElement("p");
    p.className = "empty";
    p.textContent = text;
    container.appendChild(p);
  }

  // Bars with a label each; values in [0, max].
  function bars(container, labels, values, opts) {
    if (!labels.length) return empty(container, opts.empty || "nothing to show");
    const svg = frame(container, opts.kind || "bars", opts.xLabel || "", opts.yLabel || "");
    const max = opts.max !== undefined ? opts.max : Math.max(1, ...values);
    ticksY(svg, max, opts.format || plain);
    const slot = (W - M.left - M.right) / labels.length;
    labels.forEach((label, i) => {
      const x = M.left + i * slot + slot * 0.1, y = yOf(values[i], max);
      const bar = el("rect", {x, y, width: slot * 0.8, height: H - M.bottom - y, class: "bar",
                              "data-label": label, "data-value": values[i]}, svg);
      el("title", {}, bar, `${label}: ${(opts.format || plain)(values[i])}`);
      el("text", {x: x + slot * 0.4, y: H - M.bottom + 14, "text-anchor": "middle", class: "tick"}, svg, label);
    });
    return svg;
  }

  // A histogram of values in `bins` equal bins from 0 to the largest value.
  function histogram(container, values, opts) {
    if (!values.length) return empty(container, opts.empty || "nothing to show");
    const bins = opts.bins || 10, top = Math.max(...values) || 1, width = top / bins;
    const counts = new Array(bins).fill(0);
    for (const v of values) counts[Math.min(bins - 1, Math.floor(v / width))]++;
    const labels = counts.map((_, i) => `${Math.round(i * width)}`);
    return bars(container, labels, counts, Object.assign({kind: "histogram"}, opts));
  }

  // Lines over time: series = [{name, values}], one value per step of `step` seconds from 0.
  function lines(container, series, step, opts) {
    if (!series.length) return empty(container, opts.empty || "nothing to show");
    const svg = frame(container, opts.kind || "lines", opts.xLabel || "s", opts.yLabel || "");
    const n = Math.max(...series.map((s) => s.values.length)), max = opts.max || Math.max(1e-9, ...series.flatMap((s) => s.values));
    ticksY(svg, max, opts.format || plain);
    const xOf = (i) => M.left + (n > 1 ? i / (n - 1) : 0) * (W - M.left - M.right);
    for (let i = 0; i < n; i += Math.max(1, Math.ceil(n / 8)))
      el("text", {x: xOf(i), y: H - M.bottom + 14, "text-anchor": "middle", class: "tick"}, svg, `${i * step}`);
    series.forEach((s, k) => {
      const colour = COLOURS[k % COLOURS.length];
      const points = s.values.map((v, i) => `${xOf(i)},${yOf(v, max)}`).join(" ");
      const line = el("polyline", {points, fill: "none", stroke: colour, "stroke-width": 1.5, "data-label": s.name,
                                   "data-value": s.values.join(",")}, svg);
      el("title", {}, line, s.name);
      el("text", {x: W - M.right - 4, y: M.top + 12 + 12 * k, "text-anchor": "end", style: `fill: ${colour}`, class: "tick"},
         svg, s.name);
    });
    return svg;
  }

  // Events on a time axis from 0 to `until` seconds: [{at, label}], one marker each.
  function timeline(container, events, until, opts) {
    if (!events.length) return empty(container, opts.empty || "nothing to show");
    const svg = frame(container, opts.kind || "timeline", opts.xLabel || "s", "");
    const xOf = (t) => M.left + (until > 0 ? Math.min(t, until) / until : 0) * (W - M.left - M.right);
    for (let i = 0; i <= 4; i++)
      el("text", {x: xOf(until * i / 4), y: H - M.bottom + 14, "text-anchor": "middle", class: "tick"}, svg,
         plain(until * i / 4));
    const rows = Math.max(1, Math.floor((H - M.top - M.bottom) / 16));
    events.forEach((e, i) => {
      const x = xOf(e.at), y = M.top + 12 + 16 * (i % rows);
      const mark = el("circle", {cx: x, cy: y, r: 4, class: "event", "data-label": e.label, "data-value": e.at}, svg);
      el("title", {}, mark, `${plain(e.at)} s: ${e.label}`);
      el("text", {x: x + 6, y: y + 4, class: "tick"}, svg, e.label);
    });
    return svg;
  }

  return {bars, histogram, lines, timeline};
})();

if (typeof module !== "undefined") module.exports = Plots;
