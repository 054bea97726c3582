import { describe, expect, test } from 'vitest';
import { LOG_CAP, absorb, appendLog, filterLog, logLine, offlineSnapshot } from '../src/model/telemetry';
import type { Snapshot } from '../src/model/types';

const base: Snapshot = { now: 10_000, armed: false, obs: false, rtmp: true, stalled: false, ports: {} };
const texts = (prev: Snapshot, next: Snapshot) => absorb(prev, next).lines.map((l) => `${l.level}:${l.text}`);

describe('telemetry rules, one at a time', () => {
  const cases: [string, Snapshot, Snapshot, string[]][] = [
    ['stalled became true', { ...base, input: true }, { ...base, input: true, stalled: true }, ['Error:Sin video durante más de 3,5 segundos']],
    ['signal lost', { ...base, input: true }, { ...base, input: false, signalLost: true }, ['Error:Conexión RTMP perdida', 'Info:Entrada finalizada']],
    ['back after a lost signal', { ...base, signalLost: true }, { ...base, input: true }, ['Info:Señal recuperada', 'Info:Entrada activa']],
    ['back after a stall', { ...base, input: true, stalled: true }, { ...base, input: true, stalled: false }, ['Info:Señal recuperada']],
    ['a stall ending without input is no recovery', { ...base, input: true, stalled: true }, { ...base, input: false }, ['Info:Entrada finalizada']],
    ['OBS control lost', { ...base, obs: true }, { ...base, obs: false }, ['Aviso:Control de OBS desconectado', 'Aviso:Esperando OBS']],
    ['OBS reconnecting', { ...base, obs: true }, { ...base, obs: true, reconnecting: true }, ['Aviso:OBS reconectando']],
    ['reconnecting without OBS is not logged', { ...base }, { ...base, reconnecting: true }, []],
    ['OBS connected', base, { ...base, obs: true }, ['Info:OBS conectado']],
    ['transition', { ...base, transition: 1 }, { ...base, transition: 2 }, ['Info:Transición finalizada']],
    ['input started', base, { ...base, input: true }, ['Info:Entrada activa']],
    ['nothing changed', base, { ...base, now: 10_150 }, []],
    [
      'the legs hold',
      { ...base, armed: true, input: true },
      { ...base, armed: true, input: false, signalLost: true, hold: { since: 10_000, until: 310_000 } },
      ['Error:Conexión RTMP perdida', 'Aviso:Señal perdida · manteniendo destinos con la imagen de espera', 'Info:Entrada finalizada'],
    ],
    [
      'OBS back during the hold',
      { ...base, armed: true, signalLost: true, hold: { since: 1, until: 2 } },
      { ...base, armed: true, input: true, hold: null },
      ['Info:Señal recuperada', 'Info:OBS de vuelta · destinos mantenidos sin corte', 'Info:Entrada activa'],
    ],
    [
      'the hold limit passes',
      { ...base, armed: true, signalLost: true, hold: { since: 1, until: 2 } },
      { ...base, armed: true, signalLost: true, hold: null },
      ['Error:Límite sin señal alcanzado · destinos detenidos'],
    ],
    ['a stop during the hold is the stop\'s to log', { ...base, armed: true, hold: { since: 1, until: 2 } }, { ...base, hold: null }, []],
  ];
  test.each(cases)('%s', (_, prev, next, expected) => {
    expect(texts(prev, next)).toEqual(expected);
  });
});

test('the rules log in their fixed order when everything happens at once', () => {
  const prev: Snapshot = { ...base, obs: true, input: true, stalled: false, transition: 1, ports: { 0: { state: 'Conectando', at: 9_900 } } };
  const next: Snapshot = {
    ...base,
    obs: false,
    input: false,
    stalled: true,
    signalLost: true,
    transition: 2,
    ports: { 0: { state: 'Reconectando', at: 10_000 }, 4: { state: 'En directo', at: 10_000, rate: 2500 } },
  };
  expect(texts(prev, next)).toEqual([
    'Error:Sin video durante más de 3,5 segundos',
    'Error:Conexión RTMP perdida',
    'Aviso:Control de OBS desconectado',
    'Aviso:Esperando OBS',
    'Info:Transición finalizada',
    'Info:Entrada finalizada',
    'Aviso:YouTube · Reconectando',
    'Info:Twitch · Enviando señal',
  ]);
});

test('obsLost holds while OBS stays away and ends when it is back', () => {
  const a = absorb({ ...base, obs: true }, { ...base, obs: false }).snapshot;
  expect(a.obsLost).toBe(true);
  const b = absorb(a, { ...base, obs: false }).snapshot;
  expect(b.obsLost).toBe(true);
  expect(absorb(b, { ...base, obs: false }).lines).toEqual([]);
  expect(absorb(b, { ...base, obs: true }).snapshot.obsLost).toBe(false);
  expect(absorb({}, { ...base, obs: false }).snapshot.obsLost).toBe(false);
});

describe('a live report older than 3.5 s shows "Sin datos" at 0 kbps', () => {
  const live = (at: number): Snapshot => ({ ...base, now: 20_000, ports: { 2: { state: 'En directo', at, rate: 4000, lost: 1 } } });
  test.each([
    [16_400, 'Sin datos', 0],
    [16_500, 'En directo', 4000],
    [19_999, 'En directo', 4000],
  ])('report at %i', (at, state, rate) => {
    const { snapshot } = absorb({ ...base, ports: {} }, live(at));
    expect(snapshot.ports?.['2']?.state).toBe(state);
    expect(snapshot.ports?.['2']?.rate).toBe(rate);
  });
  test('and logs the change like any other state', () => {
    const prev = absorb({}, live(19_000)).snapshot;
    expect(texts(prev, live(16_400))).toEqual(['Info:Instagram · Sin datos']);
  });
});

test('a failed poll keeps only armed and marks the page offline', () => {
  expect(offlineSnapshot({ ...base, armed: true, input: true, obs: true })).toEqual({ armed: true, offline: true });
});

test('the log is newest first, capped at 120, filtered by level and joined by ideographic spaces', () => {
  let log = appendLog([], [{ level: 'Info', text: 'uno' }, { level: 'Error', text: 'dos' }], '10:00:00');
  expect(log.map((e) => e.text)).toEqual(['dos', 'uno']);
  for (let i = 0; i < 200; i++) log = appendLog(log, [{ level: i % 2 ? 'Aviso' : 'Info', text: `n${i}` }], '10:00:01');
  expect(log).toHaveLength(LOG_CAP);
  expect(log[0]!.text).toBe('n199');
  expect(filterLog(log, 'Aviso').every((e) => e.level === 'Aviso')).toBe(true);
  expect(filterLog(log, 'Todos')).toHaveLength(LOG_CAP);
  expect(logLine(log[0]!)).toBe('10:00:01\u3000Aviso\u3000n199');
});
