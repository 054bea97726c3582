import type { Controller } from '../controller';
import {
  SCOPE_GUIDES,
  figures,
  heading,
  health,
  holding,
  mainButton,
  mainReason,
  monitorMeter,
  notice,
  progressText,
  scopePoints,
  signalClock,
  trackCaption,
  trackUsable,
} from '../model/derive';
import type { PageState } from '../model/types';
import { LevelBar, Spaced } from './parts';
import './Monitor.css';

function Scope({ history }: { history: number[] }) {
  const points = scopePoints(history)
    .map(([x, y]) => `${x.toFixed(2)},${y.toFixed(2)}`)
    .join(' ');
  const title = 'Bitrate de entrada · últimas 40 muestras';
  return (
    <div class="scope" title={title}>
      <svg viewBox="0 0 100 32" preserveAspectRatio="none" role="img" aria-label={title}>
        <title>{title}</title>
        {SCOPE_GUIDES.map((y) => (
          <line key={y} class="scope-guide" x1="0" x2="100" y1={y} y2={y} />
        ))}
        {history.length > 1 && (
          <polygon class="scope-area" points={`${scopePoints(history)[0]![0].toFixed(2)},32 ${points} 100,32`} />
        )}
        {history.length > 1 && <polyline class="scope-curve" points={points} />}
        {history.length === 1 && <circle class="scope-dot" cx="100" cy={scopePoints(history)[0]![1]} r="0.8" />}
      </svg>
    </div>
  );
}

export function Monitor({ ctrl, s }: { ctrl: Controller; s: PageState }) {
  const snap = s.snapshot;
  const head = heading(snap, s.video);
  const button = mainButton(snap, s);
  const note = notice(snap, s.video);
  const usable = trackUsable(snap, s.trackBusy);
  // A start, stop or update in progress reads on the button the user pressed.
  const planRunning = s.running === 'start' || s.running === 'stop' || s.running === 'update';
  const reason = mainReason(snap, s);
  return (
    <section class="monitor panel" aria-labelledby="monitor-title">
      <div class="monitor-top">
        <div class="monitor-heading">
          <h2 id="monitor-title" class="kicker">
            CONTROL DE EMISIÓN
          </h2>
          <p class={`heading-state${head.warning ? ' is-warning' : ''}`} role="status">
            {head.warning && <span class="warn-mark" aria-hidden="true">▲ </span>}
            {head.text}
          </p>
        </div>
        <div class="clock">
          <span class="clock-label">Tiempo de señal</span>
          <span class="clock-value num">{signalClock(snap)}</span>
        </div>
      </div>
      {holding(snap) && (
        <div class="hold-bar panel is-warning" role="group" aria-label="Imagen de espera">
          <p>Los destinos siguen en directo con la imagen «Volvemos enseguida» hasta que vuelva OBS.</p>
          <button type="button" class="is-stop" disabled={s.busy} onClick={() => void ctrl.endNow()}>
            Terminar emisión
          </button>
        </div>
      )}
      <Scope history={s.history} />
      <button
        type="button"
        class={`main-button${button.stop ? ' is-stop' : ''}${planRunning ? ' is-running' : ''}`}
        disabled={button.disabled}
        aria-describedby={reason ? 'main-reason' : undefined}
        onClick={() => void ctrl.mainButton()}
      >
        {planRunning ? progressText(s.running) : <Spaced text={button.text} />}
      </button>
      {reason && (
        <p class="main-reason" id="main-reason">
          {reason}
        </p>
      )}
      <dl class="figures">
        {figures(snap, s.video).map((f) => (
          <div class={`figure${f.warning ? ' is-warning' : ''}`} key={f.label}>
            <dt>{f.label}</dt>
            <dd>
              <span class="figure-value num">{f.value}</span> <span class="figure-unit">{f.unit}</span>
            </dd>
            <dd class="figure-caption">{f.caption}</dd>
            {f.label === 'Perdidos en OBS' && <dd class="figure-flag">{f.warning ? '▲ Atención' : ''}</dd>}
          </div>
        ))}
      </dl>
      <div class="audio-row">
        <div class="track-box">
          <h3 class="kicker" id="track-title">
            PISTA DE AUDIO · OBS
          </h3>
          <div class="track-controls">
            <label class="sr-only" for="track-select">
              Pista de audio de OBS
            </label>
            <select
              id="track-select"
              value={String(s.track)}
              disabled={!usable}
              onChange={(e) => ctrl.chooseTrack(Number((e.target as HTMLSelectElement).value))}
            >
              <option value="0" disabled>
                Perfil actual
              </option>
              {[1, 2, 3, 4, 5, 6].map((n) => (
                <option key={n} value={String(n)}>
                  {`Pista ${n}`}
                </option>
              ))}
            </select>
            <button type="button" disabled={!usable || s.busy || s.track < 1} onClick={() => void ctrl.applyTrack()}>
              Aplicar a OBS
            </button>
          </div>
          <p class="caption">{trackCaption(snap, s.trackMessage)}</p>
        </div>
        <LevelBar meter={monitorMeter(snap, s.video)} label="Pico de salida" large />
      </div>
      <dl class="health">
        {health(snap, s.busy, s.video).map((h) => (
          <div class={`health-item${h.warning ? ' is-warning' : ''}`} key={h.label}>
            <dt>{h.label}</dt>
            <dd>{h.value}</dd>
          </div>
        ))}
      </dl>
      {note && (
        <p class="notice" role="alert">
          <span class="warn-mark" aria-hidden="true">▲ </span>
          {note}
        </p>
      )}
    </section>
  );
}
