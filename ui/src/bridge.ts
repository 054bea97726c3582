// Calls one command of the core. Inside the window the call goes through the view's
// message handler; in a browser (served by the loopback test bridge, same origin) it is
// a POST to /invoke/<name>. Either way a failure rejects with the error word or text as a
// string, and nothing else in the page knows which of the two runs.
//
// On Windows the window is a browser on Velvane's own loopback server: the page's address
// carries a one-time code in its fragment ("#once=<code>"), which the page trades once for
// the session's token (POST /session) and then keeps in the fragment ("#t=<token>") so a
// reload still works. Fragments never leave the browser, and the server sends no Referer.

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { velvane?: MessageHandler } };
  }
}

function reason(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error) return String((error as Error).message);
  return String(error);
}

let session: Promise<string | null> | null = null;

async function trade(code: string): Promise<string | null> {
  const response = await fetch('/session', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ code }),
    cache: 'no-store',
  });
  const body = (await response.json().catch(() => null)) as { token?: unknown } | null;
  if (!response.ok || typeof body?.token !== 'string') return null;
  history.replaceState(null, '', `#t=${body.token}`);
  return body.token;
}

// The window's token from the address, once per page; null for the test bridge's page.
function windowToken(): Promise<string | null> {
  if (!session) {
    const fragment = new URLSearchParams(globalThis.location?.hash.slice(1) ?? '');
    const token = fragment.get('t');
    const code = fragment.get('once');
    session = token ? Promise.resolve(token) : code ? trade(code).catch(() => null) : Promise.resolve(null);
  }
  return session;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = globalThis.window?.webkit?.messageHandlers?.velvane;
  if (handler) {
    try {
      return (await handler.postMessage({ cmd, args })) as T;
    } catch (error) {
      throw reason(error);
    }
  }
  let response: Response;
  try {
    const token = await windowToken();
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    response = await fetch(`/invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers,
      body: JSON.stringify(args),
      cache: 'no-store',
    });
  } catch (error) {
    throw reason(error);
  }
  const body: unknown = await response.json().catch(() => null);
  if (response.ok) return body as T;
  throw typeof body === 'string' ? body : `HTTP ${response.status}`;
}
