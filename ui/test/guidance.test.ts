// The rules that keep a newcomer from a dead end, and what the page rebuilds after a
// restart or a reload.
import { describe, expect, test } from 'vitest';
import { OBS_FIRST, card, mainReason, messageView, probeTone, startFailure } from '../src/model/derive';
import { fromModes, parseSelection, storedSelection } from '../src/model/selection';
import { SERVER_HINTS, ENTRIES, COUNT } from '../src/model/table';
import type { Audio, Snapshot, Video } from '../src/model/types';

const off: Video[] = [0, 0, 0, 0, 0, 0, 0, 0];
const plain: Audio[] = [0, 0, 0, 0, 0, 0, 0, 0];

describe('the selection rebuilt from the engine’s published modes', () => {
  test.each([
    ['nothing published', [0, 0, 0, 0, 0, 0, 0, 0], plain, { video: off, audio: plain }],
    // 3 = horizontal + mono mix, 10 = vertical + no audio, 2 = vertical as sent.
    ['video and audio of every destination that is on', [0, 3, 0, 0, 10, 2, 0, 0], plain,
      { video: [0, 1, 0, 0, 2, 2, 0, 0], audio: [0, 1, 0, 0, 4, 0, 0, 0] }],
    ['a destination that is off keeps the audio chosen for it', [1, 0, 0, 0, 0, 0, 0, 0], [3, 2, 0, 0, 0, 0, 0, 4],
      { video: [1, 0, 0, 0, 0, 0, 0, 0], audio: [0, 2, 0, 0, 0, 0, 0, 4] }],
  ])('%s', (_, modes, audio, expected) => {
    expect(fromModes(modes, audio as Audio[])).toEqual(expected);
  });
  test.each([
    ['missing', undefined],
    ['seven values', [0, 0, 0, 0, 0, 0, 1]],
    ['a value past 10', [0, 0, 0, 0, 0, 0, 0, 11]],
    ['a fraction', [0, 1.5, 0, 0, 0, 0, 0, 0]],
    ['text', ['1', 0, 0, 0, 0, 0, 0, 0]],
  ])('no selection from %s', (_, modes) => {
    expect(fromModes(modes, plain)).toBeNull();
  });
});

describe('the selection kept between runs', () => {
  test('read back as written', () => {
    const kept = { video: [1, 0, 2, 0, 0, 0, 0, 1] as Video[], audio: [0, 4, 1, 0, 0, 0, 0, 3] as Audio[], single: false };
    expect(parseSelection(storedSelection(kept))).toEqual(kept);
  });
  test('single-platform mode with several kept comes back with none', () => {
    const text = storedSelection({ video: [1, 1, 0, 0, 0, 0, 0, 0], audio: plain, single: true });
    expect(parseSelection(text)).toEqual({ video: off, audio: plain, single: true });
  });
  test.each([
    ['nothing', null],
    ['not JSON', '{video'],
    ['a list', '[1,2]'],
    ['a video mode past 2', JSON.stringify({ video: [3, 0, 0, 0, 0, 0, 0, 0], audio: plain, single: false })],
    ['an audio choice past 4', JSON.stringify({ video: off, audio: [5, 0, 0, 0, 0, 0, 0, 0], single: false })],
    ['another number of destinations', JSON.stringify({ video: [0, 0], audio: [0, 0], single: false })],
    ['no broadcast mode', JSON.stringify({ video: off, audio: plain })],
  ])('ignored: %s', (_, text) => {
    expect(parseSelection(text)).toBeNull();
  });
});

test('a card shows "Clave guardada" when the engine holds the record and the page knows no account', () => {
  const s: Snapshot = { saved: [false, true, false, false, true, false, false, false] };
  expect(card(s, 1, off, {}).account).toBe('Clave guardada');
  expect(card(s, 4, off, undefined).account).toBe('Clave guardada');
  expect(card(s, 2, off, {}).account).toBe('');
  // What this run learned says more, and wins.
  expect(card(s, 1, off, { email: 'a@b.c', status: 'Clave guardada · servidor TLS validado' }).account).toBe(
    'a@b.c · Clave guardada · servidor TLS validado',
  );
  expect(card({ saved: 'yes' }, 1, off, {}).account).toBe('');
});

test.each([
  ['a missing key while OBS is away is OBS’s password', 'EMPTY', { obs: false }, OBS_FIRST],
  ['before the first snapshot too', 'EMPTY', {}, OBS_FIRST],
  ['with OBS connected it is a destination’s key', 'EMPTY', { obs: true }, 'Falta una clave. Configura cada destino seleccionado.'],
  ['other words keep their sentence', 'TLS', { obs: false }, 'No se pudo validar el certificado.'],
  ['and the fallback', 'NOPE', { obs: false }, 'Operación fallida. Comprueba la configuración.'],
])('start failure: %s', (_, word, s, text) => {
  expect(startFailure(word, s as Snapshot)).toBe(text);
});

test.each([
  ['first launch: nothing selected, no OBS', {}, { video: off, single: false, busy: false },
    'Activa al menos un destino en «Destinos» y configura OBS para transmitir.'],
  ['OBS connected', { obs: true }, { video: off, single: false, busy: false },
    'Activa al menos un destino en «Destinos» para transmitir.'],
  ['single-platform mode', { obs: true }, { video: off, single: true, busy: false }, 'Elige la plataforma de destino para transmitir.'],
  ['something selected: the button works', {}, { video: [0, 1, 0, 0, 0, 0, 0, 0] as Video[], single: false, busy: false }, ''],
  ['busy: the progress says it', {}, { video: off, single: false, busy: true }, ''],
  ['armed: the button stops', { armed: true }, { video: off, single: false, busy: false }, ''],
])('main button reason: %s', (_, s, page, text) => {
  expect(mainReason(s as Snapshot, page)).toBe(text);
});

test('the message line: what runs, else the result or failure, else the start-up fault', () => {
  const base = { message: '', tone: 'ok' as const, running: null, snapshot: {} };
  expect(messageView({ ...base, running: 'save', message: 'old' })).toEqual({ text: 'Validando servidor…', tone: 'progress' });
  expect(messageView({ ...base, running: 'start' })).toEqual({ text: 'Iniciando emisión…', tone: 'progress' });
  expect(messageView({ ...base, message: 'Configuración guardada' })).toEqual({ text: 'Configuración guardada', tone: 'ok' });
  expect(messageView({ ...base, message: 'Servidor inaccesible.', tone: 'error' })).toEqual({ text: 'Servidor inaccesible.', tone: 'error' });
  expect(messageView({ ...base, snapshot: { fault: 'VAULT' } })).toEqual({ text: 'No se pudo acceder al llavero.', tone: 'error' });
  expect(messageView(base)).toEqual({ text: '', tone: 'error' });
});

test.each([
  ['RTMPS conectado · Recepción pendiente de confirmar en la plataforma', true, 'ok'],
  ['YouTube recibe datos · Ensayo (en vivo)', true, 'ok'],
  ['YouTube sin datos · Ensayo (en vivo)', true, 'error'],
  ['Conexión fallida · Servidor inaccesible', false, 'error'],
  ['Error de red', true, 'error'],
  ['Falta la clave', true, 'error'],
  ['Falta configurar el destino', true, 'error'],
  ['Falta configurar el destino', false, 'idle'],
])('probe "%s" (selected %s) reads as %s', (probe, selected, tone) => {
  expect(probeTone(probe, selected)).toBe(tone);
});

test('every destination’s server field has an example that is no value of its own', () => {
  expect(SERVER_HINTS).toHaveLength(COUNT);
  for (let i = 0; i < COUNT; i++) {
    const hint = SERVER_HINTS[i]!;
    // An example reads as one, and a pre-filled default is never shown as the example of another.
    expect(hint.startsWith('p. ej. rtmps://') || !hint.includes('://')).toBe(true);
    if (hint.includes('://')) expect(hint).toMatch(/^p\. ej\. rtmps:\/\/[a-z0-9.-]+:443\/[a-z0-9]+$/);
    if (ENTRIES[i]!.server) expect(hint).toBe(`p. ej. ${ENTRIES[i]!.server}`);
  }
});
