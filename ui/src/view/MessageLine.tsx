import type { Line } from '../model/derive';
import './MessageLine.css';

/**
 * The line that says what runs now, what the last action did, or why it failed. A failure
 * looks apart from a result (colour and a mark drawn by the style sheet, so the text stays
 * the sentence alone), and what runs reads as such.
 */
export function MessageLine({ line }: { line: Line }) {
  const { text, tone } = line;
  return (
    <p class={`message tone-${tone}${text ? '' : ' is-empty'}`} role="status" aria-live="polite">
      {text || '\u00a0'}
    </p>
  );
}
