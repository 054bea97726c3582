import type { Controller } from '../controller';
import { startError } from '../model/startup';
import type { PageState } from '../model/types';
import './StartError.css';

/** Why the engine could not start, what to do, and "Reintentar" where that helps. */
export function StartError({ ctrl, s }: { ctrl: Controller; s: PageState }) {
  const error = startError(s.snapshot);
  if (!error) return null;
  return (
    <section
      class={`start-error${error.waiting ? ' is-waiting' : ''}`}
      role={error.waiting ? 'status' : 'alert'}
      aria-labelledby="start-error-title"
    >
      <h2 id="start-error-title">{error.title}</h2>
      <p>{error.remedy}</p>
      {error.retry && (
        <button type="button" class="primary" disabled={s.busy} onClick={() => void ctrl.retry()}>
          Reintentar
        </button>
      )}
    </section>
  );
}
