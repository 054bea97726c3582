// The notice's button and dialog in the page. Styles live here (the notice is its own
// script with no stylesheet of the page to lean on); the policy allows <style> elements.

import { type Notice, type NoticeView, TEXTS } from './notice';

const STYLE = `
.vv-update-button {
  font: 500 13px/1.2 system-ui, sans-serif; color: #d9e1ec;
  background: #1b222c; border: 1px solid #3a4654; border-radius: 999px;
  padding: 8px 14px; cursor: pointer; box-shadow: 0 4px 14px rgb(0 0 0 / 35%);
}
/* Only where the page offers no place for it does the button float over the page. */
body > .vv-update-button { position: fixed; right: 16px; bottom: 16px; z-index: 2147483000; }
.vv-update-button:hover { background: #232c38; }
.vv-update-button:focus-visible { outline: 2px solid #7cb7ff; outline-offset: 2px; }
.vv-update-button[data-highlighted="true"] {
  color: #10151c; background: #f2c14e; border-color: #f2c14e; font-weight: 700;
}
.vv-update-dialog {
  max-width: min(520px, calc(100vw - 48px)); padding: 20px; border-radius: 10px;
  border: 1px solid #3a4654; background: #161c24; color: #d9e1ec;
  font: 14px/1.45 system-ui, sans-serif;
}
.vv-update-dialog::backdrop { background: rgb(0 0 0 / 55%); }
.vv-update-dialog label { display: block; margin-bottom: 10px; }
.vv-update-dialog [hidden] { display: none; }
.vv-update-dialog input {
  box-sizing: border-box; width: 100%; margin-top: 8px; padding: 8px 10px; border-radius: 6px;
  border: 1px solid #4a5868; background: #0e1318; color: inherit; font: inherit;
}
.vv-update-dialog input:focus-visible, .vv-update-dialog button:focus-visible {
  outline: 2px solid #7cb7ff; outline-offset: 2px;
}
.vv-update-result { min-height: 1.45em; margin: 4px 0 12px; overflow-wrap: anywhere; }
.vv-update-actions { display: flex; gap: 8px; justify-content: flex-end; }
.vv-update-actions button {
  padding: 7px 14px; border-radius: 6px; border: 1px solid #4a5868; cursor: pointer;
  background: #232c38; color: inherit; font: inherit;
}
.vv-update-actions button[type="submit"] { background: #2f6fd6; border-color: #2f6fd6; color: #fff; }
.vv-update-actions button:disabled { opacity: 0.6; cursor: default; }
`;

function element<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  props: Partial<Record<string, string>> = {},
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  for (const [name, value] of Object.entries(props)) if (value !== undefined) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

/// The element the page reserves for the button.
export const SLOT = '[data-update-slot]';

export interface Parts {
  view: NoticeView;
  button: HTMLButtonElement;
  /// Wires the manual checks to `notice`.
  connect(notice: Notice): void;
}

/// Adds the button and the (closed) dialog to `doc`.
export function mountView(doc: Document): Parts {
  doc.head.append(element(doc, 'style', {}, STYLE));

  const button = element(doc, 'button', { type: 'button', class: 'vv-update-button' }, TEXTS.button);
  const dialog = element(doc, 'dialog', { class: 'vv-update-dialog', 'aria-label': TEXTS.button });
  const form = element(doc, 'form', { method: 'dialog', novalidate: '' });
  const label = element(doc, 'label', { for: 'vv-update-address' }, TEXTS.dialog);
  const field = element(doc, 'input', {
    id: 'vv-update-address',
    type: 'url',
    inputmode: 'url',
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: TEXTS.placeholder,
  });
  label.append(field);
  const result = element(doc, 'p', { class: 'vv-update-result', role: 'status', 'aria-live': 'polite' });
  const submit = element(doc, 'button', { type: 'submit' }, TEXTS.check);
  const close = element(doc, 'button', { type: 'button' }, TEXTS.close);
  const actions = element(doc, 'div', { class: 'vv-update-actions' });
  actions.append(submit, close);
  form.append(label, result, actions);
  dialog.append(form);
  // The page's own place for the button (in its header), where it covers nothing; a page
  // that renders that place later moves the button into it.
  (doc.querySelector(SLOT) ?? doc.body).append(button);
  doc.body.append(dialog);

  // The pending question of a manual check, if any.
  let answer: ((value: string | null) => void) | null = null;
  let notice: Notice | null = null;
  const settle = (value: string | null) => {
    const resolve = answer;
    answer = null;
    resolve?.(value);
  };
  const shut = () => {
    if (dialog.open) dialog.close();
    settle(null);
  };

  const view: NoticeView = {
    setButton(text, highlighted) {
      button.textContent = text;
      button.dataset.highlighted = String(highlighted);
    },
    ask(address) {
      settle(null);
      label.hidden = false;
      submit.hidden = false;
      field.value = address;
      result.textContent = '';
      if (!dialog.open) dialog.showModal();
      field.focus();
      return new Promise((resolve) => {
        answer = resolve;
      });
    },
    tell(text) {
      result.textContent = text;
    },
    dismiss() {
      if (dialog.open) dialog.close();
    },
    unavailable() {
      settle(null);
      label.hidden = true;
      submit.hidden = true;
      result.textContent = TEXTS.unavailable;
      if (!dialog.open) dialog.showModal();
      close.focus();
    },
  };

  const checkNow = async (typed: string) => {
    if (!notice) return;
    submit.disabled = true;
    result.textContent = '';
    try {
      await notice.check(true, typed);
    } finally {
      submit.disabled = false;
    }
  };

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (answer) {
      submit.disabled = true;
      result.textContent = '';
      settle(field.value);
    } else {
      // The result of the last check is on display: pressing again checks again.
      void checkNow(field.value);
    }
  });
  close.addEventListener('click', shut);
  // Escape: the browser's cancel closes the dialog; the question ends with it.
  dialog.addEventListener('cancel', () => settle(null));
  dialog.addEventListener('close', () => settle(null));

  return {
    view,
    button,
    connect(n) {
      notice = n;
      button.addEventListener('click', () => {
        void n.check(true).finally(() => {
          submit.disabled = false;
        });
      });
    },
  };
}
