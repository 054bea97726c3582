import { COUNT, nameOf } from './table';
import type { Level, LogEntry, Port, Snapshot } from './types';
import { STATE } from './vocabulary';

export const LOG_CAP = 120;
/** The page's own state for a live leg whose reports stopped. */
export const NO_DATA = 'Sin datos';
/** A live report older than this means the leg stopped reporting. */
export const REPORT_STALE_MS = 3500;

export interface Absorbed {
  snapshot: Snapshot;
  /** New log lines, oldest first. */
  lines: { level: Level; text: string }[];
}

const on = (v: unknown): boolean => v === true;

export function portOf(s: Snapshot, i: number): Port | undefined {
  const p = s.ports?.[String(i)];
  return p && typeof p === 'object' ? p : undefined;
}

/** What is left after a failed `status` call. */
export function offlineSnapshot(previous: Snapshot): Snapshot {
  return { armed: previous.armed, offline: true };
}

// Shows a leg whose live reports stopped as "Sin datos" at 0 kbps, without waiting for
// the engine to notice.
function withStaleLegs(s: Snapshot): Snapshot {
  const now = s.now;
  if (typeof now !== 'number' || !s.ports || typeof s.ports !== 'object') return s;
  let ports: Record<string, Port> | null = null;
  for (const [key, port] of Object.entries(s.ports)) {
    if (!port || port.state !== STATE.live || typeof port.at !== 'number') continue;
    if (now - port.at <= REPORT_STALE_MS) continue;
    ports ??= { ...s.ports };
    ports[key] = { ...port, state: NO_DATA, rate: 0 };
  }
  return ports ? { ...s, ports } : s;
}

/**
 * Takes a fresh snapshot in: adds the page's own fields, applies the stale-report rule
 * and lists what the telemetry log gains, in the order the rules are checked.
 */
export function absorb(previous: Snapshot, raw: Snapshot): Absorbed {
  const obsLost = !on(raw.obs) && (on(previous.obs) || on(previous.obsLost));
  const base: Snapshot = { ...raw, offline: false, obsLost };
  const lines: Absorbed['lines'] = [];
  const add = (level: Level, text: string) => lines.push({ level, text });
  const became = (key: 'stalled' | 'signalLost' | 'obsLost' | 'reconnecting') =>
    !on(previous[key]) && on(base[key]);

  if (became('stalled')) add('Error', 'Sin video durante más de 3,5 segundos');
  if (became('signalLost')) add('Error', 'Conexión RTMP perdida');
  if ((on(previous.signalLost) && on(base.input)) || (on(previous.stalled) && !on(base.stalled) && on(base.input))) {
    add('Info', 'Señal recuperada');
  }
  const held = (x: Snapshot) => Boolean(x.hold && typeof x.hold === 'object');
  if (!held(previous) && held(base)) add('Aviso', 'Señal perdida · manteniendo destinos con la imagen de espera');
  if (held(previous) && !held(base)) {
    if (on(base.input)) add('Info', 'OBS de vuelta · destinos mantenidos sin corte');
    else if (on(base.armed)) add('Error', 'Límite sin señal alcanzado · destinos detenidos');
  }
  if (became('obsLost')) add('Aviso', 'Control de OBS desconectado');
  if (became('reconnecting') && on(base.obs)) add('Aviso', 'OBS reconectando');
  const snapshot = withStaleLegs(base);
  if (on(previous.obs) !== on(snapshot.obs)) {
    add(on(snapshot.obs) ? 'Info' : 'Aviso', on(snapshot.obs) ? 'OBS conectado' : 'Esperando OBS');
  }
  // The first snapshot after start or an outage has nothing to compare a transition with.
  const compared = typeof previous.now === 'number';
  if (compared && snapshot.transition !== undefined && snapshot.transition !== previous.transition) {
    add('Info', 'Transición finalizada');
  }
  if (on(previous.input) !== on(snapshot.input)) {
    add('Info', on(snapshot.input) ? 'Entrada activa' : 'Entrada finalizada');
  }
  for (let i = 0; i < COUNT; i++) {
    const state = portOf(snapshot, i)?.state;
    if (typeof state !== 'string' || !state || state === portOf(previous, i)?.state) continue;
    const shown = state === STATE.live ? 'Enviando señal' : state;
    add(state === STATE.reconnecting ? 'Aviso' : 'Info', `${nameOf(i)} · ${shown}`);
  }
  return { snapshot, lines };
}

const two = (n: number) => String(n).padStart(2, '0');

export function timeOfDay(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** The log with new lines (oldest first) added on top, newest first, capped. */
export function appendLog(log: LogEntry[], lines: { level: Level; text: string }[], time: string): LogEntry[] {
  if (lines.length === 0) return log;
  const fresh = lines.map((l) => ({ time, ...l })).reverse();
  return [...fresh, ...log].slice(0, LOG_CAP);
}

export const logLine = (e: LogEntry): string => `${e.time}\u3000${e.level}\u3000${e.text}`;

export function filterLog(log: LogEntry[], filter: Level | 'Todos'): LogEntry[] {
  return filter === 'Todos' ? log : log.filter((e) => e.level === filter);
}
