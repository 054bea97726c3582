// Going live: the main button, the selection's switches and selects, the hold limit.
import { startFailure } from '../model/derive';
import { saveHold } from '../model/hold';
import {
  choose,
  choosePlatform,
  encodeModes,
  enterSingle,
  fromModes,
  sameList,
  selectedCount,
  toggle,
  youtubeGate,
} from '../model/selection';
import { SAID, messageFor } from '../model/table';
import type { Audio, Snapshot, Video } from '../model/types';
import { type Core, Refusal } from './command';

export class LiveActions {
  constructor(private readonly core: Core) {}

  private get state() {
    return this.core.store.state;
  }

  /**
   * While armed the engine's published modes are the selection, whatever this page held
   * (a reload, a second window): a switch press then changes only what it names.
   */
  follow(snapshot: Snapshot) {
    if (snapshot.armed !== true) return;
    const engine = fromModes(snapshot.modes, this.state.audio);
    if (!engine) return;
    const same = sameList(engine.video, this.state.video) && sameList(engine.audio, this.state.audio);
    const single = this.state.single && selectedCount(engine.video) === 1;
    if (same && single === this.state.single) return;
    this.core.store.set({ ...engine, single });
  }

  async plan(action: 'start' | 'stop' | 'update', video: Video[]) {
    const { store, invoke, poll } = this.core;
    if (action !== 'stop') {
      const refused = youtubeGate(video, this.state.ytPending);
      if (refused) throw new Refusal(refused);
    }
    store.set({ probes: [] });
    const args: Record<string, unknown> = { action, modes: encodeModes(video, this.state.audio), single: this.state.single };
    if (action === 'start') args.hold = this.state.holdLimit;
    await invoke('plan', args);
    await poll();
    store.set({ video });
    store.log('Info', action === 'stop' ? SAID.stopped : SAID.updated);
  }

  mainButton() {
    const action = this.state.snapshot.armed === true ? 'stop' : 'start';
    const failure = action === 'start' ? (word: unknown) => startFailure(word, this.state.snapshot) : messageFor;
    return this.core.run(() => this.plan(action, this.state.video), failure, action);
  }

  /** "Terminar emisión" during a hold: the broadcast ends now, as a stop does. */
  endNow() {
    return this.core.run(() => this.plan('stop', this.state.video));
  }

  setHoldLimit(seconds: number) {
    saveHold(seconds);
    this.core.store.set({ holdLimit: seconds });
  }

  private changeVideo(video: Video[]) {
    if (this.state.snapshot.armed === true) return this.core.run(() => this.plan('update', video), messageFor, 'update');
    this.core.store.set({ video });
    return Promise.resolve(true);
  }

  toggle(i: number) {
    return this.changeVideo(toggle(this.state.video, i, this.state.single));
  }

  setVideo(i: number, mode: Video) {
    return this.changeVideo(choose(this.state.video, i, mode, this.state.single));
  }

  choosePlatform(i: number) {
    return this.changeVideo(choosePlatform(this.state.video, i));
  }

  setAudio(i: number, choice: Audio) {
    const audio = this.state.audio.map((a, k) => (k === i ? choice : a));
    const armed = this.state.snapshot.armed === true;
    if (armed && this.state.video[i] !== 0) {
      // The select is disabled for an armed destination; a change would need an update.
      return Promise.resolve(false);
    }
    this.core.store.set({ audio });
    return Promise.resolve(true);
  }

  setSingle(single: boolean) {
    if (single === this.state.single || this.state.busy || this.state.snapshot.armed === true) return;
    this.core.store.set({ single, video: single ? enterSingle(this.state.video) : this.state.video });
  }
}
