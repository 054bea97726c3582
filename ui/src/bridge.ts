// Calls one command of the core. Inside the window the call goes through the view's
// message handler; in a browser (served by the loopback test bridge, same origin) it is
// a POST to /invoke/<name>. Either way a failure rejects with the error word or text as a
// string, and nothing else in the page knows which of the two runs.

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
    response = await fetch(`/invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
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
