// The companion app of one node: its contacts, conversations with queued and delivered marks,
// channel messages, a send box, its settings, a trace drawn hop by hop, and its airtime charts.
// Everything it shows comes from the node through the server's one connection to it; what it
// changes, it changes on the node.

import { drawNodeCharts } from "./charts.js";

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
  return e;
}

const OUT_MARKS = {
  queued: () => "… queued",
  delivered: (m) => `✓ delivered, ${m.trip_ms} ms`,
  unacknowledged: (m) => `✗ no acknowledgement within ${(m.timeout_ms / 1000).toFixed(1)} s`,
};

export async function api(path, body) {
  const response = await fetch(path, body === undefined ? {} : {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  const value = await response.json();
  if (!response.ok) throw new Error(value.error || response.statusText);
  return value;
}

export class NodePanel {
  // `mesh`: { nodeByHash(hex), nameOf(id), stats, now(), showTrace(route), close(panel) }
  constructor(container, id, mesh) {
    this.id = id;
    this.mesh = mesh;
    this.selected = null; // key (hex) of the contact whose conversation is shown
    this.state = null;
    this.drafts = {};
    this.root = el("section", { class: "panel", "data-node": id });
    container.prepend(this.root);
    this.refresh();
  }

  async refresh() {
    try {
      this.state = await api(`/api/node/${this.id}`);
      this.problem = null;
    } catch (e) {
      this.problem = e.message;
    }
    this.render();
  }

  async command(action, body, what) {
    try {
      const value = await api(`/api/node/${this.id}/${action}`, body);
      this.notice = null;
      await this.refresh();
      return value;
    } catch (e) {
      this.notice = `${what}: ${e.message}`;
      this.render();
      return null;
    }
  }

  keepDrafts() {
    for (const input of this.root.querySelectorAll("input[data-draft]")) this.drafts[input.dataset.draft] = input.value;
  }

  render() {
    this.keepDrafts();
    const open = new Set([...this.root.querySelectorAll("details")].map((d) => `${d.className}:${d.open}`));
    const focused = document.activeElement && this.root.contains(document.activeElement) ? document.activeElement.dataset.draft : null;
    const s = this.state;
    const info = (s && s.info) || {};
    const title = info.name || this.mesh.nameOf(this.id);
    const body = [];
    body.push(el("header", {},
      el("h2", {}, title, " ", el("span", { class: "key" }, (info.key || "").slice(0, 12))),
      el("span", { class: `status ${s && s.online ? "online" : "offline"}` },
         s ? (s.online ? s.addr : `not connected: ${s.problem || "connecting"}`) : this.problem || "…"),
      el("button", { class: "close", title: "close", onclick: () => this.mesh.close(this) }, "×")));
    if (this.notice) body.push(el("p", { class: "notice" }, this.notice));
    if (s) {
      body.push(this.renderSettings(info));
      body.push(this.renderContacts(s));
      body.push(this.renderConversation(s));
      body.push(this.renderChannels(s));
      body.push(this.renderTraces(s));
    }
    body.push(this.renderCharts());
    this.root.replaceChildren(...body);
    for (const d of this.root.querySelectorAll("details")) {
      if (open.has(`${d.className}:true`)) d.open = true;
      if (open.has(`${d.className}:false`)) d.open = false;
    }
    for (const input of this.root.querySelectorAll("input[data-draft]")) {
      if (this.drafts[input.dataset.draft] !== undefined) input.value = this.drafts[input.dataset.draft];
      if (input.dataset.draft === focused) input.focus();
    }
    this.drawCharts();
  }

  renderSettings(info) {
    const field = (name, label, value, size = 7) =>
      el("label", {}, label, el("input", { name, "data-draft": `radio-${name}`, value, size }));
    const repeat = el("input", { type: "checkbox", name: "repeat", checked: !!info.repeat });
    const form = el("form", {
      class: "radio",
      onsubmit: (e) => {
        e.preventDefault();
        const data = new FormData(form);
        this.drafts = Object.fromEntries(Object.entries(this.drafts).filter(([k]) => !k.startsWith("radio-")));
        this.command("radio", { freq_khz: Number(data.get("freq_khz")), bw_hz: Number(data.get("bw_hz")),
                                sf: Number(data.get("sf")), cr: Number(data.get("cr")), repeat: repeat.checked },
                     "radio");
      },
    }, field("freq_khz", "kHz", info.freq_khz), field("bw_hz", "bw Hz", info.bw_hz), field("sf", "SF", info.sf, 2),
       field("cr", "CR", info.cr, 2), el("label", {}, repeat, "repeats"), el("button", {}, "apply"));
    const name = el("input", { "data-draft": "name", value: info.name || "", size: 16 });
    return el("details", { class: "settings" }, el("summary", {}, "Settings and adverts"),
      el("div", { class: "row" }, name,
         el("button", { onclick: () => { delete this.drafts.name; this.command("name", { name: name.value }, "name"); } }, "rename"),
         el("button", { class: "advert", onclick: () => this.command("advert", { flood: false }, "advert") }, "advert (zero hop)"),
         el("button", { class: "advert-flood", onclick: () => this.command("advert", { flood: true }, "advert") }, "advert (flood)")),
      form,
      el("p", { class: "small" }, `${(info.freq_khz / 1000).toFixed(3)} MHz, ${info.bw_hz / 1000} kHz, SF${info.sf}, ` +
         `CR 4/${info.cr}, ${info.tx_power_dbm} dBm, ${info.repeat ? "repeating" : "not repeating"}`));
  }

  renderContacts(s) {
    const items = s.contacts.map((c) => el("li", {
      class: `contact ${c.key === this.selected ? "selected" : ""}`, "data-key": c.key,
      onclick: () => { this.selected = c.key; this.render(); },
    }, el("b", {}, c.name), ` ${c.type}, `, c.path === null ? "flood" : c.path.length ? `via ${c.path.join(",")}` : "direct"));
    return el("div", { class: "contacts" }, el("h3", {}, `Contacts (${s.contacts.length})`),
      items.length ? el("ul", {}, items) : el("p", { class: "small" }, "none yet: send an advert from another node"));
  }

  renderConversation(s) {
    const contact = s.contacts.find((c) => c.key === this.selected);
    if (!contact) return el("div", { class: "conversation" }, el("p", { class: "small" }, "choose a contact to talk to it"));
    const messages = s.conversations[contact.key.slice(0, 12)] || [];
    const list = messages.map((m) => el("li", { class: `msg ${m.dir} ${m.status || ""}` }, m.text,
      m.dir === "out" ? el("span", { class: "mark" }, OUT_MARKS[m.status] ? OUT_MARKS[m.status](m) : m.status)
        : el("span", { class: "mark" }, m.hops === 255 ? "direct" : `${m.hops & 63} hops`)));
    const input = el("input", { "data-draft": `dm-${contact.key}`, placeholder: `message to ${contact.name}`, class: "dm-text" });
    const send = () => {
      if (!input.value) return;
      const text = input.value;
      delete this.drafts[`dm-${contact.key}`];
      input.value = "";
      this.command("send", { to: contact.key, text }, "send");
    };
    input.addEventListener("keydown", (e) => { if (e.key === "Enter") send(); });
    return el("div", { class: "conversation" }, el("h3", {}, `With ${contact.name}`), el("ul", { class: "messages" }, list),
      el("div", { class: "row" }, input, el("button", { class: "dm-send", onclick: send }, "send"),
         el("button", { class: "trace-send", onclick: () => this.trace(contact) }, "trace")));
  }

  renderChannels(s) {
    const slot = s.channels.length ? s.channels[0].slot : 0;
    const list = s.channel_messages.slice(-20).map((m) => el("li", { class: `msg ${m.dir}` },
      el("span", { class: "mark" }, `#${m.channel}`), " ", m.text));
    const input = el("input", { "data-draft": "channel", placeholder: "to the channel" });
    const send = () => {
      if (!input.value) return;
      const text = input.value;
      delete this.drafts.channel;
      input.value = "";
      this.command("channel", { slot, text }, "channel");
    };
    input.addEventListener("keydown", (e) => { if (e.key === "Enter") send(); });
    return el("details", { class: "channels" }, el("summary", {},
      `Channel ${s.channels.length ? s.channels[0].name : slot} (${s.channel_messages.length})`),
      el("ul", { class: "messages" }, list), el("div", { class: "row" }, input, el("button", { onclick: send }, "send")));
  }

  // The trace goes along the contact's learned path (and through the contact itself when it
  // repeats) and back; each hop reports the SNR it heard.
  trace(contact) {
    const hops = (contact.path || []).map((h) => h.slice(0, 2));
    const target = this.mesh.nodeByHash(contact.key.slice(0, 2));
    if (contact.type === "repeater" || (target && target.repeat)) hops.push(contact.key.slice(0, 2));
    if (!hops.length) {
      this.notice = `trace: no repeater on the way to ${contact.name} yet (a message teaches the path)`;
      this.render();
      return;
    }
    this.command("trace", { hops }, "trace");
  }

  traceRoute(t) {
    const origin = this.id;
    const ids = (t.path || []).map((h) => (this.mesh.nodeByHash(h) || {}).id);
    const route = [];
    let from = origin;
    ids.forEach((to, i) => {
      route.push({ from, to, snr: t.hop_snrs ? t.hop_snrs[i] : null });
      from = to;
    });
    route.push({ from, to: origin, snr: t.status === "back" ? t.last_snr : null });
    return route;
  }

  renderTraces(s) {
    if (!s.traces.length) return null;
    const t = s.traces[s.traces.length - 1];
    const route = this.traceRoute(t);
    if (t.status === "back") this.mesh.showTrace(route);
    const hops = route.map((h, i) => el("li", { class: "trace-hop", "data-snr": h.snr ?? "" },
      `${i + 1}. ${this.mesh.nameOf(h.from)} → ${this.mesh.nameOf(h.to)}`,
      el("span", { class: "snr" }, h.snr === null || h.snr === undefined ? "…" : `${h.snr.toFixed(2)} dB`)));
    return el("div", { class: "trace" }, el("h3", {}, `Trace ${t.tag.toString(16).padStart(8, "0")}: ${t.status === "back" ? "came back" : "on its way"}`),
      el("ol", { class: "hops" }, hops));
  }

  renderCharts() {
    this.utilisation = el("canvas", { class: "chart" });
    this.airtime = el("canvas", { class: "chart" });
    return el("details", { class: "charts", open: true }, el("summary", {}, "Airtime"), this.utilisation, this.airtime);
  }

  drawCharts() {
    if (this.root.isConnected && this.utilisation.clientWidth) {
      drawNodeCharts(this.mesh.stats, this.id, this.mesh.now(), this.utilisation, this.airtime);
    }
  }
}
