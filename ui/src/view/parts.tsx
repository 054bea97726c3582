import { Fragment, type ComponentChildren } from 'preact';
import { ENTRIES } from '../model/table';
import type { Meter } from '../model/derive';
import './parts.css';

/** The platform's mark, or the custom destination's "↗" badge. */
export function Badge({ i, size = 'small' }: { i: number; size?: 'small' | 'large' }) {
  const icon = ENTRIES[i]?.icon;
  if (!icon) {
    return (
      <span class={`badge badge-custom badge-${size}`} aria-hidden="true">
        ↗
      </span>
    );
  }
  return <img class={`badge badge-${size}`} src={icon} alt="" width={size === 'small' ? 28 : 36} height={size === 'small' ? 28 : 36} />;
}

/** A level bar with its readout. The bar is decoration; the readout says the same. */
export function LevelBar({ meter, label, large = false }: { meter: Meter; label: string; large?: boolean }) {
  return (
    <div class={`meter${large ? ' meter-large' : ''}${meter.muted ? ' meter-muted' : ''}`}>
      <div class="meter-head">
        <span class="meter-label">{label}</span>
        <span class="meter-readout num">{meter.text}</span>
      </div>
      <div class="meter-track" aria-hidden="true">
        <div class="meter-fill" style={{ width: `${meter.fill}%` }} />
      </div>
      {large && (
        <div class="meter-scale" aria-hidden="true">
          <span>−60</span>
          <span>−45</span>
          <span>−30</span>
          <span>−15</span>
          <span>0 dBFS</span>
        </div>
      )}
    </div>
  );
}

/** A word that says what a warning colour says. */
export function Warn({ on, children }: { on: boolean; children: ComponentChildren }) {
  return <span class={on ? 'warn' : undefined}>{children}</span>;
}

/**
 * A text with its ideographic spaces (U+3000) kept in the text, each drawn as an em-wide
 * gap: many fonts lack the glyph and would show a box in its place.
 */
export function Spaced({ text }: { text: string }) {
  const parts = text.split('\u3000');
  return (
    <>
      {parts.map((part, k) => (
        <Fragment key={k}>
          {k > 0 && <span class="ideo">{'\u3000'}</span>}
          {part}
        </Fragment>
      ))}
    </>
  );
}
