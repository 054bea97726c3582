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
