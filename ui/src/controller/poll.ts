// The `status` poll: one call at a time, every POLL_MS, each snapshot taken in by the model.
import { sampleScope } from '../model/derive';
import { absorb, appendLog, offlineSnapshot, timeOfDay } from '../model/telemetry';
import type { Snapshot } from '../model/types';
import type { Invoke } from './command';
import type { PageStore } from './store';

export const POLL_MS = 150;

export class Poller {
  private polling: Promise<void> | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly store: PageStore,
    private readonly invoke: Invoke,
    /** Called with each fresh snapshot and the one before it. */
    private readonly taken: (snapshot: Snapshot, before: Snapshot) => void,
  ) {}

  start() {
    void this.poll();
    this.timer ??= setInterval(() => {
      if (!this.polling) void this.poll();
    }, POLL_MS);
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  /** One `status` call; a call made while one runs waits for it and then reads again. */
  async poll(): Promise<void> {
    while (this.polling) await this.polling;
    this.polling = this.pollOnce().finally(() => {
      this.polling = null;
    });
    return this.polling;
  }

  private async pollOnce() {
    const store = this.store;
    let raw: unknown;
    try {
      raw = await this.invoke('status');
    } catch {
      raw = null;
    }
    const before = store.state.snapshot;
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) {
      const snapshot = offlineSnapshot(before);
      store.set({ previous: before, snapshot, ...sampleScope(store.state.history, store.state.second, snapshot) });
      return;
    }
    const { snapshot, lines } = absorb(before, raw as Snapshot);
    store.set({
      previous: before,
      snapshot,
      ...sampleScope(store.state.history, store.state.second, snapshot),
      log: appendLog(store.state.log, lines, timeOfDay(store.now())),
    });
    this.taken(snapshot, before);
  }
}
