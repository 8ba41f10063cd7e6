// What every section of the page shares: the session's state, requests to /webapi/ (the CSRF
// token in X-Wexo-Csrf; a session that ended asks for the password in place and the request
// goes again), the sentences for the answers' codes, and the DOM helpers. Everything shown is
// built as text nodes, never as markup.
// Exports: API, state, $, ApiError, request, call, whenSessionEnds, say, fail,
// element, packageName, namesInWords, withHost, ask, relativeTime, exactTime, levelClass.

export const API = 'WEXO.Core.PersonalNotification.';

// Every code the module and the host answer, as a sentence.
const MESSAGES = {
  100: 'The server ran into a problem. Please try again in a moment.',
  101: 'The appliance could not do this right now. Please try again; if it keeps failing, ask your administrator.',
  102: 'This appliance does not offer this function. It may need an update.',
  103: 'This appliance does not know this action. It may need an update.',
  104: 'This appliance does not support this version of the function. It may need an update.',
  105: 'Only administrators can do this.',
  106: 'Your session has ended. Please log in again.',
  107: 'You have sent many notifications in a short time. Please wait a minute and try again.',
  114: 'Something the appliance needs was missing. Please reload the page and try again.',
  117: 'Your settings could not be read or saved on the appliance. Please try again.',
  400: 'The account name or the password is wrong.',
  17001: 'The device could not be changed. It may have been unpaired already; the list now shows what is paired.',
};
// Answers of the HTTP host that carry no code of their own.
const HTTP_MESSAGES = {
  400: 'The appliance could not read what the page sent. Please reload the page.',
  401: MESSAGES[106],
  403: 'The appliance refused this. Please reload the page and log in again.',
  404: 'The appliance does not offer this function.',
  405: 'The appliance does not offer this function.',
  413: 'That is too much data to send at once.',
  421: 'The appliance does not answer to this address. Open the page by the address your administrator gave you.',
  429: 'Too many attempts. Please wait a minute and try again.',
  431: 'The request was too large. Please reload the page.',
  500: MESSAGES[100],
  502: 'The appliance is not answering. Please try again in a moment.',
  503: 'The appliance is busy. Please try again in a moment.',
  504: 'The appliance took too long to answer. Please try again.',
};
const UNKNOWN = 'Something went wrong. Please try again.';

export const state = {
  csrf: '', user: '', admin: false, loggedIn: false,
  packages: [],       // every installed package: {id, name}
  apps: [],           // those with notifications of their own
  filters: [], filtersRead: false,
  settingsLoaded: null, settingsPackage: '',
  historyRoute: true, // GET /webapi/notifications answers; false once it answered 404
  watermark: null,    // the newest id of the first history load: later ones are new
  unseen: new Set(), seen: new Set(),
  // The host keeps read state: the unread counts ({total, packages}) once it answered them;
  // null for an older host, whose notifications are new for one page load only.
  unread: null,
  gone: new Set(),    // deleted here or on another screen: never shown again
  live: null,
  pushEndpoint: null, // the endpoint of this browser's subscription, once known
};
export const $ = (id) => document.getElementById(id);

export class ApiError extends Error {
  constructor(code, status) {
    super(MESSAGES[code] || HTTP_MESSAGES[status] || UNKNOWN);
    this.code = code;
    this.status = status;
  }
}

// --- requests --------------------------------------------------------------------------

// Asks for the password again when the session ended in use; the login section sets it.
let logInAgain = null;

export function whenSessionEnds(handler) {
  logInAgain = handler;
}

export async function request(path, options = {}, retried = false) {
  const headers = Object.assign({}, options.headers || {});
  if (state.csrf) headers['X-Wexo-Csrf'] = state.csrf;
  let response;
  try {
    response = await fetch(path, Object.assign({}, options, { headers, credentials: 'same-origin' }));
  } catch (e) {
    throw new Error('The appliance cannot be reached. Check the connection and try again.');
  }
  let answer = null;
  try { answer = await response.json(); } catch (e) { /* not JSON */ }
  if (!answer || typeof answer.success !== 'boolean') throw new ApiError(undefined, response.status);
  if (!answer.success) {
    const code = answer.error && answer.error.code;
    if (code === 106 && path !== '/webapi/login' && state.loggedIn && !retried) {
      await logInAgain();
      return request(path, options, true);
    }
    throw new ApiError(code, response.status);
  }
  return answer.data;
}

export function call(api, method, params = {}) {
  return request('/webapi/entry', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ api: API + api, version: 1, method, params }),
  });
}

// --- small helpers ---------------------------------------------------------------------

// Feedback beside the control that asked for it, scrolled into view when it is not.
export function say(id, text, kind = 'ok') {
  const node = $(id);
  node.textContent = text;
  node.classList.toggle('ok', Boolean(text) && kind === 'ok');
  node.classList.toggle('error', Boolean(text) && kind === 'error');
  node.classList.toggle('busy', Boolean(text) && kind === 'busy');
  if (text && node.getClientRects().length) {
    const box = node.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) node.scrollIntoView({ block: 'nearest' });
  }
}

export function fail(id, error, sentences = {}) {
  say(id, (error.code !== undefined && sentences[error.code]) || error.message, 'error');
}

export function element(tag, text, attributes = {}) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

export function packageName(id) {
  const found = state.packages.find((p) => p.id === id);
  return found ? found.name : id;
}

export function namesInWords(names) {
  if (names.length < 2) return names.join('');
  return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

// A category title or a message may name the appliance the way the mails do.
export function withHost(text, packageId) {
  return String(text || '').replace(/%HOSTNAME%/g, packageName(packageId));
}

// A dialog that asks; resolves true for the confirming button.
export function ask({ title, text, names = [], ok, cancel = 'Cancel' }) {
  const dialog = $('confirm-dialog');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-list').replaceChildren(...names.map((n) => element('li', n)));
  $('confirm-ok').textContent = ok;
  $('confirm-cancel').textContent = cancel;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    $('confirm-cancel').focus();
  });
}

// --- times and levels ----------------------------------------------------------------

const RELATIVE = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
const UNITS = [['year', 31557600], ['month', 2629800], ['week', 604800], ['day', 86400],
               ['hour', 3600], ['minute', 60]];

export function relativeTime(seconds) {
  const diff = seconds - Date.now() / 1000;
  if (Math.abs(diff) < 45) return 'just now';
  for (const [unit, size] of UNITS) {
    if (Math.abs(diff) >= size * 0.95) return RELATIVE.format(Math.round(diff / size), unit);
  }
  return 'just now';
}

export function exactTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: 'full', timeStyle: 'medium' });
}

export function levelClass(level) {
  const known = { Important: 'important', Warning: 'warning', Information: 'information' };
  return 'badge badge-level level-' + (known[level] || 'other');
}
