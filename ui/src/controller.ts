// The page's state and every user action. Each action is one command call through the
// wrapper in `run`; the rules themselves are pure functions in model/.
import { invoke as bridgeInvoke } from './bridge';
import { googleSignIn, hasEvents, obsIdle, sampleScope, startFailure, trackFailure } from './model/derive';
import {
  choose,
  choosePlatform,
  encodeModes,
  enterSingle,
  fromModes,
  initialAudio,
  initialVideo,
  parseSelection,
  sameList,
  selectedCount,
  storedSelection,
  toggle,
  youtubeGate,
} from './model/selection';
import { loadHold, saveHold } from './model/hold';
import { ENTRIES, OBS, YOUTUBE, messageFor, nameOf } from './model/table';
import { absorb, appendLog, offlineSnapshot, timeOfDay } from './model/telemetry';
import type { Account, Audio, Level, PageState, Running, Snapshot, Video } from './model/types';

export const POLL_MS = 150;

/** Where the selection is kept between runs. */
export const SELECTION_KEY = 'velvane.selection';

/** Local storage as the page uses it; either call may throw (storage disabled). */
export interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function pageStorage(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** A refusal by the page itself, shown with its own sentence instead of the table's. */
class Refusal {
  constructor(readonly text: string) {}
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

export class Controller {
  state: PageState = initialState();
  private listeners = new Set<() => void>();
  private polling: Promise<void> | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private actions = 0;

  constructor(
    private readonly invoke: Invoke = bridgeInvoke,
    private readonly clock: () => Date = () => new Date(),
    private readonly storage: Store | null = pageStorage(),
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

  private set(patch: Partial<PageState>) {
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

  /**
   * While armed the engine's published modes are the selection, whatever this page held
   * (a reload, a second window): a switch press then changes only what it names.
   */
  private follow(snapshot: Snapshot) {
    if (snapshot.armed !== true) return;
    const engine = fromModes(snapshot.modes, this.state.audio);
    if (!engine) return;
    const same = sameList(engine.video, this.state.video) && sameList(engine.audio, this.state.audio);
    const single = this.state.single && selectedCount(engine.video) === 1;
    if (same && single === this.state.single) return;
    this.set({ ...engine, single });
  }

  log(level: Level, text: string) {
    this.set({ log: appendLog(this.state.log, [{ level, text }], timeOfDay(this.clock())) });
  }

  // --- polling ----------------------------------------------------------------------------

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
    let raw: unknown;
    try {
      raw = await this.invoke('status');
    } catch {
      raw = null;
    }
    const before = this.state.snapshot;
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) {
      const snapshot = offlineSnapshot(before);
      this.set({ previous: before, snapshot, ...sampleScope(this.state.history, this.state.second, snapshot) });
      return;
    }
    const { snapshot, lines } = absorb(before, raw as Snapshot);
    this.set({
      previous: before,
      snapshot,
      ...sampleScope(this.state.history, this.state.second, snapshot),
      log: appendLog(this.state.log, lines, timeOfDay(this.clock())),
    });
    this.follow(snapshot);
    if (obsIdle(snapshot) && !obsIdle(before) && !this.state.trackBusy) void this.readTrack();
  }

  // --- the wrapper ------------------------------------------------------------------------

  // Buttons that start commands are disabled while busy; the stop button is not, so a
  // stop can run beside a long sign-in: busy lasts until the last action ends.
  // `running` names a long action, shown where the user acted until it ends.
  async run(
    action: () => Promise<void>,
    failure: (word: unknown) => string = messageFor,
    running: Running | null = null,
  ): Promise<boolean> {
    this.actions += 1;
    this.set({ busy: true, message: '', tone: 'ok', ...(running ? { running } : {}) });
    try {
      await action();
      return true;
    } catch (error) {
      const text = error instanceof Refusal ? error.text : failure(error);
      this.set({ message: text, tone: 'error' });
      this.log('Error', text);
      return false;
    } finally {
      this.actions -= 1;
      this.set({ busy: this.actions > 0, ...(running && this.state.running === running ? { running: null } : {}) });
    }
  }

  /** A result for the message line. */
  private say(message: string) {
    this.set({ message, tone: 'ok' });
  }

  // --- going live -------------------------------------------------------------------------

  private async plan(action: 'start' | 'stop' | 'update', video: Video[]) {
    if (action !== 'stop') {
      const refused = youtubeGate(video, this.state.ytPending);
      if (refused) throw new Refusal(refused);
    }
    this.set({ probes: [] });
    const args: Record<string, unknown> = { action, modes: encodeModes(video, this.state.audio), single: this.state.single };
    if (action === 'start') args.hold = this.state.holdLimit;
    await this.invoke('plan', args);
    await this.poll();
    this.set({ video });
    this.log('Info', action === 'stop' ? 'Salidas detenidas' : 'Destinos actualizados');
  }

  mainButton() {
    const action = this.state.snapshot.armed === true ? 'stop' : 'start';
    const failure = action === 'start' ? (word: unknown) => startFailure(word, this.state.snapshot) : messageFor;
    return this.run(() => this.plan(action, this.state.video), failure, action);
  }

  /** "Terminar emisión" during a hold: the broadcast ends now, as a stop does. */
  endNow() {
    return this.run(() => this.plan('stop', this.state.video));
  }

  setHoldLimit(seconds: number) {
    saveHold(seconds);
    this.set({ holdLimit: seconds });
  }

  private changeVideo(video: Video[]) {
    if (this.state.snapshot.armed === true) return this.run(() => this.plan('update', video), messageFor, 'update');
    this.set({ video });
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
    this.set({ audio });
    return Promise.resolve(true);
  }

  setSingle(single: boolean) {
    if (single === this.state.single || this.state.busy || this.state.snapshot.armed === true) return;
    this.set({ single, video: single ? enterSingle(this.state.video) : this.state.video });
  }

  // --- accounts and settings --------------------------------------------------------------

  /** Opens a settings panel with an empty message line: an earlier result belongs to the page. */
  openPanel(i: number) {
    this.set({ panel: i, message: '' });
  }

  closePanel() {
    this.set({ panel: -1 });
  }

  private setAccount(i: number, account: Account) {
    this.set({ accounts: this.state.accounts.map((a, k) => (k === i ? account : a)) });
  }

  connect(i: number) {
    this.openPanel(i);
    // Without a Google client in this build the panel leads to the manual fields instead.
    if (i === YOUTUBE) return googleSignIn(this.state.snapshot) ? this.signIn(YOUTUBE, '', '') : Promise.resolve(true);
    if (i >= 1 && i <= 6) return this.portal(i);
    return Promise.resolve(true);
  }

  portal(i: number) {
    return this.run(async () => {
      await this.invoke('portal', { i });
    });
  }

  signIn(i: number, client: string, secret: string) {
    return this.run(async () => {
      const record = ((await this.invoke('oauth', { i, client, secret })) ?? {}) as Account;
      this.setAccount(i, record);
      if (i === YOUTUBE) this.set({ ytPending: hasEvents(record), probes: [] });
      const name = nameOf(i);
      const message = record.ready
        ? `${name} vinculada. Verifica el título de la emisión seleccionada.`
        : hasEvents(record)
          ? 'Elige el evento de YouTube antes de enviar la señal.'
          : 'Cuenta vinculada. Configura la clave de emisión.';
      this.set({ panel: -1 });
      this.say(message);
      this.log('Info', `${name} · cuenta vinculada`);
    });
  }

  chooseEvent(video: string) {
    return this.run(async () => {
      const event = ((await this.invoke('yt_select', { video })) ?? {}) as { title?: string; privacy?: string };
      this.set({ ytPending: false, probes: [] });
      this.setAccount(YOUTUBE, { ...this.state.accounts[YOUTUBE], title: event.title, status: 'Clave del evento guardada' });
      this.say(`Destino seleccionado · ${event.title ?? ''} · ${event.privacy ?? ''}`);
    });
  }

  save(i: number, url: string, key: string) {
    const saving = async () => {
      await this.invoke('configure', { i, url: i === OBS ? '' : url, key });
      this.set({ panel: -1, probes: [] });
      if (i < OBS) this.setAccount(i, { ...this.state.accounts[i], status: 'Clave guardada · servidor TLS validado' });
      if (i === YOUTUBE) this.set({ ytPending: false });
      this.log('Info', `${nameOf(i)} configurado`);
      this.say('Configuración guardada');
    };
    return this.run(saving, messageFor, i === OBS ? 'obs' : 'save');
  }

  stopFromPanel() {
    this.closePanel();
    return this.run(() => this.plan('stop', this.state.video), messageFor, 'stop');
  }

  // --- start-up ---------------------------------------------------------------------------

  /** Runs start-up's keyring step again; the status then shows how it went. */
  retry() {
    return this.run(async () => {
      await this.invoke('retry');
      await this.poll();
    });
  }

  // --- probes -----------------------------------------------------------------------------

  probe() {
    return this.run(
      async () => {
        this.set({ probes: [], probing: true });
        try {
          const results = await this.invoke<unknown>('probe_all');
          this.set({ probes: Array.isArray(results) ? results.map((r) => String(r)) : [] });
        } finally {
          this.set({ probing: false });
        }
      },
      () => 'No se pudo comprobar la conexión.',
    );
  }

  // --- OBS audio track --------------------------------------------------------------------

  chooseTrack(track: number) {
    this.set({ track });
  }

  private async readTrack() {
    this.set({ trackBusy: true });
    try {
      const track = Number(await this.invoke('obs_track', { track: 0 }));
      this.set({ track, trackMessage: 'Pista actual del perfil' });
    } catch (error) {
      this.set({ trackMessage: trackFailure(error) });
    } finally {
      this.set({ trackBusy: false });
    }
  }

  applyTrack() {
    const chosen = this.state.track;
    return this.run(async () => {
      this.set({ trackBusy: true });
      try {
        const track = Number(await this.invoke('obs_track', { track: chosen }));
        this.set({ track, trackMessage: `Pista ${track} guardada en OBS` });
      } catch (error) {
        this.set({ trackMessage: trackFailure(error) });
        throw error;
      } finally {
        this.set({ trackBusy: false });
      }
    });
  }

  setFilter(filter: Level | 'Todos') {
    this.set({ filter });
  }
}
