import { expect, test } from 'vitest';
import { choose, choosePlatform, decodeMode, encodeModes, enterSingle, toggle, youtubeGate } from '../src/model/selection';
import { FALLBACK, MESSAGES, messageFor } from '../src/model/table';
import type { Audio, Video } from '../src/model/types';

test('plan mode encoding covers 1 to 10 and decodes back', () => {
  const seen = new Set<number>();
  for (const video of [1, 2] as Video[]) {
    for (const audio of [0, 1, 2, 3, 4] as Audio[]) {
      const [value] = encodeModes([video], [audio]);
      seen.add(value!);
      expect(decodeMode(value!)).toEqual({ video, audio });
    }
  }
  expect([...seen].sort((a, b) => a - b)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  expect(encodeModes([0, 1, 2, 0, 0, 0, 0, 2], [4, 0, 4, 3, 0, 0, 0, 1])).toEqual([0, 1, 10, 0, 0, 0, 0, 4]);
});

const off: Video[] = [0, 0, 0, 0, 0, 0, 0, 0];

test.each([
  ['multi: the switch turns on the default video mode', toggle(off, 2, false), [0, 0, 2, 0, 0, 0, 0, 0]],
  ['multi: others stay on', toggle([1, 0, 0, 0, 0, 0, 0, 0], 4, false), [1, 0, 0, 0, 1, 0, 0, 0]],
  ['multi: the switch turns off', toggle([1, 0, 0, 0, 1, 0, 0, 0], 0, false), [0, 0, 0, 0, 1, 0, 0, 0]],
  ['single: choosing one turns the others off', toggle([1, 0, 0, 0, 0, 0, 0, 0], 3, true), [0, 0, 0, 2, 0, 0, 0, 0]],
  ['single: switching the chosen one off leaves none', toggle([1, 0, 0, 0, 0, 0, 0, 0], 0, true), off],
  ['single: the video select also chooses', choose([1, 0, 0, 0, 1, 0, 0, 0], 4, 2, true), [0, 0, 0, 0, 2, 0, 0, 0]],
  ['multi: the video select changes only its own', choose([1, 0, 0, 0, 1, 0, 0, 0], 4, 2, false), [1, 0, 0, 0, 2, 0, 0, 0]],
  ['platform select picks the default mode', choosePlatform([1, 0, 0, 0, 0, 0, 0, 0], 2), [0, 0, 2, 0, 0, 0, 0, 0]],
  ['platform select keeps a chosen mode', choosePlatform([0, 0, 0, 0, 2, 0, 0, 0], 4), [0, 0, 0, 0, 2, 0, 0, 0]],
  ['platform select cleared', choosePlatform([0, 0, 0, 0, 2, 0, 0, 0], -1), off],
  ['entering single keeps exactly one', enterSingle([0, 0, 0, 0, 0, 0, 2, 0]), [0, 0, 0, 0, 0, 0, 2, 0]],
  ['entering single clears several', enterSingle([1, 0, 0, 0, 0, 0, 2, 0]), off],
] as [string, Video[], Video[]][])('%s', (_, got, expected) => {
  expect(got).toEqual(expected);
});

test('the YouTube event gate', () => {
  const message = 'Selecciona el evento de YouTube o guarda su clave en Ajustes.';
  expect(youtubeGate([1, 0, 0, 0, 0, 0, 0, 0], true)).toBe(message);
  expect(youtubeGate([1, 0, 0, 0, 0, 0, 0, 0], false)).toBeNull();
  expect(youtubeGate([0, 1, 0, 0, 0, 0, 0, 0], true)).toBeNull();
});

test('message table and its fallback', () => {
  expect(Object.keys(MESSAGES)).toHaveLength(24);
  expect(messageFor('URL')).toBe('Se requiere RTMPS por el puerto 443 sin parámetros en el servidor.');
  expect(messageFor('ADVANCED')).toBe('Activa el modo avanzado en Ajustes → Salida de OBS.');
  expect(messageFor('1935')).toBe('Puerto 1935 ocupado.');
  for (const word of ['NETWORK', 'url', 'CALLBACK', 'toString', '__proto__', 'plan: missing key modes', '', null, undefined, 42]) {
    expect(messageFor(word)).toBe(FALLBACK);
  }
});
