// The signed update catalogue: which address may be read, how it is fetched, and how its
// signature and entry are checked. No DOM here; everything the browser provides is passed in.

export const PRODUCT = 'stream';
export const BUILD = 2026121904;
/// Local-storage key of the address the user confirmed ("" = notices off).
export const STORAGE_KEY = 'orlane.updates.https';
export const FETCH_TIMEOUT_MS = 8000;

export type Platform = 'windows' | 'macos';

export function platformOf(userAgent: string): Platform {
  return /windows/i.test(userAgent) ? 'windows' : 'macos';
}

/// The catalogue entry for this product and platform, once verified.
export interface Entry {
  build: number;
  version: string;
  sha256: string;
}

/// Only https, and never an address that carries a user name or password (it would be
/// sent to the host, and it hints at an address the user did not mean).
export function catalogueAddress(text: string): URL | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') return null;
  return url;
}

/// The verification key built in as a JSON Web Key; null when it is missing or is not an
/// EC P-256 public key.
export function parseKey(text: string): JsonWebKey | null {
  if (!text) return null;
  let jwk: unknown;
  try {
    jwk = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof jwk !== 'object' || jwk === null) return null;
  const { kty, crv, x, y } = jwk as Record<string, unknown>;
  if (kty !== 'EC' || crv !== 'P-256' || typeof x !== 'string' || typeof y !== 'string') return null;
  // Only the public part: a private `d` in a build setting must never be imported.
  return { kty, crv, x, y };
}

function base64Bytes(text: unknown): Uint8Array<ArrayBuffer> | null {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) {
    return null;
  }
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/// Checks a fetched catalogue document: the signature over the decoded payload (ECDSA
/// P-256 with SHA-256, raw r‖s), then the payload's expiry and this product's entry.
/// Null when anything is missing, malformed, unsigned, expired or not for us.
export async function verifyCatalogue(
  document: unknown,
  key: JsonWebKey,
  platform: Platform,
  now: number,
  subtle: SubtleCrypto,
): Promise<Entry | null> {
  if (typeof document !== 'object' || document === null) return null;
  const { payload, signature } = document as Record<string, unknown>;
  const data = base64Bytes(payload);
  const sig = base64Bytes(signature);
  if (!data || !sig || sig.length !== 64) return null;
  let valid = false;
  try {
    const publicKey = await subtle.importKey('jwk', key, { name: 'ECDSA', namedCurve: 'P-256' }, false, [
      'verify',
    ]);
    valid = await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, publicKey, sig, data);
  } catch {
    return null;
  }
  if (!valid) return null;
  let body: unknown;
  try {
    body = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(data));
  } catch {
    return null;
  }
  if (typeof body !== 'object' || body === null) return null;
  const { expires, products } = body as Record<string, unknown>;
  if (typeof expires !== 'number' || !Number.isFinite(expires) || !(now < expires)) return null;
  if (typeof products !== 'object' || products === null) return null;
  const id = `${PRODUCT}-${platform}`;
  if (!Object.prototype.hasOwnProperty.call(products, id)) return null;
  const entry = (products as Record<string, unknown>)[id];
  if (typeof entry !== 'object' || entry === null) return null;
  const { build, version, sha256 } = entry as Record<string, unknown>;
  // The version and digest are shown to the user: a signed entry without them is as
  // unusable as an unsigned one.
  if (!Number.isSafeInteger(build) || typeof version !== 'string' || typeof sha256 !== 'string') return null;
  return { build: build as number, version, sha256 };
}

/// Reads the catalogue: no redirects, no cache, no cookies or credentials, no referrer,
/// and a time limit over the whole exchange including the body. Null on any failure.
export async function fetchCatalogue(url: URL, fetcher: typeof fetch): Promise<unknown | null> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), FETCH_TIMEOUT_MS);
  try {
    const response = await fetcher(url.href, {
      method: 'GET',
      redirect: 'error',
      cache: 'no-store',
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
      signal: abort.signal,
    });
    if (!response.ok || response.type === 'opaqueredirect') return null;
    return await response.json();
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}
