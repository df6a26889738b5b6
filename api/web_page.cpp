// The status page of the web listener. Self-contained: no outside script, font, style or
// image, so it works on a board without internet and under a strict content policy. It
// draws itself from status.json (relative, so a reverse proxy may mount it anywhere) and
// refreshes every five seconds. Texts from the daemon are set with textContent only.
//
// The badge says where the board is (starting and its stage, mining, degraded, no pool,
// powered off) and turns to "no data", with the page greyed out, once status.json stops
// answering. Fields the daemon does not send are drawn as a dash, never as an error, so
// an older daemon and a board still starting up draw cleanly. The layout fits a phone
// (390 px wide) without scrolling sideways.
#include "api/web.h"

// Holds the whole status page as one raw string, ended by the first )page" in it, so that sequence
// must not occur in the page. refresh() books its next run only when the current one ends, so
// requests cannot overlap. A failed fetch goes to markStale(), which keeps the old figures and
// reads lastGood to tell lost data from a board that has not answered yet; a drawing error changes
// only the state line. render() rebuilds each part through num, arr, obj and str, which absorb
// missing fields. Chart samples are right-aligned in 360 slots: 100 samples start at slot 260.
const char kWebStatusPage[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>basalt board</title>
<link rel="icon" href="data:,">
<style>
:root { --bg:#14171c; --panel:#1d2229; --line:#2c333d; --text:#e4e8ee; --dim:#8b95a3;
        --ok:#3fb96f; --warn:#e0a93b; --bad:#e5534b; --info:#4e9af1; --none:#5a6472;
        --chip-ok:#7ddc9b; --chip-slow:#f5dd5a; --chip-no-nonce:#b072e0;
        --chip-dead:#8e1b1b; --chip-unknown:#4a525e; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--text);
       font:14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; }
header { display:flex; flex-wrap:wrap; gap:6px 12px; align-items:baseline; padding:12px 20px;
         border-bottom:1px solid var(--line); }
header h1 { font-size:20px; margin:0; overflow-wrap:anywhere; }
.text { overflow-wrap:anywhere; }
.dim { color:var(--dim); }
.badge { padding:2px 8px; border-radius:10px; font-weight:600; font-size:12px;
         background:var(--none); color:#0b0d10; }
.badge.ok { background:var(--ok); color:#08140d; }
.badge.info { background:var(--info); color:#06101c; }
.badge.warn { background:var(--warn); color:#1c1405; }
.badge.bad { background:var(--bad); color:#1c0605; }
.badge.stale { background:var(--none); color:var(--text); }
#status { padding:8px 20px; border-bottom:1px solid var(--line); }
#status p { margin:0; }
#reasons { margin:4px 0 0; padding-left:20px; color:var(--warn); }
#reasons:empty { display:none; }
main { padding:16px 20px; display:grid; grid-template-columns:minmax(0, 1fr); gap:16px; }
h2 { font-size:15px; margin:0 0 8px; color:var(--dim); font-weight:600; }
section { background:var(--panel); border:1px solid var(--line); border-radius:8px;
          padding:12px 14px; min-width:0; }
.cards { display:grid; grid-template-columns:repeat(auto-fill, minmax(150px, 1fr)); gap:10px; }
.label, .fig dt { color:var(--dim); font-size:12px; }
.card .value { font-size:20px; font-variant-numeric:tabular-nums; }
.card .sub { color:var(--dim); font-size:12px; }
#chains { display:grid; grid-template-columns:repeat(auto-fill, minmax(min(100%, 380px), 1fr));
          gap:12px; }
.chain { border:1px solid var(--line); border-radius:6px; padding:10px; min-width:0; }
.chain h3 { margin:0 0 6px; font-size:15px; }
.figs { display:grid; grid-template-columns:repeat(auto-fill, minmax(140px, 1fr)); gap:4px 12px;
        margin:0 0 8px; }
.fig dt { margin:0; } .fig dd { margin:0; font-variant-numeric:tabular-nums; }
table { border-collapse:collapse; width:100%; font-variant-numeric:tabular-nums; }
th, td { text-align:left; padding:3px 6px; border-bottom:1px solid var(--line); }
th { color:var(--dim); font-weight:500; white-space:nowrap; }
.hot { color:var(--warn); font-weight:600; }
.grid { display:flex; flex-wrap:wrap; gap:3px; margin-top:8px; }
.chip { width:20px; height:20px; border-radius:3px; font-size:10px; line-height:20px;
        text-align:center; color:#0b0d10; }
.chip.ok { background:var(--chip-ok); }
.chip.slow { background:var(--chip-slow); }
.chip.no_nonce { background:var(--chip-no-nonce); }
.chip.dead { background:repeating-linear-gradient(135deg, var(--chip-dead) 0 4px, #5e1010 4px 6px);
             color:#f3d6d6; }
.chip.unknown { background:var(--chip-unknown); color:var(--text); }
.legend { display:flex; flex-wrap:wrap; gap:4px 14px; margin-top:6px; }
.legend .chip { display:inline-block; width:12px; height:12px; vertical-align:-1px;
                margin-right:4px; }
.swatch { display:inline-block; width:10px; height:10px; margin-right:4px; border-radius:2px; }
#chart { display:block; width:100%; height:auto; }
svg text { fill:var(--dim); font-size:11px; }
.two { display:grid; grid-template-columns:minmax(0, 1fr) minmax(0, 2fr); gap:16px; }
.empty { color:var(--dim); font-style:italic; }
h2.below { margin-top:12px; }
#limits table { margin-top:8px; }
#status[data-state="no_pool"] #state-line { color:var(--warn); }
#status[data-state="powered_off"] #state-line { color:var(--bad); font-weight:600; }
body[data-state="stale"] main, body[data-state="error"] main { filter:grayscale(1); opacity:0.45; }
body[data-state="stale"] #reasons { display:none; }
body[data-state="stale"] #state-line, body[data-state="error"] #state-line { color:var(--warn); }
@media (max-width: 1000px) { .two { grid-template-columns:minmax(0, 1fr); } }
@media (max-width: 600px) {
  header, #status { padding-left:10px; padding-right:10px; }
  main { padding:10px; gap:10px; }
  section { padding:10px; }
  .cards { grid-template-columns:repeat(2, minmax(0, 1fr)); }
  .figs { grid-template-columns:repeat(2, minmax(0, 1fr)); }
  .stack thead { display:none; }
  .stack tr { display:block; border-bottom:1px solid var(--line); padding:4px 0; }
  .stack td { display:grid; grid-template-columns:7em minmax(0, 1fr); border:0; padding:1px 4px; }
  .stack td::before { content:attr(data-label); color:var(--dim); }
}
</style>
</head>
<body data-state="loading">
<header>
  <h1 id="board-host">basalt</h1>
  <span id="board-type" class="dim"></span>
  <span id="board-version" class="dim"></span>
  <span id="board-algo" class="dim"></span>
  <span id="board-state" class="badge">loading</span>
  <span id="board-updated" class="dim">loading&hellip;</span>
</header>
<div id="status"><p id="state-line" class="dim text">waiting for the board&rsquo;s first answer</p>
  <ul id="reasons" class="text"></ul></div>
<main>
  <section>
    <h2>Board</h2>
    <div class="cards">
      <div class="card"><div class="label">Hash rate (5 s)</div><div class="value" id="total-rate-5s">&ndash;</div></div>
      <div class="card"><div class="label">Hash rate (2 min)</div><div class="value" id="total-rate-2m">&ndash;</div>
        <div class="sub" id="total-rate-share">&ndash;</div></div>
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
    <svg id="chart" viewBox="0 0 800 220" role="img" aria-label="hash rate chart"></svg>
    <div id="chart-legend" class="legend"></div>
  </section>
  <section>
    <h2>Chains</h2>
    <div id="chains"><p class="empty">no chains yet</p></div>
    <div class="legend" id="chip-legend"></div>
  </section>
  <div class="two">
    <section><h2>Fans and limits</h2><div id="fans"></div><div id="limits"></div></section>
    <section><h2>Pools</h2>
      <table id="pools" class="stack"><thead><tr><th>#</th><th>URL</th><th>User</th><th>Status</th>
        <th>Accepted</th><th>Rejected</th><th>Stale</th><th>Difficulty</th><th>Last share</th></tr></thead>
        <tbody></tbody></table>
      <h2 class="below">Reject reasons</h2>
      <table id="rejects"><tbody></tbody></table>
    </section>
  </div>
</main>
<script>
"use strict";
const REFRESH_MS = 5000;
// A status.json that has not answered in this time counts as lost.
const FETCH_TIMEOUT_MS = 4000;
const COLORS = ["#4e9af1", "#f1a94e", "#5cc48d", "#d16ba5"];
// The chip status characters of the chip test, and how the legend names them.
const CHIP_STATES = [
  { ch: "o", state: "ok", words: "good" },
  { ch: "x", state: "slow", words: "slow" },
  { ch: "X", state: "no_nonce", words: "no nonce" },
  { ch: "#", state: "dead", words: "dead" },
  { ch: "?", state: "unknown", words: "not tested yet" },
];
const STAGE_WORDS = {
  options: "reading options", fans: "fan check", chains: "powering chains",
  chips: "chip set-up", pool_wait: "waiting for a pool", mining: "mining", no_pool: "no pool",
};
// Without the daemon's own list, a chip this close to the power-off temperature is "near".
const NEAR_LIMIT_C = 5;
// Without the daemon's own list, a chain mining this long without a rate is degraded.
const NO_RATE_GRACE_S = 120;
const CHART_MIN_WIDTH = 280;
const SVG = "http://www.w3.org/2000/svg";

let lastGood = null;  // Date of the last good answer

// An element; an attribute given as undefined is left out.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}
function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}
function num(v) { return (typeof v === "number" && isFinite(v)) ? v : null; }
function arr(v) { return Array.isArray(v) ? v : []; }
function obj(v) { return v && typeof v === "object" && !Array.isArray(v) ? v : {}; }
function str(v) { return typeof v === "string" ? v : (num(v) === null ? "\u2013" : String(v)); }
function rate(v, unit) {
  v = num(v);
  if (v === null) return "\u2013";
  const prefixes = ["", "K", "M", "G", "T", "P", "E"];
  let i = 0;
  while (Math.abs(v) >= 1000 && i < prefixes.length - 1) { v /= 1000; i++; }
  return v.toFixed(2) + " " + prefixes[i] + (unit || "H") + "/s";
}
function percent(part, whole) {
  part = num(part); whole = num(whole);
  if (part === null || !whole) return "\u2013";
  const p = 100 * part / whole;
  return (p > 0 && p < 1 ? "<1" : String(Math.round(p))) + " %";
}
function duration(s) {
  s = Math.max(0, Math.floor(num(s) || 0));
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  if (!d && !h && !m) return s + " s";
  return (d ? d + "d " : "") + (d || h ? h + "h " + String(m).padStart(2, "0") : m) + "m " +
         String(s % 60).padStart(2, "0") + "s";
}
function clock(unix) { return new Date(unix * 1000).toLocaleTimeString(); }
// "14:03:10 (2m 05s ago)" for a unix time, measured against the board's clock.
function sinceText(unix, now) {
  if (!num(unix) || unix <= 0) return null;
  return clock(unix) + (num(now) ? " (" + duration(now - unix) + " ago)" : "");
}
function setText(id, text) { document.getElementById(id).textContent = text; }
function sum(list, f) { return list.reduce((a, x) => a + (num(f(x)) || 0), 0); }
function statusChars(c) {
  return arr(c.chips).map(chip => typeof chip.status === "string" ? chip.status : "?");
}
function chipState(ch) { return (CHIP_STATES.find(k => k.ch === ch) || CHIP_STATES[4]).state; }

// The state the badge shows: from status.json's state, or from the protection and pool
// flags of a daemon that does not send one.
function boardState(s) {
  const st = obj(s.state);
  if (typeof st.name === "string") return st;
  const p = obj(s.protection);
  if (p.powered_off) return { name: "powered_off", reason: p.reason };
  if (p.pools_lost || s.pools_active === false) return { name: "no_pool" };
  return { name: "mining" };
}

// Why a mining board is not as good as it should be, in words.
function degradedReasons(s, st) {
  if (Array.isArray(st.degraded)) return st.degraded.map(str);
  if (st.name !== "mining") return [];
  const out = [], limits = obj(s.limits), now = num(s.time);
  const minedFor = num(st.since) && now ? now - st.since : num(s.process_uptime);
  const near = num(limits.chip_temp_warning) ||
               (num(limits.chip_temp_power_off) ? limits.chip_temp_power_off - NEAR_LIMIT_C : null);
  for (const c of arr(s.chains)) {
    const name = "chain " + str(c.chain);
    if (!num(c.rate_5s) && !num(c.rate_2m) && (minedFor === null || minedFor >= NO_RATE_GRACE_S))
      out.push(name + ": no hash rate");
    const chars = statusChars(c), bad = chars.filter(ch => ch === "#" || ch === "X" || ch === "x");
    if (bad.length) out.push(name + ": " + bad.length + " of " + chars.length + " chips bad");
    if (near !== null && num(c.max_chip_temp) !== null && c.max_chip_temp >= near)
      out.push(name + ": chip at " + c.max_chip_temp + " \u00b0C, near the limit" +
               (num(limits.chip_temp_power_off) ? " (power-off at " + limits.chip_temp_power_off + " \u00b0C)" : ""));
  }
  return out;
}

function renderHeader(s) {
  const host = typeof s.host === "string" && s.host ? s.host : "";
  document.title = (host ? host + " \u2013 " : "") + "basalt board";
  setText("board-host", host || "basalt");
  setText("board-type", str(s.type));
  setText("board-version", "version " + str(s.version));
  setText("board-algo", "algorithm " + str(s.algo));
  const st = boardState(s), reasons = degradedReasons(s, st), now = num(s.time);
  const since = sinceText(st.since, now);
  const stage = STAGE_WORDS[st.stage] || (typeof st.stage === "string" ? st.stage : "");
  let badge, cls, line;
  switch (st.name) {
    case "starting":
      badge = "starting" + (stage ? ": " + stage : ""); cls = "info";
      line = "Starting up" + (stage ? ", " + stage : "") + (since ? ", since " + since : "") + ".";
      break;
    case "no_pool":
      badge = "no pool"; cls = "warn";
      line = "No pool answers" + (since ? " since " + since : "") + "; the chains wait.";
      break;
    case "powered_off":
      badge = "powered off"; cls = "bad";
      line = "Powered off by the protection" + (since ? " at " + since : "") +
             (st.reason ? ": " + st.reason : "") + ".";
      break;
    default:
      badge = reasons.length ? "degraded" : "mining"; cls = reasons.length ? "warn" : "ok";
      line = (reasons.length ? "Mining, degraded" : "Mining") + (since ? ", since " + since : "") + ".";
  }
  const b = document.getElementById("board-state");
  b.textContent = badge;
  b.className = "badge " + cls;
  b.setAttribute("data-state", reasons.length && st.name === "mining" ? "degraded" : st.name);
  setText("state-line", line);
  document.getElementById("status").setAttribute("data-state", st.name);
  document.getElementById("reasons").replaceChildren(...reasons.map(r => el("li", {}, r)));
}

function renderTotals(s) {
  const chains = arr(s.chains), pools = arr(s.pools);
  const theory = num(s.rate_theory) !== null ? s.rate_theory : sum(chains, c => c.rate_theory);
  const rate2m = sum(chains, c => c.rate_2m);
  const chainRate = f => chains.length ? rate(sum(chains, f), s.unit) : "\u2013";
  setText("total-rate-5s", chainRate(c => c.rate_5s));
  setText("total-rate-2m", chainRate(c => c.rate_2m));
  setText("total-rate-share", (chains.length ? percent(rate2m, theory) : "\u2013") + " of theoretical");
  setText("total-rate-theory", rate(theory, s.unit));
  setText("total-accepted", String(sum(pools, p => p.accepted)));
  setText("total-rejected", String(sum(pools, p => p.rejected)));
  setText("total-stale", String(sum(pools, p => p.stale)));
  setText("total-hw", String(sum(chains, c => c.hw_errors)));
  setText("uptime", duration(num(s.process_uptime) !== null ? s.process_uptime : s.uptime));
}

function renderChain(c, unit, color, limits) {
  const fig = (label, name, text) =>
    el("div", { class: "fig" }, el("dt", {}, label), el("dd", { "data-field": name }, text));
  const chips = arr(c.chips);
  const figures = el("dl", { class: "figs" },
    fig("Rate 5 s", "rate-5s", rate(c.rate_5s, unit)),
    fig("Rate 2 min", "rate-2m", rate(c.rate_2m, unit)),
    fig("Average", "rate-lifetime", rate(c.rate_lifetime, unit)),
    fig("Theoretical", "rate-theory", rate(c.rate_theory, unit)),
    fig("Of theoretical", "rate-share", percent(c.rate_2m, c.rate_theory)),
    fig("Frequency", "frequency", str(c.frequency_mhz) + " MHz"),
    fig("Voltage", "voltage", num(c.voltage_mv) === null ? "\u2013" :
        (c.voltage_mv / 1000).toFixed(2) + " V" + (c.dcdc_on === false ? " (off)" : "")),
    fig("HW errors", "hw-errors", str(c.hw_errors)),
    fig("Chips good", "chips-good", str(c.chips_good) + " / " + chips.length),
    fig("Nonces", "nonces", str(c.nonces)),
    fig("Accepted", "chain-accepted", str(c.accepted)));
  const warn = num(limits.chip_temp_warning);
  const temp = (field, v) =>
    el("td", { "data-field": field, class: warn !== null && num(v) >= warn ? "hot" : undefined }, str(v));
  const temps = el("table", {}, el("tr", {}, el("th", {}, "Sensor"), el("th", {}, "Board \u00b0C"),
                                            el("th", {}, "Chip \u00b0C")));
  for (const t of arr(c.sensors))
    temps.append(el("tr", { "data-sensor": str(t.name) }, el("td", {}, str(t.name)),
                    el("td", { "data-field": "board" }, str(t.board)), temp("chip", t.chip)));
  // The columns are board, then chip: so is the label.
  temps.append(el("tr", {}, el("td", { "data-field": "extremes-label" }, "min board / max chip"),
                  el("td", { "data-field": "min-board" }, str(c.min_pcb_temp)),
                  temp("max-chip", c.max_chip_temp)));
  const grid = el("div", { class: "grid", "data-field": "chip-grid" });
  chips.forEach((chip, i) => {
    const state = chipState(chip.status);
    grid.append(el("div", { class: "chip " + state, "data-chip": String(i), "data-state": state,
                            title: "chip " + i + ": " + state + ", " + str(chip.nonces) +
                                   " nonces, " + str(chip.hw_errors) + " errors" }, String(i)));
  });
  return el("div", { class: "chain", "data-chain": str(c.chain) },
            el("h3", {}, el("span", { class: "swatch", style: "background:" + color }),
               "Chain " + str(c.chain)),
            figures, temps, grid);
}

function renderChains(s) {
  const chains = arr(s.chains), box = document.getElementById("chains");
  const limits = obj(s.limits);
  if (!chains.length) {
    const stage = STAGE_WORDS[obj(s.state).stage];
    box.replaceChildren(el("p", { class: "empty" }, "no chains yet" + (stage ? " (" + stage + ")" : "")));
  } else {
    box.replaceChildren(...chains.map((c, k) => renderChain(c, s.unit, COLORS[k % COLORS.length], limits)));
  }
  const counts = {};
  for (const c of chains) for (const ch of statusChars(c)) {
    const st = chipState(ch);
    counts[st] = (counts[st] || 0) + 1;
  }
  document.getElementById("chip-legend").replaceChildren(...CHIP_STATES.map(k =>
    el("span", { "data-legend": k.state }, el("span", { class: "chip " + k.state }),
       k.words + (chains.length ? " " + (counts[k.state] || 0) : ""))));
}

function renderChart(s) {
  const chart = document.getElementById("chart"), legend = document.getElementById("chart-legend");
  chart.replaceChildren();
  legend.replaceChildren();
  const chains = arr(s.chains);
  // As wide as it is drawn, so that its text keeps its size on a phone.
  const W = Math.max(CHART_MIN_WIDTH, Math.round(chart.getBoundingClientRect().width) || 800);
  const H = 220, L = 92, R = 10, T = 10, B = 24, SLOTS = 360;
  chart.setAttribute("viewBox", "0 0 " + W + " " + H);
  let max = 0;
  for (const c of chains) for (const v of arr(c.samples)) if (num(v) !== null) max = Math.max(max, v);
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
  chains.forEach((c, k) => {
    const color = COLORS[k % COLORS.length];
    const samples = arr(c.samples), n = samples.length, pts = [];
    samples.forEach((v, i) => { if (num(v) !== null) pts.push(x(SLOTS - n + i) + "," + y(v)); });
    points += pts.length;
    if (pts.length)
      chart.append(svg("polyline", { points: pts.join(" "), fill: "none", stroke: color,
                                     "stroke-width": 1.5, "data-chain": str(c.chain) }));
    legend.append(el("span", {}, el("span", { class: "swatch", style: "background:" + color }),
                     "Chain " + str(c.chain)));
  });
  if (!points) label((L + W - R) / 2, H / 2, "no samples yet", "middle");
  chart.setAttribute("data-points", String(points));
}

function renderFans(s) {
  const fans = obj(s.fans), speeds = arr(fans.speeds), limits = obj(s.limits);
  const rows = [el("tr", {}, el("th", {}, "Duty"), el("td", { "data-field": "fan-duty" }, str(fans.duty) + " %"))];
  for (const f of speeds)
    rows.push(el("tr", { "data-fan": str(f.id) }, el("th", {}, "Fan " + str(f.id)),
                 el("td", { "data-field": "rpm",
                            class: num(limits.fan_min_rpm) !== null && num(f.rpm) < limits.fan_min_rpm ? "hot" : undefined },
                    str(f.rpm) + " rpm")));
  if (!speeds.length) rows.push(el("tr", {}, el("td", { colspan: 2, class: "empty" }, "no fan answered")));
  document.getElementById("fans").replaceChildren(el("table", {}, ...rows));
  const limit = (label, name, v, unit) =>
    el("tr", {}, el("th", {}, label), el("td", { "data-field": name }, num(v) === null ? "none" : v + unit));
  document.getElementById("limits").replaceChildren(el("table", {},
    limit("Chip warning", "limit-chip-warning", limits.chip_temp_warning, " \u00b0C"),
    limit("Chip power-off", "limit-chip-off", limits.chip_temp_power_off, " \u00b0C"),
    limit("Board power-off", "limit-board-off", limits.board_temp_power_off, " \u00b0C"),
    limit("Fan minimum", "limit-fan-min", limits.fan_min_rpm, " rpm")));
}

function renderPools(s) {
  const pools = arr(s.pools), now = num(s.time), body = document.querySelector("#pools tbody");
  const cell = (label, field, text, cls) =>
    el("td", { "data-label": label, "data-field": field, class: cls }, text);
  const lastShare = p => num(p.last_share) === null ? "\u2013" :
                         p.last_share > 0 ? sinceText(p.last_share, now) : "never";
  body.replaceChildren(...pools.map(p => el("tr", { "data-pool": str(p.pool) },
    cell("#", "pool", str(p.pool)), cell("URL", "url", str(p.url), "text"),
    cell("User", "user", str(p.user), "text"),
    cell("Status", "status", (p.alive ? "alive" : "dead") + (p.current ? ", current" : "")),
    cell("Accepted", "accepted", str(p.accepted)),
    cell("Rejected", "rejected", str(p.rejected)),
    cell("Stale", "stale", str(p.stale)),
    cell("Difficulty", "difficulty", str(p.difficulty)),
    cell("Last share", "last-share", lastShare(p)))));
  if (!pools.length) body.append(el("tr", {}, el("td", { colspan: 9, class: "empty" }, "no pools yet")));
  const rejects = arr(s.rejects), rbody = document.querySelector("#rejects tbody");
  rbody.replaceChildren(...rejects.map(r => el("tr", { "data-reject": "" },
    el("td", { "data-field": "reject-reason", class: "text" }, str(r.reason)),
    el("td", { "data-field": "reject-count" }, str(r.count)))));
  if (!rejects.length)
    rbody.append(el("tr", {}, el("td", { class: "empty" }, Array.isArray(s.rejects) ? "none" : "\u2013")));
}

function render(s) {
  renderHeader(s);
  renderTotals(s);
  renderChart(s);
  renderChains(s);
  renderFans(s);
  renderPools(s);
}

// Since when the page has had no data: the last good answer, and how long ago that was.
function markStale(why) {
  const stale = lastGood !== null;
  document.body.setAttribute("data-state", stale ? "stale" : "error");
  const b = document.getElementById("board-state");
  b.textContent = "no data";
  b.className = "badge stale";
  b.setAttribute("data-state", "no_data");
  document.getElementById("status").setAttribute("data-state", "no_data");
  const line = stale
    ? "No data since " + lastGood.toLocaleTimeString() + " (" +
      duration((Date.now() - lastGood.getTime()) / 1000) + " ago): " + why +
      ". The figures below are from then."
    : "No answer from the board: " + why + ".";
  setText("board-updated", stale ? "last answer " + lastGood.toLocaleTimeString() : "no data");
  setText("state-line", line);
}

async function refresh() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), FETCH_TIMEOUT_MS);
  try {
    let s;
    try {
      const reply = await fetch("status.json", { cache: "no-store", signal: abort.signal });
      if (!reply.ok) throw new Error("HTTP " + reply.status);
      s = await reply.json();
    } catch (e) {
      markStale(e.name === "AbortError" ? "no answer within " + FETCH_TIMEOUT_MS / 1000 + " s"
                                        : e.message);
      return;
    }
    lastGood = new Date();
    document.body.setAttribute("data-state", "loaded");
    setText("board-updated", "updated " + (num(s.time) ? clock(s.time) : lastGood.toLocaleTimeString()));
    try {
      render(obj(s));
    } catch (e) {
      setText("state-line", "The page cannot draw the board's data: " + e.message);
    }
  } finally {
    clearTimeout(timer);
    setTimeout(refresh, REFRESH_MS);
  }
}
refresh();
</script>
</body>
</html>
)page";
