// The status page of the web listener. Self-contained: no outside script, font, style or
// image, so it works on a board without internet and under a strict content policy. It
// draws itself from status.json (relative, so a reverse proxy may mount it anywhere) and
// refreshes every five seconds. Texts from the daemon are set with textContent only.
#include "api/web.h"

const char kWebStatusPage[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>basalt board</title>
<link rel="icon" href="data:,">
<style>
:root { --bg:#14171c; --panel:#1d2229; --line:#2c333d; --text:#e4e8ee; --dim:#8b95a3;
        --ok:#3fb96f; --warn:#e0a93b; --bad:#e5534b; --none:#5a6472; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--text);
       font:14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; }
header { display:flex; flex-wrap:wrap; gap:12px; align-items:baseline; padding:12px 20px;
         border-bottom:1px solid var(--line); }
header h1 { font-size:20px; margin:0; }
.dim { color:var(--dim); }
.badge { padding:2px 8px; border-radius:10px; font-weight:600; font-size:12px; }
.badge.ok { background:var(--ok); color:#08140d; }
.badge.warn { background:var(--warn); color:#1c1405; }
.badge.bad { background:var(--bad); color:#1c0605; }
main { padding:16px 20px; display:grid; gap:16px; }
h2 { font-size:15px; margin:0 0 8px; color:var(--dim); font-weight:600; }
section { background:var(--panel); border:1px solid var(--line); border-radius:8px;
          padding:12px 14px; }
.cards { display:grid; grid-template-columns:repeat(auto-fill, minmax(150px, 1fr)); gap:10px; }
.card .label { color:var(--dim); font-size:12px; }
.card .value { font-size:20px; font-variant-numeric:tabular-nums; }
#chains { display:grid; grid-template-columns:repeat(auto-fill, minmax(380px, 1fr)); gap:12px; }
.chain { border:1px solid var(--line); border-radius:6px; padding:10px; }
.chain h3 { margin:0 0 6px; font-size:15px; }
table { border-collapse:collapse; width:100%; font-variant-numeric:tabular-nums; }
th, td { text-align:left; padding:3px 6px; border-bottom:1px solid var(--line); }
th { color:var(--dim); font-weight:500; }
.grid { display:flex; flex-wrap:wrap; gap:3px; margin-top:8px; }
.chip { width:18px; height:18px; border-radius:3px; font-size:10px; line-height:18px;
        text-align:center; color:#0b0d10; }
.chip.ok { background:var(--ok); } .chip.slow { background:var(--warn); }
.chip.no_nonce { background:#c97a3a; } .chip.dead { background:var(--bad); }
.chip.unknown { background:var(--none); }
.legend span { margin-right:14px; }
.swatch { display:inline-block; width:10px; height:10px; margin-right:4px; border-radius:2px; }
svg text { fill:var(--dim); font-size:11px; }
.two { display:grid; grid-template-columns:1fr 2fr; gap:16px; background:none; border:0;
       padding:0; }
.two > div { background:var(--panel); border:1px solid var(--line); border-radius:8px;
             padding:12px 14px; }
@media (max-width: 800px) { .two { grid-template-columns:1fr; } }
</style>
</head>
<body data-state="loading">
<header>
  <h1 id="board-type">basalt</h1>
  <span id="board-version" class="dim"></span>
  <span id="board-algo" class="dim"></span>
  <span id="board-state" class="badge"></span>
  <span id="board-updated" class="dim">loading&hellip;</span>
</header>
<main>
  <section>
    <h2>Board</h2>
    <div class="cards">
      <div class="card"><div class="label">Hash rate (5 s)</div><div class="value" id="total-rate-5s">&ndash;</div></div>
      <div class="card"><div class="label">Hash rate (2 min)</div><div class="value" id="total-rate-2m">&ndash;</div></div>
      <div class="card"><div class="label">Theoretical</div><div class="value" id="total-rate-theory">&ndash;</div></div>
      <div class="card"><div class="label">Accepted shares</div><div class="value" id="total-accepted">&ndash;</div></div>
      <div class="card"><div class="label">Rejected shares</div><div class="value" id="total-rejected">&ndash;</div></div>
      <div class="card"><div class="label">Stale shares</div><div class="value" id="total-stale">&ndash;</div></div>
      <div class="card"><div class="label">Hardware errors</div><div class="value" id="total-hw">&ndash;</div></div>
      <div class="card"><div class="label">Uptime</div><div class="value" id="uptime">&ndash;</div></div>
    </div>
  </section>
  <section>
    <h2>Hash rate, last 30 minutes</h2>
    <svg id="chart" viewBox="0 0 800 220" width="100%" height="220" role="img" aria-label="hash rate chart"></svg>
    <div id="chart-legend" class="legend"></div>
  </section>
  <section>
    <h2>Chains</h2>
    <div id="chains"></div>
  </section>
  <div class="two">
    <div><h2>Fans</h2><div id="fans"></div></div>
    <div><h2>Pools</h2>
      <table id="pools"><thead><tr><th>#</th><th>URL</th><th>User</th><th>Status</th>
        <th>Accepted</th><th>Rejected</th><th>Stale</th><th>Difficulty</th></tr></thead>
        <tbody></tbody></table>
    </div>
  </div>
</main>
<script>
"use strict";
const REFRESH_MS = 5000;
const COLORS = ["#4e9af1", "#f1a94e", "#5cc48d", "#d16ba5"];
const STATES = { "o": "ok", "#": "dead", "X": "no_nonce", "x": "slow" };
const SVG = "http://www.w3.org/2000/svg";

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}
function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}
function num(v) { return (typeof v === "number" && isFinite(v)) ? v : null; }
function rate(v, unit) {
  v = num(v);
  if (v === null) return "\u2013";
  const prefixes = ["", "K", "M", "G", "T", "P", "E"];
  let i = 0;
  while (Math.abs(v) >= 1000 && i < prefixes.length - 1) { v /= 1000; i++; }
  return v.toFixed(2) + " " + prefixes[i] + unit + "/s";
}
function duration(s) {
  s = Math.max(0, Math.floor(num(s) || 0));
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  return (d ? d + "d " : "") + h + "h " + String(m).padStart(2, "0") + "m " +
         String(s % 60).padStart(2, "0") + "s";
}
function setText(id, text) { document.getElementById(id).textContent = text; }
function sum(list, f) { return list.reduce((a, x) => a + (num(f(x)) || 0), 0); }

function renderHeader(s) {
  setText("board-type", s.type || "basalt");
  setText("board-version", "version " + s.version);
  setText("board-algo", "algorithm " + s.algo);
  const p = s.protection, badge = document.getElementById("board-state");
  let text = "mining", cls = "ok";
  if (p.powered_off) { text = "powered off" + (p.reason ? ": " + p.reason : ""); cls = "bad"; }
  else if (p.pools_lost) { text = "pools lost"; cls = "warn"; }
  else if (!p.active) { text = "fault"; cls = "warn"; }
  else if (!s.pools_active) { text = "waiting for a pool"; cls = "warn"; }
  badge.textContent = text;
  badge.className = "badge " + cls;
}

function renderTotals(s) {
  setText("total-rate-5s", rate(sum(s.chains, c => c.rate_5s), s.unit));
  setText("total-rate-2m", rate(sum(s.chains, c => c.rate_2m), s.unit));
  setText("total-rate-theory", rate(sum(s.chains, c => c.rate_theory), s.unit));
  setText("total-accepted", String(sum(s.pools, p => p.accepted)));
  setText("total-rejected", String(sum(s.pools, p => p.rejected)));
  setText("total-stale", String(sum(s.pools, p => p.stale)));
  setText("total-hw", String(sum(s.chains, c => c.hw_errors)));
  setText("uptime", duration(s.uptime));
}

function renderChain(c, unit, color) {
  const field = (name, text) => el("td", { "data-field": name }, text);
  const figures = el("table", {},
    el("tr", {}, el("th", {}, "Rate 5 s"), field("rate-5s", rate(c.rate_5s, unit)),
                 el("th", {}, "Rate 2 min"), field("rate-2m", rate(c.rate_2m, unit))),
    el("tr", {}, el("th", {}, "Average"), field("rate-lifetime", rate(c.rate_lifetime, unit)),
                 el("th", {}, "Theoretical"), field("rate-theory", rate(c.rate_theory, unit))),
    el("tr", {}, el("th", {}, "Frequency"), field("frequency", c.frequency_mhz + " MHz"),
                 el("th", {}, "HW errors"), field("hw-errors", String(c.hw_errors))),
    el("tr", {}, el("th", {}, "Chips good"),
                 field("chips-good", c.chips_good + " / " + c.chips.length),
                 el("th", {}, "Nonces"), field("nonces", String(c.nonces))));
  const temps = el("table", {}, el("tr", {}, el("th", {}, "Sensor"), el("th", {}, "Board \u00b0C"),
                                            el("th", {}, "Chip \u00b0C")));
  for (const t of c.sensors)
    temps.append(el("tr", { "data-sensor": t.name }, el("td", {}, t.name),
                    el("td", { "data-field": "board" }, String(t.board)),
                    el("td", { "data-field": "chip" }, String(t.chip))));
  temps.append(el("tr", {}, el("td", {}, "max chip / min board"),
                  el("td", { "data-field": "min-board" }, String(c.min_pcb_temp)),
                  el("td", { "data-field": "max-chip" }, String(c.max_chip_temp))));
  const grid = el("div", { class: "grid", "data-field": "chip-grid" });
  c.chips.forEach((chip, i) => {
    const state = STATES[chip.status] || "unknown";
    grid.append(el("div", { class: "chip " + state, "data-chip": String(i), "data-state": state,
                            title: "chip " + i + ": " + state + ", " + chip.nonces +
                                   " nonces, " + chip.hw_errors + " errors" }, String(i)));
  });
  return el("div", { class: "chain", "data-chain": String(c.chain) },
            el("h3", {}, el("span", { class: "swatch", style: "background:" + color }),
               "Chain " + c.chain),
            figures, temps, grid);
}

function renderChart(s) {
  const chart = document.getElementById("chart"), legend = document.getElementById("chart-legend");
  chart.replaceChildren();
  legend.replaceChildren();
  const W = 800, H = 220, L = 70, R = 10, T = 10, B = 24, SLOTS = 360;
  let max = 0;
  for (const c of s.chains) for (const v of c.samples) if (num(v) !== null) max = Math.max(max, v);
  max = max > 0 ? max * 1.1 : 1;
  const x = i => L + (W - L - R) * i / (SLOTS - 1), y = v => T + (H - T - B) * (1 - v / max);
  chart.append(svg("line", { x1: L, y1: y(0), x2: W - R, y2: y(0), stroke: "#2c333d" }));
  chart.append(svg("line", { x1: L, y1: T, x2: L, y2: y(0), stroke: "#2c333d" }));
  const label = (tx, ty, text, anchor) => {
    const t = svg("text", { x: tx, y: ty, "text-anchor": anchor });
    t.textContent = text;
    chart.append(t);
  };
  label(L - 6, T + 10, rate(max, s.unit), "end");
  label(L - 6, y(0), "0", "end");
  label(L, H - 6, "\u221230 min", "start");
  label((L + W - R) / 2, H - 6, "\u221215 min", "middle");
  label(W - R, H - 6, "now", "end");
  let points = 0;
  s.chains.forEach((c, k) => {
    const color = COLORS[k % COLORS.length];
    const n = c.samples.length, pts = [];
    c.samples.forEach((v, i) => { if (num(v) !== null) pts.push(x(SLOTS - n + i) + "," + y(v)); });
    points += pts.length;
    if (pts.length)
      chart.append(svg("polyline", { points: pts.join(" "), fill: "none", stroke: color,
                                     "stroke-width": 1.5, "data-chain": String(c.chain) }));
    legend.append(el("span", {}, el("span", { class: "swatch", style: "background:" + color }),
                     "Chain " + c.chain));
  });
  if (!points) label((L + W - R) / 2, H / 2, "no samples yet", "middle");
  chart.setAttribute("data-points", String(points));
}

function renderFans(s) {
  const box = document.getElementById("fans");
  const rows = [el("tr", {}, el("th", {}, "Duty"), el("td", { "data-field": "fan-duty" }, s.fans.duty + " %"))];
  for (const f of s.fans.speeds)
    rows.push(el("tr", { "data-fan": String(f.id) }, el("th", {}, "Fan " + f.id),
                 el("td", { "data-field": "rpm" }, f.rpm + " rpm")));
  if (!s.fans.speeds.length) rows.push(el("tr", {}, el("td", { colspan: 2 }, "no fan answered")));
  box.replaceChildren(el("table", {}, ...rows));
}

function renderPools(s) {
  const body = document.querySelector("#pools tbody");
  body.replaceChildren(...s.pools.map(p => el("tr", { "data-pool": String(p.pool) },
    el("td", {}, String(p.pool)), el("td", {}, p.url), el("td", {}, p.user),
    el("td", { "data-field": "status" }, (p.alive ? "alive" : "dead") + (p.current ? ", current" : "")),
    el("td", { "data-field": "accepted" }, String(p.accepted)),
    el("td", { "data-field": "rejected" }, String(p.rejected)),
    el("td", { "data-field": "stale" }, String(p.stale)),
    el("td", { "data-field": "difficulty" }, num(p.difficulty) === null ? "\u2013" : String(p.difficulty)))));
}

function render(s) {
  renderHeader(s);
  renderTotals(s);
  renderChart(s);
  document.getElementById("chains").replaceChildren(
    ...s.chains.map((c, k) => renderChain(c, s.unit, COLORS[k % COLORS.length])));
  renderFans(s);
  renderPools(s);
}

async function refresh() {
  try {
    const reply = await fetch("status.json", { cache: "no-store" });
    if (!reply.ok) throw new Error("HTTP " + reply.status);
    const s = await reply.json();
    render(s);
    document.body.setAttribute("data-state", "loaded");
    setText("board-updated", "updated " + new Date(s.time * 1000).toLocaleTimeString());
  } catch (e) {
    const was = document.body.getAttribute("data-state");
    document.body.setAttribute("data-state", was === "loaded" || was === "stale" ? "stale" : "error");
    setText("board-updated", "no data: " + e.message);
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}
refresh();
</script>
</body>
</html>
)page";
