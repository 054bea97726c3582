// What the page shows, derived from the last snapshot and the page's own state.
import { AUDIO_LABELS, COUNT, NO_AUDIO, YOUTUBE, indexes, nameOf, tableText } from './table';
import { NO_DATA, portOf } from './telemetry';
import { STATE } from './vocabulary';
import type { Account, Audio, PageState, Port, Running, Snapshot, Tone, Video, YouTubeEvent } from './types';
import { isSelected, selectedCount, singleChoice } from './selection';

const on = (v: unknown): boolean => v === true;
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export const LIVE = STATE.live;
export const RECONNECTING = STATE.reconnecting;

/** Destinations that count for the heading and the figures: selected while armed with input,
 * or while the legs hold the hold picture. */
export function counted(s: Snapshot, video: readonly Video[]): number[] {
  if (!on(s.armed) || (!on(s.input) && !holding(s))) return [];
  return indexes().filter((i) => isSelected(video, i));
}

export const liveOnes = (s: Snapshot, video: readonly Video[]): number[] =>
  counted(s, video).filter((i) => portOf(s, i)?.state === LIVE);

export const reconnectingOnes = (s: Snapshot, video: readonly Video[]): number[] =>
  counted(s, video).filter((i) => portOf(s, i)?.state === RECONNECTING);

export interface Heading {
  text: string;
  warning: boolean;
}

/** The hold in the snapshot, when the legs hold: its end on the engine's clock. */
export function holdUntil(s: Snapshot): number | null {
  const h = s.hold;
  return h && typeof h === 'object' && typeof h.until === 'number' ? h.until : null;
}

export const holding = (s: Snapshot): boolean => holdUntil(s) !== null;

/** The time the hold has left, M:SS, counting down with the engine's clock. */
export function holdLeft(s: Snapshot): string {
  const until = holdUntil(s);
  const now = num(s.now);
  if (until === null || now === null) return '';
  const seconds = Math.max(0, Math.ceil((until - now) / 1000));
  return `${Math.floor(seconds / 60)}:${two(seconds % 60)}`;
}

export const HOLD_HEADING = 'Señal perdida · manteniendo destinos';

export function heading(s: Snapshot, video: readonly Video[]): Heading {
  const obsReconnecting = on(s.obs) && on(s.reconnecting);
  const reconnecting = reconnectingOnes(s, video).length > 0;
  const warning =
    on(s.offline) || on(s.signalLost) || on(s.stalled) || Boolean(s.fault) || obsReconnecting || reconnecting || on(s.obsLost);
  const text = (() => {
    if (on(s.offline)) return 'Panel sin conexión';
    if (s.fault) return 'Error de inicio';
    if (on(s.stalled)) return 'Video interrumpido';
    if (holding(s)) return `${HOLD_HEADING} · ${holdLeft(s)}`;
    if (on(s.signalLost)) return 'Señal perdida';
    if (obsReconnecting) return 'OBS reconectando';
    if (reconnecting) return 'Reconectando salidas';
    if (on(s.armed) && !on(s.input)) return 'Esperando señal';
    const sel = counted(s, video);
    if (sel.length > 0) {
      return sel.every((i) => portOf(s, i)?.state === LIVE) ? 'Enviando señal' : 'Conectando destinos';
    }
    if (on(s.input)) return 'Señal local activa';
    if (on(s.obsLost)) return 'Control OBS desconectado';
    return 'Estudio local';
  })();
  return { text, warning };
}

const two = (n: number) => String(n).padStart(2, '0');

/** "Tiempo de señal": whole seconds since the input started, HH:MM:SS, hours not wrapped. */
export function signalClock(s: Snapshot): string {
  const now = num(s.now);
  const since = num(s.since);
  const seconds = on(s.input) && now !== null && since !== null ? Math.max(0, Math.floor((now - since) / 1000)) : 0;
  const h = Math.floor(seconds / 3600);
  return `${two(h)}:${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}`;
}

// --- bitrate scope --------------------------------------------------------------------------

export const SCOPE_SAMPLES = 40;

/** One sample per new whole second of the engine's clock while there is input. */
export function sampleScope(history: number[], second: number | null, s: Snapshot): { history: number[]; second: number | null } {
  if (!on(s.input)) return { history: [], second: null };
  const now = num(s.now);
  if (now === null) return { history, second };
  const current = Math.floor(now / 1000);
  if (current === second) return { history, second };
  const sample = on(s.stalled) ? 0 : num(s.inRate) ?? 0;
  return { history: [...history, sample].slice(-SCOPE_SAMPLES), second: current };
}

/** The curve on a 100 × 32 box, newest sample at the right edge. */
export function scopePoints(history: readonly number[]): [number, number][] {
  const count = history.length;
  const top = Math.max(1, ...history);
  return history.map((sample, k) => [(100 * (SCOPE_SAMPLES - count + k)) / (SCOPE_SAMPLES - 1), 29 - (26 * sample) / top]);
}

export const SCOPE_GUIDES = [8, 18, 29] as const;

// --- figures --------------------------------------------------------------------------------

export interface Figure {
  label: string;
  value: string;
  unit: string;
  caption: string;
  warning: boolean;
}

const DASH = '—';
const decimals = (n: number, d: number) => n.toFixed(d).replace('.', ',');
const whole = (n: number | null) => (n === null ? DASH : String(Math.round(n)));

export function figures(s: Snapshot, video: readonly Video[]): Figure[] {
  const input = on(s.input);
  const stalled = on(s.stalled);
  const obs = on(s.obs);
  const frames = stalled ? 0 : input ? num(s.inFps) : obs && num(s.fps) !== null ? Math.round(num(s.fps)!) : null;
  const rateIn = input ? (stalled ? 0 : num(s.inRate)) : null;
  const live = liveOnes(s, video);
  const upload = live.length > 0 ? live.reduce((sum, i) => sum + (num(portOf(s, i)?.rate) ?? 0), 0) : null;
  const lost = obs && on(s.live) ? num(s.lost) : null;
  const total = num(s.total);
  const cpu = obs ? num(s.cpu) : null;
  return [
    { label: 'Fotogramas', value: whole(frames), unit: 'FPS', caption: input ? 'Entrada RTMP' : 'Renderizado OBS', warning: false },
    { label: 'Entrada', value: whole(rateIn), unit: 'kbps', caption: 'Audio y video', warning: false },
    {
      label: 'Subida total',
      value: whole(upload),
      unit: 'kbps',
      caption: `${live.length} de ${selectedCount(video)} salidas activas`,
      warning: false,
    },
    {
      label: 'Perdidos en OBS',
      value: whole(lost),
      unit: 'cuadros',
      caption:
        lost !== null && total !== null && total > 0 ? `${decimals((lost * 100) / total, 2)} % del total` : 'Durante la emisión',
      warning: lost !== null && lost > 0,
    },
    { label: 'CPU de OBS', value: cpu === null ? DASH : decimals(cpu, 1), unit: '%', caption: 'Proceso OBS', warning: false },
  ];
}

// --- level meters ---------------------------------------------------------------------------

export interface Reading {
  db: number;
  text: string;
}

export const FLOOR_DB = -96;

/** One destination's level, or null when it is not live. */
export function reading(port: Port | undefined, now: number | null): Reading | null {
  if (!port || port.state !== LIVE) return null;
  const audioAt = num(port.audioAt);
  if (audioAt === null || now === null || now - audioAt > 1200) return { db: FLOOR_DB, text: 'Sin pista' };
  const levelAt = num(port.levelAt);
  const db = num(port.db);
  if (levelAt === null || now - levelAt > 900 || db === null) return { db: FLOOR_DB, text: 'Midiendo…' };
  return { db, text: db <= -60 ? 'Silencio' : `${Math.round(db)} dBFS` };
}

export const fill = (db: number): number => Math.min(100, Math.max(0, ((db + 60) * 100) / 60));

export interface Meter {
  text: string;
  fill: number;
  muted: boolean;
}

const IDLE: Meter = { text: 'En espera', fill: 0, muted: false };

/** The loudest of several destinations. */
export function loudest(s: Snapshot, which: readonly number[]): Meter {
  const now = num(s.now);
  let best: Reading | null = null;
  for (const i of which) {
    const r = reading(portOf(s, i), now);
    if (r && (!best || r.db > best.db)) best = r;
  }
  return best ? { text: best.text, fill: fill(best.db), muted: false } : IDLE;
}

export function cardMeter(s: Snapshot, i: number, audio: Audio): Meter {
  if (audio === NO_AUDIO) return { text: 'Silenciado', fill: 0, muted: true };
  return loudest(s, [i]);
}

export const monitorMeter = (s: Snapshot, video: readonly Video[]): Meter => loudest(s, liveOnes(s, video));

// --- OBS audio track ------------------------------------------------------------------------

export const trackUsable = (s: Snapshot, trackBusy: boolean): boolean =>
  on(s.obs) && !on(s.armed) && !on(s.input) && !on(s.live) && !trackBusy;

/** OBS is connected and nothing is being sent: the moment to read its current track. */
export const obsIdle = (s: Snapshot): boolean => on(s.obs) && !on(s.armed) && !on(s.input) && !on(s.live);

export function trackCaption(s: Snapshot, message: string): string {
  if (!on(s.obs)) return 'Conecta OBS para elegir la pista de origen.';
  if (on(s.armed) || on(s.input) || on(s.live)) return 'La pista de origen se elige antes de emitir.';
  return message || 'La misma pista alimenta todos los destinos.';
}

export const trackFailure = (word: unknown): string => tableText(word) ?? 'No se pudo consultar OBS';

// --- health row, notice, main button -------------------------------------------------------

export interface Health {
  label: string;
  value: string;
  warning: boolean;
}

export function health(s: Snapshot, busy: boolean, video: readonly Video[]): Health[] {
  const reconnecting = reconnectingOnes(s, video).length > 0;
  const live = liveOnes(s, video).length;
  const engine = on(s.offline) ? 'Sin respuesta' : busy ? 'Procesando' : num(s.now) !== null ? 'Activo' : 'Iniciando';
  const obs = on(s.obs) ? (on(s.reconnecting) ? 'Reconectando' : 'Conectado') : on(s.obsLost) ? 'Conexión perdida' : 'Sin conexión';
  const signalBad = on(s.signalLost) || on(s.stalled);
  const rtmp = signalBad ? 'Sin señal' : on(s.input) ? 'Recibiendo' : on(s.rtmp) ? 'En espera' : 'Inactivo';
  const ffmpeg = reconnecting ? 'Reintentando' : live > 0 ? `${live} en emisión` : 'En espera';
  return [
    { label: 'Motor', value: engine, warning: on(s.offline) },
    { label: 'OBS', value: obs, warning: on(s.obsLost) || (on(s.obs) && on(s.reconnecting)) },
    { label: 'RTMP', value: rtmp, warning: signalBad },
    { label: 'FFmpeg', value: ffmpeg, warning: reconnecting },
  ];
}

export function notice(s: Snapshot, video: readonly Video[]): string | null {
  const reconnecting = reconnectingOnes(s, video);
  if (on(s.offline)) return 'No se reciben datos del motor. Comprueba el estado antes de cerrar la app.';
  if (on(s.signalLost) || on(s.stalled)) return 'Comprueba la salida de video de OBS. El panel espera que regrese la señal.';
  if (reconnecting.length > 0) return `Reintentando la conexión con ${reconnecting.map(nameOf).join(', ')}.`;
  if (on(s.obs) && on(s.reconnecting)) return 'OBS está recuperando la conexión.';
  if (on(s.obsLost)) return 'Se perdió el control de OBS. Reintentando por el puerto 4455.';
  return null;
}

export interface MainButton {
  text: string;
  stop: boolean;
  disabled: boolean;
}

export function mainButton(s: Snapshot, page: Pick<PageState, 'video' | 'single' | 'busy'>): MainButton {
  if (on(s.armed)) return { text: '■\u3000Detener todo', stop: true, disabled: false };
  const none = selectedCount(page.video) === 0;
  let text = '●\u3000Transmitir a todas';
  if (page.single) {
    const one = singleChoice(page.video);
    text = one < 0 ? 'Elige un destino' : `●\u3000Transmitir a ${nameOf(one)}`;
  }
  return { text, stop: false, disabled: page.busy || none };
}

/** The line under the monitor: the last message, else the start-up fault's sentence. */
export function messageLine(message: string, s: Snapshot): string {
  if (message) return message;
  if (!s.fault) return '';
  return tableText(s.fault) ?? 'Operación fallida. Comprueba la configuración.';
}

// --- probe box ------------------------------------------------------------------------------

export function inputLine(s: Snapshot): string {
  if (on(s.stalled)) return 'OBS · Video detenido';
  if (on(s.input)) return 'OBS · Entrada activa';
  return 'OBS · Sin entrada de video';
}

export function probeLines(s: Snapshot, video: readonly Video[], probes: readonly string[]): string[] {
  return probes.slice(0, COUNT).map((probe, i) => {
    const port = portOf(s, i);
    const selected = isSelected(video, i);
    let state = 'Salida desactivada';
    if (selected) {
      const st = port?.state;
      state = st === LIVE ? `Enviando ${num(port?.rate) ?? 0} kbps` : typeof st === 'string' && st ? st : 'En espera';
    }
    const issue = s[`issue${i}`];
    const tail = selected && typeof issue === 'string' && issue ? ` · ${issue}` : '';
    return `${nameOf(i)} · ${state} · ${probe}${tail}`;
  });
}

// --- YouTube event choice -------------------------------------------------------------------

export const hasEvents = (a: Account | undefined): boolean => Array.isArray(a?.events) && a!.events!.length > 0;

export function eventPrompt(a: Account | undefined, pending: boolean): string {
  if (pending) return 'Selecciona el evento';
  return a?.title || 'Cambiar evento';
}

export function localDateTime(time: string | undefined): string {
  if (!time) return '';
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return time;
  const date = `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}`;
  return `${date} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export const eventLabel = (e: YouTubeEvent): string =>
  `${e.title ?? ''} · ${localDateTime(e.time)} · ${e.privacy ?? ''}`;

// --- destination cards ----------------------------------------------------------------------

export interface Card {
  state: string;
  live: boolean;
  link: string;
  rate: string;
  lost: string;
  account: string;
  warning: boolean;
  /** Why a selected leg is not live (the engine's issue label), else "". */
  issue: string;
}

const WARNING_STATES: readonly string[] = [STATE.reconnecting, STATE.rejected, STATE.noVideo, NO_DATA];

export function card(s: Snapshot, i: number, video: readonly Video[], account: Account | undefined): Card {
  const port = portOf(s, i);
  const live = port?.state === LIVE;
  const st = port?.state;
  const state = live ? 'Enviando señal' : typeof st === 'string' && st ? st : isSelected(video, i) ? 'Seleccionado' : STATE.paused;
  // After a restart the page knows no account, but the engine says the record is there.
  const status = account?.status || (isSaved(s, i) ? 'Clave guardada' : '');
  const parts = [account?.email, account?.title, status].filter((x): x is string => typeof x === 'string' && x !== '');
  return {
    state,
    live,
    link: live ? '▣ RTMPS · TLS' : 'RTMPS · 443',
    rate: live ? `${num(port?.rate) ?? 0} kbps` : '— kbps',
    lost: live ? `${num(port?.lost) ?? 0} perdidos` : '— perdidos',
    account: parts.join(' · '),
    issue: !live && isSelected(video, i) && typeof s[`issue${i}`] === 'string' ? (s[`issue${i}`] as string) : '',
    warning: WARNING_STATES.includes(state),
  };
}

export const audioLabel = (a: Audio): string => AUDIO_LABELS[a];
export const youtubeSelected = (video: readonly Video[]): boolean => isSelected(video, YOUTUBE);

// --- what the engine says about records and sign-in -----------------------------------------

/** The engine holds a saved record for destination `i`. */
export const isSaved = (s: Snapshot, i: number): boolean => Array.isArray(s.saved) && s.saved[i] === true;

/** This build can sign in to Google; until the engine says so, it cannot. */
export const googleSignIn = (s: Snapshot): boolean => on(s.googleClient);

// --- first-day guidance ---------------------------------------------------------------------

export const OBS_FIRST =
  'Primero configura OBS: pulsa «Configurar OBS» e introduce la contraseña de su servidor WebSocket.';

/**
 * The sentence for a failed start. A missing key while OBS is not connected is most often
 * OBS's own password (the start needs OBS before anything is sent), so say that first.
 */
export function startFailure(word: unknown, s: Snapshot): string {
  if (word === 'EMPTY' && !on(s.obs)) return OBS_FIRST;
  return tableText(word) ?? 'Operación fallida. Comprueba la configuración.';
}

/** Why the main button cannot be pressed, or '' when it can (or is busy with something). */
export function mainReason(s: Snapshot, page: Pick<PageState, 'video' | 'single' | 'busy'>): string {
  if (on(s.armed) || page.busy || selectedCount(page.video) > 0) return '';
  const obs = on(s.obs) ? '' : ' y configura OBS';
  return page.single
    ? `Elige la plataforma de destino${obs} para transmitir.`
    : `Activa al menos un destino en «Destinos»${obs} para transmitir.`;
}

const PROGRESS: Record<Running, string> = {
  start: 'Iniciando emisión…',
  stop: 'Deteniendo emisión…',
  update: 'Actualizando destinos…',
  save: 'Validando servidor…',
  obs: 'Configurando OBS…',
};

export const progressText = (running: Running | null): string => (running ? PROGRESS[running] : '');

export interface Line {
  text: string;
  tone: Tone | 'progress';
}

/** The message line: what runs now, else the last result or failure, else the start-up fault. */
export function messageView(page: Pick<PageState, 'message' | 'tone' | 'running' | 'snapshot'>): Line {
  if (page.running) return { text: progressText(page.running), tone: 'progress' };
  if (page.message) return { text: page.message, tone: page.tone };
  const text = messageLine('', page.snapshot);
  return { text, tone: 'error' };
}

/** How a probe result reads: the server answered, a fault, or only not set up on an unused destination. */
export function probeTone(probe: string, selected: boolean): 'ok' | 'error' | 'idle' {
  if (probe.startsWith('RTMPS conectado') || probe.startsWith('YouTube recibe datos')) return 'ok';
  if (!selected && probe === 'Falta configurar el destino') return 'idle';
  return 'error';
}
