import { describe, expect, test } from 'vitest';
import {
  SCOPE_SAMPLES,
  card,
  cardMeter,
  figures,
  heading,
  health,
  mainButton,
  messageLine,
  monitorMeter,
  notice,
  probeLines,
  reading,
  sampleScope,
  scopePoints,
  signalClock,
  trackCaption,
} from '../src/model/derive';
import type { Port, Snapshot, Video } from '../src/model/types';

const none: Video[] = [0, 0, 0, 0, 0, 0, 0, 0];
const yt: Video[] = [1, 0, 0, 0, 0, 0, 0, 0];
const ytTw: Video[] = [1, 0, 0, 0, 2, 0, 0, 0];
const idle: Snapshot = { now: 50_000, armed: false, obs: true, rtmp: true, ports: {} };
const sending: Snapshot = {
  ...idle,
  armed: true,
  input: true,
  since: 40_000,
  inRate: 6000,
  inFps: 60,
  ports: { 0: { state: 'En directo', at: 49_800, rate: 5900 }, 4: { state: 'En directo', at: 49_900, rate: 6100 } },
};

describe('heading: the first that applies', () => {
  const cases: [string, Snapshot, Video[], string, boolean][] = [
    ['offline wins over everything', { ...sending, offline: true, fault: '1935', stalled: true }, ytTw, 'Panel sin conexión', true],
    ['fault', { ...sending, fault: '1935', stalled: true }, ytTw, 'Error de inicio', true],
    ['stalled', { ...sending, stalled: true, signalLost: true }, ytTw, 'Video interrumpido', true],
    ['signal lost', { ...sending, signalLost: true, reconnecting: true }, ytTw, 'Señal perdida', true],
    [
      'holding, with the time left counting down',
      { ...sending, input: false, signalLost: true, hold: { since: 45_000, until: 294_001 } },
      ytTw,
      'Señal perdida · manteniendo destinos · 4:05',
      true,
    ],
    ['the hold at its very end', { ...sending, input: false, signalLost: true, hold: { since: 0, until: 49_000 } }, ytTw, 'Señal perdida · manteniendo destinos · 0:00', true],
    ['OBS reconnecting', { ...sending, reconnecting: true }, ytTw, 'OBS reconectando', true],
    ['reconnecting without OBS is not OBS reconnecting', { ...sending, obs: false, reconnecting: true }, ytTw, 'Enviando señal', false],
    ['a selected destination reconnecting', { ...sending, ports: { 0: { state: 'Reconectando' }, 4: { state: 'En directo', at: 49_900 } } }, ytTw, 'Reconectando salidas', true],
    ['an unselected destination reconnecting does not count', { ...sending, ports: { ...sending.ports, 3: { state: 'Reconectando' } } }, ytTw, 'Enviando señal', false],
    ['armed without input', { ...idle, armed: true }, yt, 'Esperando señal', false],
    ['all selected live', sending, ytTw, 'Enviando señal', false],
    ['one still connecting', { ...sending, ports: { 0: { state: 'En directo', at: 49_900 }, 4: { state: 'Conectando' } } }, ytTw, 'Conectando destinos', false],
    ['input but not armed', { ...idle, input: true }, yt, 'Señal local activa', false],
    ['OBS control lost', { ...idle, obs: false, obsLost: true }, none, 'Control OBS desconectado', true],
    ['nothing going on', idle, none, 'Estudio local', false],
  ];
  test.each(cases)('%s', (_, snap, video, text, warning) => {
    expect(heading(snap, video)).toEqual({ text, warning });
  });
});

test.each([
  [{ input: true, since: 1_000, now: 4_000 }, '00:00:03'],
  [{ input: true, since: 0, now: 3_723_999 }, '01:02:03'],
  [{ input: true, since: 0, now: 360_000_000 }, '100:00:00'],
  [{ input: false, since: 0, now: 9_000 }, '00:00:00'],
] as [Snapshot, string][])('signal clock %o', (snap, text) => {
  expect(signalClock(snap)).toBe(text);
});

describe('figures', () => {
  const values = (snap: Snapshot, video: Video[]) => figures(snap, video).map((f) => `${f.value} ${f.unit} · ${f.caption}`);
  test('while sending', () => {
    expect(values({ ...sending, fps: 59.94, cpu: 12.345, live: true, lost: 3, total: 1200 }, ytTw)).toEqual([
      '60 FPS · Entrada RTMP',
      '6000 kbps · Audio y video',
      '12000 kbps · 2 de 2 salidas activas',
      '3 cuadros · 0,25 % del total',
      '12,3 % · Proceso OBS',
    ]);
  });
  test('while the legs hold, their upload still counts though the input is gone', () => {
    expect(values({ ...sending, input: false, hold: { since: 1, until: 2 } }, ytTw)[2]).toBe('12000 kbps · 2 de 2 salidas activas');
  });
  test('stalled input shows zero frames and zero input', () => {
    const [frames, input] = figures({ ...sending, stalled: true }, ytTw);
    expect([frames!.value, input!.value]).toEqual(['0', '0']);
  });
  test('without input: OBS frames rounded, everything else missing', () => {
    expect(values({ ...idle, fps: 29.97 }, yt)).toEqual([
      '30 FPS · Renderizado OBS',
      '— kbps · Audio y video',
      '— kbps · 0 de 1 salidas activas',
      '— cuadros · Durante la emisión',
      '— % · Proceso OBS',
    ]);
  });
  test('without OBS nothing of OBS is shown; lost frames warn above zero', () => {
    expect(values({ now: 1 }, none)[0]).toBe('— FPS · Renderizado OBS');
    expect(figures({ ...idle, live: true, lost: 0 }, none)[3]!.warning).toBe(false);
    expect(figures({ ...idle, live: true, lost: 1 }, none)[3]!).toMatchObject({ warning: true, caption: 'Durante la emisión' });
  });
  test('a live destination that is not selected does not count', () => {
    expect(figures(sending, yt)[2]!.value).toBe('5900');
    expect(figures({ ...sending, armed: false }, ytTw)[2]!.value).toBe('—');
  });
});

describe('level meters at their thresholds', () => {
  const now = 100_000;
  const port = (p: Port): Port => ({ state: 'En directo', audioAt: now - 100, levelAt: now - 100, db: -20, ...p });
  test.each([
    ['not live', { state: 'Conectando' }, null],
    ['no audio yet', { audioAt: null }, 'Sin pista'],
    ['audio 1201 ms old', { audioAt: now - 1201 }, 'Sin pista'],
    ['audio 1200 ms old', { audioAt: now - 1200 }, '-20 dBFS'],
    ['level 901 ms old', { levelAt: now - 901 }, 'Midiendo…'],
    ['level 900 ms old', { levelAt: now - 900 }, '-20 dBFS'],
    ['no level', { db: null }, 'Midiendo…'],
    ['exactly -60 dB', { db: -60 }, 'Silencio'],
    ['-59.6 dB', { db: -59.6 }, '-60 dBFS'],
    ['-12.4 dB', { db: -12.4 }, '-12 dBFS'],
  ] as [string, Port, string | null][])('%s', (_, p, text) => {
    expect(reading(port(p), now)?.text ?? null).toBe(text);
  });
  test('bar fill', () => {
    const snap = (db: number): Snapshot => ({ now, ports: { 0: port({ db }) } });
    expect([-96, -60, -30, 0, 6].map((db) => cardMeter(snap(db), 0, 0).fill)).toEqual([0, 0, 50, 100, 100]);
  });
  test('"Sin audio" mutes the card whatever the level', () => {
    const snap: Snapshot = { now, ports: { 0: port({ db: -3 }) } };
    expect(cardMeter(snap, 0, 4)).toEqual({ text: 'Silenciado', fill: 0, muted: true });
    expect(cardMeter(snap, 0, 0).text).toBe('-3 dBFS');
    expect(cardMeter({ now, ports: {} }, 0, 0).text).toBe('En espera');
  });
  test('the monitor shows the loudest live destination', () => {
    const snap: Snapshot = { ...sending, now, ports: { 0: port({ db: -30 }), 4: port({ db: -8 }) } };
    expect(monitorMeter(snap, ytTw).text).toBe('-8 dBFS');
    expect(monitorMeter(snap, yt).text).toBe('-30 dBFS');
    expect(monitorMeter({ ...snap, armed: false }, ytTw).text).toBe('En espera');
  });
});

describe('bitrate scope', () => {
  test('one sample per new whole second while there is input, at most 40', () => {
    let h: number[] = [];
    let sec: number | null = null;
    for (let t = 0; t < 60_000; t += 150) {
      ({ history: h, second: sec } = sampleScope(h, sec, { input: true, now: t, inRate: t / 1000 }));
    }
    expect(h).toHaveLength(SCOPE_SAMPLES);
    expect(h[39]).toBeCloseTo(59.1, 5);
    expect(sampleScope(h, sec, { input: true, now: 59_999, inRate: 1 }).history).toBe(h);
    expect(sampleScope(h, sec, { input: true, stalled: true, now: 60_000, inRate: 5 }).history.at(-1)).toBe(0);
    expect(sampleScope(h, sec, { input: true, now: 60_000 }).history.at(-1)).toBe(0);
    expect(sampleScope(h, sec, { input: false, now: 61_000 }).history).toEqual([]);
  });
  test('geometry on the 100 × 32 box', () => {
    const full = Array.from({ length: 40 }, (_, k) => k * 10);
    const pts = scopePoints(full);
    expect(pts[0]).toEqual([0, 29]);
    expect(pts[39]).toEqual([100, 3]);
    const two = scopePoints([0, 500]);
    expect(two[0]![0]).toBeCloseTo((100 * 38) / 39, 10);
    expect(two[1]).toEqual([100, 3]);
    expect(scopePoints([0, 0])).toEqual([
      [(100 * 38) / 39, 29],
      [100, 29],
    ]);
  });
});

test('health row', () => {
  const h = (snap: Snapshot, busy = false, video = ytTw) => health(snap, busy, video).map((x) => x.value);
  expect(h({ offline: true })).toEqual(['Sin respuesta', 'Sin conexión', 'Inactivo', 'En espera']);
  expect(h({}, false)).toEqual(['Iniciando', 'Sin conexión', 'Inactivo', 'En espera']);
  expect(h(idle, true)).toEqual(['Procesando', 'Conectado', 'En espera', 'En espera']);
  expect(h(sending)).toEqual(['Activo', 'Conectado', 'Recibiendo', '2 en emisión']);
  expect(h({ ...sending, reconnecting: true, stalled: true, ports: { 0: { state: 'Reconectando' } } })).toEqual([
    'Activo',
    'Reconectando',
    'Sin señal',
    'Reintentando',
  ]);
  expect(h({ now: 1, obsLost: true, signalLost: true })).toEqual(['Activo', 'Conexión perdida', 'Sin señal', 'En espera']);
});

test('notice, in its order', () => {
  const reco: Snapshot = { ...sending, ports: { 0: { state: 'Reconectando' }, 4: { state: 'Reconectando' } } };
  expect(notice({ ...reco, offline: true }, ytTw)).toBe('No se reciben datos del motor. Comprueba el estado antes de cerrar la app.');
  expect(notice({ ...reco, stalled: true }, ytTw)).toBe('Comprueba la salida de video de OBS. El panel espera que regrese la señal.');
  expect(notice(reco, ytTw)).toBe('Reintentando la conexión con YouTube, Twitch.');
  expect(notice({ ...sending, reconnecting: true }, ytTw)).toBe('OBS está recuperando la conexión.');
  expect(notice({ obsLost: true }, ytTw)).toBe('Se perdió el control de OBS. Reintentando por el puerto 4455.');
  expect(notice(sending, ytTw)).toBeNull();
});

test('main button', () => {
  const b = (snap: Snapshot, video: Video[], single = false, busy = false) => mainButton(snap, { video, single, busy });
  expect(b({ armed: true }, none, false, true)).toEqual({ text: '■\u3000Detener todo', stop: true, disabled: false });
  expect(b(idle, ytTw)).toEqual({ text: '●\u3000Transmitir a todas', stop: false, disabled: false });
  expect(b(idle, none).disabled).toBe(true);
  expect(b(idle, ytTw, false, true).disabled).toBe(true);
  expect(b(idle, none, true)).toMatchObject({ text: 'Elige un destino', disabled: true });
  expect(b(idle, [0, 0, 0, 0, 0, 1, 0, 0], true).text).toBe('●\u3000Transmitir a Kick');
});

test('message line falls back to the start-up fault', () => {
  expect(messageLine('Configuración guardada', { fault: '1935' })).toBe('Configuración guardada');
  expect(messageLine('', { fault: '1935' })).toBe('Puerto 1935 ocupado.');
  expect(messageLine('', { fault: 'VAULT' })).toBe('No se pudo acceder al llavero.');
  expect(messageLine('', { fault: 'ZZZ' })).toBe('Operación fallida. Comprueba la configuración.');
  expect(messageLine('', {})).toBe('');
});

test('probe result lines', () => {
  const snap: Snapshot = {
    ...sending,
    ports: { 0: { state: 'En directo', rate: 5900, at: 49_900 }, 4: { state: 'Reconectando' } },
    issue4: 'Destino rechazado',
    issue1: 'TLS',
  };
  const probes = ['R0', 'R1', 'R2', 'R3', 'R4', 'R5', 'R6', 'R7'];
  const lines = probeLines(snap, [1, 0, 1, 0, 1, 0, 0, 0], probes);
  expect(lines[0]).toBe('YouTube · Enviando 5900 kbps · R0');
  expect(lines[1]).toBe('Facebook · Salida desactivada · R1');
  expect(lines[2]).toBe('Instagram · En espera · R2');
  expect(lines[4]).toBe('Twitch · Reconectando · R4 · Destino rechazado');
  expect(lines).toHaveLength(8);
  expect(probeLines(snap, ytTw, [])).toEqual([]);
});

test('audio track caption', () => {
  expect(trackCaption({ obs: false }, 'x')).toBe('Conecta OBS para elegir la pista de origen.');
  expect(trackCaption({ obs: true, live: true }, 'x')).toBe('La pista de origen se elige antes de emitir.');
  expect(trackCaption({ obs: true }, '')).toBe('La misma pista alimenta todos los destinos.');
  expect(trackCaption({ obs: true }, 'Pista 2 guardada en OBS')).toBe('Pista 2 guardada en OBS');
});

test('a card says why its selected leg is not live, and nothing otherwise', () => {
  const snap: Snapshot = {
    ...sending,
    ports: { 0: { state: 'En directo', at: 49_900, rate: 5900 }, 4: { state: 'Reconectando', at: 49_900 } },
    issue0: 'Comprueba servidor y clave',
    issue4: 'Comprueba servidor y clave',
    issue5: 'Sin video de OBS',
  };
  const video: Video[] = [1, 0, 0, 0, 1, 0, 0, 0];
  expect(card(snap, 4, video, undefined).issue).toBe('Comprueba servidor y clave');
  expect(card(snap, 0, video, undefined).issue).toBe(''); // live again: the old label is history
  expect(card(snap, 5, video, undefined).issue).toBe(''); // switched off
  expect(card({ ...snap, issue4: 7 } as Snapshot, 4, video, undefined).issue).toBe('');
});
