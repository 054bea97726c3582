// The words the page shares with the engine: the status snapshot's keys and a destination's
// state labels. The engine's own tables are written to test/fixtures/vocabulary.json and the
// unit tests hold these against it, so a word renamed on one side only is caught.
import type { Port, Snapshot } from './types';

/** A destination's state and issue labels as the engine writes them under `ports`. */
export const STATE = {
  paused: 'En pausa',
  connecting: 'Conectando',
  live: 'En directo',
  reconnecting: 'Reconectando',
  rejected: 'Destino rechazado',
  noVideo: 'Sin video de OBS',
  checkPipeline: 'Revisa H.264, AAC y FFmpeg',
  checkServer: 'Comprueba servidor y clave',
} as const;

/** Keys the page adds to the snapshot itself; the engine never writes them. */
export const PAGE_KEYS = ['offline', 'obsLost'] as const;

type EngineKey = Exclude<keyof Snapshot, (typeof PAGE_KEYS)[number] | `issue${number}`>;

// Records rather than lists so the compiler refuses a key missing from, or foreign to, the types.
const snapshotKeys: Record<EngineKey, true> = {
  now: true,
  since: true,
  armed: true,
  input: true,
  stalled: true,
  signalLost: true,
  rtmp: true,
  obs: true,
  live: true,
  reconnecting: true,
  transition: true,
  fault: true,
  keyring: true,
  inRate: true,
  inFps: true,
  fps: true,
  lost: true,
  total: true,
  cpu: true,
  ports: true,
  saved: true,
  modes: true,
  googleClient: true,
  hold: true,
};
const portFields: Record<keyof Port, true> = {
  state: true,
  at: true,
  rate: true,
  lost: true,
  db: true,
  levelAt: true,
  audioAt: true,
};
const holdFields: Record<keyof NonNullable<Snapshot['hold']>, true> = { since: true, until: true };

/** The engine's snapshot keys the page reads. */
export const SNAPSHOT_KEYS = Object.keys(snapshotKeys) as EngineKey[];
export const PORT_FIELDS = Object.keys(portFields) as (keyof Port)[];
export const HOLD_FIELDS = Object.keys(holdFields) as (keyof NonNullable<Snapshot['hold']>)[];
