import { useEffect, useRef, useState } from 'preact/hooks';
import type { Controller } from '../controller';
import { googleSignIn, progressText, type Line } from '../model/derive';
import { CUSTOM, ENTRIES, FACEBOOK, OBS, SERVER_HINTS, YOUTUBE, nameOf } from '../model/table';
import type { PageState } from '../model/types';
import { Badge } from './parts';
import { MessageLine } from './MessageLine';
import './Settings.css';

const value = (e: Event) => (e.target as HTMLInputElement).value;

function SignIn({ ctrl, s, i }: { ctrl: Controller; s: PageState; i: number }) {
  const [client, setClient] = useState('');
  const [secret, setSecret] = useState('');
  const label = s.busy ? 'Esperando…' : i === YOUTUBE ? 'Continuar con Google' : 'Vincular Facebook';
  return (
    <form
      class="form"
      onSubmit={(e) => {
        e.preventDefault();
        void ctrl.signIn(i, i === YOUTUBE ? '' : client, secret);
      }}
    >
      {i === YOUTUBE ? (
        <details class="advanced">
          <summary>Configuración avanzada</summary>
          <label class="field">
            <span>Secreto de escritorio · solo para la primera configuración</span>
            <input type="password" autocomplete="off" value={secret} onInput={(e) => setSecret(value(e))} />
          </label>
        </details>
      ) : (
        <>
          <p class="note">
            Vincular Facebook necesita una aplicación de Facebook propia: el ID del cliente OAuth es el identificador de la
            aplicación y el secreto es su clave secreta (developers.facebook.com → Mis apps → Configuración → Básica). Sin
            ellos, el servidor RTMPS y la clave de emisión de abajo funcionan igual.
          </p>
          <label class="field">
            <span>ID del cliente OAuth</span>
            <input type="text" required autocomplete="off" spellcheck={false} value={client} onInput={(e) => setClient(value(e))} />
          </label>
          <label class="field">
            <span>Secreto de la aplicación</span>
            <input type="password" autocomplete="off" value={secret} onInput={(e) => setSecret(value(e))} />
          </label>
        </>
      )}
      <button type="submit" class="primary" disabled={s.busy}>
        {label}
      </button>
      <p class="caption">
        Si hay varias emisiones, introduce la URL y la clave manualmente. Verifica el título antes de transmitir.
      </p>
    </form>
  );
}

// YouTube in a build that cannot sign in to Google: say so and lead to the fields below.
const MANUAL_YOUTUBE =
  'Esta versión de Velvane no incluye el inicio de sesión con Google: YouTube se configura a mano. En YouTube Studio (Emitir en directo → Configuración de la emisión) copia la clave de emisión y pégala abajo; el servidor RTMPS ya está puesto.';

function Configure({ ctrl, s, i, manual }: { ctrl: Controller; s: PageState; i: number; manual: boolean }) {
  const [url, setUrl] = useState(ENTRIES[i]?.server ?? '');
  const [key, setKey] = useState('');
  const saving = s.running === 'save' || s.running === 'obs';
  const submit = (e: Event) => {
    e.preventDefault();
    void ctrl.save(i, url, key);
  };
  if (i === OBS) {
    return (
      <form class="form" onSubmit={submit}>
        <p class="note">
          Activa WebSocket con autenticación en el puerto 4455. Al guardar se reemplazará el servicio de emisión de OBS por la
          entrada local de Velvane.
        </p>
        <label class="field">
          <span>Contraseña de OBS</span>
          <input type="password" required autocomplete="off" value={key} onInput={(e) => setKey(value(e))} />
        </label>
        <button type="submit" class="primary" disabled={s.busy}>
          {saving ? progressText(s.running) : 'Autoconfigurar OBS'}
        </button>
      </form>
    );
  }
  return (
    <form class="form" onSubmit={submit}>
      <label class="field">
        <span>Servidor RTMPS</span>
        <input
          type="text"
          inputMode="url"
          required
          autocomplete="off"
          spellcheck={false}
          placeholder={SERVER_HINTS[i] ?? ''}
          value={url}
          onInput={(e) => setUrl(value(e))}
        />
      </label>
      <label class="field">
        <span>Clave de emisión</span>
        {/* Where sign-in is not offered, the key is what the user came for (the dialog
            gives the focus to it when it opens). */}
        <input type="password" required autocomplete="off" autoFocus={manual} value={key} onInput={(e) => setKey(value(e))} />
      </label>
      <button type="submit" class="primary" disabled={s.busy}>
        {saving ? progressText(s.running) : 'Validar y guardar'}
      </button>
    </form>
  );
}

function Content({ ctrl, s, i, message }: { ctrl: Controller; s: PageState; i: number; message: Line }) {
  const name = nameOf(i);
  const manual = i === YOUTUBE && !googleSignIn(s.snapshot);
  return (
    <>
      <div class="dialog-head">
        <Badge i={i} size="large" />
        <h2 id="settings-title">{name}</h2>
        {s.snapshot.armed === true && (
          <button type="button" class="danger small" disabled={s.busy} onClick={() => void ctrl.stopFromPanel()}>
            Detener emisión
          </button>
        )}
        <button type="button" class="close" aria-label="Cerrar ajustes" title="Cerrar ajustes" onClick={() => ctrl.closePanel()}>
          ×
        </button>
      </div>
      <MessageLine line={message} />
      {i < CUSTOM && (
        <div class="portal-note">
          <p class="note">
            {manual
              ? MANUAL_YOUTUBE
              : i === YOUTUBE
              ? 'Autoriza tu cuenta de Google en el navegador.'
              : 'Inicia sesión en el sitio oficial y copia el servidor RTMPS y la clave de emisión. Abrir el sitio no vincula automáticamente la cuenta.'}
          </p>
          <button type="button" disabled={s.busy} onClick={() => void ctrl.portal(i)}>
            {`Abrir ${name} ↗`}
          </button>
        </div>
      )}
      {i === CUSTOM && <p class="note">Usa un servidor RTMPS de confianza en el puerto 443.</p>}
      {((i === YOUTUBE && !manual) || i === FACEBOOK) && <SignIn ctrl={ctrl} s={s} i={i} />}
      <Configure ctrl={ctrl} s={s} i={i} manual={manual} />
      <div class="dialog-foot">
        <button type="button" class="ghost" onClick={() => ctrl.closePanel()}>
          Cerrar
        </button>
      </div>
    </>
  );
}

export function Settings({ ctrl, s, message }: { ctrl: Controller; s: PageState; message: Line }) {
  const ref = useRef<HTMLDialogElement>(null);
  const open = s.panel >= 0;
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);
  return (
    <dialog
      ref={ref}
      class="settings"
      aria-labelledby="settings-title"
      onCancel={(e) => {
        e.preventDefault();
        ctrl.closePanel();
      }}
    >
      {open && <Content key={s.panel} ctrl={ctrl} s={s} i={s.panel} message={message} />}
    </dialog>
  );
}
