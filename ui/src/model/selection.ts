import { COUNT, ENTRIES, YOUTUBE } from './table';
import type { Audio, Video } from './types';

/** One plan mode value per destination: 0 off, else video + 2 × audio (1 to 10). */
export function encodeModes(video: readonly Video[], audio: readonly Audio[]): number[] {
  return Array.from({ length: COUNT }, (_, i) => {
    const v = video[i] ?? 0;
    return v === 0 ? 0 : v + 2 * (audio[i] ?? 0);
  });
}

export function decodeMode(value: number): { video: Video; audio: Audio } {
  if (value === 0) return { video: 0, audio: 0 };
  return { video: (((value - 1) % 2) + 1) as Video, audio: Math.floor((value - 1) / 2) as Audio };
}

export const selectedCount = (video: readonly Video[]): number => video.filter((v) => v !== 0).length;
export const isSelected = (video: readonly Video[], i: number): boolean => (video[i] ?? 0) !== 0;

/**
 * Gives destination `i` the video mode `mode`. In single-platform mode choosing a
 * destination switches every other one off.
 */
export function choose(video: readonly Video[], i: number, mode: Video, single: boolean): Video[] {
  return video.map((v, k) => (k === i ? mode : single && mode !== 0 ? 0 : v));
}

/** The switch: off, or the destination's default video mode. */
export function toggle(video: readonly Video[], i: number, single: boolean): Video[] {
  const mode: Video = (video[i] ?? 0) === 0 ? ENTRIES[i]!.video : 0;
  return choose(video, i, mode, single);
}

/** The platform select of single-platform mode; -1 clears the choice. */
export function choosePlatform(video: readonly Video[], i: number): Video[] {
  if (i < 0) return video.map(() => 0);
  const mode: Video = (video[i] ?? 0) !== 0 ? video[i]! : ENTRIES[i]!.video;
  return choose(video, i, mode, true);
}

/** Entering single-platform mode keeps a selection only when it is already one destination. */
export function enterSingle(video: readonly Video[]): Video[] {
  return selectedCount(video) === 1 ? [...video] : video.map(() => 0);
}

/** The one selected destination in single-platform mode, or -1. */
export function singleChoice(video: readonly Video[]): number {
  return selectedCount(video) === 1 ? video.findIndex((v) => v !== 0) : -1;
}

/** Start and update are refused while YouTube is selected and its event is still to be chosen. */
export function youtubeGate(video: readonly Video[], ytPending: boolean): string | null {
  return isSelected(video, YOUTUBE) && ytPending
    ? 'Selecciona el evento de YouTube o guarda su clave en Ajustes.'
    : null;
}

export const initialVideo = (): Video[] => Array.from({ length: COUNT }, () => 0 as Video);
export const initialAudio = (): Audio[] => Array.from({ length: COUNT }, () => 0 as Audio);

// --- the selection the engine runs, and the one kept between runs -----------------------

export interface Selection {
  video: Video[];
  audio: Audio[];
  single: boolean;
}

const isMode = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 10;

/**
 * The selection of the plan the engine runs (`modes` of the snapshot), over the page's own
 * audio choices: a destination that is on takes its video and audio from its mode; one
 * that is off keeps the audio chosen for it. Null when `modes` is not eight mode values.
 */
export function fromModes(modes: unknown, audio: readonly Audio[]): { video: Video[]; audio: Audio[] } | null {
  if (!Array.isArray(modes) || modes.length !== COUNT || !modes.every(isMode)) return null;
  const decoded = modes.map(decodeMode);
  return {
    video: decoded.map((d) => d.video),
    audio: decoded.map((d, i) => (d.video === 0 ? (audio[i] ?? 0) : d.audio)),
  };
}

export const sameList = (a: readonly number[], b: readonly number[]): boolean =>
  a.length === b.length && a.every((v, i) => v === b[i]);

/** The text kept in the page's local storage. */
export const storedSelection = (s: Selection): string =>
  JSON.stringify({ video: s.video, audio: s.audio, single: s.single });

/**
 * The kept selection, or null when the text is not one (missing, damaged, or from a page
 * with another number of destinations). A single-platform selection keeps at most one.
 */
export function parseSelection(text: string | null): Selection | null {
  if (!text) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object') return null;
  const { video, audio, single } = value as Record<string, unknown>;
  const list = (v: unknown, top: number) =>
    Array.isArray(v) && v.length === COUNT && v.every((x) => typeof x === 'number' && Number.isInteger(x) && x >= 0 && x <= top);
  if (!list(video, 2) || !list(audio, 4) || typeof single !== 'boolean') return null;
  const kept = { video: video as Video[], audio: audio as Audio[], single };
  if (single && selectedCount(kept.video) > 1) return { ...kept, video: enterSingle(kept.video) };
  return kept;
}
