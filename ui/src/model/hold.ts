// The hold limit the page offers, keeps in local storage and sends with a start.

/** The choices of "Mantener destinos sin señal", in seconds (0: off). */
export const HOLD_CHOICES: { seconds: number; label: string }[] = [
  { seconds: 0, label: 'Desactivado' },
  { seconds: 60, label: '1 min' },
  { seconds: 300, label: '5 min' },
  { seconds: 900, label: '15 min' },
  { seconds: 1800, label: '30 min' },
];

export const HOLD_DEFAULT = 300;
export const HOLD_KEY = 'velvane.hold';

type Store = Pick<Storage, 'getItem' | 'setItem'>;

function storage(): Store | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null; // no storage for this page: the default, nothing remembered
  }
}

/** The kept limit, or the default when nothing (or nothing offered) is kept. */
export function loadHold(store: Store | null = storage()): number {
  const raw = store?.getItem(HOLD_KEY);
  if (raw === null || raw === undefined || raw === '') return HOLD_DEFAULT;
  const kept = Number(raw);
  return HOLD_CHOICES.some((c) => c.seconds === kept) ? kept : HOLD_DEFAULT;
}

export function saveHold(seconds: number, store: Store | null = storage()) {
  try {
    store?.setItem(HOLD_KEY, String(seconds));
  } catch {
    // full or refused: the choice holds for this page only
  }
}
