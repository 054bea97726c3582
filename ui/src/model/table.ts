import type { Video } from './types';

export const VERSION = '0.2.1';

export interface Entry {
  name: string;
  /** Page path of the mark; null for the custom destination's own badge. */
  icon: string | null;
  video: Video;
  server: string;
}

// Indexes 0 to 7 are destinations, 8 is OBS itself; the engine uses the same indexes.
export const ENTRIES: readonly Entry[] = [
  { name: 'YouTube', icon: '/youtube.svg', video: 1, server: 'rtmps://a.rtmps.youtube.com:443/live2' },
  { name: 'Facebook', icon: '/facebook.svg', video: 1, server: 'rtmps://live-api-s.facebook.com:443/rtmp' },
  { name: 'Instagram', icon: '/instagram.svg', video: 2, server: 'rtmps://live-upload.instagram.com:443/rtmp' },
  { name: 'TikTok', icon: '/tiktok.svg', video: 2, server: '' },
  { name: 'Twitch', icon: '/twitch.svg', video: 1, server: '' },
  { name: 'Kick', icon: '/kick.svg', video: 1, server: '' },
  { name: 'Vimeo', icon: '/vimeo.svg', video: 1, server: '' },
  { name: 'RTMPS propio', icon: null, video: 1, server: '' },
  { name: 'OBS Studio', icon: '/obsstudio.svg', video: 0, server: '' },
];

/**
 * The server field's example per destination: the platform's usual public RTMPS ingest
 * where it has one, else where its server is found. Only a hint: what is saved is what
 * the user types (or the pre-filled default).
 */
export const SERVER_HINTS: readonly string[] = [
  'p. ej. rtmps://a.rtmps.youtube.com:443/live2',
  'p. ej. rtmps://live-api-s.facebook.com:443/rtmp',
  'p. ej. rtmps://live-upload.instagram.com:443/rtmp',
  'El servidor que muestra TikTok LIVE junto a la clave',
  'p. ej. rtmps://ingest.global-contribute.live-video.net:443/app',
  'p. ej. rtmps://fa723fc1b171.global-contribute.live-video.net:443/app',
  'p. ej. rtmps://rtmp-global.cloud.vimeo.com:443/live',
  'p. ej. rtmps://servidor:443/live',
];

export const OBS = ENTRIES.length - 1;
export const COUNT = ENTRIES.length - 1;
export const YOUTUBE = 0;
export const FACEBOOK = 1;
export const CUSTOM = 7;

export const nameOf = (i: number): string => ENTRIES[i]?.name ?? '';
export const indexes = (): number[] => Array.from({ length: COUNT }, (_, i) => i);

export const VIDEO_LABELS: Record<1 | 2, string> = { 1: 'Horizontal 16:9', 2: 'Vertical 9:16' };
export const AUDIO_LABELS = ['Original de OBS', 'Mezcla mono', 'Solo izquierdo', 'Solo derecho', 'Sin audio'] as const;
export const NO_AUDIO = 4;

export const MESSAGES: Readonly<Record<string, string>> = {
  CHOOSE:
    'No se encontró un destino único. Se conserva la configuración anterior. Introduce la URL y la clave del destino deseado antes de emitir.',
  TARGET: 'OBS apunta a otro destino. Repite la configuración local de OBS.',
  CHECK_OBS: 'Salidas detenidas. Comprueba en OBS si sigue emitiendo.',
  STALE: 'La operación fue cancelada. Comprueba el estado actual.',
  STATE: 'No se pudo leer el estado. Reinicia la aplicación.',
  ACTIVE: 'Detén la grabación y la emisión antes de cambiar de pista.',
  ADVANCED: 'Activa el modo avanzado en Ajustes → Salida de OBS.',
  BROWSER: 'No se pudo abrir el navegador.',
  DENIED: 'Acceso cancelado.',
  EMPTY: 'Falta una clave. Configura cada destino seleccionado.',
  OBS: 'Comprueba OBS, el puerto 4455 y la contraseña.',
  AUTH: 'Verifica la autenticación.',
  INPUT: 'Comprueba la entrada y selecciona al menos una salida.',
  URL: 'Se requiere RTMPS por el puerto 443 sin parámetros en el servidor.',
  TLS: 'No se pudo validar el certificado.',
  TCP: 'Servidor inaccesible.',
  GOOGLE_SETUP: 'Abre Configuración avanzada e introduce el secreto de escritorio una vez.',
  CLIENT: 'Introduce el ID del cliente OAuth.',
  VAULT: 'No se pudo acceder al llavero.',
  API: 'Verifica los permisos de la cuenta y las API.',
  OBS_REQUEST: 'OBS rechazó la operación. Revisa los ajustes de emisión.',
  NO_STREAM: 'No hay una emisión disponible.',
  TIMEOUT: 'Se agotó el tiempo de espera.',
  1935: 'Puerto 1935 ocupado.',
};

export const FALLBACK = 'Operación fallida. Comprueba la configuración.';

/** The table's text for an error word, or null when the table lacks it. */
export function tableText(word: unknown): string | null {
  if (typeof word !== 'string' && typeof word !== 'number') return null;
  const key = String(word);
  return Object.prototype.hasOwnProperty.call(MESSAGES, key) ? MESSAGES[key]! : null;
}

/** The sentence shown for a failed command. */
export const messageFor = (word: unknown): string => tableText(word) ?? FALLBACK;

/** What the page itself says after an action: the message line and the telemetry log. */
export const SAID = {
  stopped: 'Salidas detenidas',
  updated: 'Destinos actualizados',
  linkedReady: (name: string) => `${name} vinculada. Verifica el título de la emisión seleccionada.`,
  linkedChooseEvent: 'Elige el evento de YouTube antes de enviar la señal.',
  linkedNeedsKey: 'Cuenta vinculada. Configura la clave de emisión.',
  linkedLog: (name: string) => `${name} · cuenta vinculada`,
  eventKeySaved: 'Clave del evento guardada',
  eventChosen: (title: string, privacy: string) => `Destino seleccionado · ${title} · ${privacy}`,
  keySaved: 'Clave guardada · servidor TLS validado',
  configuredLog: (name: string) => `${name} configurado`,
  saved: 'Configuración guardada',
  probeFailed: 'No se pudo comprobar la conexión.',
  trackRead: 'Pista actual del perfil',
  trackSaved: (track: number) => `Pista ${track} guardada en OBS`,
} as const;
