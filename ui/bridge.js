// Calls one command of the core. Inside the window the call goes through the view's
// message handler; in a browser (tests through the loopback bridge) it is a POST to
// /invoke/<name>. Either way a failure rejects with the error word or text as a string.

const handler = globalThis.webkit?.messageHandlers?.velvane;

export async function invoke(cmd, args = {}) {
  if (handler) {
    try {
      return await handler.postMessage({ cmd, args });
    } catch (error) {
      throw typeof error === 'string' ? error : String(error?.message ?? error);
    }
  }
  const response = await fetch(`/invoke/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await response.json().catch(() => null);
  if (response.ok) return body;
  throw typeof body === 'string' ? body : `HTTP ${response.status}`;
}
