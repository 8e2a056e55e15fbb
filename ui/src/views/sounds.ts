// The message sounds, synthesised with Web Audio (there are no sound files): a burst of filtered
// noise over a short falling sine "thud". `playSound` plays a preset and `unlockAudio` readies
// the output after the first user gesture; the root calls both. One audio context serves the
// page for its whole life, made on first use. Nothing here ever throws: a sound that cannot
// play is simply not heard.

export interface SoundPreset {
  duration: number; // s
  filterType: BiquadFilterType;
  freqStart: number; // Hz
  freqEnd: number; // Hz
  q: number;
  noiseGain: number;
  thudFreq: number; // Hz
  thudGain: number;
}

export const SOUND_PRESETS: Readonly<Record<string, SoundPreset>> = {
  splat1: { duration: 0.16, filterType: "lowpass", freqStart: 3200, freqEnd: 220, q: 0.7, noiseGain: 0.5, thudFreq: 85, thudGain: 0.35 },
  splat2: { duration: 0.24, filterType: "bandpass", freqStart: 700, freqEnd: 320, q: 4.5, noiseGain: 0.55, thudFreq: 60, thudGain: 0.45 },
  splat3: { duration: 0.09, filterType: "highpass", freqStart: 900, freqEnd: 1800, q: 0.8, noiseGain: 0.45, thudFreq: 140, thudGain: 0.15 },
};

// The choices of the settings page, in the order shown; "none" ("Off") comes after them.
export const SOUND_OPTIONS: ReadonlyArray<{ id: string; label: string }> = [
  { id: "splat1", label: "Splat 1 — wet" },
  { id: "splat2", label: "Splat 2 — thick" },
  { id: "splat3", label: "Splat 3 — light" },
];

// Sources run a little past the envelopes so that both ramps finish before the cut.
const TAIL_S = 0.02;
// Exponential ramps cannot reach 0; this is inaudible.
const SILENT_GAIN = 0.001;

export function presetOf(id: string): SoundPreset | null {
  return Object.hasOwn(SOUND_PRESETS, id) ? SOUND_PRESETS[id] : null;
}

// Schedules one preset on `ctx` starting at its current time. Works on any context, so an
// offline one can render exactly what the page plays.
export function schedulePreset(ctx: BaseAudioContext, p: SoundPreset): void {
  const t0 = ctx.currentTime;
  const d = p.duration;
  const stopAt = t0 + d + TAIL_S;

  const frames = Math.max(1, Math.floor(ctx.sampleRate * d));
  const buffer = ctx.createBuffer(1, frames, ctx.sampleRate);
  const samples = buffer.getChannelData(0);
  for (let i = 0; i < frames; i++) samples[i] = Math.random() * 2 - 1;
  const noise = ctx.createBufferSource();
  noise.buffer = buffer;

  const filter = ctx.createBiquadFilter();
  filter.type = p.filterType;
  filter.Q.value = p.q;
  filter.frequency.setValueAtTime(p.freqStart, t0);
  filter.frequency.exponentialRampToValueAtTime(Math.max(p.freqEnd, 40), t0 + d);

  const noiseEnv = ctx.createGain();
  noiseEnv.gain.setValueAtTime(p.noiseGain, t0);
  noiseEnv.gain.exponentialRampToValueAtTime(SILENT_GAIN, t0 + d);

  noise.connect(filter);
  filter.connect(noiseEnv);
  noiseEnv.connect(ctx.destination);
  noise.start(t0);
  noise.stop(stopAt);

  const thud = ctx.createOscillator();
  thud.type = "sine";
  thud.frequency.setValueAtTime(p.thudFreq, t0);
  thud.frequency.exponentialRampToValueAtTime(Math.max(0.6 * p.thudFreq, 30), t0 + d);

  const thudEnv = ctx.createGain();
  thudEnv.gain.setValueAtTime(p.thudGain, t0);
  thudEnv.gain.exponentialRampToValueAtTime(SILENT_GAIN, t0 + 0.8 * d);

  thud.connect(thudEnv);
  thudEnv.connect(ctx.destination);
  thud.start(t0);
  thud.stop(stopAt);
}

let context: AudioContext | null = null;

function audioContext(): AudioContext {
  if (context === null) context = new AudioContext();
  return context;
}

export function playSound(id: string): void {
  if (id === "none") return;
  try {
    const preset = presetOf(id);
    if (preset === null) return;
    schedulePreset(audioContext(), preset);
  } catch {
    // no audio output, or the context refused: the sound is skipped
  }
}

export function unlockAudio(): void {
  try {
    const ctx = audioContext();
    if (ctx.state === "suspended") ctx.resume().catch(() => {});
  } catch {
    // nothing to unlock without an audio output
  }
}
