import type { Controller } from '../controller';
import { card, cardMeter, googleSignIn } from '../model/derive';
import { AUDIO_LABELS, CUSTOM, ENTRIES, VIDEO_LABELS, YOUTUBE, indexes, nameOf } from '../model/table';
import type { Audio, PageState, Video } from '../model/types';
import { Badge, LevelBar } from './parts';
import './Destinations.css';

function Card({ ctrl, s, i }: { ctrl: Controller; s: PageState; i: number }) {
  const snap = s.snapshot;
  const view = card(snap, i, s.video, s.accounts[i]);
  const video = s.video[i] ?? 0;
  const selected = video !== 0;
  const armed = snap.armed === true;
  const name = nameOf(i);
  const id = `card-${i}`;
  return (
    <section class={`card${selected ? ' is-selected' : ''}${view.live ? ' is-live' : ''}`} aria-labelledby={`${id}-name`}>
      <div class="card-head">
        <Badge i={i} />
        <h3 class="card-name" id={`${id}-name`}>
          {name}
        </h3>
        <button type="button" class="small" disabled={s.busy} onClick={() => void ctrl.connect(i)}>
          {/* Only the panel opens where nothing is signed in to from here. */}
          {i === CUSTOM || (i === YOUTUBE && !googleSignIn(snap)) ? 'Configurar' : 'Conectar'}
        </button>
        <label class="switch">
          <input
            type="checkbox"
            role="switch"
            checked={selected}
            disabled={s.busy}
            aria-label={`Activar ${name}`}
            onChange={() => void ctrl.toggle(i)}
          />
          <span class="switch-track" aria-hidden="true" />
        </label>
      </div>
      <p class={`card-state${view.warning ? ' is-warning' : ''}${view.live ? ' is-live' : ''}`}>
        <span class="dot" aria-hidden="true">
          ●{' '}
        </span>
        {view.state}
      </p>
      <p class="card-link">{view.link}</p>
      {/* Always present, so a card does not grow when a leg fails. */}
      <p class="card-issue">{view.issue}</p>
      <div class="card-selects">
        <label>
          <span>Video</span>
          <select
            value={String(selected ? video : ENTRIES[i]!.video)}
            disabled={s.busy || !selected}
            onChange={(e) => void ctrl.setVideo(i, Number((e.target as HTMLSelectElement).value) as Video)}
          >
            <option value="1">{VIDEO_LABELS[1]}</option>
            <option value="2">{VIDEO_LABELS[2]}</option>
          </select>
        </label>
        <label>
          <span>Audio</span>
          <select
            value={String(s.audio[i] ?? 0)}
            disabled={s.busy || (armed && selected)}
            onChange={(e) => void ctrl.setAudio(i, Number((e.target as HTMLSelectElement).value) as Audio)}
          >
            {AUDIO_LABELS.map((label, a) => (
              <option key={a} value={String(a)}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <LevelBar meter={cardMeter(snap, i, s.audio[i] ?? 0)} label="Audio" />
      <div class="card-foot">
        <span class="num">{view.rate}</span>
        <span class="num">{view.lost}</span>
        <button type="button" class="small ghost" onClick={() => ctrl.openPanel(i)} aria-label={`Ajustes de ${name}`}>
          Ajustes
        </button>
      </div>
      <p class="card-account">{view.account || '\u00a0'}</p>
    </section>
  );
}

export function Destinations({ ctrl, s }: { ctrl: Controller; s: PageState }) {
  return (
    <section class="destinations" aria-labelledby="destinations-title">
      <div class="section-head">
        <h2 id="destinations-title">Destinos</h2>
        <p class="caption">La barra mide la señal enviada desde este equipo</p>
      </div>
      <div class="cards">
        {indexes().map((i) => (
          <Card key={i} ctrl={ctrl} s={s} i={i} />
        ))}
      </div>
    </section>
  );
}
