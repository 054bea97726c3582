// The engine's status snapshot as the page reads it. Every field may be missing or null:
// the engine only writes what it knows.
export interface Port {
  state?: string | null;
  at?: number | null;
  rate?: number | null;
  lost?: number | null;
  db?: number | null;
  levelAt?: number | null;
  audioAt?: number | null;
}

export interface Snapshot {
  now?: number | null;
  since?: number | null;
  armed?: boolean | null;
  input?: boolean | null;
  stalled?: boolean | null;
  signalLost?: boolean | null;
  rtmp?: boolean | null;
  obs?: boolean | null;
  live?: boolean | null;
  reconnecting?: boolean | null;
  transition?: unknown;
  fault?: string | null;
  /** What keeps the keyring from use: "waiting", "missing", "locked" or "failed". */
  keyring?: string | null;
  inRate?: number | null;
  inFps?: number | null;
  fps?: number | null;
  lost?: number | null;
  total?: number | null;
  cpu?: number | null;
  ports?: Record<string, Port> | null;
  /** Per destination index: whether the engine holds a saved record (never the record). */
  saved?: unknown;
  /** The published plan's eight mode bytes (all 0 while nothing is published). */
  modes?: unknown;
  /** Whether this build can sign in to Google. */
  googleClient?: boolean | null;
  /** While the legs hold the hold picture: since when and until when at the latest. */
  hold?: { since?: number | null; until?: number | null } | null;
  /** Added by the page: the last `status` call failed. */
  offline?: boolean;
  /** Added by the page: OBS control was lost. */
  obsLost?: boolean;
  [issue: `issue${number}`]: unknown;
}

export type Level = 'Info' | 'Aviso' | 'Error';

export type Tone = 'ok' | 'error';

/** Actions that take seconds: starting, stopping or changing the plan, saving a destination or OBS. */
export type Running = 'start' | 'stop' | 'update' | 'save' | 'obs';

export interface LogEntry {
  time: string;
  level: Level;
  text: string;
}

export interface YouTubeEvent {
  video?: string;
  title?: string;
  time?: string;
  privacy?: string;
}

export interface Account {
  email?: string;
  title?: string;
  status?: string;
  events?: YouTubeEvent[];
  ready?: boolean;
}

/** Video mode per destination: 0 off, 1 horizontal, 2 vertical. */
export type Video = 0 | 1 | 2;
/** Audio choice per destination: 0 as OBS sends it … 4 no audio. */
export type Audio = 0 | 1 | 2 | 3 | 4;

/** What the page itself keeps between polls and actions. */
export interface PageState {
  video: Video[];
  audio: Audio[];
  accounts: Account[];
  single: boolean;
  busy: boolean;
  message: string;
  /** How the message line reads: a result or a failure. */
  tone: Tone;
  /** The long action now running, shown where the user acted; null when none. */
  running: Running | null;
  probes: string[];
  probing: boolean;
  ytPending: boolean;
  panel: number;
  snapshot: Snapshot;
  previous: Snapshot;
  log: LogEntry[];
  history: number[];
  /** The whole second of the engine's clock of the last scope sample. */
  second: number | null;
  filter: Level | 'Todos';
  track: number;
  trackBusy: boolean;
  trackMessage: string;
  /** How long the legs may hold while OBS is away, in seconds (0: not at all). */
  holdLimit: number;
}
