// The page's controller: the store, the poll, the command wrapper and the actions by area,
// put together. The rules themselves are pure functions in model/.
import { invoke as bridgeInvoke } from '../bridge';
import type { Audio, Level, PageState, Running, Video } from '../model/types';
import { AccountActions } from './accounts';
import { Commands, type Core, type Invoke } from './command';
import { LiveActions } from './live';
import { ObsActions } from './obs';
import { Poller } from './poll';
import { PageStore, type Store, pageStorage } from './store';

export { POLL_MS } from './poll';
export { SELECTION_KEY, initialState, type Store } from './store';
export type { Invoke } from './command';

export class Controller {
  readonly store: PageStore;
  readonly live: LiveActions;
  readonly accounts: AccountActions;
  readonly obs: ObsActions;
  private readonly poller: Poller;
  private readonly commands: Commands;

  constructor(invoke: Invoke = bridgeInvoke, clock: () => Date = () => new Date(), storage: Store | null = pageStorage()) {
    this.store = new PageStore(clock, storage);
    this.commands = new Commands(this.store);
    const core: Core = {
      store: this.store,
      invoke,
      run: (...args) => this.commands.run(...args),
      poll: () => this.poller.poll(),
    };
    this.live = new LiveActions(core);
    this.accounts = new AccountActions(core, this.live);
    this.obs = new ObsActions(core);
    this.poller = new Poller(this.store, invoke, (snapshot, before) => {
      this.live.follow(snapshot);
      this.obs.taken(snapshot, before);
    });
  }

  get state(): PageState {
    return this.store.state;
  }

  subscribe = (listener: () => void) => this.store.subscribe(listener);
  log = (level: Level, text: string) => this.store.log(level, text);
  run = (action: () => Promise<void>, failure?: (word: unknown) => string, running: Running | null = null) =>
    this.commands.run(action, failure, running);

  start = () => this.poller.start();
  stop = () => this.poller.stop();
  poll = () => this.poller.poll();

  mainButton = () => this.live.mainButton();
  endNow = () => this.live.endNow();
  setHoldLimit = (seconds: number) => this.live.setHoldLimit(seconds);
  toggle = (i: number) => this.live.toggle(i);
  setVideo = (i: number, mode: Video) => this.live.setVideo(i, mode);
  choosePlatform = (i: number) => this.live.choosePlatform(i);
  setAudio = (i: number, choice: Audio) => this.live.setAudio(i, choice);
  setSingle = (single: boolean) => this.live.setSingle(single);

  openPanel = (i: number) => this.accounts.openPanel(i);
  closePanel = () => this.accounts.closePanel();
  connect = (i: number) => this.accounts.connect(i);
  portal = (i: number) => this.accounts.portal(i);
  signIn = (i: number, client: string, secret: string) => this.accounts.signIn(i, client, secret);
  chooseEvent = (video: string) => this.accounts.chooseEvent(video);
  save = (i: number, url: string, key: string) => this.accounts.save(i, url, key);
  stopFromPanel = () => this.accounts.stopFromPanel();
  retry = () => this.accounts.retry();

  probe = () => this.obs.probe();
  chooseTrack = (track: number) => this.obs.chooseTrack(track);
  applyTrack = () => this.obs.applyTrack();

  setFilter = (filter: Level | 'Todos') => this.store.set({ filter });
}
