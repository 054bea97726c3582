import { execFileSync } from 'node:child_process';
import { webcrypto } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';

import {
  BUILD,
  FETCH_TIMEOUT_MS,
  STORAGE_KEY,
  parseKey,
  platformOf,
  verifyCatalogue,
} from '../src/update/catalogue';
import { INTERVAL_MS, type NoticeOptions, type NoticeView, TEXTS, createNotice, startChecks } from '../src/update/notice';

// Node's WebCrypto by import: Node 18 (Debian 12's) has no global `crypto`.
const subtle = webcrypto.subtle as SubtleCrypto;
const NOW = Date.UTC(2027, 0, 15);
const ADDRESS = 'https://updates.example.test/catalogo.json';

let signer: CryptoKeyPair;
let other: CryptoKeyPair;
let publicJwk: JsonWebKey;

beforeAll(async () => {
  const params = { name: 'ECDSA', namedCurve: 'P-256' };
  signer = (await subtle.generateKey(params, true, ['sign', 'verify'])) as CryptoKeyPair;
  other = (await subtle.generateKey(params, true, ['sign', 'verify'])) as CryptoKeyPair;
  publicJwk = parseKey(JSON.stringify(await subtle.exportKey('jwk', signer.publicKey)))!;
});

const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');

interface Signed {
  payload: string;
  signature: string;
}

/// A catalogue document over `body` (JSON value or raw bytes), signed by `key`.
async function sign(body: unknown, key = signer.privateKey): Promise<Signed> {
  const data = new Uint8Array(body instanceof Uint8Array ? body : new TextEncoder().encode(JSON.stringify(body)));
  const signature = new Uint8Array(await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key, data));
  return { payload: b64(data), signature: b64(signature) };
}

function catalogueBody(entry: Record<string, unknown>, expires: unknown = NOW + 86400000, id = 'stream-windows') {
  return { expires, products: { [id]: entry } };
}

const NEWER = { build: BUILD + 1, version: '0.3.0', sha256: 'ab'.repeat(32) };

class FakeView implements NoticeView {
  button: { text: string; highlighted: boolean } = { text: TEXTS.button, highlighted: false };
  told: string[] = [];
  asked: string[] = [];
  answers: (string | null)[] = [];
  dismissed = 0;
  setButton(text: string, highlighted: boolean) {
    this.button = { text, highlighted };
  }
  ask(address: string) {
    this.asked.push(address);
    return Promise.resolve(this.answers.shift() ?? null);
  }
  tell(text: string) {
    this.told.push(text);
  }
  dismiss() {
    this.dismissed += 1;
  }
  unavailableShown = 0;
  unavailable() {
    this.unavailableShown += 1;
  }
}

class MemoryStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.has(key) ? this.values.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

interface Call {
  url: string;
  init: RequestInit | undefined;
}

/// A fetch that answers every request with `document` (JSON) and status `status`.
function serving(document: unknown, status = 200) {
  const calls: Call[] = [];
  const fetcher = (async (url: string, init?: RequestInit) => {
    calls.push({ url, init });
    return new Response(JSON.stringify(document), { status, headers: { 'Content-Type': 'application/json' } });
  }) as typeof fetch;
  return { calls, fetcher };
}

function setup(fetcher: typeof fetch, overrides: Partial<NoticeOptions> = {}) {
  const view = new FakeView();
  const storage = new MemoryStore();
  const notice = createNotice({
    view,
    storage,
    fetch: fetcher,
    subtle,
    now: () => NOW,
    platform: 'windows',
    defaultAddress: ADDRESS,
    key: publicJwk,
    ...overrides,
  });
  return { view, storage, notice };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('catalogue verification', () => {
  // Each case: the document served, the check's outcome, and the button afterwards.
  const cases: [string, () => Promise<unknown>, 'newer' | 'current' | 'failed'][] = [
    ['a newer build', () => sign(catalogueBody(NEWER)), 'newer'],
    ['the same build', () => sign(catalogueBody({ ...NEWER, build: BUILD })), 'current'],
    ['an older build', () => sign(catalogueBody({ ...NEWER, build: BUILD - 1 })), 'current'],
    ['expired a moment ago', () => sign(catalogueBody(NEWER, NOW - 1)), 'failed'],
    ['expiring right now', () => sign(catalogueBody(NEWER, NOW)), 'failed'],
    ['expiry that is not a number', () => sign(catalogueBody(NEWER, String(NOW + 1000))), 'failed'],
    ['no expiry', () => sign({ products: { 'stream-windows': NEWER } }), 'failed'],
    ['signed by another key', () => sign(catalogueBody(NEWER), other.privateKey), 'failed'],
    [
      'payload changed after signing',
      async () => {
        const doc = await sign(catalogueBody({ ...NEWER, build: BUILD }));
        const changed = await sign(catalogueBody(NEWER));
        return { payload: changed.payload, signature: doc.signature };
      },
      'failed',
    ],
    [
      'one bit of the signature flipped',
      async () => {
        const doc = await sign(catalogueBody(NEWER));
        const sig = Buffer.from(doc.signature, 'base64');
        sig[10] = sig[10]! ^ 1;
        return { ...doc, signature: sig.toString('base64') };
      },
      'failed',
    ],
    [
      'a signature that is not raw r‖s (DER-sized)',
      async () => ({ ...(await sign(catalogueBody(NEWER))), signature: b64(new Uint8Array(70)) }),
      'failed',
    ],
    ['no signature', async () => ({ payload: (await sign(catalogueBody(NEWER))).payload }), 'failed'],
    ['only the other platform listed', () => sign(catalogueBody(NEWER, NOW + 1000, 'stream-macos')), 'failed'],
    ['another product only', () => sign(catalogueBody(NEWER, NOW + 1000, 'studio-windows')), 'failed'],
    ['a build that is not an integer', () => sign(catalogueBody({ ...NEWER, build: BUILD + 0.5 })), 'failed'],
    ['a build given as text', () => sign(catalogueBody({ ...NEWER, build: String(BUILD + 1) })), 'failed'],
    ['a build beyond safe integers', () => sign(catalogueBody({ ...NEWER, build: 2 ** 53 })), 'failed'],
    ['no version to show', () => sign(catalogueBody({ build: BUILD + 1, sha256: 'ab' })), 'failed'],
    ['a payload that is not UTF-8', () => sign(new Uint8Array([0x7b, 0xff, 0x7d])), 'failed'],
    ['a payload that is not JSON', () => sign(new TextEncoder().encode('expires=1')), 'failed'],
    [
      'a payload that is not base64',
      async () => ({ ...(await sign(catalogueBody(NEWER))), payload: '*not base64*' }),
      'failed',
    ],
  ];

  test.each(cases)('%s', async (_name, make, expected) => {
    const { fetcher } = serving(await make());
    const { view, notice } = setup(fetcher);
    view.setButton('before', false);
    expect(await notice.check(false)).toBe(expected);
    const button =
      expected === 'newer'
        ? { text: 'Actualización disponible · 0.3.0', highlighted: true }
        : expected === 'current'
          ? { text: 'Actualizaciones', highlighted: false }
          : { text: 'before', highlighted: false };
    expect(view.button).toEqual(button);
    expect(view.told).toEqual([]); // automatic checks never talk
  });

  test('the entry for macOS is taken on a browser that is not Windows', async () => {
    const { fetcher } = serving(await sign(catalogueBody(NEWER, NOW + 1000, 'stream-macos')));
    const { notice } = setup(fetcher, { platform: platformOf('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15') });
    expect(await notice.check(false)).toBe('newer');
  });

  test.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120', 'windows'],
    ['something WINDOWS something', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'macos'],
  ])('platform of %s is %s', (ua, platform) => {
    expect(platformOf(ua)).toBe(platform);
  });

  test('a catalogue made with scripts/update-catalogue (OpenSSL) verifies, and only with its own key', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'velvane-catalogue-'));
    try {
      const tool = join(__dirname, '..', '..', 'scripts', 'update-catalogue');
      const key = join(dir, 'sign.key');
      execFileSync(tool, ['new-key', key]);
      const jwk = parseKey(execFileSync(tool, ['public-key', key]).toString());
      expect(jwk).not.toBeNull();
      writeFileSync(join(dir, 'payload.json'), JSON.stringify(catalogueBody(NEWER)));
      const doc = JSON.parse(execFileSync(tool, ['sign', key, join(dir, 'payload.json')]).toString());
      expect(await verifyCatalogue(doc, jwk!, 'windows', NOW, subtle)).toEqual(NEWER);
      expect(await verifyCatalogue(doc, publicJwk, 'windows', NOW, subtle)).toBeNull();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the key setting must be a public P-256 key; a private part is dropped', async () => {
    expect(parseKey('')).toBeNull();
    expect(parseKey('not json')).toBeNull();
    expect(parseKey(JSON.stringify({ kty: 'EC', crv: 'P-384', x: 'a', y: 'b' }))).toBeNull();
    const full = await subtle.exportKey('jwk', signer.privateKey);
    expect(parseKey(JSON.stringify(full))).toEqual({ kty: 'EC', crv: 'P-256', x: full.x, y: full.y });
  });
});

describe('the request', () => {
  test.each([
    ['http', 'http://updates.example.test/catalogo.json'],
    ['a user name', 'https://someone@updates.example.test/catalogo.json'],
    ['a user name and password', 'https://someone:secret@updates.example.test/catalogo.json'],
    ['no URL at all', 'updates.example.test/catalogo.json'],
    ['another scheme', 'ftp://updates.example.test/catalogo.json'],
  ])('an address with %s is refused before any request', async (_name, address) => {
    const { calls, fetcher } = serving(await sign(catalogueBody(NEWER)));
    const auto = setup(fetcher, { defaultAddress: address });
    expect(await auto.notice.check(false)).toBe('failed');
    expect(auto.view.told).toEqual([]);

    const manual = setup(fetcher);
    manual.view.answers.push(address);
    expect(await manual.notice.check(true)).toBe('failed');
    expect(manual.view.told).toEqual([TEXTS.failed]);
    expect(manual.storage.getItem(STORAGE_KEY)).toBeNull(); // never confirmed
    expect(calls).toEqual([]);
  });

  test('is made without redirects, cache, credentials or referrer, and can be aborted', async () => {
    const { calls, fetcher } = serving(await sign(catalogueBody(NEWER)));
    const { notice } = setup(fetcher);
    await notice.check(false);
    expect(calls).toHaveLength(1);
    expect(calls[0]!.url).toBe(ADDRESS);
    expect(calls[0]!.init).toMatchObject({
      method: 'GET',
      redirect: 'error',
      cache: 'no-store',
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
    });
    expect(calls[0]!.init!.signal).toBeInstanceOf(AbortSignal);
  });

  test.each([404, 500, 204])('a status %s fails the check', async (status) => {
    const { fetcher } = serving(await sign(catalogueBody(NEWER)), status);
    const { view, notice } = setup(fetcher);
    view.answers.push(ADDRESS);
    expect(await notice.check(true)).toBe('failed');
    expect(view.told).toEqual([TEXTS.failed]);
  });

  test('a real redirect fails the check even though its target is a good catalogue', async () => {
    const good = JSON.stringify(await sign(catalogueBody(NEWER)));
    const server = createServer((req, res) => {
      if (req.url === '/catalogo.json') {
        res.writeHead(302, { Location: '/elsewhere.json' }).end();
      } else {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(good);
      }
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
      // The platform's own fetch, pointed at the local server in place of the https host.
      const local = ((url: string, init?: RequestInit) =>
        fetch(url.replace('https://updates.example.test', base), init)) as typeof fetch;
      const direct = setup(local, { defaultAddress: 'https://updates.example.test/elsewhere.json' });
      expect(await direct.notice.check(false)).toBe('newer'); // the target itself is fine
      const redirected = setup(local);
      expect(await redirected.notice.check(false)).toBe('failed');
      expect(redirected.view.button.text).toBe(TEXTS.button);
    } finally {
      server.close();
    }
  });

  test('gives up after 8000 ms, body included', async () => {
    vi.useFakeTimers();
    let aborted = false;
    const hanging = ((_url: string, init?: RequestInit) =>
      new Promise((_resolve, reject) => {
        init?.signal?.addEventListener('abort', () => {
          aborted = true;
          reject(new DOMException('aborted', 'AbortError'));
        });
      })) as typeof fetch;
    const { view, notice } = setup(hanging);
    view.answers.push(ADDRESS);
    const outcome = notice.check(true);
    await vi.advanceTimersByTimeAsync(FETCH_TIMEOUT_MS - 1);
    expect(aborted).toBe(false);
    expect(notice.running).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('failed');
    expect(view.told).toEqual([TEXTS.failed]);

    // Headers arrive at once, the body never does.
    const slowBody = (async (_url: string, init?: RequestInit) =>
      new Response(
        new ReadableStream({
          start(controller) {
            init?.signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
          },
        }),
      )) as typeof fetch;
    const second = setup(slowBody);
    const pending = second.notice.check(false);
    await vi.advanceTimersByTimeAsync(FETCH_TIMEOUT_MS);
    expect(await pending).toBe('failed');
  });
});

describe('checks, addresses and the dialog', () => {
  test('a manual check asks with the stored address, confirms it, and tells the result', async () => {
    const { fetcher, calls } = serving(await sign(catalogueBody(NEWER)));
    const { view, storage, notice } = setup(fetcher);
    storage.setItem(STORAGE_KEY, 'https://stored.example.test/catalogo.json');
    view.answers.push('  https://mine.example.test/catalogo.json ');
    expect(await notice.check(true)).toBe('newer');
    expect(view.asked).toEqual(['https://stored.example.test/catalogo.json']);
    expect(calls.map((c) => c.url)).toEqual(['https://mine.example.test/catalogo.json']);
    expect(storage.getItem(STORAGE_KEY)).toBe('https://mine.example.test/catalogo.json');
    expect(view.button).toEqual({ text: 'Actualización disponible · 0.3.0', highlighted: true });
    expect(view.told).toEqual([
      `Nueva versión 0.3.0. Descarga desde el portal de Orlane al terminar tu trabajo. SHA-256: ${'ab'.repeat(32)}`,
    ]);

    // Later automatic checks read the confirmed address.
    await notice.check(false);
    expect(calls.at(-1)!.url).toBe('https://mine.example.test/catalogo.json');
  });

  test('a manual check on the latest build says so; without a stored address it offers the default', async () => {
    const { fetcher } = serving(await sign(catalogueBody({ ...NEWER, build: BUILD })));
    const { view, storage, notice } = setup(fetcher);
    view.setButton('Actualización disponible · 0.2.9', true);
    view.answers.push(ADDRESS);
    expect(await notice.check(true)).toBe('current');
    expect(view.asked).toEqual([ADDRESS]);
    expect(view.told).toEqual(['Tienes la versión más reciente del catálogo.']);
    expect(view.button).toEqual({ text: 'Actualizaciones', highlighted: false });
    expect(storage.getItem(STORAGE_KEY)).toBe(ADDRESS);
  });

  test('a failed manual check keeps the button and the address it had', async () => {
    const { fetcher } = serving(await sign(catalogueBody(NEWER), other.privateKey));
    const { view, storage, notice } = setup(fetcher);
    storage.setItem(STORAGE_KEY, ADDRESS);
    view.setButton('Actualización disponible · 0.2.9', true);
    view.answers.push('https://mine.example.test/catalogo.json');
    expect(await notice.check(true)).toBe('failed');
    expect(view.told).toEqual([TEXTS.failed]);
    expect(view.button).toEqual({ text: 'Actualización disponible · 0.2.9', highlighted: true });
    expect(storage.getItem(STORAGE_KEY)).toBe(ADDRESS);
  });

  test('closing the dialog ends the check with nothing fetched or stored', async () => {
    const { fetcher, calls } = serving(await sign(catalogueBody(NEWER)));
    const { view, storage, notice } = setup(fetcher);
    view.answers.push(null);
    expect(await notice.check(true)).toBe('cancelled');
    expect(calls).toEqual([]);
    expect(view.told).toEqual([]);
    expect(storage.values.size).toBe(0);
  });

  test('clearing the address switches the notices off until an address is entered again', async () => {
    const { fetcher, calls } = serving(await sign(catalogueBody(NEWER)));
    const { view, storage, notice } = setup(fetcher);
    expect(await notice.check(false)).toBe('newer');
    expect(calls).toHaveLength(1);

    view.answers.push('   ');
    expect(await notice.check(true)).toBe('off');
    expect(storage.getItem(STORAGE_KEY)).toBe('');
    expect(view.button).toEqual({ text: 'Actualizaciones', highlighted: false });
    expect(view.dismissed).toBe(1);
    expect(await notice.check(false)).toBe('off');
    expect(await notice.check(false)).toBe('off');
    expect(calls).toHaveLength(1);

    // The dialog offers the empty address; entering one turns the notices back on.
    view.answers.push(ADDRESS);
    expect(await notice.check(true)).toBe('newer');
    expect(view.asked.at(-1)).toBe('');
    expect(await notice.check(false)).toBe('newer');
    expect(calls).toHaveLength(3);
  });

  test('without a built-in address and nothing stored, no request is ever made', async () => {
    const { fetcher, calls } = serving(await sign(catalogueBody(NEWER)));
    const { view, notice } = setup(fetcher, { defaultAddress: '' });
    expect(await notice.check(false)).toBe('off');
    view.answers.push('');
    expect(await notice.check(true)).toBe('off');
    expect(calls).toEqual([]);
  });

  test('without a built-in key nothing can verify: a press says so, and nothing is asked or fetched', async () => {
    const { fetcher, calls } = serving(await sign(catalogueBody(NEWER)));
    for (const defaultAddress of [ADDRESS, '']) {
      const { view, storage, notice } = setup(fetcher, { key: null, defaultAddress });
      storage.setItem(STORAGE_KEY, ADDRESS);
      expect(await notice.check(false)).toBe('unavailable');
      expect(view.unavailableShown).toBe(0);
      view.answers.push(ADDRESS);
      expect(await notice.check(true)).toBe('unavailable');
      expect(view.unavailableShown).toBe(1);
      expect(view.asked).toEqual([]);
      expect(view.told).toEqual([]);
      expect(view.button).toEqual({ text: TEXTS.button, highlighted: false });
    }
    expect(calls).toEqual([]);
  });

  test('a storage that throws is treated as empty', async () => {
    const { fetcher, calls } = serving(await sign(catalogueBody(NEWER)));
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    const { view, notice } = setup(fetcher, { storage: broken });
    view.answers.push(ADDRESS);
    expect(await notice.check(true)).toBe('newer');
    expect(view.asked).toEqual([ADDRESS]);
    expect(calls).toHaveLength(1);
  });

  test('a check asked for while one runs is dropped', async () => {
    const doc = await sign(catalogueBody(NEWER));
    let release!: () => void;
    const gate = new Promise<void>((resolve) => {
      release = resolve;
    });
    let requests = 0;
    const slow = (async () => {
      requests += 1;
      await gate;
      return new Response(JSON.stringify(doc));
    }) as typeof fetch;
    const { view, notice } = setup(slow);
    const first = notice.check(false);
    view.answers.push(ADDRESS);
    expect(await notice.check(true)).toBe('dropped');
    expect(await notice.check(false)).toBe('dropped');
    expect(view.asked).toEqual([]);
    release();
    expect(await first).toBe('newer');
    expect(requests).toBe(1);
    // Once it is over the next one runs.
    expect(await notice.check(false)).toBe('newer');
    expect(requests).toBe(2);
  });
});

describe('triggers', () => {
  test('one check at load, one whenever the browser is back online, one every six hours', async () => {
    vi.useFakeTimers();
    const checks: boolean[] = [];
    const notice = { running: false, check: async (manual: boolean) => (checks.push(manual), 'current' as const) };
    const events = new EventTarget();
    startChecks(notice, { events, setInterval: (fn, ms) => setInterval(fn, ms) });
    expect(checks).toEqual([false]);

    events.dispatchEvent(new Event('online'));
    expect(checks).toHaveLength(2);
    events.dispatchEvent(new Event('offline'));
    expect(checks).toHaveLength(2);

    await vi.advanceTimersByTimeAsync(INTERVAL_MS - 1);
    expect(checks).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(INTERVAL_MS);
    expect(checks).toEqual([false, false, false, false]);
    expect(INTERVAL_MS).toBe(21600000);
  });
});
