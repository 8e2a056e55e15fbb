// Hearing the page's message sounds in a headless browser. Before the page loads, its
// AudioContext is replaced by an OfflineAudioContext (one channel, one second at 48 kHz) that
// records the nodes the page makes; the test then renders that context and compares it with a
// reference built here, independently, from the preset table and the synthesis steps, fed with
// the same noise samples. Also a small FFT for checking where the sound's energy lies.
import type { Page } from "playwright-core";

export const RATE = 48_000;

export interface Preset {
  duration: number;
  filterType: "lowpass" | "bandpass" | "highpass";
  freqStart: number;
  freqEnd: number;
  q: number;
  noiseGain: number;
  thudFreq: number;
  thudGain: number;
}

// The sound presets as the product defines them.
export const PRESETS: Record<string, Preset> = {
  splat1: { duration: 0.16, filterType: "lowpass", freqStart: 3200, freqEnd: 220, q: 0.7, noiseGain: 0.5, thudFreq: 85, thudGain: 0.35 },
  splat2: { duration: 0.24, filterType: "bandpass", freqStart: 700, freqEnd: 320, q: 4.5, noiseGain: 0.55, thudFreq: 60, thudGain: 0.45 },
  splat3: { duration: 0.09, filterType: "highpass", freqStart: 900, freqEnd: 1800, q: 0.8, noiseGain: 0.45, thudFreq: 140, thudGain: 0.15 },
};

export async function installRecordingAudio(page: Page): Promise<void> {
  await page.addInitScript((rate: number) => {
    const rec = {
      contexts: [] as OfflineAudioContext[],
      buffers: [] as AudioBuffer[],
      filters: [] as BiquadFilterNode[],
      oscillators: [] as OscillatorNode[],
      gains: 0,
      resumes: 0,
    };
    class RecordingContext extends OfflineAudioContext {
      constructor() {
        super(1, rate, rate);
        rec.contexts.push(this);
      }
      override createBuffer(channels: number, length: number, sampleRate: number): AudioBuffer {
        const b = super.createBuffer(channels, length, sampleRate);
        rec.buffers.push(b);
        return b;
      }
      override createBiquadFilter(): BiquadFilterNode {
        const f = super.createBiquadFilter();
        rec.filters.push(f);
        return f;
      }
      override createOscillator(): OscillatorNode {
        const o = super.createOscillator();
        rec.oscillators.push(o);
        return o;
      }
      override createGain(): GainNode {
        rec.gains++;
        return super.createGain();
      }
      override resume(): Promise<void> {
        rec.resumes++;
        return super.resume();
      }
    }
    (window as unknown as Record<string, unknown>).AudioContext = RecordingContext;
    (window as unknown as Record<string, unknown>).__audio = rec;
  }, RATE);
}

export interface SoundCounts {
  contexts: number;
  buffers: number;
  oscillators: number;
  resumes: number;
}

export function soundCounts(page: Page): Promise<SoundCounts> {
  return page.evaluate(() => {
    const rec = (window as unknown as {
      __audio: { contexts: unknown[]; buffers: unknown[]; oscillators: unknown[]; resumes: number };
    }).__audio;
    return { contexts: rec.contexts.length, buffers: rec.buffers.length, oscillators: rec.oscillators.length, resumes: rec.resumes };
  });
}

export interface Rendered {
  out: number[]; // what the page's context rendered
  reference: number[]; // the reference graph, whole
  referenceNoise: number[]; // its noise path alone
  // The same noise path over NOISE_RUNS fresh buffers of uniform noise, for the spectral
  // checks: one render of a few thousand random samples scatters where the energy lies too
  // widely for a fixed bound (the low-pass share of one render has a spread of about 0.03).
  noiseRuns: number[][];
  referenceThud: number[]; // its thud alone
  noise: number[]; // the noise samples the page generated
  gains: number;
  filter: { type: string; q: number; frequencyAfter: number };
  oscillator: { type: string; frequencyAfter: number };
}

export const NOISE_RUNS = 16;

// Renders the one sound scheduled on the page's context and the reference for `p`.
export function renderSound(page: Page, p: Preset): Promise<Rendered> {
  return page.evaluate(async ({ p, runs }) => {
    const rec = (window as unknown as {
      __audio: { contexts: OfflineAudioContext[]; buffers: AudioBuffer[]; filters: BiquadFilterNode[]; oscillators: OscillatorNode[]; gains: number };
    }).__audio;
    const ctx = rec.contexts[0];
    const out = (await ctx.startRendering()).getChannelData(0);
    const noise = rec.buffers[0].getChannelData(0);

    const reference = async (withNoise: boolean, withThud: boolean, samples: Float32Array = noise) => {
      const r = new OfflineAudioContext(1, ctx.length, ctx.sampleRate);
      const d = p.duration;
      if (withNoise) {
        const b = r.createBuffer(1, samples.length, r.sampleRate);
        b.copyToChannel(new Float32Array(samples), 0);
        const src = r.createBufferSource();
        src.buffer = b;
        const f = r.createBiquadFilter();
        f.type = p.filterType;
        f.Q.value = p.q;
        f.frequency.setValueAtTime(p.freqStart, 0);
        f.frequency.exponentialRampToValueAtTime(Math.max(p.freqEnd, 40), d);
        const g = r.createGain();
        g.gain.setValueAtTime(p.noiseGain, 0);
        g.gain.exponentialRampToValueAtTime(0.001, d);
        src.connect(f).connect(g).connect(r.destination);
        src.start(0);
        src.stop(d + 0.02);
      }
      if (withThud) {
        const o = r.createOscillator();
        o.type = "sine";
        o.frequency.setValueAtTime(p.thudFreq, 0);
        o.frequency.exponentialRampToValueAtTime(Math.max(0.6 * p.thudFreq, 30), d);
        const g = r.createGain();
        g.gain.setValueAtTime(p.thudGain, 0);
        g.gain.exponentialRampToValueAtTime(0.001, 0.8 * d);
        o.connect(g).connect(r.destination);
        o.start(0);
        o.stop(d + 0.02);
      }
      return Array.from((await r.startRendering()).getChannelData(0));
    };

    const f = rec.filters[0];
    const o = rec.oscillators[0];
    return {
      out: Array.from(out),
      reference: await reference(true, true),
      referenceNoise: await reference(true, false),
      noiseRuns: await Promise.all(
        Array.from({ length: runs }, () =>
          reference(true, false, Float32Array.from({ length: noise.length }, () => Math.random() * 2 - 1)),
        ),
      ),
      referenceThud: await reference(false, true),
      noise: Array.from(noise),
      gains: rec.gains,
      filter: { type: f.type, q: f.Q.value, frequencyAfter: f.frequency.value },
      oscillator: { type: o.type, frequencyAfter: o.frequency.value },
    };
  }, { p, runs: NOISE_RUNS });
}

export function energy(x: readonly number[], from = 0, to = x.length): number {
  let e = 0;
  for (let i = Math.max(0, from); i < Math.min(to, x.length); i++) e += x[i] * x[i];
  return e;
}

// Power spectrum of x[from, from + n) (n a power of two, zero-padded), with a Hann window when
// asked; bin k stands for k * RATE / n Hz.
export function powerSpectrum(x: readonly number[], from: number, n: number, hann = false): Float64Array {
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  for (let i = 0; i < n && from + i < x.length; i++) {
    const w = hann ? 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1)) : 1;
    re[i] = (x[from + i] ?? 0) * w;
  }
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = (-2 * Math.PI) / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; k++) {
        const wr = Math.cos(ang * k);
        const wi = Math.sin(ang * k);
        const ar = re[i + k + len / 2] * wr - im[i + k + len / 2] * wi;
        const ai = re[i + k + len / 2] * wi + im[i + k + len / 2] * wr;
        re[i + k + len / 2] = re[i + k] - ar;
        im[i + k + len / 2] = im[i + k] - ai;
        re[i + k] += ar;
        im[i + k] += ai;
      }
    }
  }
  const power = new Float64Array(n / 2);
  for (let k = 0; k < n / 2; k++) power[k] = re[k] * re[k] + im[k] * im[k];
  return power;
}

// The power spectrum of each signal's [from, from + n), averaged bin by bin.
export function meanSpectrum(xs: readonly (readonly number[])[], from: number, n: number, hann = false): Float64Array {
  const mean = new Float64Array(n / 2);
  for (const x of xs) {
    const power = powerSpectrum(x, from, n, hann);
    for (let k = 0; k < mean.length; k++) mean[k] += power[k] / xs.length;
  }
  return mean;
}

// The share of the spectrum's power between lo and hi Hz.
export function bandShare(power: Float64Array, n: number, lo: number, hi: number): number {
  let inside = 0;
  let total = 0;
  for (let k = 1; k < power.length; k++) {
    const f = (k * RATE) / n;
    total += power[k];
    if (f >= lo && f < hi) inside += power[k];
  }
  return total === 0 ? 0 : inside / total;
}

// The frequency of the strongest bin between lo and hi Hz.
export function peakFrequency(power: Float64Array, n: number, lo: number, hi: number): number {
  let best = -1;
  let bestF = 0;
  for (let k = 1; k < power.length; k++) {
    const f = (k * RATE) / n;
    if (f >= lo && f < hi && power[k] > best) {
      best = power[k];
      bestF = f;
    }
  }
  return bestF;
}

// The power-weighted mean frequency between lo and hi Hz.
export function centroid(power: Float64Array, n: number, lo: number, hi: number): number {
  let sum = 0;
  let weighted = 0;
  for (let k = 1; k < power.length; k++) {
    const f = (k * RATE) / n;
    if (f < lo || f >= hi) continue;
    sum += power[k];
    weighted += power[k] * f;
  }
  return sum === 0 ? 0 : weighted / sum;
}
