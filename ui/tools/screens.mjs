// Screenshots of the page's main states, for looking at by eye: the real engine through
// the loopback bridge (idle, settings), and fabricated snapshots for states that need
// live peers (sending, reconnecting, offline). Usage, with velvane running behind its bridge:
//   VELVANE_BRIDGE=127.0.0.1:<port> VELVANE_BRIDGE_TOKEN=<token> node tools/screens.mjs <out dir>
import { mkdirSync } from 'node:fs';
import { AxeBuilder } from '@axe-core/playwright';
import { chromium } from 'playwright-core';

const address = process.env.VELVANE_BRIDGE;
const token = process.env.VELVANE_BRIDGE_TOKEN;
const out = process.argv[2] ?? 'screens';
mkdirSync(out, { recursive: true });

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run'],
});

const live = (now) => ({
  armed: true, input: true, obs: true, rtmp: true, live: true, since: now - 3_723_000, now,
  inRate: 6120, inFps: 60, fps: 60, cpu: 7.84, lost: 3, total: 223_000, stalled: false,
  ports: {
    0: { state: 'En directo', at: now - 200, rate: 6050, lost: 0, db: -14.2, levelAt: now - 100, audioAt: now - 50 },
    2: { state: 'En directo', at: now - 300, rate: 4980, lost: 2, db: -22, levelAt: now - 100, audioAt: now - 50 },
    4: { state: 'Reconectando', at: now - 300, rate: 0, lost: 0 },
  },
  issue4: 'Destino rechazado',
});

// A reload after a restart while live: two legs of the published plan, records saved.
const restarted = (now) => ({
  ...live(now),
  modes: [0, 3, 0, 0, 1, 0, 0, 10],
  saved: [true, true, false, false, true, false, false, true],
  ports: {
    1: { state: 'En directo', at: now - 200, rate: 4010, lost: 0, db: -18, levelAt: now - 100, audioAt: now - 50 },
    4: { state: 'En directo', at: now - 200, rate: 6000, lost: 0, db: -12, levelAt: now - 100, audioAt: now - 50 },
    7: { state: 'En directo', at: now - 200, rate: 5900, lost: 0 },
  },
  issue4: null,
});

const idleWith = (extra) => (now) => ({ armed: false, obs: false, rtmp: true, ports: {}, now, ...extra });

async function shoot(name, width, height, prepare, fake, routes = {}, slow = {}) {
  if (only && !only.test(name)) return;
  const context = await browser.newContext({
    viewport: { width, height },
    extraHTTPHeaders: { Authorization: `Bearer ${token}` },
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error(`${name}: page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && console.error(`${name}: console: ${m.text()}`));
  if (fake) {
    let clock = 5_000_000;
    await page.route('**/invoke/status', (route) => {
      clock += 150;
      const body = fake(clock);
      if (body === null) return route.fulfill({ status: 500, body: '"down"' });
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    });
    await page.route('**/invoke/plan', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
    await page.route('**/invoke/obs_track', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '2' }));
  }
  // Commands that answer after `ms`, so a shot shows what the page says while they run.
  for (const [cmd, ms] of Object.entries(slow)) {
    await page.route(`**/invoke/${cmd}`, async (route) => {
      await new Promise((r) => setTimeout(r, ms));
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }).catch(() => undefined);
    });
  }
  for (const [cmd, body] of Object.entries(routes)) {
    await page.route(`**/invoke/${cmd}`, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) }));
  }
  await page.goto(`http://${address}/`);
  await page.getByText('Tiempo de señal').waitFor();
  await page.waitForTimeout(600);
  if (prepare) await prepare(page);
  const axe = await new AxeBuilder({ page }).analyze();
  for (const v of axe.violations) {
    console.error(`${name} ${width}x${height}: axe ${v.id} (${v.impact}): ${v.nodes.length} × ${v.nodes[0]?.target.join(' ')}: ${v.nodes[0]?.failureSummary?.split('\n')[1] ?? ''}`);
  }
  await page.screenshot({ path: `${out}/${name}-${width}x${height}.png`, fullPage: false });
  await page.screenshot({ path: `${out}/${name}-${width}x${height}-full.png`, fullPage: true });
  await context.close();
}

// VELVANE_SCREEN_SIZES="780x660,1150x825" and VELVANE_SCREEN_ONLY=<regex> narrow the run.
const sizes = (process.env.VELVANE_SCREEN_SIZES ?? '780x660,1150x825,1400x900').split(',').map((s) => s.split('x').map(Number));
const only = process.env.VELVANE_SCREEN_ONLY ? new RegExp(process.env.VELVANE_SCREEN_ONLY) : null;
for (const [w, h] of sizes) {
  await shoot('idle', w, h);
  await shoot('settings-youtube', w, h, async (page) => {
    await page.getByRole('button', { name: 'Ajustes de YouTube' }).click();
  });
  await shoot('settings-youtube-signin', w, h, async (page) => {
    await page.getByRole('button', { name: 'Ajustes de YouTube' }).click();
    await page.getByText('Configuración avanzada').click();
  }, idleWith({ googleClient: true }));
  await shoot('settings-obs', w, h, async (page) => {
    await page.getByRole('button', { name: 'Configurar OBS' }).click();
  });
  await shoot('live', w, h, async (page) => {
    for (const name of ['YouTube', 'Instagram', 'Twitch']) await page.getByRole('switch', { name: `Activar ${name}` }).click();
    await page.waitForTimeout(2500);
  }, (now) => live(now));
  await shoot('focus', w, h, async (page) => {
    for (let k = 0; k < 7; k++) await page.keyboard.press('Tab');
  });
  await shoot('settings-error', w, h, async (page) => {
    await page.getByRole('button', { name: 'Ajustes de RTMPS propio' }).click();
    await page.getByLabel('Servidor RTMPS').fill('rtmp://example.invalid/live');
    await page.getByLabel('Clave de emisión').fill('abc');
    await page.getByRole('button', { name: 'Validar y guardar' }).click();
    await page.getByText('Se requiere RTMPS por el puerto 443 sin parámetros en el servidor.', { exact: true }).waitFor();
  });
  await shoot('settings-facebook', w, h, async (page) => {
    await page.getByRole('button', { name: 'Ajustes de Facebook' }).click();
  });
  await shoot('facebook-refused', w, h, async (page) => {
    await page.route('**/invoke/oauth', (route) => route.fulfill({ status: 422, contentType: 'application/json', body: '"DENIED"' }));
    await page.getByRole('button', { name: 'Ajustes de Facebook' }).click();
    await page.getByLabel('ID del cliente OAuth').fill('1234567890');
    await page.getByLabel('Clave de emisión').scrollIntoViewIfNeeded();
    await page.getByRole('button', { name: 'Vincular Facebook' }).click();
    await page.getByText('Acceso cancelado.', { exact: true }).waitFor();
  });
  await shoot('settings-twitch', w, h, async (page) => {
    await page.getByRole('button', { name: 'Ajustes de Twitch' }).click();
  });
  // The real engine: nothing saved, OBS not configured; the start is refused.
  await shoot('start-obs-first', w, h, async (page) => {
    await page.getByRole('switch', { name: 'Activar Twitch' }).click();
    await page.getByRole('button', { name: '●　Transmitir a todas' }).click();
    await page.getByText(/^Primero configura OBS/).waitFor();
  });
  await shoot('starting', w, h, async (page) => {
    await page.getByRole('switch', { name: 'Activar Twitch' }).click();
    await page.getByRole('button', { name: '●　Transmitir a todas' }).click();
    await page.waitForTimeout(300);
  }, idleWith({ obs: true }), {}, { plan: 20000 });
  await shoot('saving', w, h, async (page) => {
    await page.getByRole('button', { name: 'Ajustes de Kick' }).click();
    await page.getByLabel('Servidor RTMPS').fill('rtmps://fa723fc1b171.global-contribute.live-video.net:443/app');
    await page.getByLabel('Clave de emisión').fill('sk_abc');
    await page.getByRole('button', { name: 'Validar y guardar' }).click();
    await page.waitForTimeout(300);
  }, null, {}, { configure: 20000 });
  await shoot('restarted-live', w, h, async (page) => {
    await page.waitForTimeout(400);
  }, (now) => restarted(now));
  await shoot('probe-results', w, h, async (page) => {
    await page.getByRole('switch', { name: 'Activar Twitch' }).click();
    await page.getByRole('button', { name: 'Comprobar señal · 8 destinos' }).click();
    await page.getByText(/Twitch · /).waitFor();
  }, idleWith({ saved: [true, false, false, false, true, false, false, false] }), {
    probe_all: ['RTMPS conectado · Recepción pendiente de confirmar en la plataforma', 'Falta configurar el destino',
      'Falta configurar el destino', 'Falta configurar el destino', 'Conexión fallida · Servidor inaccesible',
      'Falta configurar el destino', 'Falta configurar el destino', 'Falta configurar el destino'],
  });
  await shoot('update-unavailable', w, h, async (page) => {
    await page.getByRole('button', { name: 'Actualizaciones' }).click();
    await page.getByText(/^Los avisos de actualización no están configurados/).waitFor();
  });
  await shoot('scrolled', w, h, async (page) => {
    await page.getByRole('button', { name: 'Ajustes de RTMPS propio' }).scrollIntoViewIfNeeded();
    await page.mouse.wheel(0, 400);
    await page.waitForTimeout(200);
  });
  await shoot('youtube-events', w, h, async (page) => {
    await page.getByRole('region', { name: 'YouTube' }).getByRole('button', { name: 'Conectar' }).click();
    await page.getByLabel('Evento de YouTube').waitFor();
    await page.getByRole('switch', { name: 'Activar YouTube' }).click();
    await page.getByRole('button', { name: '●　Transmitir a todas' }).click();
  }, idleWith({ googleClient: true, obs: true }), {
    oauth: { email: 'canal@example.com', ready: false, events: [
      { video: 'v1', title: 'Misa del domingo', time: '2027-01-03T10:00:00Z', privacy: 'public' },
      { video: 'v2', title: 'Ensayo', time: '2027-01-05T18:30:00Z', privacy: 'unlisted' }] },
    portal: null,
  });
  await shoot('offline', w, h, async (page) => {
    await page.getByRole('switch', { name: 'Activar YouTube' }).click();
    await page.waitForTimeout(400);
  }, () => null);
  await shoot('single', w, h, async (page) => {
    await page.getByRole('button', { name: 'Una sola plataforma' }).click();
    await page.getByLabel('Plataforma de destino').selectOption({ label: 'Kick' });
    await page.getByRole('button', { name: 'Comprobar señal · 8 destinos' }).click();
    await page.waitForTimeout(800);
  });
}
await browser.close();
