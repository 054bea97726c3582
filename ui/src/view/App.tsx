import { useEffect, useRef, useState } from 'preact/hooks';
import type { Controller } from '../controller';
import {
  eventLabel,
  eventPrompt,
  hasEvents,
  holding,
  inputLine,
  messageView,
  probeLines,
  probeTone,
  youtubeSelected,
} from '../model/derive';
import { HOLD_CHOICES } from '../model/hold';
import { isSelected, selectedCount, singleChoice } from '../model/selection';
import { COUNT, OBS, VERSION, YOUTUBE, indexes, nameOf } from '../model/table';
import { filterLog, logLine } from '../model/telemetry';
import type { Level, PageState } from '../model/types';
import { Destinations } from './Destinations';
import { Monitor } from './Monitor';
import { MessageLine } from './MessageLine';
import { Settings } from './Settings';
import { StartError } from './StartError';
import { Spaced } from './parts';
import './App.css';

function useController(ctrl: Controller): PageState {
  const [state, setState] = useState(ctrl.state);
  useEffect(() => ctrl.subscribe(() => setState(ctrl.state)), [ctrl]);
  return state;
}

function Indicator({ lit, label, state }: { lit: boolean; label: string; state: string }) {
  return (
    <span class={`indicator${lit ? ' is-lit' : ''}`}>
      <span class="dot" aria-hidden="true">
        ●{' '}
      </span>
      {label}
      <span class="sr-only">{` · ${state}`}</span>
    </span>
  );
}

/**
 * The header's place for the update notice's button (a script of its own), so that the
 * button sits in the header and never floats over a control. Whichever of the two comes
 * first, the button ends up here.
 */
function UpdateSlot() {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const button = document.querySelector('.vv-update-button');
    if (button && ref.current && button.parentElement !== ref.current) ref.current.append(button);
  }, []);
  return <span class="update-slot" data-update-slot="" ref={ref} />;
}

function Header({ ctrl, s }: { ctrl: Controller; s: PageState }) {
  const obs = s.snapshot.obs === true;
  const rtmp = s.snapshot.rtmp === true;
  return (
    <header class="top">
      <div class="brand">
        <img src="/product.svg" alt="" width="30" height="30" />
        <h1>Velvane</h1>
        <span class="version">{`v${VERSION}`}</span>
      </div>
      <div class="indicators">
        <button type="button" class="obs-button" onClick={() => ctrl.openPanel(OBS)} aria-label={`OBS · 4455 · ${obs ? 'conectado' : 'sin conexión'} · ajustes de OBS`}>
          <img src="/obsstudio.svg" alt="" width="20" height="20" />
          <Indicator lit={obs} label="OBS · 4455" state={obs ? 'conectado' : 'sin conexión'} />
        </button>
        <Indicator lit={rtmp} label="RTMP · 1935" state={rtmp ? 'escuchando' : 'inactivo'} />
        <UpdateSlot />
      </div>
    </header>
  );
}

function ModeGroup({ ctrl, s }: { ctrl: Controller; s: PageState }) {
  const locked = s.busy || s.snapshot.armed === true;
  const choice = singleChoice(s.video);
  return (
    <div class="mode panel">
      <div class="mode-row" role="group" aria-labelledby="mode-title">
        <span id="mode-title" class="kicker">
          Modo de emisión
        </span>
        <div class="segmented">
          <button type="button" aria-pressed={!s.single} disabled={locked} onClick={() => ctrl.setSingle(false)}>
            Multiplataforma
          </button>
          <button type="button" aria-pressed={s.single} disabled={locked} onClick={() => ctrl.setSingle(true)}>
            Una sola plataforma
          </button>
        </div>
      </div>
      {s.single ? (
        <label class="field inline">
          <span>Plataforma de destino</span>
          <select
            value={String(choice)}
            disabled={s.busy}
            onChange={(e) => void ctrl.choosePlatform(Number((e.target as HTMLSelectElement).value))}
          >
            <option value="-1">Elige una plataforma</option>
            {indexes().map((i) => (
              <option key={i} value={String(i)}>
                {nameOf(i)}
              </option>
            ))}
          </select>
        </label>
      ) : (
        <p class="caption num">{`${selectedCount(s.video)} de ${COUNT} destinos`}</p>
      )}
      <label class="field inline">
        <span>Mantener destinos sin señal</span>
        <select
          value={String(s.holdLimit)}
          disabled={locked}
          onChange={(e) => ctrl.setHoldLimit(Number((e.target as HTMLSelectElement).value))}
        >
          {HOLD_CHOICES.map((c) => (
            <option key={c.seconds} value={String(c.seconds)}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}

function Hints({ ctrl, s }: { ctrl: Controller; s: PageState }) {
  const snap = s.snapshot;
  const noObs = snap.offline !== true && snap.obs !== true && snap.input !== true;
  // While the legs hold, the monitor says so; this hint would say nothing is sent.
  const waiting = snap.armed === true && snap.input !== true && !holding(snap);
  if (!noObs && !waiting) return null;
  return (
    <div class="hints">
      {noObs && (
        <div class="hint panel">
          <p>
            Sin señal de OBS. Abre OBS Studio y activa el servidor WebSocket con contraseña en Herramientas → Ajustes del
            servidor WebSocket (puerto 4455). Usa un perfil separado para Velvane.
          </p>
          <button type="button" onClick={() => ctrl.openPanel(OBS)}>
            Configurar OBS
          </button>
        </div>
      )}
      {waiting && (
        <p class="hint panel is-warning">Esperando señal de OBS. Todavía no se está enviando video a los destinos.</p>
      )}
    </div>
  );
}

function ProbeBox({ ctrl, s }: { ctrl: Controller; s: PageState }) {
  const yt = s.accounts[YOUTUBE];
  const lines = probeLines(s.snapshot, s.video, s.probes);
  return (
    <section class="probe panel" aria-label="Comprobación de señal">
      <div class="probe-row">
        <button type="button" class="primary" disabled={s.busy} onClick={() => void ctrl.probe()}>
          {s.probing ? 'Comprobando…' : `Comprobar señal · ${COUNT} destinos`}
        </button>
        <span class={`input-line${s.snapshot.stalled === true ? ' is-warning' : ''}`}>{inputLine(s.snapshot)}</span>
        <button type="button" disabled={s.busy} onClick={() => void ctrl.portal(YOUTUBE)}>
          YouTube Studio ↗
        </button>
      </div>
      {hasEvents(yt) && (
        <label class="field">
          <span>Evento de YouTube</span>
          <select
            value=""
            disabled={s.busy}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              if (v) void ctrl.chooseEvent(v);
            }}
          >
            <option value="">{eventPrompt(yt, s.ytPending)}</option>
            {yt!.events!.map((ev, k) => (
              <option key={`${ev.video}-${k}`} value={ev.video ?? ''}>
                {eventLabel(ev)}
              </option>
            ))}
          </select>
        </label>
      )}
      {youtubeSelected(s.video) && (
        <p class="caption">
          Si Studio indica «Sin datos», verifica la clave del evento y la salida H.264 y AAC de OBS. Confirma la vista previa y la
          privacidad antes de iniciar el directo en Studio.
        </p>
      )}
      {lines.length > 0 && (
        <div class="probe-results">
          <ul>
            {lines.map((line, i) => {
              const tone = probeTone(s.probes[i] ?? '', isSelected(s.video, i));
              return (
                <li key={i} class={`probe-${tone}`}>
                  {line}
                </li>
              );
            })}
          </ul>
          <p class="caption">
            La prueba RTMPS comprueba el servidor sin enviar contenido. Pulsa de nuevo para actualizar la recepción.
          </p>
        </div>
      )}
    </section>
  );
}

const LEVELS: (Level | 'Todos')[] = ['Todos', 'Info', 'Aviso', 'Error'];

function Telemetry({ ctrl, s }: { ctrl: Controller; s: PageState }) {
  const shown = filterLog(s.log, s.filter);
  return (
    <section class="telemetry panel" aria-labelledby="telemetry-title">
      <div class="section-head">
        <h2 id="telemetry-title" class="num">
          <Spaced text={`Telemetría\u3000·\u3000${shown.length} eventos`} />
        </h2>
        <div class="segmented" role="group" aria-label="Nivel de los eventos">
          {LEVELS.map((level) => (
            <button type="button" key={level} aria-pressed={s.filter === level} onClick={() => ctrl.setFilter(level)}>
              {level}
            </button>
          ))}
        </div>
      </div>
      <ol class="log" aria-label="Eventos" tabIndex={0}>
        {shown.map((e, k) => (
          <li key={`${s.log.length - k}-${e.time}`} class={`log-${e.level.toLowerCase()}`}>
            <Spaced text={logLine(e)} />
          </li>
        ))}
      </ol>
    </section>
  );
}

export function App({ ctrl }: { ctrl: Controller }) {
  const s = useController(ctrl);
  const line = messageView(s);
  const none = { text: '', tone: line.tone };
  return (
    <>
      {/* The header and the message line stay in sight however far the page scrolls, so
          the answer to an action is seen wherever the user acted. */}
      <div class="top-bar">
        <Header ctrl={ctrl} s={s} />
        {/* While a settings panel covers the page, the line is shown inside the panel. */}
        <MessageLine line={s.panel >= 0 ? none : line} />
      </div>
      <main>
        <StartError ctrl={ctrl} s={s} />
        <div class="control">
          <div class="side">
            <ModeGroup ctrl={ctrl} s={s} />
            <Hints ctrl={ctrl} s={s} />
            <ProbeBox ctrl={ctrl} s={s} />
          </div>
          <Monitor ctrl={ctrl} s={s} />
        </div>
        <Destinations ctrl={ctrl} s={s} />
        <Telemetry ctrl={ctrl} s={s} />
      </main>
      <Settings ctrl={ctrl} s={s} message={line} />
    </>
  );
}
