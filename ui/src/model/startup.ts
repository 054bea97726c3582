// What start-up's error view says: why the engine could not start, and what to do about
// it. The engine leaves the error word in `fault` and, when the keyring is what failed,
// what is wrong with it in `keyring`.
import { tableText } from './table';
import type { Snapshot } from './types';

export interface StartError {
  /** The reason, as one sentence. */
  title: string;
  /** What the user can do about it. */
  remedy: string;
  /** "Reintentar" runs start-up's keyring step again (no restart needed). */
  retry: boolean;
  /** Not an error yet: start-up waits for the keyring's own window. */
  waiting: boolean;
}

type Text = Pick<StartError, 'title' | 'remedy'>;

const UNUSABLE: Text = {
  title: 'No se pudo acceder al llavero.',
  remedy:
    'El llavero del escritorio responde, pero no deja leer ni guardar las claves de Velvane. ' +
    'Comprueba en Contraseñas y claves o en KWallet que esté en marcha y desbloqueado, y pulsa Reintentar.',
};

const KEYRING: Record<string, Text> = {
  missing: {
    title: 'Falta el llavero del sistema.',
    remedy:
      'Velvane guarda sus claves cifradas en el llavero del escritorio (Secret Service) y no hay ninguno en esta sesión. ' +
      'Instala GNOME Keyring o KWallet (por ejemplo, «sudo apt install gnome-keyring»), cierra la sesión del escritorio, ' +
      'vuelve a entrar y pulsa Reintentar.',
  },
  locked: {
    title: 'El llavero está bloqueado o aún no existe.',
    remedy:
      'Velvane guarda sus claves cifradas en el llavero del escritorio y no se desbloqueó ni se creó. ' +
      'Pulsa Reintentar y escribe la contraseña del llavero en la ventana que abre el sistema ' +
      '(o desbloquéalo en Contraseñas y claves o en KWallet).',
  },
  failed: UNUSABLE,
};

const FAULT: Record<string, Text> = {
  '1935': {
    title: 'Puerto 1935 ocupado.',
    remedy:
      'Otro programa usa el puerto 1935 de este equipo (otro servidor RTMP, o Velvane abierto en otra sesión). ' +
      'Ciérralo y vuelve a abrir Velvane.',
  },
};

/** The error view's content, or null while start-up has nothing to say. */
export function startError(s: Snapshot): StartError | null {
  const keyring = typeof s.keyring === 'string' ? s.keyring : null;
  if (!s.fault) {
    if (keyring !== 'waiting') return null;
    return {
      title: 'Abriendo el llavero…',
      remedy: 'Si el sistema muestra la ventana del llavero, desbloquéalo o créalo allí para continuar.',
      retry: false,
      waiting: true,
    };
  }
  if (s.fault === 'VAULT') {
    return { ...(KEYRING[keyring ?? ''] ?? UNUSABLE), retry: keyring !== 'waiting', waiting: false };
  }
  const known = FAULT[s.fault];
  if (known) return { ...known, retry: false, waiting: false };
  return {
    title: tableText(s.fault) ?? 'Operación fallida. Comprueba la configuración.',
    remedy: 'Cierra Velvane y vuelve a abrirlo.',
    retry: false,
    waiting: false,
  };
}
