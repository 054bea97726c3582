// OBS and the legs' reach: the connection probe and OBS's audio track.
import { obsIdle, trackFailure } from '../model/derive';
import { SAID } from '../model/table';
import type { Snapshot } from '../model/types';
import type { Core } from './command';

export class ObsActions {
  constructor(private readonly core: Core) {}

  probe() {
    const { store, invoke } = this.core;
    return this.core.run(
      async () => {
        store.set({ probes: [], probing: true });
        try {
          const results = await invoke<unknown>('probe_all');
          store.set({ probes: Array.isArray(results) ? results.map((r) => String(r)) : [] });
        } finally {
          store.set({ probing: false });
        }
      },
      () => SAID.probeFailed,
    );
  }

  chooseTrack(track: number) {
    this.core.store.set({ track });
  }

  /** Reads OBS's track once OBS turns idle, so the select shows what OBS holds. */
  taken(snapshot: Snapshot, before: Snapshot) {
    if (obsIdle(snapshot) && !obsIdle(before) && !this.core.store.state.trackBusy) void this.readTrack();
  }

  private async readTrack() {
    const store = this.core.store;
    store.set({ trackBusy: true });
    try {
      const track = Number(await this.core.invoke('obs_track', { track: 0 }));
      store.set({ track, trackMessage: SAID.trackRead });
    } catch (error) {
      store.set({ trackMessage: trackFailure(error) });
    } finally {
      store.set({ trackBusy: false });
    }
  }

  applyTrack() {
    const store = this.core.store;
    const chosen = store.state.track;
    return this.core.run(async () => {
      store.set({ trackBusy: true });
      try {
        const track = Number(await this.core.invoke('obs_track', { track: chosen }));
        store.set({ track, trackMessage: SAID.trackSaved(track) });
      } catch (error) {
        store.set({ trackMessage: trackFailure(error) });
        throw error;
      } finally {
        store.set({ trackBusy: false });
      }
    });
  }
}
