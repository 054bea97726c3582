// The page in Chromium against the real engine through its bridge, with real peers (see
// tests/e2e/browser_test.py, which starts them and runs this file). Elements are found by
// their visible texts and accessible names, as a user finds them. The steps run in order
// on one engine: configure, go live, lose the destinations, stop, lose the engine.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { AxeBuilder } from '@axe-core/playwright';
import { type Browser, type BrowserContext, type Locator, type Page, chromium } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, test } from 'vitest';

function setting(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these scenarios through tests/e2e/browser_test.py`);
  return value;
}

interface Leg {
  i: number;
  name: string;
  url: string;
  key: string;
  app: string;
}

const PAGE = setting('VELVANE_PAGE');
const TOKEN = setting('VELVANE_BRIDGE_TOKEN');
const PEERS = setting('VELVANE_PEERS');
const OBS_PASSWORD = setting('VELVANE_OBS_PASSWORD');
const LEGS = JSON.parse(setting('VELVANE_LEGS')) as Leg[];
const ARTEFACTS = setting('VELVANE_ARTEFACTS');
const CHROMIUM = process.env.VELVANE_CHROMIUM ?? '/usr/bin/chromium';

// Generous: an ASan build of the engine on a loaded two-core machine.
const LIVE_MS = 90000;
const SHORT_MS = 20000;

let browser: Browser;
let context: BrowserContext;
let page: Page;
const consoleErrors: string[] = [];

async function peers(path: string, method = 'GET'): Promise<unknown> {
  const response = await fetch(PEERS + path, { method });
  if (!response.ok) throw new Error(`peer control ${path}: ${response.status}`);
  return response.json();
}

async function shot(name: string, fullPage = true) {
  await page.screenshot({ path: join(ARTEFACTS, `${name}.png`), fullPage });
}

/// What the user sees at the smallest window the shell allows and at its default size.
async function shotsAtWindowSizes(name: string) {
  for (const [width, height] of [[780, 660], [1150, 825]] as const) {
    await page.setViewportSize({ width, height });
    await shot(`${name}-${width}x${height}`, false);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

/// Serious or critical accessibility violations, per state; checked once every scenario
/// ran, so that one state's findings do not hide the others'.
const inaccessible: string[] = [];

async function accessible(state: string) {
  const result = await new AxeBuilder({ page }).analyze();
  writeFileSync(join(ARTEFACTS, `axe-${state}.json`), JSON.stringify(result.violations, null, 2));
  for (const v of result.violations) {
    if (v.impact !== 'serious' && v.impact !== 'critical') continue;
    const where = v.nodes.map((n) => n.target.join(' ')).slice(0, 6).join(' | ');
    inaccessible.push(`${state}: ${v.id} (${v.impact}): ${v.help} at ${where}`);
  }
}

async function shows(locator: Locator, timeout = SHORT_MS) {
  await locator.first().waitFor({ state: 'visible', timeout });
}

const text = (value: string | RegExp) => page.getByText(value, { exact: true });
const escaped = (value: string) => value.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
/// Text that ends an element's text: a state shown after a dot or a warning mark.
const ending = (value: string) => new RegExp(`(^|\\s)${escaped(value)}$`);

/// The monitor ("CONTROL DE EMISIÓN") and its heading.
const monitor = () => page.getByRole('region', { name: 'CONTROL DE EMISIÓN' });
const heading = (value: string) => monitor().getByText(ending(value));

/// The card of one destination: a region named by its heading, the destination's name.
function card(name: string): Locator {
  return page.getByRole('region', { name, exact: true });
}

/// The open settings panel: the modal dialog that holds the form's button.
function panel(button: string): Locator {
  return page.getByRole('dialog').filter({ has: page.getByRole('button', { name: button }) });
}

/// The message line at the top of the view (outside any dialog).
const messageLine = () => page.locator('.top-bar .message');

/// Whether the whole of `locator` is inside the viewport as it is scrolled now.
async function inView(locator: Locator): Promise<boolean> {
  const box = await locator.boundingBox();
  const size = page.viewportSize();
  return !!box && !!size && box.y >= 0 && box.x >= 0 && box.y + box.height <= size.height && box.x + box.width <= size.width;
}

/// The switch of one destination's card.
const switchOf = (name: string) => card(name).getByRole('switch');

beforeAll(async () => {
  mkdirSync(ARTEFACTS, { recursive: true });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
      '--no-first-run',
    ],
  });
  context = await browser.newContext({
    baseURL: PAGE,
    viewport: { width: 1280, height: 900 },
    locale: 'es-ES',
    // The bridge wants its token on every request; the page itself knows nothing of it.
    extraHTTPHeaders: { Authorization: `Bearer ${TOKEN}` },
  });
  page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
});

// A failed step leaves what the page showed and what the engine reported then.
beforeEach(({ task, onTestFailed }) => {
  onTestFailed(async () => {
    const name = `failed-${task.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 60)}`;
    await shot(name).catch(() => undefined);
    try {
      const response = await fetch(new URL('/invoke/status', PAGE), {
        method: 'POST',
        headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
        body: '{}',
      });
      writeFileSync(join(ARTEFACTS, `${name}.status.json`), JSON.stringify(await response.json(), null, 2));
    } catch {
      // The engine is gone: nothing to report.
    }
  });
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
});

describe('the page against the engine and real peers', () => {
  test('loads from the engine and shows the idle studio', async () => {
    await page.goto('/');
    await shows(text('Velvane'));
    await shows(heading('Estudio local'));
    for (const leg of LEGS) await shows(card(leg.name));
    await shows(page.getByText(/^Sin señal de OBS\. Abre OBS Studio/));
    await shows(page.getByRole('button', { name: 'Actualizaciones' }));
    await shot('01-idle');
    await accessible('idle');
    // The smallest window the shell allows.
    await page.setViewportSize({ width: 780, height: 660 });
    await shot('01-idle-minimum-window');
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test('first launch: the disabled main button says what is missing', async () => {
    const main = page.getByRole('button', { name: /Transmitir a todas$/ });
    expect(await main.isDisabled()).toBe(true);
    const reason = 'Activa al menos un destino en «Destinos» y configura OBS para transmitir.';
    await shows(text(reason));
    expect(await main.getAttribute('aria-describedby')).toBe('main-reason');
    await switchOf(LEGS[0]!.name).click();
    expect(await main.isDisabled()).toBe(false);
    expect(await text(reason).count()).toBe(0);
    await switchOf(LEGS[0]!.name).click();
  });

  test('the update button sits in the header and covers nothing while the page scrolls', async () => {
    const button = page.getByRole('button', { name: 'Actualizaciones' });
    expect(await button.evaluate((b) => getComputedStyle(b).position)).not.toBe('fixed');
    expect(await page.locator('header.top [data-update-slot] .vv-update-button').count()).toBe(1);
    // Scrolled to the end at the smallest window, the last controls are reachable and the
    // button is still the header's, in sight.
    await page.setViewportSize({ width: 780, height: 660 });
    await page.getByRole('button', { name: 'Error', exact: true }).scrollIntoViewIfNeeded();
    expect(await inView(button)).toBe(true);
    const filter = await page.getByRole('button', { name: 'Error', exact: true }).boundingBox();
    const own = await button.boundingBox();
    expect(filter!.y).toBeGreaterThan(own!.y + own!.height);
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test('a build without a Google client leads YouTube to its manual fields; Facebook says what it needs', async () => {
    // It signs in to nothing here, so it says what it does.
    await card('YouTube').getByRole('button', { name: 'Configurar' }).click();
    const youtube = panel('Validar y guardar');
    await shows(youtube.getByText(/^Esta versión de Velvane no incluye el inicio de sesión con Google/));
    expect(await youtube.getByRole('button', { name: 'Continuar con Google' }).count()).toBe(0);
    // The key is what the user came for: it has the focus; nothing was asked of Google.
    expect(await youtube.getByLabel('Clave de emisión').evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await page.getByText('Introduce el ID del cliente OAuth.').count()).toBe(0);
    await shotsAtWindowSizes('02-youtube-manual');
    await youtube.getByRole('button', { name: 'Cerrar', exact: true }).click();

    await card('Facebook').getByRole('button', { name: /^Ajustes/ }).click();
    const facebook = panel('Vincular Facebook');
    await shows(facebook.getByText(/el ID del cliente OAuth es el identificador de la aplicación/));
    await shows(facebook.getByText(/el servidor RTMPS y la clave de emisión de abajo funcionan igual\.$/));
    await facebook.getByRole('button', { name: 'Cerrar', exact: true }).click();

    // Where a platform has a usual public ingest, the empty server field names it as an example.
    await card('Twitch').getByRole('button', { name: /^Ajustes/ }).click();
    const server = page.getByLabel('Servidor RTMPS');
    expect(await server.inputValue()).toBe('');
    expect(await server.getAttribute('placeholder')).toBe('p. ej. rtmps://ingest.global-contribute.live-video.net:443/app');
    await page.getByRole('button', { name: 'Cerrar', exact: true }).click();
  });

  test('a start before OBS is configured says OBS comes first, in sight where the user acted', async () => {
    await page.setViewportSize({ width: 780, height: 660 });
    const [first] = LEGS;
    await switchOf(first!.name).click();
    await page.getByRole('button', { name: /Transmitir a todas$/ }).click();
    const first_step = 'Primero configura OBS: pulsa «Configurar OBS» e introduce la contraseña de su servidor WebSocket.';
    await shows(text(first_step));
    expect(await inView(messageLine())).toBe(true);
    expect(await messageLine().getAttribute('class')).toContain('tone-error');
    await shot('03-obs-first-780x660', false);
    await page.setViewportSize({ width: 1150, height: 825 });
    await shot('03-obs-first-1150x825', false);
    await page.setViewportSize({ width: 1280, height: 900 });
    await switchOf(first!.name).click();
  });

  test('OBS is configured from its settings panel', async () => {
    await page.getByRole('button', { name: /OBS · 4455/ }).click();
    await page.getByLabel('Contraseña de OBS').fill(OBS_PASSWORD);
    await shot('02-obs-settings');
    await page.getByRole('button', { name: 'Autoconfigurar OBS' }).click();
    await shows(text('Configuración guardada'));
    // A result looks like one, apart from a failure.
    expect(await messageLine().getAttribute('class')).toContain('tone-ok');
    // The monitor connects with the saved password.
    await shows(text('Conectado'), LIVE_MS);
    await shows(page.getByText(/OBS Studio configurado$/));
  });

  test('a destination is configured from its settings form, and a bad server is refused', async () => {
    const [first] = LEGS;
    await card(first!.name).getByRole('button', { name: /^Ajustes/ }).click();
    const form = panel('Validar y guardar');
    // The panel opens with its own empty line, not the last action's result.
    expect(await form.getByText('Configuración guardada').count()).toBe(0);
    await form.getByLabel('Servidor RTMPS').fill('rtmp://localhost/live');
    await form.getByLabel('Clave de emisión').fill(first!.key);
    await form.getByRole('button', { name: 'Validar y guardar' }).click();
    await shows(text('Se requiere RTMPS por el puerto 443 sin parámetros en el servidor.'));
    expect(await form.locator('.message').getAttribute('class')).toContain('tone-error');
    await shot('03-settings-refused');
    await accessible('settings');

    for (const leg of LEGS) {
      if (!(await page.getByLabel('Servidor RTMPS').isVisible())) {
        await card(leg.name).getByRole('button', { name: /^Ajustes/ }).click();
      }
      await page.getByLabel('Servidor RTMPS').fill(leg.url);
      await page.getByLabel('Clave de emisión').fill(leg.key);
      await page.getByRole('button', { name: 'Validar y guardar' }).click();
      await shows(text('Configuración guardada'));
      await shows(card(leg.name).getByText(/Clave guardada · servidor TLS validado/));
      await shows(page.getByText(new RegExp(`${leg.name} configurado$`)));
    }
    await expect(page.getByLabel('Servidor RTMPS').isVisible()).resolves.toBe(false);
  });

  test('goes live on two destinations and shows "Enviando señal"', async () => {
    for (const leg of LEGS) {
      const own = card(leg.name);
      await own.getByRole('switch').or(own.getByRole('checkbox')).first().click();
    }
    await shows(text(`${LEGS.length} de 8 destinos`));
    await page.getByRole('button', { name: /Transmitir a todas$/ }).click();
    for (const leg of LEGS) await shows(card(leg.name).getByText(ending('Enviando señal')), LIVE_MS);
    await shows(page.getByRole('button', { name: /Detener todo$/ }));
    // The monitor's heading says it too, and the destinations really receive the stream.
    await shows(heading('Enviando señal'));
    const streams = (await peers('/streams')) as string[];
    expect(streams).toEqual(expect.arrayContaining(LEGS.map((l) => l.app)));
    await shows(page.getByText(ending(`${LEGS[0]!.name} · Enviando señal`)));
    await shot('04-live');
    await accessible('live');
  });

  test('a reload while live shows the live selection, and a switch press drops no live leg', async () => {
    await page.reload();
    await shows(heading('Enviando señal'), LIVE_MS);
    for (const leg of LEGS) {
      expect(await switchOf(leg.name).isChecked()).toBe(true);
      // The page forgot this run's accounts; the engine still says the records are saved.
      await shows(card(leg.name).getByText(/Clave guardada/));
    }
    await shows(text(`${LEGS.length} de 8 destinos`));
    await shotsAtWindowSizes('04-live-reloaded');
    // A destination without a record is refused; the live legs go on.
    await switchOf('Kick').click();
    await shows(text('Falta una clave. Configura cada destino seleccionado.'));
    expect(await switchOf('Kick').isChecked()).toBe(false);
    for (const leg of LEGS) await shows(card(leg.name).getByText(ending('Enviando señal')));
    expect((await peers('/streams')) as string[]).toEqual(expect.arrayContaining(LEGS.map((l) => l.app)));
  });

  test('OBS drops: the legs hold with a countdown, and "Terminar emisión" ends the broadcast', async () => {
    // The limit chosen before going live: five minutes unless changed, fixed while live.
    const limit = page.getByLabel('Mantener destinos sin señal');
    expect(await limit.inputValue()).toBe('300');
    await expect(limit.isDisabled()).resolves.toBe(true);
    await peers('/drop/obs', 'POST');
    const countdown = monitor().getByText(/(^|\s)Señal perdida · manteniendo destinos · \d+:\d\d$/);
    await shows(countdown, LIVE_MS);
    for (const leg of LEGS) await shows(card(leg.name).getByText(ending('Enviando señal')));
    await shows(page.getByText(ending('Señal perdida · manteniendo destinos con la imagen de espera')));
    const left = async () => {
      const m = /(\d+):(\d\d)$/.exec((await countdown.first().textContent()) ?? '');
      return m ? Number(m[1]) * 60 + Number(m[2]) : NaN;
    };
    const before = await left();
    expect(before).toBeGreaterThan(240);
    expect(before).toBeLessThanOrEqual(300);
    await page.waitForTimeout(2500);
    expect(await left()).toBeLessThan(before);
    await shot('04b-holding');
    await accessible('holding');
    await page.getByRole('button', { name: 'Terminar emisión' }).click();
    await shows(page.getByRole('button', { name: /Transmitir a todas$/ }), LIVE_MS);
    await shows(page.getByText(/Salidas detenidas$/));
    await countdown.first().waitFor({ state: 'detached', timeout: SHORT_MS });
    // Live again for the scenarios that follow.
    await page.getByRole('button', { name: /Transmitir a todas$/ }).click();
    for (const leg of LEGS) await shows(card(leg.name).getByText(ending('Enviando señal')), LIVE_MS);
  });

  test('a destination server killed shows "Reconectando" and the notice', async () => {
    await peers('/kill/destinations', 'POST');
    for (const leg of LEGS) await shows(card(leg.name).getByText(ending('Reconectando')), LIVE_MS);
    await shows(heading('Reconectando salidas'));
    await shows(page.getByText(ending(`Reintentando la conexión con ${LEGS.map((l) => l.name).join(', ')}.`)));
    await shot('05-reconnecting');
    await accessible('reconnecting');
  });

  test('stop ends every output', async () => {
    await page.getByRole('button', { name: /Detener todo$/ }).click();
    await shows(page.getByRole('button', { name: /Transmitir a todas$/ }), LIVE_MS);
    // Paused by the stop, or (once OBS's output and so the input ended) only selected.
    for (const leg of LEGS) await shows(card(leg.name).getByText(/(^|\s)(En pausa|Seleccionado)$/), LIVE_MS);
    await shows(page.getByText(/Salidas detenidas$/));
    expect(await page.getByText(/Reintentando la conexión con/).count()).toBe(0);
    expect(((await peers('/obs')) as { streaming: boolean }).streaming).toBe(false);
    await shot('06-stopped');
    // Not armed: a reload keeps the selection this page made.
    await page.reload();
    await shows(heading('Estudio local'));
    for (const leg of LEGS) expect(await switchOf(leg.name).isChecked()).toBe(true);
  });

  test('the update notice of a build without its key says it is not set up, and checks nothing', async () => {
    const requests: string[] = [];
    await page.route('https://**', async (route) => {
      requests.push(route.request().url());
      await route.abort();
    });
    const button = page.getByRole('button', { name: 'Actualizaciones' });
    await button.click();
    const dialog = page.getByRole('dialog', { name: 'Actualizaciones' });
    await shows(dialog);
    await shows(dialog.getByText(/^Los avisos de actualización no están configurados en esta compilación/));
    // No address to type and no check to press: nothing here could work.
    expect(await dialog.getByRole('button', { name: 'Comprobar' }).isVisible()).toBe(false);
    expect(await dialog.getByLabel(/^URL HTTPS del catálogo/).isVisible()).toBe(false);
    await shot('07-update-dialog');
    await accessible('update-dialog');

    // Escape closes the dialog; the button is unchanged.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden', timeout: SHORT_MS });
    await shows(button);
    expect(requests).toEqual([]);

    // Loaded a second time (another URL, so another module instance), it adds nothing.
    await page.addScriptTag({ url: '/assets/update.js?again', type: 'module' });
    expect(await page.getByRole('button', { name: 'Actualizaciones' }).count()).toBe(1);
    expect(await page.locator('dialog.vv-update-dialog').count()).toBe(1);
    await page.unroute('https://**');
  });

  test('the engine killed shows "Panel sin conexión"', async () => {
    await peers('/kill/engine', 'POST');
    await shows(heading('Panel sin conexión'), SHORT_MS);
    await shows(page.getByText(ending('No se reciben datos del motor. Comprueba el estado antes de cerrar la app.')));
    await shows(text('Sin respuesta'));
    await shot('08-offline');
    await accessible('offline');
  });

  test('no serious or critical accessibility violations in any state', () => {
    expect(inaccessible).toEqual([]);
  });

  test('the page logged no script errors', () => {
    // Failed polls after the engine was killed are expected network errors, not script faults.
    const faults = consoleErrors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|fetch/i.test(e));
    expect(faults).toEqual([]);
  });
});
