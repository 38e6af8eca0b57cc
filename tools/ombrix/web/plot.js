// Plots on a canvas: lines, points and bars over numeric axes, with ticks, labels and a legend.
// Used by the live page's charts and by any other page of the tool that draws figures:
//
//   import { plot } from "/static/plot.js";
//   plot(canvas, { title: "Latency", xLabel: "s", yLabel: "ms",
//                  series: [{ name: "node1", points: [[0, 120], [5, 180]], style: "points" }] });
//
// A series is { name, points: [[x, y], ...], style: "line" | "points" | "bars" | "steps", color }.
// Options: title, xLabel, yLabel, xMin, xMax, yMin, yMax, xFormat(v), yFormat(v), legend (default
// true when more than one series), empty (text shown when there are no points).

export const PALETTE = ["#3b82f6", "#ef4444", "#10b981", "#f59e0b", "#8b5cf6", "#ec4899", "#14b8a6", "#84cc16",
                        "#f97316", "#6366f1"];

export function colour(i) {
  return PALETTE[((i % PALETTE.length) + PALETTE.length) % PALETTE.length];
}

// Round tick values covering [min, max], about `count` of them.
export function niceTicks(min, max, count = 5) {
  if (!(max > min)) return [min];
  const raw = (max - min) / Math.max(1, count);
  const magnitude = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * magnitude).find((s) => s >= raw) || 10 * magnitude;
  const ticks = [];
  for (let v = Math.ceil(min / step) * step; v <= max + step * 1e-9; v += step) ticks.push(Number(v.toFixed(10)));
  return ticks;
}

export function formatNumber(v) {
  if (v === 0) return "0";
  const a = Math.abs(v);
  if (a >= 1e6) return (v / 1e6).toFixed(1) + "M";
  if (a >= 1e4) return (v / 1e3).toFixed(0) + "k";
  if (a >= 100) return v.toFixed(0);
  if (a >= 10) return v.toFixed(1).replace(/\.0$/, "");
  return v.toFixed(2).replace(/0+$/, "").replace(/\.$/, "");
}

// Sizes the canvas's backing store to its displayed size and the screen's pixel ratio; returns the
// context scaled to CSS pixels and the size in CSS pixels.
export function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width;
  const height = canvas.clientHeight || canvas.height;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { ctx, width, height };
}

function extent(series, index, given) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of series) {
    for (const p of s.points) {
      if (Number.isFinite(p[index])) {
        lo = Math.min(lo, p[index]);
        hi = Math.max(hi, p[index]);
      }
    }
  }
  if (given[0] !== undefined) lo = given[0];
  if (given[1] !== undefined) hi = given[1];
  if (!Number.isFinite(lo)) lo = 0;
  if (!Number.isFinite(hi)) hi = lo + 1;
  if (hi <= lo) [lo, hi] = [lo - (Math.abs(lo) || 1) / 2, hi + (Math.abs(hi) || 1) / 2];
  return [lo, hi];
}

export function plot(canvas, options) {
  const { ctx, width, height } = fitCanvas(canvas);
  const series = (options.series || []).map((s, i) => ({ style: "line", color: colour(i), ...s, points: s.points || [] }));
  const xFormat = options.xFormat || formatNumber;
  const yFormat = options.yFormat || formatNumber;
  const styles = getComputedStyle(canvas);
  const ink = styles.getPropertyValue("--plot-ink").trim() || "#334155";
  const grid = styles.getPropertyValue("--plot-grid").trim() || "#e2e8f0";
  ctx.clearRect(0, 0, width, height);
  ctx.font = "11px system-ui, sans-serif";
  const top = options.title ? 20 : 8;
  const left = 44;
  const bottom = options.xLabel ? 32 : 20;
  const right = 10;
  const area = { x: left, y: top, w: Math.max(10, width - left - right), h: Math.max(10, height - top - bottom) };
  if (options.title) {
    ctx.fillStyle = ink;
    ctx.textAlign = "left";
    ctx.textBaseline = "alphabetic";
    ctx.font = "600 12px system-ui, sans-serif";
    ctx.fillText(options.title, left, 14);
    ctx.font = "11px system-ui, sans-serif";
  }
  // Without given limits the data get a margin, so that points on the edge stay whole.
  let [x0, x1] = extent(series, 0, [options.xMin, options.xMax]);
  if (options.xMin === undefined && options.xMax === undefined) {
    const pad = (x1 - x0) * 0.04;
    [x0, x1] = [x0 - pad, x1 + pad];
  }
  let [y0, y1] = extent(series, 1, [options.yMin, options.yMax]);
  if (options.yMin === undefined && y0 > 0) y0 = 0;
  if (options.yMax === undefined) y1 += (y1 - y0) * 0.08;
  const sx = (x) => area.x + ((x - x0) / (x1 - x0)) * area.w;
  const sy = (y) => area.y + area.h - ((y - y0) / (y1 - y0)) * area.h;

  ctx.strokeStyle = grid;
  ctx.fillStyle = ink;
  ctx.lineWidth = 1;
  ctx.textAlign = "right";
  ctx.textBaseline = "middle";
  for (const t of niceTicks(y0, y1, Math.max(2, Math.floor(area.h / 28)))) {
    const y = Math.round(sy(t)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(area.x, y);
    ctx.lineTo(area.x + area.w, y);
    ctx.stroke();
    ctx.fillText(yFormat(t), area.x - 4, y);
  }
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  for (const t of niceTicks(x0, x1, Math.max(2, Math.floor(area.w / 70)))) {
    ctx.fillText(xFormat(t), sx(t), area.y + area.h + 4);
  }
  if (options.xLabel) ctx.fillText(options.xLabel, area.x + area.w / 2, area.y + area.h + 17);
  if (options.yLabel) {
    ctx.save();
    ctx.translate(10, area.y + area.h / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textBaseline = "middle";
    ctx.fillText(options.yLabel, 0, 0);
    ctx.restore();
  }
  ctx.strokeStyle = ink;
  ctx.strokeRect(area.x + 0.5, area.y + 0.5, area.w, area.h);

  const total = series.reduce((n, s) => n + s.points.length, 0);
  if (!total) {
    ctx.fillStyle = ink;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(options.empty || "nothing yet", area.x + area.w / 2, area.y + area.h / 2);
    return;
  }
  ctx.save();
  ctx.beginPath();
  ctx.rect(area.x, area.y, area.w, area.h);
  ctx.clip();
  series.forEach((s, index) => drawSeries(ctx, s, sx, sy, area, index, series.length, x1 - x0));
  ctx.restore();
  if (options.legend ?? series.length > 1) drawLegend(ctx, series, area, ink);
}

function drawSeries(ctx, s, sx, sy, area, index, count, span) {
  ctx.strokeStyle = s.color;
  ctx.fillStyle = s.color;
  ctx.lineWidth = 1.5;
  const pts = s.points.filter((p) => Number.isFinite(p[0]) && Number.isFinite(p[1]));
  if (s.style === "points") {
    for (const [x, y] of pts) {
      ctx.beginPath();
      ctx.arc(sx(x), sy(y), 2.5, 0, 2 * Math.PI);
      ctx.fill();
    }
  } else if (s.style === "bars") {
    const widthOf = pts.length > 1 ? Math.abs(sx(pts[1][0]) - sx(pts[0][0])) : area.w / 10;
    const w = Math.max(1, (widthOf * 0.8) / count);
    for (const [x, y] of pts) {
      const left = sx(x) - (widthOf * 0.8) / 2 + index * w;
      ctx.fillRect(left, sy(y), w, sy(0) - sy(y) || 1);
    }
  } else if (pts.length === 1) {
    ctx.beginPath();
    ctx.arc(sx(pts[0][0]), sy(pts[0][1]), 2.5, 0, 2 * Math.PI);
    ctx.fill();
  } else {
    ctx.beginPath();
    pts.forEach(([x, y], i) => {
      if (i === 0) ctx.moveTo(sx(x), sy(y));
      else if (s.style === "steps") {
        ctx.lineTo(sx(x), sy(pts[i - 1][1]));
        ctx.lineTo(sx(x), sy(y));
      } else ctx.lineTo(sx(x), sy(y));
    });
    ctx.stroke();
  }
}

function drawLegend(ctx, series, area, ink) {
  ctx.textAlign = "left";
  ctx.textBaseline = "middle";
  let x = area.x + 6;
  const y = area.y + 9;
  for (const s of series) {
    ctx.fillStyle = s.color;
    ctx.fillRect(x, y - 4, 8, 8);
    ctx.fillStyle = ink;
    ctx.fillText(s.name, x + 11, y);
    x += 18 + ctx.measureText(s.name).width;
  }
}
