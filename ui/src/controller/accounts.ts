// Accounts and settings: the panels, sign-in, the YouTube event, saving a destination or
// OBS, and start-up's keyring retry.
import { googleSignIn, hasEvents } from '../model/derive';
import { OBS, SAID, YOUTUBE, messageFor, nameOf } from '../model/table';
import type { Account } from '../model/types';
import type { Core } from './command';
import type { LiveActions } from './live';

export class AccountActions {
  constructor(
    private readonly core: Core,
    private readonly live: LiveActions,
  ) {}

  private get state() {
    return this.core.store.state;
  }

  /** Opens a settings panel with an empty message line: an earlier result belongs to the page. */
  openPanel(i: number) {
    this.core.store.set({ panel: i, message: '' });
  }

  closePanel() {
    this.core.store.set({ panel: -1 });
  }

  private setAccount(i: number, account: Account) {
    this.core.store.set({ accounts: this.state.accounts.map((a, k) => (k === i ? account : a)) });
  }

  connect(i: number) {
    this.openPanel(i);
    // Without a Google client in this build the panel leads to the manual fields instead.
    if (i === YOUTUBE) return googleSignIn(this.state.snapshot) ? this.signIn(YOUTUBE, '', '') : Promise.resolve(true);
    if (i >= 1 && i <= 6) return this.portal(i);
    return Promise.resolve(true);
  }

  portal(i: number) {
    return this.core.run(async () => {
      await this.core.invoke('portal', { i });
    });
  }

  signIn(i: number, client: string, secret: string) {
    const { store, invoke } = this.core;
    return this.core.run(async () => {
      const record = ((await invoke('oauth', { i, client, secret })) ?? {}) as Account;
      this.setAccount(i, record);
      if (i === YOUTUBE) store.set({ ytPending: hasEvents(record), probes: [] });
      const name = nameOf(i);
      const message = record.ready
        ? SAID.linkedReady(name)
        : hasEvents(record)
          ? SAID.linkedChooseEvent
          : SAID.linkedNeedsKey;
      store.set({ panel: -1 });
      store.say(message);
      store.log('Info', SAID.linkedLog(name));
    });
  }

  chooseEvent(video: string) {
    const { store, invoke } = this.core;
    return this.core.run(async () => {
      const event = ((await invoke('yt_select', { video })) ?? {}) as { title?: string; privacy?: string };
      store.set({ ytPending: false, probes: [] });
      this.setAccount(YOUTUBE, { ...this.state.accounts[YOUTUBE], title: event.title, status: SAID.eventKeySaved });
      store.say(SAID.eventChosen(event.title ?? '', event.privacy ?? ''));
    });
  }

  save(i: number, url: string, key: string) {
    const { store, invoke } = this.core;
    const saving = async () => {
      await invoke('configure', { i, url: i === OBS ? '' : url, key });
      store.set({ panel: -1, probes: [] });
      if (i < OBS) this.setAccount(i, { ...this.state.accounts[i], status: SAID.keySaved });
      if (i === YOUTUBE) store.set({ ytPending: false });
      store.log('Info', SAID.configuredLog(nameOf(i)));
      store.say(SAID.saved);
    };
    return this.core.run(saving, messageFor, i === OBS ? 'obs' : 'save');
  }

  stopFromPanel() {
    this.closePanel();
    return this.core.run(() => this.live.plan('stop', this.state.video), messageFor, 'stop');
  }

  /** Runs start-up's keyring step again; the status then shows how it went. */
  retry() {
    return this.core.run(async () => {
      await this.core.invoke('retry');
      await this.core.poll();
    });
  }
}
