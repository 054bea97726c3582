/** The line that says what the last action did, or why it failed. */
export function MessageLine({ text }: { text: string }) {
  return (
    <p class={`message${text ? '' : ' is-empty'}`} role="status" aria-live="polite">
      {text || '\u00a0'}
    </p>
  );
}
