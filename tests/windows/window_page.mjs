// The window's page as Edge would show it, in Debian's Chromium driven by playwright-core:
// opens the address velvane.exe handed to its browser, and checks that the page trades
// the one-time code for the token, keeps the token in the fragment only, calls the core
// with it, and shows the first look. Usage: node window_page.mjs <address>
import { createRequire } from 'node:module';

// The page's own test dependencies (ui/node_modules).
const { chromium } = createRequire(new URL('../../ui/package.json', import.meta.url))('playwright-core');

const address = process.argv[2];
const browser = await chromium.launch({
  executablePath: process.env.VELVANE_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
         '--no-first-run'],
});
const failures = [];
try {
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (r) => requests.push({ url: r.url(), headers: r.headers() }));
  await page.goto(address);
  await page.getByText(/^Sin señal de OBS\. Abre OBS Studio/).first().waitFor({ timeout: 60000 });
  const hash = new URL(page.url()).hash;
  if (!/^#t=[0-9a-f]{64}$/.test(hash)) failures.push(`the address kept ${hash.slice(0, 8)}... not a token`);
  const token = hash.slice(3);
  const code = new URL(address).hash.slice(6);
  const invokes = requests.filter((r) => new URL(r.url).pathname.startsWith('/invoke/'));
  if (invokes.length === 0) failures.push('the page made no call');
  for (const r of invokes) {
    if (r.headers.authorization !== `Bearer ${token}`) failures.push(`${r.url} without the token`);
  }
  for (const r of requests) {
    if (r.url.includes(token) || r.url.includes(code)) failures.push(`a request address holds a secret: ${r.url}`);
    if (r.headers.referer) failures.push(`a Referer was sent: ${r.headers.referer}`);
  }
  // A reload still works: the token is in the fragment.
  await page.reload();
  await page.getByText(/^Sin señal de OBS\. Abre OBS Studio/).first().waitFor({ timeout: 60000 });
  // Another site's page cannot call the core, even knowing the token.
  const other = await browser.newPage();
  await other.setContent('<p>otro sitio</p>');
  const origin = new URL(address).origin;
  const answer = await other.evaluate(async ([o, t]) => {
    try {
      const r = await fetch(`${o}/invoke/status`, { method: 'POST', headers: { Authorization: `Bearer ${t}` },
                                                    body: '{}' });
      return r.status;
    } catch {
      return 'refused';
    }
  }, [origin, token]);
  if (answer === 200) failures.push('a foreign page reached the core');
} finally {
  await browser.close();
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('the window page works');
