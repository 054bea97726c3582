// The wrapper every user action runs in: busy while any runs, the failure's sentence on the
// message line and in the log.
import { messageFor } from '../model/table';
import type { Running } from '../model/types';
import type { PageStore } from './store';

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** A refusal by the page itself, shown with its own sentence instead of the table's. */
export class Refusal {
  constructor(readonly text: string) {}
}

export class Commands {
  private actions = 0;

  constructor(private readonly store: PageStore) {}

  // Buttons that start commands are disabled while busy; the stop button is not, so a
  // stop can run beside a long sign-in: busy lasts until the last action ends.
  // `running` names a long action, shown where the user acted until it ends.
  async run(
    action: () => Promise<void>,
    failure: (word: unknown) => string = messageFor,
    running: Running | null = null,
  ): Promise<boolean> {
    const store = this.store;
    this.actions += 1;
    store.set({ busy: true, message: '', tone: 'ok', ...(running ? { running } : {}) });
    try {
      await action();
      return true;
    } catch (error) {
      const text = error instanceof Refusal ? error.text : failure(error);
      store.set({ message: text, tone: 'error' });
      store.log('Error', text);
      return false;
    } finally {
      this.actions -= 1;
      store.set({ busy: this.actions > 0, ...(running && store.state.running === running ? { running: null } : {}) });
    }
  }
}

/** What every area's actions work with. */
export interface Core {
  store: PageStore;
  invoke: Invoke;
  run: Commands['run'];
  poll(): Promise<void>;
}
