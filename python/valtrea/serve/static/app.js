// valtrea's page: voice settings, file conversion and live conversion, all
// through the server's JSON API and its live WebSocket.
"use strict";

const $ = (id) => document.getElementById(id);
const IN_HEADER = 16;   // u32 seq, u32 0, f64 client ms
const OUT_HEADER = 24;  // u32 seq, u32 hops, f64 client ms, f32 processing ms, f32 queued ms
const CAPTURE_SECONDS = 30;

const state = { models: [], limits: {}, byId: new Map(), pitch: null, upload: 0 };
// The waveform generator's two forms, as the page names them.
const FORM_WORDS = { keltor: "with output filter", mirran: "without output filter" };

// ---------------------------------------------------------------- voice ----

function groups() {
  const g = new Map();
  for (const m of state.models) {
    if (!g.has(m.group)) g.set(m.group, []);
    g.get(m.group).push(m);
  }
  return g;
}

function currentModel() {
  const group = groups().get($("model").value) || [];
  const form = document.querySelector('input[name="form"]:checked');
  return group.find((m) => form && m.form === form.value) || group[0];
}

// The choice of form, shown only where the chosen voice comes in more than one.
function fillForms() {
  const group = groups().get($("model").value) || [];
  const box = $("form-choice");
  box.querySelectorAll("label").forEach((l) => l.remove());
  box.hidden = group.length < 2;
  group.forEach((m, i) => {
    const label = document.createElement("label");
    const input = document.createElement("input");
    input.type = "radio";
    input.name = "form";
    input.value = m.form;
    input.checked = i === 0;
    input.addEventListener("change", modelChanged);
    label.title = `the ${m.form} form of the waveform generator`;
    label.append(input, " " + (FORM_WORDS[m.form] || m.form));
    box.append(label);
  });
}

function fillSpeakers() {
  const m = currentModel();
  const a = $("speaker-a");
  const b = $("speaker-b");
  a.replaceChildren();
  b.replaceChildren(new Option("(none)", ""));
  for (const s of m.speakers) {
    a.append(new Option(`${s.index}: ${s.name}`, String(s.index)));
    b.append(new Option(`${s.index}: ${s.name}`, String(s.index)));
  }
  syncBlend();
}

function syncBlend() {
  const blending = $("speaker-b").value !== "";
  $("blend").disabled = !blending;
  $("blend-value").textContent = blending ? `${$("blend").value} % of the second` : "off";
}

function speakerSpec() {
  const a = $("speaker-a").value;
  const b = $("speaker-b").value;
  const w = Number($("blend").value) / 100;
  if (b === "" || w === 0 || a === b) return a;
  if (w === 1) return b;
  return `${a}:${(1 - w).toFixed(3)},${b}:${w.toFixed(3)}`;
}

function pitchShift() {
  return Number($("pitch-shift").value);
}

function showPitch() {
  const p = pitchShift();
  $("pitch-value").textContent = `${p > 0 ? "+" : ""}${p} semitones`;
}

function modelChanged() {
  fillSpeakers();
  if (live.ws) restartLive();
}

function voiceChanged() {
  syncBlend();
  showPitch();
  if (live.ws && live.ready) {
    live.ws.send(JSON.stringify({ type: "set", speaker: speakerSpec(), pitch_shift: pitchShift() }));
  }
}

async function loadModels() {
  const r = await fetch("/api/models");
  const body = await r.json();
  if (!r.ok) throw new Error(body.error || r.statusText);
  state.models = body.models;
  state.limits = body.limits;
  for (const m of body.models) state.byId.set(m.id, m);
  const sel = $("model");
  const names = [...groups().values()].map((ms) => ms[0].name);
  for (const [group, ms] of groups()) {
    // Voices of the same name are told apart by their ids.
    const shared = names.filter((n) => n === ms[0].name).length > 1;
    sel.append(new Option(shared ? `${ms[0].name} (${ms[0].id})` : ms[0].name, group));
  }
  sel.value = state.byId.get(body.default).group;
  const range = body.limits.pitch_shift_range;
  $("pitch-shift").min = String(-range);
  $("pitch-shift").max = String(range);
  $("limits-hint").textContent =
    `up to ${Math.round(body.limits.max_upload_bytes / 1e6)} MB and ${body.limits.max_upload_seconds} s`;
  fillForms();
  fillSpeakers();
  showPitch();
}

// ----------------------------------------------------------------- file ----

function setJob(text, progress, failed) {
  $("job-status").textContent = text;
  $("job-status").classList.toggle("failed", !!failed);
  if (progress !== undefined) $("job-progress").value = progress;
}

// A new file replaces the last one's players, download and plot at once,
// so that a failed upload never shows beside the previous file's results.
function clearResult() {
  for (const id of ["audio-in", "audio-out"]) {
    const a = $(id);
    a.pause();
    a.removeAttribute("src");
    a.load();
  }
  $("download").hidden = true;
  $("download").removeAttribute("href");
  state.pitch = null;
  const c = $("pitch-plot");
  c.getContext("2d").clearRect(0, 0, c.width, c.height);
}

function failed(text) {
  setJob(text, 0, true);
  document.body.dataset.job = "failed";
}

function upload(file) {
  const current = ++state.upload;
  clearResult();
  document.body.dataset.job = "uploading";
  if (file.size > state.limits.max_upload_bytes) {
    failed(`${file.name} is larger than this server's limit of ${state.limits.max_upload_bytes / 1e6} MB`);
    return;
  }
  const form = new FormData();
  form.append("file", file, file.name);
  form.append("model", currentModel().id);
  form.append("speaker", speakerSpec());
  form.append("pitch_shift", String(pitchShift()));
  const xhr = new XMLHttpRequest();
  xhr.open("POST", "/api/convert");
  xhr.responseType = "json";
  // Answers about a file that a newer one has replaced are dropped.
  const mine = () => current === state.upload;
  xhr.upload.onprogress = (e) => {
    if (mine() && e.lengthComputable) {
      setJob(`Uploading ${file.name}: ${Math.round((100 * e.loaded) / e.total)} %`, 0.1 * e.loaded / e.total);
    }
  };
  xhr.onload = () => {
    if (!mine()) return;
    const body = xhr.response || {};
    if (xhr.status !== 202) { failed(body.error || `upload failed (${xhr.status})`); return; }
    poll(body.id, mine);
  };
  xhr.onerror = () => { if (mine()) failed("upload failed: the server cannot be reached"); };
  setJob(`Uploading ${file.name}`, 0);
  xhr.send(form);
}

async function poll(id, mine) {
  for (;;) {
    const r = await fetch(`/api/jobs/${id}`);
    const job = await r.json();
    if (!mine()) return;
    if (!r.ok) { failed(job.error); return; }
    if (job.state === "failed") { failed(`${job.name}: ${job.error}`); return; }
    if (job.state === "done") { finished(job, mine); return; }
    const what = job.state === "queued" ? "waiting for the converter" : "converting";
    setJob(`${job.name}: ${what}, ${Math.round(job.progress * 100)} %`, 0.1 + 0.9 * job.progress);
    await new Promise((ok) => setTimeout(ok, 150));
  }
}

async function finished(job, mine) {
  setJob(`${job.name}: done, ${job.input.seconds.toFixed(1)} s converted`, 1);
  $("audio-in").src = job.urls.input;
  $("audio-out").src = job.urls.output;
  const dl = $("download");
  dl.href = job.urls.output + "?download=1";
  dl.hidden = false;
  const r = await fetch(job.urls.pitch);
  if (!mine()) return;
  if (r.ok) {
    state.pitch = await r.json();
    drawPitch(state.pitch);
  }
  document.body.dataset.job = "done";
}

// Drawn at the screen's own resolution: the canvas holds devicePixelRatio
// pixels per CSS pixel of its box, and everything is laid out in CSS pixels.
function drawPitch(p) {
  const c = $("pitch-plot");
  const ratio = window.devicePixelRatio || 1;
  const W = c.clientWidth, H = c.clientHeight, L = 52, B = 24, T = 10, R = 10;
  c.width = Math.round(W * ratio);
  c.height = Math.round(H * ratio);
  const g = c.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, W, H);
  const all = [...p.input.hz, ...p.output.hz].filter((h) => h);
  if (!all.length) {
    g.fillStyle = "#667085"; g.font = "13px sans-serif"; g.fillText("no voiced speech found", L, H / 2);
    return;
  }
  const lo = Math.max(40, Math.min(...all) / 1.2), hi = Math.min(1500, Math.max(...all) * 1.2);
  const end = Math.max(p.input.times.at(-1) || 1, p.output.times.at(-1) || 1);
  const x = (t) => L + ((W - L - R) * t) / end;
  const y = (h) => T + (H - T - B) * (1 - Math.log(h / lo) / Math.log(hi / lo));
  g.strokeStyle = "#dfe3ea"; g.fillStyle = "#667085"; g.font = "12px sans-serif"; g.lineWidth = 1;
  for (const h of [50, 100, 200, 400, 800]) {
    if (h < lo || h > hi) continue;
    g.beginPath(); g.moveTo(L, y(h)); g.lineTo(W - R, y(h)); g.stroke();
    g.fillText(`${h} Hz`, 2, y(h) + 4);
  }
  const step = end > 20 ? 5 : end > 5 ? 1 : 0.5;
  g.textAlign = "center";
  for (let t = 0; t <= end; t += step) {
    const label = `${t} s`, half = g.measureText(label).width / 2;
    g.fillText(label, Math.min(x(t), W - half - 2), H - 7);
  }
  g.textAlign = "start";
  const line = (track, colour, width) => {
    g.strokeStyle = colour; g.lineWidth = width; g.beginPath();
    let pen = false;
    track.times.forEach((t, i) => {
      const h = track.hz[i];
      if (!h) { pen = false; return; }
      if (pen) g.lineTo(x(t), y(h)); else g.moveTo(x(t), y(h));
      pen = true;
    });
    g.stroke();
  };
  line(p.input, "#8a94a6", 3);
  line(p.output, "#e0562c", 1.5);
}

window.addEventListener("resize", () => { if (state.pitch) drawPitch(state.pitch); });

function setupDrop() {
  const drop = $("drop");
  $("file-input").addEventListener("change", (e) => { if (e.target.files[0]) upload(e.target.files[0]); });
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    if (e.dataTransfer.files[0]) upload(e.dataTransfer.files[0]);
  });
}

// ----------------------------------------------------------------- live ----

const live = {
  // capture/captureNode take the microphone; ctx/node play (the same pair
  // where one context does both).
  ws: null, capture: null, captureNode: null, ctx: null, node: null, media: null, ready: false, seq: 0, model: null,
  gatherMs: 0,
  pending: new Map(),
  rtt: [], hop: [], buffer: 0, underruns: 0, skipped: 0, dropped: 0,
  captured: { input: [], output: [], inputLength: 0, outputLength: 0 },
};

function median(xs) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function keep(list, value, n) { list.push(value); if (list.length > n) list.shift(); }

function capture(kind, samples) {
  const c = live.captured;
  const ctx = kind === "input" ? live.capture : live.ctx;
  const limit = CAPTURE_SECONDS * (ctx ? ctx.sampleRate : 48000);
  if (c[kind + "Length"] >= limit) return;
  c[kind].push(samples.slice());
  c[kind + "Length"] += samples.length;
}

function setLive(text, failed) {
  $("live-status").textContent = text;
  $("live-status").classList.toggle("failed", !!failed);
}

function showMetrics() {
  if (!live.ws) return;
  const rtt = median(live.rtt), hop = median(live.hop);
  const fmt = (v) => (Number.isFinite(v) ? v.toFixed(1) : "–");
  $("rtt").textContent = fmt(rtt);
  $("hop-ms").textContent = Number.isFinite(hop) ? hop.toFixed(2) : "–";
  $("buffer-ms").textContent = fmt(live.buffer);
  const latency = (c) => (c ? (c.baseLatency || 0) + (c.outputLatency || 0) : 0);
  const device = (latency(live.ctx) + (live.capture !== live.ctx ? live.capture.baseLatency || 0 : 0)) * 1000;
  // The hop the engine waits for, the hops a late voice speaks after it
  // (the model's delay_hops), the network, the jitter buffer, the devices.
  // A server that batches its live sessions holds a frame up to one hop
  // more (ready's gather_ms); the round trip measures that with the rest.
  const trip = live.gatherMs
    ? "round trip (with up to one hop's wait while the server batches its live sessions)" : "round trip";
  const parts = [
    [10, "hop"], [10 * live.model.delay_hops, "the voice's delay"], [rtt, trip],
    [live.buffer, "playback buffer"], [device, "audio devices"],
  ];
  $("total-ms").textContent = fmt(parts.reduce((sum, [ms]) => sum + ms, 0));
  $("latency-parts").textContent = parts.map(([ms, what]) => `${fmt(ms)} ms ${what}`).join(" + ");
  $("dropped").textContent = `${live.dropped} / ${live.underruns}`;
}

function sendFrame(samples) {
  const ws = live.ws;
  if (!ws || ws.readyState !== WebSocket.OPEN || !live.ready) return;
  const buf = new ArrayBuffer(IN_HEADER + samples.length * 4);
  const view = new DataView(buf);
  view.setUint32(0, live.seq++ >>> 0, true);
  view.setUint32(4, 0, true);
  view.setFloat64(8, performance.now(), true);
  new Float32Array(buf, IN_HEADER).set(samples);
  ws.send(buf);
  // Kept until its reply comes, so that the captured input holds exactly the
  // frames the server converted (a frame it dropped has no reply).
  live.pending.set(live.seq - 1, samples);
  if (live.pending.size > 500) live.pending.delete(live.pending.keys().next().value);
}

function received(data) {
  const view = new DataView(data);
  const seq = view.getUint32(0, true);
  for (const k of live.pending.keys()) {
    if (k > seq) break;
    if (k === seq) capture("input", live.pending.get(k));
    live.pending.delete(k);
  }
  const hops = view.getUint32(4, true);
  const sent = view.getFloat64(8, true);
  const processing = view.getFloat32(16, true);
  keep(live.rtt, performance.now() - sent, 50);
  if (hops) keep(live.hop, processing / hops, 200);
  const samples = new Float32Array(data.slice(OUT_HEADER));
  if (samples.length) {
    capture("output", samples);
    live.node.port.postMessage({ type: "play", samples }, [samples.buffer]);
  }
}

function message(e) {
  if (typeof e.data !== "string") { received(e.data); return; }
  const m = JSON.parse(e.data);
  if (m.type === "ready") {
    live.ready = true;
    live.gatherMs = m.gather_ms || 0;
    live.captureNode.port.postMessage({ type: "run" });
    const rates = m.rate === m.output_rate ? `${m.rate} Hz` : `${m.rate / 1000} kHz in, ${m.output_rate / 1000} kHz out`;
    setLive(`Live: ${m.model}, ${rates}`);
    $("live-toggle").textContent = "Stop";
    $("live-toggle").classList.add("running");
  } else if (m.type === "stats") {
    live.dropped = m.dropped_frames;
  } else if (m.type === "error") {
    setLive(m.error, true);
  }
}

// Capture at the model's 16 kHz and play at its 24 kHz where the browser can
// resample on its side (its resampler adds next to no delay; the server's
// would hold back about 20 ms each way); otherwise one context at the
// device's rate, and the server resamples.
async function audioContexts() {
  const opts = (rate) => (rate ? { sampleRate: rate, latencyHint: "interactive" } : { latencyHint: "interactive" });
  try {
    const capture = new AudioContext(opts(16000));
    const play = new AudioContext(opts(24000));
    try {
      capture.createMediaStreamSource(live.media);
      return [capture, play];
    } catch (err) {
      capture.close(); play.close();
    }
  } catch (err) { /* fixed-rate contexts not supported */ }
  const ctx = new AudioContext(opts(0));
  return [ctx, ctx];
}

async function addNode(ctx, frame) {
  await ctx.audioWorklet.addModule("/static/worklet.js");
  const node = new AudioWorkletNode(ctx, "valtrea-live", {
    numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], processorOptions: { frame },
  });
  node.connect(ctx.destination);
  return node;
}

async function startLive() {
  $("live-toggle").disabled = true;
  setLive("Starting…");
  try {
    live.media = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
    });
    [live.capture, live.ctx] = await audioContexts();
    live.captureNode = await addNode(live.capture, Math.round(live.capture.sampleRate / 100));
    live.node = live.capture === live.ctx ? live.captureNode : await addNode(live.ctx, Math.round(live.ctx.sampleRate / 100));
    live.captureNode.port.onmessage = (e) => {
      const m = e.data;
      if (m.type === "frame") sendFrame(m.samples);
      else if (m.type === "buffer") $("level-in").value = m.peakIn;
    };
    live.node.port.onmessage = (e) => {
      const m = e.data;
      if (m.type === "frame") sendFrame(m.samples);
      else if (m.type === "buffer") {
        live.buffer = m.ms; live.underruns = m.underruns; live.skipped = m.skipped;
        $("level-out").value = m.peakOut;
        if (live.node === live.captureNode) $("level-in").value = m.peakIn;
        showMetrics();
      }
    };
    live.capture.createMediaStreamSource(live.media).connect(live.captureNode);
    await live.capture.resume();
    await live.ctx.resume();
  } catch (err) {
    stopLive();
    setLive(`Cannot use the microphone: ${err.message || err}`, true);
    $("live-toggle").disabled = false;
    return;
  }
  Object.assign(live, { rtt: [], hop: [], seq: 0, dropped: 0, ready: false, pending: new Map(), model: currentModel(),
    captured: { input: [], output: [], inputLength: 0, outputLength: 0 } });
  const ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/api/live`);
  ws.binaryType = "arraybuffer";
  live.ws = ws;
  ws.onopen = () => ws.send(JSON.stringify({
    type: "start", rate: live.capture.sampleRate, output_rate: live.ctx.sampleRate,
    model: live.model.id, speaker: speakerSpec(), pitch_shift: pitchShift(),
  }));
  ws.onmessage = message;
  ws.onclose = (e) => {
    const failed = live.ws === ws && live.ready === false;
    if (live.ws === ws) stopLive();
    if (failed || e.code >= 1002) setLive(e.reason || `the connection closed (${e.code})`, e.code !== 1000);
  };
  $("live-toggle").disabled = false;
}

function stopLive() {
  const { ws, media, ctx, capture } = live;
  live.ws = null;
  live.ready = false;
  if (ws && ws.readyState <= WebSocket.OPEN) ws.close(1000);
  if (media) media.getTracks().forEach((t) => t.stop());
  if (capture && capture !== ctx) capture.close();
  if (ctx) ctx.close();
  Object.assign(live, { media: null, ctx: null, capture: null, node: null, captureNode: null });
  $("live-toggle").textContent = "Start";
  $("live-toggle").classList.remove("running");
  setLive("Stopped.");
}

async function restartLive() { stopLive(); await startLive(); }

// What the page sent (the frames the server answered) and got back, for
// checking the conversion from outside (the tests read it): base64 of
// little-endian float32 samples at `rate` and `output_rate`.
window.valtreaCapture = () => {
  const join = (chunks, n) => {
    const all = new Float32Array(n);
    let i = 0;
    for (const c of chunks) { all.set(c.subarray(0, Math.min(c.length, n - i)), i); i += c.length; if (i >= n) break; }
    let s = "";
    const bytes = new Uint8Array(all.buffer);
    for (let j = 0; j < bytes.length; j += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(j, j + 0x8000));
    return btoa(s);
  };
  const c = live.captured;
  return {
    rate: live.capture ? live.capture.sampleRate : null, output_rate: live.ctx ? live.ctx.sampleRate : null,
    input: join(c.input, c.inputLength), output: join(c.output, c.outputLength),
  };
};

// --------------------------------------------------------- make a voice ----

function setVoice(text, progress, failed) {
  $("voice-status").textContent = text;
  $("voice-status").classList.toggle("failed", !!failed);
  $("voice-progress").value = progress;
}

function clock(seconds) {
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The model list again, with a new voice chosen in it (its speaker last).
async function reloadModels(chosen) {
  $("model").replaceChildren();
  state.byId.clear();
  await loadModels();
  const m = state.byId.get(chosen);
  if (!m) return;
  $("model").value = m.group;
  fillForms();
  const form = document.querySelector(`input[name="form"][value="${m.form}"]`);
  if (form) form.checked = true;
  fillSpeakers();
  $("speaker-a").value = String(m.speakers.length - 1);
  if (live.ws) restartLive();
}

async function makeVoice() {
  const files = $("voice-files").files;
  if (!files.length) { setVoice("Choose the recordings first.", 0, true); return; }
  const form = new FormData();
  for (const f of files) form.append("files", f, f.name);
  form.append("name", $("voice-name").value);
  form.append("model", currentModel().id);
  form.append("quick", $("voice-quick").checked ? "1" : "0");
  if ($("voice-minutes").value) form.append("minutes", $("voice-minutes").value);
  document.body.dataset.voice = "uploading";
  setVoice(`Uploading ${files.length} recording${files.length > 1 ? "s" : ""}`, 0);
  $("voice-start").disabled = true;
  let r, body;
  try {
    r = await fetch("/api/voices", { method: "POST", body: form });
    body = await r.json();
  } catch (err) {
    body = { error: "upload failed: the server cannot be reached" };
  }
  if (!r || r.status !== 202) {
    $("voice-start").disabled = false;
    document.body.dataset.voice = "failed";
    setVoice(body.error || `upload failed (${r.status})`, 0, true);
    return;
  }
  await pollVoice();
}

async function pollVoice() {
  $("voice-cancel").hidden = false;
  $("voice-start").disabled = true;
  for (;;) {
    const r = await fetch("/api/voices/job");
    const job = await r.json();
    if (job.state === "running") {
      document.body.dataset.voice = "running";
      const loss = job.loss == null ? "" : `, loss ${job.loss.toFixed(3)}`;
      const left = job.seconds_left == null ? "" : `, ${clock(job.seconds_left)} left`;
      setVoice(`Learning ${job.name}: ${Math.round(job.fraction * 100)} %${loss}${left}`, job.fraction);
      await new Promise((ok) => setTimeout(ok, 500));
      continue;
    }
    $("voice-cancel").hidden = true;
    $("voice-start").disabled = false;
    if (job.state === "done") {
      await reloadModels(job.model);
      setVoice(`${job.name} is ready, chosen above: convert a file or go live with it.`, 1);
    } else if (job.state === "cancelled") {
      setVoice("Cancelled; nothing was kept.", 0);
    } else if (job.state === "failed") {
      setVoice(job.error, 0, true);
    } else {
      setVoice("No voice is being made.", 0);
    }
    document.body.dataset.voice = job.state;
    return;
  }
}

async function cancelVoice() {
  const r = await fetch("/api/voices/job", { method: "DELETE" });
  if (!r.ok) setVoice((await r.json()).error, 0, true);
}

// ----------------------------------------------------------------- start ----

window.addEventListener("DOMContentLoaded", async () => {
  setupDrop();
  $("model").addEventListener("change", () => { fillForms(); modelChanged(); });
  for (const id of ["speaker-a", "speaker-b", "blend", "pitch-shift"]) $(id).addEventListener("input", voiceChanged);
  $("live-toggle").addEventListener("click", () => (live.ws ? stopLive() : startLive()));
  $("voice-start").addEventListener("click", makeVoice);
  $("voice-cancel").addEventListener("click", cancelVoice);
  try {
    await loadModels();
    document.body.dataset.ready = "1";
    // A voice still being made (the page was reloaded) shows its progress.
    const job = await (await fetch("/api/voices/job")).json();
    if (job.state === "running") pollVoice();
  } catch (err) {
    $("voice-error").textContent = `Cannot list the models: ${err.message}`;
  }
});
