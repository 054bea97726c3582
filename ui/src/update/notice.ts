// The update check and its triggers, over small interfaces so that every rule runs
// without a page: the DOM part (view.ts) supplies the button, the dialog and the browser.

import {
  BUILD,
  type Platform,
  STORAGE_KEY,
  catalogueAddress,
  fetchCatalogue,
  verifyCatalogue,
} from './catalogue';

export const TEXTS = {
  button: 'Actualizaciones',
  available: (version: string) => `Actualización disponible · ${version}`,
  dialog: 'URL HTTPS del catálogo firmado de Orlane. Deja el campo vacío para desactivar los avisos.',
  placeholder: 'https://…',
  check: 'Comprobar',
  close: 'Cerrar',
  newer: (version: string, sha256: string) =>
    `Nueva versión ${version}. Descarga desde el portal de Orlane al terminar tu trabajo. SHA-256: ${sha256}`,
  latest: 'Tienes la versión más reciente del catálogo.',
  failed: 'No se pudo verificar el catálogo. Comprueba la dirección, la firma y la conexión.',
  unavailable:
    'Los avisos de actualización no están configurados en esta compilación: no lleva la clave que verifica el catálogo firmado, así que no se comprueba nada.',
} as const;

/// Every six hours.
export const INTERVAL_MS = 6 * 3600000;

/// What the notice shows: the button, and for a manual check the dialog.
export interface NoticeView {
  setButton(text: string, highlighted: boolean): void;
  /// Opens (or keeps open) the dialog with the field set to `address` and resolves with the
  /// user's answer, or null when the user closes the dialog.
  ask(address: string): Promise<string | null>;
  /// The result line of a manual check, in the open dialog.
  tell(text: string): void;
  /// Closes the dialog (after an empty answer).
  dismiss(): void;
  /// Opens the dialog saying only that this build has no update notices (no field, no check).
  unavailable(): void;
}

/// Local storage as the notice uses it; either call may throw (storage disabled).
export interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface NoticeOptions {
  view: NoticeView;
  storage: Store | null;
  fetch: typeof fetch;
  subtle: SubtleCrypto;
  now: () => number;
  platform: Platform;
  /// The built-in catalogue address ("" when the build has none).
  defaultAddress: string;
  /// The built-in verification key; null when the build has none (no check is offered).
  key: JsonWebKey | null;
}

export type Outcome = 'dropped' | 'cancelled' | 'off' | 'unavailable' | 'failed' | 'current' | 'newer';

export interface Notice {
  /// One check. `manual`: the user pressed the button (asks first, then tells the result);
  /// `answer` skips the question when the user already typed it in the open dialog.
  check(manual: boolean, answer?: string): Promise<Outcome>;
  readonly running: boolean;
}

export function createNotice(options: NoticeOptions): Notice {
  const { view } = options;
  let running = false;

  const stored = (): string | null => {
    try {
      return options.storage?.getItem(STORAGE_KEY) ?? null;
    } catch {
      return null;
    }
  };
  const store = (value: string) => {
    try {
      options.storage?.setItem(STORAGE_KEY, value);
    } catch {
      // Storage refused: the address simply is not remembered.
    }
  };

  async function run(manual: boolean, given: string | undefined): Promise<Outcome> {
    // Without the key no catalogue can ever verify: say so rather than offer a check.
    if (!options.key) {
      if (manual) view.unavailable();
      return 'unavailable';
    }
    let address = stored() ?? options.defaultAddress;
    if (manual) {
      const answer = given ?? (await view.ask(address));
      if (answer === null) return 'cancelled';
      address = answer.trim();
      if (address === '') {
        store('');
        view.setButton(TEXTS.button, false);
        view.dismiss();
        return 'off';
      }
    }
    if (address === '') return 'off';

    const fail = (): Outcome => {
      if (manual) view.tell(TEXTS.failed);
      return 'failed';
    };
    const url = catalogueAddress(address);
    if (!url || !options.key) return fail();
    const document = await fetchCatalogue(url, options.fetch);
    if (document === null) return fail();
    const entry = await verifyCatalogue(document, options.key, options.platform, options.now(), options.subtle);
    if (!entry) return fail();

    if (manual) store(address);
    if (entry.build > BUILD) {
      view.setButton(TEXTS.available(entry.version), true);
      if (manual) view.tell(TEXTS.newer(entry.version, entry.sha256));
      return 'newer';
    }
    view.setButton(TEXTS.button, false);
    if (manual) view.tell(TEXTS.latest);
    return 'current';
  }

  return {
    get running() {
      return running;
    },
    async check(manual, answer) {
      if (running) return 'dropped';
      running = true;
      try {
        return await run(manual, answer);
      } catch {
        // A view or browser call that threw: the button stays as it was.
        return 'failed';
      } finally {
        running = false;
      }
    },
  };
}

export interface Triggers {
  /// Where the browser reports `online`.
  events: EventTarget;
  setInterval: (fn: () => void, ms: number) => unknown;
}

/// The automatic checks: one now, one whenever the browser is back online, one every six
/// hours. The button's clicks (manual checks) are wired by the view.
export function startChecks(notice: Notice, triggers: Triggers): void {
  const automatic = () => void notice.check(false);
  triggers.events.addEventListener('online', automatic);
  triggers.setInterval(automatic, INTERVAL_MS);
  automatic();
}
