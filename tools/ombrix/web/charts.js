// What the charts show, counted from the ether's events: per node the time its channel was busy
// (its own transmissions and the frames delivered to it) and its own airtime, in buckets of
// simulated time; for the mesh, the messages sent from the page, delivered or not, and how fast.

import { plot } from "./plot.js";

export const BUCKET_MS = 10000;
export const WINDOW_MS = 5 * 60000;

export class AirtimeStats {
  constructor() {
    this.nodes = new Map(); // id -> Map(bucket index -> { tx: ms, busy: ms })
  }

  bucketOf(id, tMs) {
    let buckets = this.nodes.get(id);
    if (!buckets) {
      buckets = new Map();
      this.nodes.set(id, buckets);
    }
    const index = Math.floor(tMs / BUCKET_MS);
    let b = buckets.get(index);
    if (!b) {
      b = { tx: 0, busy: 0 };
      buckets.set(index, b);
      for (const old of buckets.keys()) if (old < index - WINDOW_MS / BUCKET_MS - 1) buckets.delete(old);
    }
    return b;
  }

  transmitted(id, tMs, airtimeMs) {
    const b = this.bucketOf(id, tMs);
    b.tx += airtimeMs;
    b.busy += airtimeMs;
  }

  received(id, tMs, airtimeMs) {
    this.bucketOf(id, tMs).busy += airtimeMs;
  }

  series(id, nowMs) {
    const buckets = this.nodes.get(id) || new Map();
    // The bucket under way counts once a fifth of it has passed: a few milliseconds would make any frame a peak.
    const last = Math.floor((nowMs - BUCKET_MS / 5) / BUCKET_MS);
    const first = Math.max(0, last - WINDOW_MS / BUCKET_MS);
    const utilisation = [];
    const airtime = [];
    for (let i = first; i <= last && i >= 0; i++) {
      const b = buckets.get(i) || { tx: 0, busy: 0 };
      const span = i === last ? Math.max(1, nowMs - i * BUCKET_MS) : BUCKET_MS;
      const t = (i * BUCKET_MS) / 1000;
      utilisation.push([t, Math.min(100, (100 * b.busy) / span)]);
      airtime.push([t, b.tx / 1000]);
    }
    if (utilisation.length) utilisation.push([((last + 1) * BUCKET_MS) / 1000, utilisation[utilisation.length - 1][1]]);
    return { utilisation, airtime };
  }
}

export function drawNodeCharts(stats, id, nowMs, utilisationCanvas, airtimeCanvas) {
  const { utilisation, airtime } = stats.series(id, nowMs);
  plot(utilisationCanvas, { title: "Channel utilisation", xLabel: "simulated s", yLabel: "%", yMin: 0,
                            series: [{ name: "busy", points: utilisation, style: "steps" }] });
  plot(airtimeCanvas, { title: "Own airtime per 10 s", xLabel: "simulated s", yLabel: "s", yMin: 0,
                        series: [{ name: "sent", points: airtime, style: "bars", color: "#10b981" }] });
}

// `messages`: what /api/delivery returns, in the order they were sent.
export function drawMeshCharts(messages, ratioCanvas, latencyCanvas) {
  const origin = messages.length ? messages[0].sent_at : 0;
  const ratio = [];
  const latency = [];
  let delivered = 0;
  messages.forEach((m, i) => {
    if (m.status === "delivered") {
      delivered += 1;
      latency.push([m.sent_at - origin, m.trip_ms]);
    }
    ratio.push([i + 1, (100 * delivered) / (i + 1)]);
  });
  plot(ratioCanvas, { title: `Delivery ratio (${delivered} of ${messages.length})`, xLabel: "messages sent",
                      yLabel: "%", yMin: 0, yMax: 105, empty: "no message sent from the page yet",
                      series: [{ name: "delivered", points: ratio, style: "steps" }] });
  plot(latencyCanvas, { title: "Round trip of delivered messages", xLabel: "s since the first", yLabel: "ms",
                        yMin: 0, empty: "none delivered yet",
                        series: [{ name: "round trip", points: latency, style: "points", color: "#8b5cf6" }] });
}
