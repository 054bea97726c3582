import { describe, expect, test } from 'vitest';
import { HOLD_KEY, loadHold, saveHold } from '../src/model/hold';
import { Controller } from '../src/controller';
import { OBS_FIRST } from '../src/model/derive';
import type { Snapshot } from '../src/model/types';

type Handler = (args: Record<string, unknown>) => unknown;

/** A command surface that answers from a table and records every call. */
function surface(handlers: Record<string, Handler>) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([cmd, args]);
    const h = handlers[cmd];
    if (!h) throw `unknown command ${cmd}`;
    return h(args) as T;
  };
  return { calls, invoke, named: (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a) };
}

const fail = (word: string) => () => {
  throw word;
};

function setUp(snapshot: () => Snapshot, handlers: Record<string, Handler> = {}) {
  const s = surface({ status: () => snapshot(), ...handlers });
  const ctrl = new Controller(s.invoke, () => new Date(2026, 11, 31, 9, 5, 7));
  return { ...s, ctrl };
}

const idle: Snapshot = { now: 1000, armed: false, obs: false, rtmp: true, ports: {} };

describe('the command wrapper', () => {
  test('a failing command shows the table text and logs it; busy is cleared', async () => {
    const { ctrl } = setUp(() => idle, { portal: fail('BROWSER') });
    await ctrl.portal(3);
    expect(ctrl.state.message).toBe('No se pudo abrir el navegador.');
    expect(ctrl.state.log[0]).toEqual({ time: '09:05:07', level: 'Error', text: 'No se pudo abrir el navegador.' });
    expect(ctrl.state.busy).toBe(false);
  });
  test('a word the table lacks, or an argument error text, shows the fallback', async () => {
    const { ctrl } = setUp(() => idle, { portal: fail('portal: missing key i') });
    await ctrl.portal(3);
    expect(ctrl.state.message).toBe('Operación fallida. Comprueba la configuración.');
  });
});

describe('going live', () => {
  test('the hold limit chosen is kept and sent with the next start; a bad kept value gives the default', async () => {
    let snap: Snapshot = idle;
    const { ctrl, named } = setUp(() => snap, {
      plan: () => {
        snap = { ...idle, armed: true };
        return null;
      },
    });
    ctrl.setHoldLimit(0);
    await ctrl.toggle(1);
    await ctrl.mainButton();
    expect(named('plan')[0]!.hold).toBe(0);
    const kept = new Map<string, string>();
    const store = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
    expect(loadHold(store)).toBe(300);
    saveHold(900, store);
    expect(loadHold(store)).toBe(900);
    kept.set(HOLD_KEY, '42');
    expect(loadHold(store)).toBe(300);
  });

  test('"Terminar emisión" stops the broadcast', async () => {
    const { ctrl, named } = setUp(() => ({ ...idle, armed: true, hold: { since: 1, until: 2 } }), { plan: () => null });
    await ctrl.endNow();
    expect(named('plan').map((a) => a.action)).toEqual(['stop']);
  });

  test('start sends the encoded modes, reads status at once and keeps the modes it sent', async () => {
    let snap: Snapshot = idle;
    const { ctrl, calls, named } = setUp(() => snap, {
      plan: () => {
        snap = { ...idle, armed: true };
        return null;
      },
    });
    await ctrl.toggle(2);
    await ctrl.setAudio(2, 4);
    await ctrl.toggle(4);
    expect(named('plan')).toEqual([]);
    await ctrl.mainButton();
    // The hold limit goes with a start only (five minutes unless the page kept another).
    expect(named('plan')).toEqual([{ action: 'start', modes: [0, 0, 10, 0, 1, 0, 0, 0], single: false, hold: 300 }]);
    expect(calls.at(-1)![0]).toBe('status');
    expect(ctrl.state.snapshot.armed).toBe(true);
    expect(ctrl.state.log[0]!.text).toBe('Destinos actualizados');
    // Armed: a change is an update at once; the main button stops.
    await ctrl.toggle(0);
    expect(named('plan')[1]).toEqual({ action: 'update', modes: [1, 0, 10, 0, 1, 0, 0, 0], single: false });
    await ctrl.mainButton();
    expect(named('plan')[2]!.action).toBe('stop');
    expect(ctrl.state.log[0]!.text).toBe('Salidas detenidas');
  });

  test('a refused update leaves the selection as it was', async () => {
    const { ctrl } = setUp(() => ({ ...idle, armed: true }), { plan: fail('TLS') });
    await ctrl.poll();
    await ctrl.toggle(1);
    expect(ctrl.state.video[1]).toBe(0);
    expect(ctrl.state.message).toBe('No se pudo validar el certificado.');
  });

  test('with YouTube selected and its event still to choose, nothing is sent', async () => {
    const { ctrl, named } = setUp(() => ({ ...idle, googleClient: true }), {
      oauth: () => ({ email: 'a@b.c', events: [{ video: 'v1', title: 'Misa', time: '2027-01-01T10:00:00Z', privacy: 'public' }], ready: false }),
      plan: () => null,
      yt_select: () => ({ id: 's', title: 'Misa', privacy: 'public', video: 'v1' }),
    });
    await ctrl.poll();
    await ctrl.connect(0);
    expect(named('oauth')).toEqual([{ i: 0, client: '', secret: '' }]);
    expect(ctrl.state.message).toBe('Elige el evento de YouTube antes de enviar la señal.');
    expect(ctrl.state.log[0]!.text).toBe('YouTube · cuenta vinculada');
    expect(ctrl.state.panel).toBe(-1);
    await ctrl.toggle(0);
    await ctrl.mainButton();
    expect(named('plan')).toEqual([]);
    expect(ctrl.state.message).toBe('Selecciona el evento de YouTube o guarda su clave en Ajustes.');
    await ctrl.chooseEvent('v1');
    expect(named('yt_select')).toEqual([{ video: 'v1' }]);
    expect(ctrl.state.message).toBe('Destino seleccionado · Misa · public');
    expect(ctrl.state.accounts[0]).toMatchObject({ email: 'a@b.c', title: 'Misa', status: 'Clave del evento guardada' });
    await ctrl.mainButton();
    expect(named('plan')).toHaveLength(1);
  });

  test('single-platform mode sends single and keeps exactly one', async () => {
    const { ctrl, named } = setUp(() => idle, { plan: () => null });
    await ctrl.toggle(1);
    await ctrl.toggle(5);
    ctrl.setSingle(true);
    expect(ctrl.state.video.every((v) => v === 0)).toBe(true);
    await ctrl.choosePlatform(5);
    await ctrl.toggle(3);
    await ctrl.mainButton();
    expect(named('plan')).toEqual([{ action: 'start', modes: [0, 0, 0, 2, 0, 0, 0, 0], single: true, hold: 300 }]);
  });
});

describe('accounts and settings', () => {
  test('sign-in messages', async () => {
    const answers: unknown[] = [
      { title: 'Directo', status: 'active', ready: true },
      { email: 'x@y.z', events: [], ready: false },
    ];
    const { ctrl, named } = setUp(() => idle, { oauth: () => answers.shift() });
    await ctrl.signIn(1, 'client-id', 'shh');
    expect(named('oauth')[0]).toEqual({ i: 1, client: 'client-id', secret: 'shh' });
    expect(ctrl.state.message).toBe('Facebook vinculada. Verifica el título de la emisión seleccionada.');
    await ctrl.signIn(0, '', '');
    expect(ctrl.state.message).toBe('Cuenta vinculada. Configura la clave de emisión.');
    expect(ctrl.state.ytPending).toBe(false);
  });
  test('the connect button opens the panel and the portal for 1 to 6, only the panel for 7', async () => {
    const { ctrl, named } = setUp(() => idle, { portal: () => null });
    await ctrl.connect(4);
    expect(named('portal')).toEqual([{ i: 4 }]);
    expect(ctrl.state.panel).toBe(4);
    await ctrl.connect(7);
    expect(named('portal')).toHaveLength(1);
    expect(ctrl.state.panel).toBe(7);
  });
  test('saving a destination and OBS', async () => {
    const { ctrl, named } = setUp(() => idle, { configure: () => null });
    ctrl.openPanel(3);
    await ctrl.save(3, 'rtmps://x:443/live', 'k');
    expect(named('configure')).toEqual([{ i: 3, url: 'rtmps://x:443/live', key: 'k' }]);
    expect(ctrl.state).toMatchObject({ panel: -1, message: 'Configuración guardada' });
    expect(ctrl.state.accounts[3]!.status).toBe('Clave guardada · servidor TLS validado');
    expect(ctrl.state.log[0]!.text).toBe('TikTok configurado');
    await ctrl.save(8, 'ignored', ' pw ');
    expect(named('configure')[1]).toEqual({ i: 8, url: '', key: ' pw ' });
    expect(ctrl.state.log[0]!.text).toBe('OBS Studio configurado');
  });
  test('a failed save keeps the panel open', async () => {
    const { ctrl } = setUp(() => idle, { configure: fail('URL') });
    ctrl.openPanel(6);
    await ctrl.save(6, 'rtmp://x/live', 'k');
    expect(ctrl.state.panel).toBe(6);
    expect(ctrl.state.message).toBe('Se requiere RTMPS por el puerto 443 sin parámetros en el servidor.');
  });
});

test('probe results, and the probe failure sentence', async () => {
  const answers: (() => unknown)[] = [() => ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'], fail('NETWORK')];
  const { ctrl } = setUp(() => idle, { probe_all: () => answers.shift()!() });
  await ctrl.probe();
  expect(ctrl.state.probes).toHaveLength(8);
  await ctrl.probe();
  expect(ctrl.state.probes).toEqual([]);
  expect(ctrl.state.probing).toBe(false);
  expect(ctrl.state.message).toBe('No se pudo comprobar la conexión.');
});

test('polling: offline keeps only armed; OBS connected and idle reads its track once', async () => {
  let snap: Snapshot | null = { ...idle, armed: true };
  const { ctrl, named } = setUp(
    () => {
      if (!snap) throw 'gone';
      return snap;
    },
    { obs_track: (a) => (a.track === 0 ? 3 : a.track) },
  );
  await ctrl.poll();
  snap = null;
  await ctrl.poll();
  expect(ctrl.state.snapshot).toEqual({ armed: true, offline: true });
  expect(ctrl.state.message).toBe('');
  snap = { ...idle, obs: true };
  await ctrl.poll();
  await ctrl.poll();
  await new Promise((r) => setTimeout(r, 0));
  expect(named('obs_track')).toEqual([{ track: 0 }]);
  expect(ctrl.state).toMatchObject({ track: 3, trackMessage: 'Pista actual del perfil' });
  ctrl.chooseTrack(5);
  await ctrl.applyTrack();
  expect(ctrl.state).toMatchObject({ track: 5, trackMessage: 'Pista 5 guardada en OBS' });
});

test('a failed track read shows its sentence in the track box', async () => {
  const { ctrl } = setUp(() => ({ ...idle, obs: true }), { obs_track: fail('OBS_REQUEST') });
  await ctrl.poll();
  await new Promise((r) => setTimeout(r, 0));
  expect(ctrl.state.trackMessage).toBe('OBS rechazó la operación. Revisa los ajustes de emisión.');
});

test('stop runs while a sign-in is still waiting, and busy lasts until both end', async () => {
  let release!: (v: unknown) => void;
  const { ctrl, named } = setUp(() => ({ ...idle, armed: true }), {
    oauth: () => new Promise((r) => (release = r)),
    plan: () => null,
  });
  await ctrl.poll();
  const signIn = ctrl.signIn(0, '', '');
  expect(ctrl.state.busy).toBe(true);
  await ctrl.mainButton();
  expect(named('plan')).toEqual([{ action: 'stop', modes: [0, 0, 0, 0, 0, 0, 0, 0], single: false }]);
  expect(ctrl.state.busy).toBe(true);
  release({ email: 'a@b.c', ready: false });
  await signIn;
  expect(ctrl.state.busy).toBe(false);
});

/** A local storage of the page's own, in memory. */
class Memory {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

function withStorage(storage: Memory | null, snapshot: () => Snapshot, handlers: Record<string, Handler> = {}) {
  const s = surface({ status: () => snapshot(), ...handlers });
  return { ...s, ctrl: new Controller(s.invoke, () => new Date(2026, 11, 31, 9, 5, 7), storage as never) };
}

/** A command that answers only when told to, so a test can look while it runs. */
function held() {
  let release: (value: unknown) => void = () => undefined;
  let refuse: (word: string) => void = () => undefined;
  const handler = () =>
    new Promise((resolve, reject) => {
      release = resolve;
      refuse = reject;
    });
  return { handler, release: (v: unknown = null) => release(v), refuse: (w: string) => refuse(w) };
}

describe('after a restart or a reload', () => {
  test('while armed the page takes the engine’s modes, and a switch press changes only its own', async () => {
    const live: Snapshot = { ...idle, armed: true, input: true, modes: [0, 3, 0, 0, 10, 0, 0, 0] };
    let snap = live;
    const storage = new Memory();
    // What an older run kept: something else entirely.
    storage.setItem('velvane.selection', JSON.stringify({ video: [1, 0, 0, 0, 0, 0, 0, 0], audio: [0, 0, 0, 0, 0, 0, 0, 2], single: false }));
    const { ctrl, named } = withStorage(storage, () => snap, {
      plan: (a) => {
        snap = { ...live, modes: a.modes };
        return null;
      },
    });
    expect(ctrl.state.video).toEqual([1, 0, 0, 0, 0, 0, 0, 0]);
    await ctrl.poll();
    expect(ctrl.state.video).toEqual([0, 1, 0, 0, 2, 0, 0, 0]);
    // An off destination keeps the audio chosen for it; the live ones take the engine's.
    expect(ctrl.state.audio).toEqual([0, 1, 0, 0, 4, 0, 0, 2]);
    await ctrl.toggle(6);
    expect(named('plan')).toEqual([{ action: 'update', modes: [0, 3, 0, 0, 10, 0, 1, 0], single: false }]);
    expect(ctrl.state.video).toEqual([0, 1, 0, 0, 2, 0, 1, 0]);
  });

  test('while not armed the selection and audio choices come back from the last run', async () => {
    const storage = new Memory();
    const first = withStorage(storage, () => idle);
    await first.ctrl.toggle(2);
    await first.ctrl.setAudio(2, 1);
    await first.ctrl.setAudio(5, 4);
    const again = withStorage(storage, () => ({ ...idle, modes: [0, 0, 0, 0, 0, 0, 0, 0] }));
    await again.ctrl.poll();
    expect(again.ctrl.state.video).toEqual([0, 0, 2, 0, 0, 0, 0, 0]);
    expect(again.ctrl.state.audio).toEqual([0, 0, 1, 0, 0, 4, 0, 0]);
  });

  test('a storage that refuses or holds junk leaves nothing selected, and the page works', async () => {
    const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
    const broken = withStorage(refusing as never, () => idle);
    await broken.ctrl.toggle(3);
    expect(broken.ctrl.state.video[3]).toBe(2);
    const junk = new Memory();
    junk.setItem('velvane.selection', '{"video":');
    expect(withStorage(junk, () => idle).ctrl.state.video).toEqual([0, 0, 0, 0, 0, 0, 0, 0]);
  });
});

describe('a first day', () => {
  test('without a Google client the YouTube button opens the panel and signs in to nothing', async () => {
    const { ctrl, named } = setUp(() => ({ ...idle, googleClient: false }), { oauth: () => ({}) });
    await ctrl.poll();
    await ctrl.connect(0);
    expect(named('oauth')).toEqual([]);
    expect(ctrl.state.panel).toBe(0);
    expect(ctrl.state.message).toBe('');
  });

  test('a start shows what runs, then why it failed: OBS first while OBS is away', async () => {
    let snap: Snapshot = idle;
    const plan = held();
    const { ctrl } = setUp(() => snap, { plan: plan.handler });
    await ctrl.poll();
    await ctrl.toggle(4);
    const started = ctrl.mainButton();
    await Promise.resolve();
    expect(ctrl.state).toMatchObject({ running: 'start', busy: true });
    plan.refuse('EMPTY');
    await started;
    expect(ctrl.state).toMatchObject({ running: null, busy: false, tone: 'error', message: OBS_FIRST });

    snap = { ...idle, obs: true };
    await ctrl.poll();
    const again = ctrl.mainButton();
    await Promise.resolve();
    plan.refuse('EMPTY');
    await again;
    expect(ctrl.state.message).toBe('Falta una clave. Configura cada destino seleccionado.');
  });

  test('a save shows its progress and then its result; a panel opens with an empty line', async () => {
    const configure = held();
    const { ctrl } = setUp(() => idle, { configure: configure.handler });
    ctrl.openPanel(4);
    const saving = ctrl.save(4, 'rtmps://x:443/app', 'k');
    await Promise.resolve();
    expect(ctrl.state.running).toBe('save');
    configure.release();
    await saving;
    expect(ctrl.state).toMatchObject({ running: null, tone: 'ok', message: 'Configuración guardada' });
    ctrl.openPanel(8);
    expect(ctrl.state.message).toBe('');
    const obs = ctrl.save(8, '', 'pw');
    await Promise.resolve();
    expect(ctrl.state.running).toBe('obs');
    configure.refuse('OBS');
    await obs;
    expect(ctrl.state).toMatchObject({ running: null, tone: 'error', message: 'Comprueba OBS, el puerto 4455 y la contraseña.' });
  });
});
