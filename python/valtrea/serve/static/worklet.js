// The audio thread's half of live conversion: cuts the microphone into
// 10 ms frames for the main thread to send, and plays the converted audio
// that comes back from a small jitter buffer.
//
// Playback waits until `target` samples are buffered, then plays; when the
// buffer runs dry it fades out, counts an underrun, raises the target by
// one frame (up to 100 ms) and waits again; after ten seconds without one
// the target comes down a frame again. When more than `target` plus 60 ms
// is queued (the network delivered a burst) the excess is skipped, so delay
// never accumulates.
class ValtreaLive extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.frame = options.processorOptions.frame;
    this.buf = new Float32Array(this.frame);
    this.fill = 0;
    this.running = false;
    this.ring = new Float32Array(sampleRate * 2);
    this.read = 0;
    this.size = 0;
    this.playing = false;
    this.minTarget = this.frame * 3;
    this.target = this.minTarget;
    this.calm = 0;
    this.maxTarget = Math.round(sampleRate * 0.1);
    this.slack = Math.round(sampleRate * 0.06);
    this.underruns = 0;
    this.skipped = 0;
    this.last = 0;
    this.reportEvery = Math.round(sampleRate / 4);
    this.sinceReport = 0;
    this.peakIn = 0;
    this.peakOut = 0;
    this.port.onmessage = (e) => this.message(e.data);
  }

  message(m) {
    if (m.type === "run") this.running = true;
    else if (m.type === "stop") { this.running = false; this.size = 0; this.playing = false; }
    else if (m.type === "play") this.push(m.samples);
  }

  push(x) {
    const cap = this.ring.length;
    let n = x.length;
    let start = 0;
    if (n > cap) { start = n - cap; n = cap; }
    const over = this.size + n - cap;
    if (over > 0) { this.read = (this.read + over) % cap; this.size -= over; this.skipped += over; }
    let w = (this.read + this.size) % cap;
    for (let i = 0; i < n; i++) { this.ring[w] = x[start + i]; w = w + 1 === cap ? 0 : w + 1; }
    this.size += n;
    if (this.size > this.target + this.slack) {
      const drop = this.size - this.target;
      this.read = (this.read + drop) % cap;
      this.size -= drop;
      this.skipped += drop;
    }
  }

  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    const out = outputs[0][0];
    if (input) {
      for (let i = 0; i < input.length; i++) {
        const s = input[i];
        const a = s < 0 ? -s : s;
        if (a > this.peakIn) this.peakIn = a;
        if (!this.running) continue;
        this.buf[this.fill++] = s;
        if (this.fill === this.frame) {
          this.port.postMessage({ type: "frame", samples: this.buf }, [this.buf.buffer]);
          this.buf = new Float32Array(this.frame);
          this.fill = 0;
        }
      }
    }
    if (out) this.play(out);
    this.sinceReport += out ? out.length : 128;
    if (this.sinceReport >= this.reportEvery) {
      this.sinceReport = 0;
      this.port.postMessage({
        type: "buffer", ms: (this.size / sampleRate) * 1000, underruns: this.underruns,
        skipped: this.skipped, peakIn: this.peakIn, peakOut: this.peakOut,
      });
      this.peakIn = 0;
      this.peakOut = 0;
    }
    return true;
  }

  play(out) {
    const n = out.length;
    const cap = this.ring.length;
    if (!this.playing && this.size >= this.target) this.playing = true;
    if (!this.playing) { out.fill(0); return; }
    const got = Math.min(n, this.size);
    for (let i = 0; i < got; i++) {
      const s = this.ring[this.read];
      out[i] = s;
      const a = s < 0 ? -s : s;
      if (a > this.peakOut) this.peakOut = a;
      this.read = this.read + 1 === cap ? 0 : this.read + 1;
    }
    this.size -= got;
    if (got > 0) this.last = out[got - 1];
    this.calm += n;
    if (this.calm >= sampleRate * 10 && this.target > this.minTarget) {
      this.target -= this.frame;
      this.calm = 0;
    }
    if (got < n) {
      this.calm = 0;
      // Ran dry: ease the last sample to zero instead of stepping to it.
      for (let i = got; i < n; i++) { this.last *= 0.9; out[i] = this.last; }
      this.underruns++;
      this.playing = false;
      this.target = Math.min(this.maxTarget, this.target + this.frame);
    }
  }
}

registerProcessor("valtrea-live", ValtreaLive);
