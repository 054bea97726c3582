import { describe, expect, test } from 'vitest';
import { Controller } from '../src/controller';
import { startError } from '../src/model/startup';
import type { Snapshot } from '../src/model/types';

const base: Snapshot = { now: 1000, armed: false, obs: false, rtmp: false, ports: {} };

describe("start-up's error view", () => {
  test('each keyring state has its own reason and remedy, with Reintentar', () => {
    const cases: [string | undefined, RegExp, RegExp][] = [
      ['missing', /^Falta el llavero/, /GNOME Keyring o KWallet.*apt install gnome-keyring/],
      ['locked', /bloqueado/, /Pulsa Reintentar y escribe la contraseña del llavero en la ventana/],
      ['failed', /^No se pudo acceder al llavero/, /no deja leer ni guardar/],
      // An engine that names no keyring state: still a remedy, never a bare sentence.
      [undefined, /^No se pudo acceder al llavero/, /Reintentar/],
    ];
    for (const [keyring, title, remedy] of cases) {
      const error = startError({ ...base, fault: 'VAULT', keyring });
      expect(error, String(keyring)).toMatchObject({ retry: true, waiting: false });
      expect(error!.title).toMatch(title);
      expect(error!.remedy).toMatch(remedy);
    }
    const titles = new Set(['missing', 'locked', 'failed'].map((k) => startError({ ...base, fault: 'VAULT', keyring: k })!.title));
    expect(titles.size).toBe(3);
  });

  test('waiting for the keyring is no error and offers no retry; nothing without a fault', () => {
    expect(startError(base)).toBeNull();
    expect(startError({ ...base, rtmp: true })).toBeNull();
    expect(startError({ ...base, keyring: 'waiting' })).toMatchObject({ waiting: true, retry: false });
    // A retry under way: the old fault may still be in a snapshot read just before.
    expect(startError({ ...base, fault: 'VAULT', keyring: 'waiting' })).toMatchObject({ retry: false });
  });

  test('other start-up faults say what to do, without a retry that cannot help', () => {
    expect(startError({ ...base, fault: '1935' })).toMatchObject({ title: 'Puerto 1935 ocupado.', retry: false });
    expect(startError({ ...base, fault: '1935' })!.remedy).toMatch(/Ciérralo y vuelve a abrir Velvane/);
    expect(startError({ ...base, fault: 'STATE' })!.title).toBe('No se pudo leer el estado. Reinicia la aplicación.');
    expect(startError({ ...base, fault: 'NOPE' })!.title).toBe('Operación fallida. Comprueba la configuración.');
  });
});

describe('Reintentar', () => {
  test('calls retry, reads the status at once, and shows a refusal like any failure', async () => {
    const calls: string[] = [];
    let snap: Snapshot = { ...base, fault: 'VAULT', keyring: 'locked' };
    let answer: () => unknown = () => {
      snap = { ...base, keyring: 'waiting' };
      return null;
    };
    const invoke = async <T,>(cmd: string): Promise<T> => {
      calls.push(cmd);
      if (cmd === 'status') return snap as T;
      if (cmd === 'retry') return answer() as T;
      throw `unknown command ${cmd}`;
    };
    const ctrl = new Controller(invoke, () => new Date(2026, 11, 31, 9, 5, 7));
    expect(await ctrl.retry()).toBe(true);
    expect(calls).toEqual(['retry', 'status']);
    expect(startError(ctrl.state.snapshot)).toMatchObject({ waiting: true });
    answer = () => {
      throw 'STALE';
    };
    expect(await ctrl.retry()).toBe(false);
    expect(ctrl.state.message).toBe('La operación fue cancelada. Comprueba el estado actual.');
  });
});
