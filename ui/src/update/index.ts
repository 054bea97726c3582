// The update notice: a button that says whether the signed catalogue lists a newer build.
// It only tells; it never downloads or runs anything.

import { parseKey, platformOf } from './catalogue';
import { createNotice, startChecks } from './notice';
import { mountView } from './view';

// Once per page, however often the script is loaded.
const GUARD = Symbol.for('velvane.update-notice');

function install() {
  let storage: Storage | null = null;
  try {
    storage = window.localStorage;
  } catch {
    // No storage for this page: the built-in address is used and nothing is remembered.
  }
  const parts = mountView(document);
  const notice = createNotice({
    view: parts.view,
    storage,
    fetch: window.fetch.bind(window),
    subtle: window.crypto.subtle,
    now: () => Date.now(),
    platform: platformOf(navigator.userAgent),
    defaultAddress: __VELVANE_UPDATE_URL__,
    key: parseKey(__VELVANE_UPDATE_KEY__),
  });
  parts.connect(notice);
  startChecks(notice, { events: window, setInterval: (fn, ms) => window.setInterval(fn, ms) });
}

const page = window as unknown as Record<symbol, boolean>;
if (!page[GUARD]) {
  page[GUARD] = true;
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', install, { once: true });
  } else {
    install();
  }
}
