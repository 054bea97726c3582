// The page's state: one object replaced on every change, its listeners, and the selection
// kept in local storage between runs.
import { initialAudio, initialVideo, parseSelection, storedSelection } from '../model/selection';
import { loadHold } from '../model/hold';
import { ENTRIES, OBS } from '../model/table';
import { appendLog, timeOfDay } from '../model/telemetry';
import type { Level, PageState } from '../model/types';

/** Where the selection is kept between runs. */
export const SELECTION_KEY = 'velvane.selection';

/** Local storage as the page uses it; either call may throw (storage disabled). */
export interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function pageStorage(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function initialState(): PageState {
  return {
    video: initialVideo(),
    audio: initialAudio(),
    accounts: ENTRIES.slice(0, OBS).map(() => ({})),
    single: false,
    busy: false,
    message: '',
    tone: 'ok',
    running: null,
    probes: [],
    probing: false,
    ytPending: false,
    panel: -1,
    snapshot: {},
    previous: {},
    log: [],
    history: [],
    second: null,
    filter: 'Todos',
    track: 0,
    trackBusy: false,
    trackMessage: '',
    holdLimit: loadHold(),
  };
}

export class PageStore {
  state: PageState = initialState();
  private listeners = new Set<() => void>();

  constructor(
    private readonly clock: () => Date,
    private readonly storage: Store | null,
  ) {
    // The selection of the last run; while armed the engine's own replaces it at the first poll.
    let kept = null;
    try {
      kept = parseSelection(this.storage?.getItem(SELECTION_KEY) ?? null);
    } catch {
      // Storage refused: start from nothing selected.
    }
    if (kept) this.state = { ...this.state, ...kept };
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(patch: Partial<PageState>) {
    this.state = { ...this.state, ...patch };
    if ('video' in patch || 'audio' in patch || 'single' in patch) this.keep();
    for (const l of this.listeners) l();
  }

  private keep() {
    const { video, audio, single } = this.state;
    try {
      this.storage?.setItem(SELECTION_KEY, storedSelection({ video, audio, single }));
    } catch {
      // Storage refused: the selection is simply not kept.
    }
  }

  log(level: Level, text: string) {
    this.set({ log: appendLog(this.state.log, [{ level, text }], timeOfDay(this.clock())) });
  }

  now(): Date {
    return this.clock();
  }

  /** A result for the message line. */
  say(message: string) {
    this.set({ message, tone: 'ok' });
  }
}
