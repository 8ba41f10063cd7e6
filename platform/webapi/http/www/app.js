// The page of the HTTP host: logs in with the session cookie and speaks to /webapi/ with the
// CSRF token in X-Wexo-Csrf. Everything shown is built as text nodes, never as markup.
'use strict';

const API = 'WEXO.Core.PersonalNotification.';
const TARGETS = [['mail', 'E-mail'], ['mobile', 'Mobile'], ['desktop', 'Desktop']];
const PAGE_SIZE = 20;
const SEEN_AFTER_MS = 5000;  // in view this long, a new notification counts as seen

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
// What the push routes answer, in the words of the button that asked.
const PUSH_MESSAGES = {
  114: 'The appliance did not take this browser’s subscription. Please reload the page and try again.',
  503: 'Push notifications are not set up on this appliance yet. Ask your administrator.',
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

const state = {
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
const history = { view: '', items: [], more: false, pulled: null, shown: 0, generation: 0,
                  search: null };  // search: {q, level, read} while the list shows a search
const $ = (id) => document.getElementById(id);

class ApiError extends Error {
  constructor(code, status) {
    super(MESSAGES[code] || HTTP_MESSAGES[status] || UNKNOWN);
    this.code = code;
    this.status = status;
  }
}

// --- requests --------------------------------------------------------------------------

let relogging = null;

async function request(path, options = {}, retried = false) {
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

function call(api, method, params = {}) {
  return request('/webapi/entry', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ api: API + api, version: 1, method, params }),
  });
}

// --- small helpers ---------------------------------------------------------------------

// Feedback beside the control that asked for it, scrolled into view when it is not.
function say(id, text, kind = 'ok') {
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

function fail(id, error, sentences = {}) {
  say(id, (error.code !== undefined && sentences[error.code]) || error.message, 'error');
}

function element(tag, text, attributes = {}) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

function packageName(id) {
  const found = state.packages.find((p) => p.id === id);
  return found ? found.name : id;
}

function namesInWords(names) {
  if (names.length < 2) return names.join('');
  return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

// A category title or a message may name the appliance the way the mails do.
function withHost(text, packageId) {
  return String(text || '').replace(/%HOSTNAME%/g, packageName(packageId));
}

// A dialog that asks; resolves true for the confirming button.
function ask({ title, text, names = [], ok, cancel = 'Cancel' }) {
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

// --- login -----------------------------------------------------------------------------

function showLogin(message = '') {
  state.csrf = '';
  state.loggedIn = false;
  stopLive();
  delete document.body.dataset.ready;
  $('app-view').hidden = true;
  $('app-nav').hidden = true;
  $('logout').hidden = true;
  $('whoami').hidden = true;
  $('login-view').hidden = false;
  $('login-error').textContent = message;
  $('login-error').className = 'status' + (message ? ' ok' : '');
  document.title = 'Notifications';
  $('account').focus();
}

async function logInRequest(account, passwd) {
  const data = await request('/webapi/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account, passwd }),
  });
  state.csrf = data.csrf;
}

async function startSession() {
  const session = await request('/webapi/session');
  state.csrf = session.csrf;
  state.user = session.user;
  state.admin = session.admin;
  state.loggedIn = true;
  $('whoami').textContent = 'Logged in as ' + session.user + (session.admin ? ' (administrator)' : '');
  $('whoami').hidden = false;
  $('logout').hidden = false;
  $('login-view').hidden = true;
  $('app-view').hidden = false;
  $('app-nav').hidden = false;
  state.packages = (await request('/webapi/packages')).packages;
  await loadFilters();
  fillPackageSelects();
  await loadUnread();
  await Promise.all([loadSettings(), loadDeliveryTimes(), loadDevices(), loadHistory(true),
                     loadDelivery()]);
  await loadTokens();  // tokens.js
  startLive();
  offerBrowserNotifications();
  document.body.dataset.ready = 'yes';
  showEventFromHash();
}

async function login(event) {
  event.preventDefault();
  say('login-error', '');
  const button = event.submitter || $('login-form').querySelector('button');
  button.disabled = true;
  try {
    await logInRequest($('account').value, $('passwd').value);
    $('passwd').value = '';
    await startSession();
  } catch (e) {
    say('login-error', e.message, 'error');
  } finally {
    button.disabled = false;
  }
}

// The session ended while the page was in use: ask for the password in place and keep the
// page as it is, so that nothing typed is lost; the request that found out goes again.
function logInAgain() {
  if (relogging) return relogging;
  const dialog = $('relogin-dialog');
  stopLive();
  relogging = new Promise((resolve, reject) => {
    const form = $('relogin-form');
    const finish = (ok, switched = false) => {
      form.removeEventListener('submit', submit);
      $('relogin-cancel').removeEventListener('click', cancel);
      dialog.removeEventListener('cancel', cancel);
      dialog.close();
      relogging = null;
      if (ok) {
        resolve();
        startLive();
        return;
      }
      if (!switched) showLogin('You are logged out.');
      reject(new ApiError(106));
    };
    const submit = async (event) => {
      event.preventDefault();
      say('relogin-error', '');
      const account = $('relogin-account').value;
      try {
        await logInRequest(account, $('relogin-passwd').value);
        $('relogin-passwd').value = '';
        if (account !== state.user) {
          // Another person: nothing typed here is theirs, so nothing waiting goes through.
          finish(false, true);
          await startSession();
          return;
        }
        finish(true);
      } catch (e) {
        say('relogin-error', e.message, 'error');
      }
    };
    const cancel = (event) => {
      event.preventDefault();
      finish(false);
    };
    form.addEventListener('submit', submit);
    $('relogin-cancel').addEventListener('click', cancel);
    dialog.addEventListener('cancel', cancel);
    $('relogin-account').value = state.user;
    $('relogin-passwd').value = '';
    say('relogin-error', '');
    dialog.showModal();
    $('relogin-passwd').focus();
  });
  return relogging;
}

async function logout() {
  try { await request('/webapi/logout', { method: 'POST' }, true); } catch (e) { /* gone already */ }
  showLogin('You are logged out.');
}

// --- apps ------------------------------------------------------------------------------

function fillPackageSelects() {
  // Only apps with notifications of their own have settings and a history of their own.
  const known = new Set(state.filters.map((f) => f.package));
  state.apps = state.filtersRead ? state.packages.filter((p) => known.has(p.id)) : state.packages;
  const settings = $('settings-package');
  const chosen = settings.value;
  settings.replaceChildren(...state.apps.map((p) => element('option', p.name, { value: p.id })));
  if (state.apps.some((p) => p.id === chosen)) settings.value = chosen;
  state.settingsPackage = settings.value;

  const events = $('events-package');
  const view = events.value;
  events.replaceChildren(element('option', 'All apps', { value: '' }),
                         ...state.apps.map((p) => element('option', p.name, { value: p.id })));
  if (state.apps.some((p) => p.id === view)) events.value = view;
}

// --- settings --------------------------------------------------------------------------

function settingsFromForm() {
  return {
    email_enable: $('email_enable').checked,
    mobile_enable: $('mobile_enable').checked,
    email_provider: $('email_provider').value.trim(),
    email_recipient: $('email_recipient').value.trim(),
  };
}

function settingsChanged() {
  return state.settingsLoaded !== null &&
         JSON.stringify(settingsFromForm()) !== JSON.stringify(state.settingsLoaded);
}

function recipientProblem(text) {
  $('email_recipient').setAttribute('aria-invalid', text ? 'true' : 'false');
  $('email_recipient-error').textContent = text;
}

async function loadSettings() {
  say('settings-status', '');
  recipientProblem('');
  const chosen = $('settings-package').value;
  if (!chosen) return;
  try {
    const settings = await call('Settings', 'get', { package: chosen });
    if (chosen !== $('settings-package').value) return;  // another app was chosen meanwhile
    $('email_enable').checked = settings.email_enable === true;
    $('mobile_enable').checked = settings.mobile_enable === true;
    $('email_provider').value = typeof settings.email_provider === 'string' ? settings.email_provider : '';
    $('email_recipient').value = typeof settings.email_recipient === 'string' ? settings.email_recipient : '';
    state.settingsLoaded = settingsFromForm();
  } catch (e) {
    fail('settings-status', e);
  }
}

async function changeSettingsPackage() {
  const select = $('settings-package');
  if (settingsChanged()) {
    const leave = await ask({
      title: 'Discard your changes?',
      text: 'You changed the settings of ' + packageName(state.settingsPackage) +
            ' without saving them. They are lost if you switch to ' + packageName(select.value) + '.',
      ok: 'Discard changes', cancel: 'Keep editing',
    });
    if (!leave) {
      select.value = state.settingsPackage;
      select.focus();
      return;
    }
  }
  state.settingsPackage = select.value;
  state.settingsLoaded = null;
  await loadSettings();
}

async function saveSettings(event) {
  event.preventDefault();
  const values = settingsFromForm();
  const recipient = $('email_recipient');
  if (values.email_enable && !values.email_recipient) {
    recipientProblem('Enter the address to send e-mails to: e-mail cannot be turned on without a recipient.');
    say('settings-status', 'Not saved yet: e-mail needs a recipient.', 'error');
    recipient.focus();
    return;
  }
  if (values.email_recipient && recipient.validity.typeMismatch) {
    recipientProblem('This is not an e-mail address; it looks like name@example.com.');
    say('settings-status', 'Not saved yet: the recipient is not an e-mail address.', 'error');
    recipient.focus();
    return;
  }
  recipientProblem('');
  const params = { package: $('settings-package').value, email_enable: values.email_enable,
                   mobile_enable: values.mobile_enable };
  if (values.email_provider) params.email_provider = values.email_provider;
  if (values.email_recipient) params.email_recipient = values.email_recipient;
  const button = event.submitter || $('settings-form').querySelector('button');
  button.disabled = true;
  say('settings-status', 'Saving…', 'busy');
  try {
    await call('Settings', 'set', params);
    state.settingsLoaded = values;
    say('settings-status', 'Settings saved for ' + packageName(params.package) + '.');
  } catch (e) {
    fail('settings-status', e);
  } finally {
    button.disabled = false;
  }
}

// --- quiet hours and digests -------------------------------------------------------------

function showDeliveryTimes(data) {
  const settings = data.settings;
  const quiet = settings.quiet_hours;
  $('quiet_enable').checked = quiet.enable === true;
  $('quiet_start').value = quiet.start;
  $('quiet_end').value = quiet.end;
  for (const channel of ['mail', 'phone', 'browser']) {
    $('quiet_' + channel).checked = quiet.channels.includes(channel);
  }
  $('quiet_important').checked = quiet.important === true;
  $('quiet_zone').value = settings.time_zone;
  $('quiet_zone-hint').textContent = 'A name such as Europe/Berlin. Leave it empty for the ' +
    'appliance’s: ' + data.system_time_zone + '.';
  $('mail_digest').value = settings.mail_digest;
}

async function loadDeliveryTimes() {
  try {
    showDeliveryTimes(await request('/webapi/delivery_times'));
  } catch (e) {
    fail('quiet-status', e);
  }
}

async function saveDeliveryTimes(event) {
  event.preventDefault();
  const channels = ['mail', 'phone', 'browser'].filter((c) => $('quiet_' + c).checked);
  const settings = {
    quiet_hours: { enable: $('quiet_enable').checked, start: $('quiet_start').value,
                   end: $('quiet_end').value, channels, important: $('quiet_important').checked },
    time_zone: $('quiet_zone').value.trim(),
    mail_digest: $('mail_digest').value,
  };
  const button = event.submitter || $('quiet-form').querySelector('button');
  button.disabled = true;
  say('quiet-status', 'Saving…', 'busy');
  try {
    showDeliveryTimes(await request('/webapi/delivery_times/set', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(settings),
    }));
    say('quiet-status', 'Quiet hours saved.');
  } catch (e) {
    if (e instanceof ApiError && e.code === 114) {
      say('quiet-status', 'Not saved: check the times (HH:MM) and the time zone’s name.', 'error');
    } else {
      fail('quiet-status', e);
    }
  } finally {
    button.disabled = false;
  }
}

// --- filters ---------------------------------------------------------------------------

function levelOrder(levels) {
  const fixed = ['Important', 'Warning', 'Information'];
  return fixed.filter((l) => levels.includes(l))
    .concat(levels.filter((l) => !fixed.includes(l)).sort());
}

function levelClass(level) {
  const known = { Important: 'important', Warning: 'warning', Information: 'information' };
  return 'badge badge-level level-' + (known[level] || 'other');
}

function filterTarget(filter, target, label, title) {
  const on = filter.entry[target] === true;
  const where = title + ' (' + packageName(filter.package) + ')';
  const data = { 'data-package': filter.package, 'data-name': filter.name, 'data-target': target };
  if (!state.admin) {
    // Read only: a tick that reads as on or off, not a greyed-out box.
    const node = element('span', null, Object.assign({ class: 'target', 'data-on': String(on) }, data));
    node.append(element('span', on ? '✓' : '–', { class: 'tick' + (on ? ' on' : ''), 'aria-hidden': 'true' }),
                element('span', label),
                element('span', (on ? ': on' : ': off') + ' for ' + where, { class: 'visually-hidden' }));
    return node;
  }
  const wrap = element('label', null, { class: 'target' });
  const box = element('input', null, Object.assign({ type: 'checkbox', 'aria-label': label + ': ' + where }, data));
  box.checked = on;
  filter.boxes[target] = { box, was: on };
  box.addEventListener('change', () => say('filters-status', ''));
  wrap.append(box, element('span', label, { 'aria-hidden': 'true' }));
  return wrap;
}

async function loadFilters() {
  say('filters-status', '');
  $('filters-note').textContent = state.admin
    ? 'Choose where each kind of notification goes: e-mail, mobile devices or the desktop. The filters apply to every user.'
    : 'Where each kind of notification goes. Only administrators can change this; it applies to every user.';
  $('filters-save').hidden = !state.admin;
  $('filters-actions').hidden = !state.admin;
  let answer;
  try {
    answer = await call('Filter', 'list', { packages: state.packages.map((p) => p.id).join(',') });
  } catch (e) {
    $('filters-actions').hidden = false;
    fail('filters-status', e);
    return;
  }
  state.filters = [];
  state.filtersRead = true;
  const groups = [];
  for (const level of levelOrder(Object.keys(answer))) {
    const group = element('section', null, { class: 'filter-group', 'aria-labelledby': 'filters-' + level });
    const heading = element('h3', null, { id: 'filters-' + level });
    heading.append(element('span', level, { class: levelClass(level) }));
    group.append(heading);
    const rows = element('ul', null, { class: 'filter-rows', 'aria-label': level + ' notifications' });
    for (const entry of answer[level]) {
      const filter = { package: entry.pkg_name, name: entry.name, entry, boxes: {} };
      const title = withHost(entry.title || entry.name, entry.pkg_name);
      const row = element('li', null, { class: 'filter-row' });
      const name = element('div', null, { class: 'filter-name' });
      name.append(element('span', title, { class: 'filter-title' }),
                  element('span', packageName(entry.pkg_name), { class: 'filter-app' }));
      const targets = element('div', null, { class: 'targets' });
      for (const [target, label] of TARGETS) targets.append(filterTarget(filter, target, label, title));
      row.append(name, targets);
      rows.append(row);
      state.filters.push(filter);
    }
    if (answer[level].length) group.append(rows);
    else group.append(element('p', 'No notifications of this level.', { class: 'filters-empty' }));
    groups.push(group);
  }
  $('filters-tables').replaceChildren(...groups);
}

function changedFilters() {
  const settings = [];
  for (const filter of state.filters) {
    const changed = TARGETS.some(([t]) => filter.boxes[t] && filter.boxes[t].box.checked !== filter.boxes[t].was);
    if (!changed) continue;
    const conf = TARGETS.filter(([t]) => filter.boxes[t].box.checked).map(([t]) => t);
    // An empty list would keep the stored one; a name that is no target stores "none".
    settings.push({ package: filter.package, name: filter.name, conf: conf.length ? conf : ['none'] });
  }
  return settings;
}

async function saveFilters() {
  const settings = changedFilters();
  if (!settings.length) {
    say('filters-status', 'Nothing was changed.', 'busy');
    return;
  }
  const button = $('filters-save');
  button.disabled = true;
  try {
    await call('Filter', 'set', { settings });
    await loadFilters();
    say('filters-status', settings.length === 1 ? 'Filters saved: one change.'
                                                : 'Filters saved: ' + settings.length + ' changes.');
  } catch (e) {
    fail('filters-status', e, { 101: 'The filters could not be stored. Nothing after the first failing app was saved; please try again.' });
  } finally {
    button.disabled = false;
  }
}

// --- devices ---------------------------------------------------------------------------

let devices = [];

function deviceName(device) {
  return device.device_name || 'Device ' + device.id;
}

// The endpoint a browser device was paired with ("" for other devices).
function deviceEndpoint(device) {
  if (device.package !== 'browser') return '';
  try {
    const identity = JSON.parse(device.identity);
    return identity && typeof identity.endpoint === 'string' ? identity.endpoint : '';
  } catch (e) {
    return '';
  }
}

function isThisBrowser(device) {
  const endpoint = deviceEndpoint(device);
  return Boolean(endpoint) && endpoint === state.pushEndpoint;
}

// The phones come from Device list, the browsers the page paired from the host (Device list
// knows only the phones' kinds); Device unpair removes either.
async function loadDevices() {
  let phones;
  let browsers;
  try {
    [phones, browsers] = await Promise.all([call('Device', 'list'), request('/webapi/push/devices')]);
  } catch (e) {
    fail('devices-status', e);
    return;
  }
  devices = (phones.list || []).concat(browsers.list || []);
  await knowPushEndpoint();
  const items = devices.map((device, index) => {
    const id = 'device-' + index;
    const item = element('li', null, { class: 'device' });
    const box = element('input', null, { type: 'checkbox', id, 'data-index': String(index) });
    const label = element('label', null, { for: id });
    const meta = device.package === 'browser'
      ? [isThisBrowser(device) ? 'Web browser · this one' : 'Web browser']
      : [packageName(device.package)];
    if (device.app_version) meta.push('app ' + device.app_version);
    if (device.firmware_version) meta.push('system ' + device.firmware_version);
    label.append(element('span', deviceName(device), { class: 'device-name' }),
                 element('span', meta.join(' · '), { class: 'device-meta' }));
    item.append(box, label);
    return item;
  });
  $('devices-list').replaceChildren(...items);
  $('devices-list').hidden = !devices.length;
  $('devices-empty').hidden = devices.length > 0;
  $('devices-unpair').hidden = !devices.length;
}

async function unpairDevices() {
  const chosen = [...$('devices-list').querySelectorAll('input:checked')]
    .map((box) => devices[Number(box.dataset.index)]);
  if (!chosen.length) {
    say('devices-status', 'Select the devices to unpair first.', 'error');
    return;
  }
  const names = chosen.map(deviceName);
  const sure = await ask({
    title: chosen.length === 1 ? 'Unpair ' + names[0] + '?' : 'Unpair ' + chosen.length + ' devices?',
    text: (chosen.length === 1 ? 'This device stops' : 'These devices stop') +
          ' getting your push notifications until ' + (chosen.length === 1 ? 'it is' : 'they are') +
          ' paired again:',
    names, ok: chosen.length === 1 ? 'Unpair device' : 'Unpair devices', cancel: 'Keep paired',
  });
  if (!sure) {
    say('devices-status', 'Nothing was unpaired.', 'busy');
    return;
  }
  const button = $('devices-unpair');
  button.disabled = true;
  let error = null;
  try {
    await call('Device', 'unpair', { list: chosen.map((d) => ({ identity: d.identity, package: d.package })) });
  } catch (e) {
    error = e;
  }
  // This browser unpaired: its subscription goes too, so that its push service forgets it.
  if (!error && chosen.some(isThisBrowser)) await dropOwnSubscription();
  await loadDevices();
  button.disabled = false;
  if (error) fail('devices-status', error);
  else say('devices-status', 'Unpaired ' + namesInWords(names) + '.');
}

// --- this browser as a device ------------------------------------------------------------

// The service worker shows the pushes; it serves no requests, so the page works without it.
function registerWorker() {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return null;
  return navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => null);
}

async function pushRegistration() {
  if (!('serviceWorker' in navigator)) return null;
  try {
    return (await navigator.serviceWorker.getRegistration('/')) || null;
  } catch (e) {
    return null;
  }
}

async function knowPushEndpoint() {
  const registration = await pushRegistration();
  if (!registration || !registration.pushManager) return;
  try {
    const subscription = await registration.pushManager.getSubscription();
    if (subscription) state.pushEndpoint = subscription.endpoint;
  } catch (e) { /* none */ }
}

async function dropOwnSubscription() {
  const registration = await pushRegistration();
  try {
    const subscription = registration && registration.pushManager
      ? await registration.pushManager.getSubscription() : null;
    if (subscription) await subscription.unsubscribe();
  } catch (e) { /* already gone */ }
  state.pushEndpoint = null;
}

// "Chromium on Linux": what the device list calls this browser until it is renamed.
function browserDeviceName() {
  const agent = navigator.userAgent;
  const brands = (navigator.userAgentData && navigator.userAgentData.brands || [])
    .map((b) => b.brand).filter((b) => !/not.?a.?brand/i.test(b));
  const named = [['Edg/', 'Edge'], ['OPR/', 'Opera'], ['Firefox/', 'Firefox'], ['SamsungBrowser/', 'Samsung Internet']]
    .find(([mark]) => agent.includes(mark));
  let browser = named ? named[1]
    : brands.find((b) => b !== 'Chromium') || brands[0] ||
      (agent.includes('Chrome/') ? 'Chrome' : agent.includes('Safari/') ? 'Safari' : 'Browser');
  browser = browser.replace(/^Google /, '').replace(/^Headless/, '');
  const systems = [[/Android/, 'Android'], [/iPhone|iPad|iPod/, 'iOS'], [/CrOS/, 'ChromeOS'],
                   [/Windows/, 'Windows'], [/Mac OS X|Macintosh/, 'macOS'], [/Linux/, 'Linux']];
  const system = systems.find(([pattern]) => pattern.test(agent));
  return (system ? browser + ' on ' + system[1] : browser).slice(0, 100);
}

function sameBytes(buffer, bytes) {
  const other = new Uint8Array(buffer || []);
  return other.length === bytes.length && other.every((b, i) => b === bytes[i]);
}

function keyBytes(text) {
  const base64 = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - text.length % 4) % 4);
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

// Hands a subscription (the JSON of PushSubscription.toJSON()) to the appliance as this
// browser's device.
async function postSubscription(subscription) {
  const body = Object.assign({}, subscription, { name: browserDeviceName() });
  await request('/webapi/push/subscribe', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  state.pushEndpoint = subscription.endpoint;
}

// Why this browser cannot take push notifications from this page, or "".
function pushMissing() {
  if (!window.isSecureContext) {
    return 'Browsers send push notifications only to a page opened over HTTPS (or at localhost on ' +
           'the machine itself). Open this page by its https:// address and try again.';
  }
  if (!('serviceWorker' in navigator) || !('PushManager' in window) || !('Notification' in window)) {
    return 'This browser cannot get push notifications. On a phone, add this page to the home ' +
           'screen first and open it from there; or use a current browser.';
  }
  if (Notification.permission === 'denied') return BLOCKED;
  return '';
}

const BLOCKED = 'This browser is set to block notifications from this page. Allow them in the ' +
                'site settings (the icon beside the address), then try again.';

async function subscribeThisBrowser() {
  const button = $('push-subscribe');
  const missing = pushMissing();
  if (missing) {
    say('push-status', missing, 'error');
    return;
  }
  button.disabled = true;
  say('push-status', 'Asking the browser…', 'busy');
  try {
    const { public_key: key } = await request('/webapi/push/key');
    const permission = await Notification.requestPermission();
    if (permission !== 'granted') {
      say('push-status', permission === 'denied' ? BLOCKED
        : 'Nothing was changed: the browser was not allowed to show notifications.', 'error');
      return;
    }
    offerBrowserNotifications();
    await (registerWorker() || Promise.resolve());
    const registration = await navigator.serviceWorker.ready;
    const applicationServerKey = keyBytes(key);
    let subscription;
    try {
      // A subscription made with another key (the appliance's was made anew) cannot be reused.
      const old = await registration.pushManager.getSubscription();
      if (old && !sameBytes(old.options.applicationServerKey, applicationServerKey)) await old.unsubscribe();
      subscription = await registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey });
    } catch (e) {
      say('push-status', e && e.name === 'NotAllowedError' ? BLOCKED
        : 'The browser could not reach its push service, so it cannot get notifications now. ' +
          'Check its connection to the internet and try again.', 'error');
      return;
    }
    await postSubscription(subscription.toJSON());
    await loadDevices();
    say('push-status', 'This browser now gets your notifications, also while this page is closed.');
  } catch (e) {
    fail('push-status', e, PUSH_MESSAGES);
  } finally {
    button.disabled = false;
  }
}

// --- history ---------------------------------------------------------------------------

const RELATIVE = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
const UNITS = [['year', 31557600], ['month', 2629800], ['week', 604800], ['day', 86400],
               ['hour', 3600], ['minute', 60]];

function relativeTime(seconds) {
  const diff = seconds - Date.now() / 1000;
  if (Math.abs(diff) < 45) return 'just now';
  for (const [unit, size] of UNITS) {
    if (Math.abs(diff) >= size * 0.95) return RELATIVE.format(Math.round(diff / size), unit);
  }
  return 'just now';
}

function exactTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: 'full', timeStyle: 'medium' });
}

function isNew(id) {
  return !state.seen.has(id) && (state.unseen.has(id) || (state.watermark !== null && id > state.watermark));
}

// Notifications of a host that keeps read state carry "read"; the others are new by id.
function keepsReadState(event) {
  return typeof event.read === 'boolean';
}

function isUnread(event) {
  return keepsReadState(event) ? !event.read : isNew(event.id);
}

function renderEvent(event) {
  const item = element('li', null, { class: 'event', 'data-id': String(event.id) });
  const text = element('div', null, { class: 'event-text' });
  const head = element('div', null, { class: 'event-head' });
  const title = withHost(event.title, event.package);
  const message = withHost(event.message, event.package);
  if (event.level) head.append(element('span', event.level, { class: levelClass(event.level) }));
  head.append(element('span', title || message, { class: 'event-title' }));
  text.append(head);
  if (title && message) text.append(element('p', message, { class: 'event-message' }));
  const meta = element('p', null, { class: 'event-meta' });
  const when = new Date(event.sent_time * 1000);
  meta.append(element('span', packageName(event.package), { class: 'event-app' }), ' · ',
              element('time', relativeTime(event.sent_time),
                      { datetime: when.toISOString(), title: exactTime(event.sent_time),
                        'data-sent': String(event.sent_time) }));
  text.append(meta);
  if (keepsReadState(event)) {
    const body = element('div', null, { class: 'event-body' });
    body.append(element('input', null, { type: 'checkbox', class: 'event-pick',
                                         'aria-label': 'Select: ' + (title || message) }), text);
    item.append(body);
    const actions = element('p', null, { class: 'event-actions' });
    actions.append(element('button', '', { type: 'button', class: 'secondary event-toggle' }));
    text.append(actions);
    showReadState(item, event);
  } else {
    item.append(text);
    if (isNew(event.id)) markNew(item, event.id);
  }
  return item;
}

function showReadState(item, event) {
  item.classList.toggle('new', !event.read);
  const badge = item.querySelector('.badge-new');
  if (!event.read && !badge) {
    item.querySelector('.event-head').append(element('span', 'Unread', { class: 'badge badge-new' }));
  } else if (event.read && badge) {
    badge.remove();
  }
  const toggle = item.querySelector('.event-toggle');
  toggle.textContent = event.read ? 'Mark unread' : 'Mark read';
}

function itemOf(id) {
  return $('events-list').querySelector('li.event[data-id="' + id + '"]');
}

// The items that a change of another screen (or of this one) names, read or gone.
function eventsNamed(change) {
  if (Array.isArray(change.ids)) {
    const ids = new Set(change.ids);
    return history.items.filter((e) => ids.has(e.id));
  }
  return history.items.filter((e) => e.id <= change.up_to && (!change.package || e.package === change.package));
}

function applyRead(change) {
  for (const event of eventsNamed(change)) {
    event.read = change.read;
    const item = itemOf(event.id);
    if (item) showReadState(item, event);
  }
  refreshUnread();
}

function applyDeleted(change) {
  const gone = eventsNamed(change);
  for (const event of gone) {
    state.gone.add(event.id);
    const item = itemOf(event.id);
    if (item) item.remove();
  }
  history.items = history.items.filter((e) => !state.gone.has(e.id));
  showListState();
  refreshUnread();
}

async function inboxPost(route, body) {
  return request('/webapi/notifications/' + route, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

async function setRead(id, read) {
  try {
    applyRead(await inboxPost(read ? 'mark_read' : 'mark_unread', { id }));
  } catch (e) {
    if (e.code === 404) applyDeleted({ ids: [id] });
    else fail('events-status', e);
  }
}

async function markAllRead() {
  const shown = history.items.filter(keepsReadState);
  if (!shown.length) return;
  // Up to the newest shown: one that arrives meanwhile stays unread.
  const body = { up_to: Math.max(...shown.map((e) => e.id)) };
  if (history.view) body.package = history.view;
  try {
    const change = await inboxPost('mark_all_read', body);
    applyRead(change);
    say('events-status', change.count === 1 ? 'Marked 1 notification read.'
      : 'Marked ' + change.count + ' notifications read.');
  } catch (e) {
    fail('events-status', e);
  }
}

async function deleteSelected() {
  const picked = [...$('events-list').querySelectorAll('li.event input.event-pick:checked')]
    .map((box) => Number(box.closest('li.event').dataset.id));
  if (!picked.length) {
    say('events-status', 'Select the notifications to delete first.', 'busy');
    return;
  }
  const count = picked.length === 1 ? 'this notification' : 'these ' + picked.length + ' notifications';
  const confirmed = await ask({
    title: picked.length === 1 ? 'Delete 1 notification?' : 'Delete ' + picked.length + ' notifications?',
    text: 'Deleting ' + count + ' removes ' + (picked.length === 1 ? 'it' : 'them') +
          ' from every screen and app where you read your notifications. This cannot be undone.',
    ok: 'Delete', cancel: 'Keep',
  });
  if (!confirmed) {
    say('events-status', 'Nothing was deleted.', 'busy');
    return;
  }
  try {
    const change = await inboxPost('delete', { ids: picked });
    applyDeleted(change);
    say('events-status', change.ids.length === 1 ? 'Deleted 1 notification.'
      : 'Deleted ' + change.ids.length + ' notifications.');
  } catch (e) {
    if (e.code === 404) {
      applyDeleted({ ids: picked });
      say('events-status', 'Those notifications were already deleted.', 'busy');
    } else {
      fail('events-status', e);
    }
  }
}

// Every notification of the app shown, up to the newest shown: one that arrives while the
// question is open stays.
async function deleteApp() {
  const view = history.view;
  if (!view || !history.items.length) return;
  const name = packageName(view);
  const confirmed = await ask({
    title: 'Delete all notifications of ' + name + '?',
    text: 'This deletes every notification of ' + name + ', also those not shown yet, from ' +
          'every screen and app where you read your notifications. This cannot be undone.',
    ok: 'Delete all', cancel: 'Keep',
  });
  if (!confirmed) {
    say('events-status', 'Nothing was deleted.', 'busy');
    return;
  }
  try {
    const change = await inboxPost('delete', {
      package: view, up_to: Math.max(...history.items.map((e) => e.id)),
    });
    applyDeleted(change);
    say('events-status', (change.count === 1 ? 'Deleted 1 notification of '
      : 'Deleted ' + change.count + ' notifications of ') + name + '.');
    if (history.view === view) await loadHistory(true);
  } catch (e) {
    fail('events-status', e);
  }
}

// The counts of the host, asked again after every change: a change of another screen and a
// new notification may cross, and the host's answer is the truth.
let unreadAsking = null;
let unreadAgain = false;
function refreshUnread() {
  if (!state.unread) return showUnseenCount();
  if (unreadAsking) {
    unreadAgain = true;
    return unreadAsking;
  }
  unreadAsking = (async () => {
    do {
      unreadAgain = false;
      try {
        const counts = await request('/webapi/notifications/unread');
        if (typeof counts.total === 'number') state.unread = counts;
      } catch (e) { /* the next change asks again */ }
    } while (unreadAgain);
    unreadAsking = null;
    showUnseenCount();
  })();
  return unreadAsking;
}

// Whether the host keeps read state: its unread counts answer.
async function loadUnread() {
  try {
    const counts = await request('/webapi/notifications/unread');
    state.unread = typeof counts.total === 'number' && counts.packages ? counts : null;
  } catch (e) {
    state.unread = null;
  }
  $('events-inbox').hidden = !state.unread;
  $('search-form').hidden = !state.unread;
}

function markNew(item, id) {
  state.unseen.add(id);
  item.classList.add('new');
  item.querySelector('.event-head').append(element('span', 'New', { class: 'badge badge-new' }));
  seenWatcher.observe(item);
}

function markSeen(id) {
  if (!state.unseen.delete(id)) return;
  state.seen.add(id);
  const item = $('events-list').querySelector('li[data-id="' + id + '"]');
  if (item) {
    item.classList.remove('new');
    const badge = item.querySelector('.badge-new');
    if (badge) badge.remove();
    seenWatcher.unobserve(item);
  }
  showUnseenCount();
}

const seenTimers = new Map();
const seenWatcher = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const id = Number(entry.target.dataset.id);
    if (entry.isIntersecting && !seenTimers.has(id)) {
      seenTimers.set(id, setTimeout(() => {
        seenTimers.delete(id);
        if (document.visibilityState === 'visible') markSeen(id);
      }, SEEN_AFTER_MS));
    } else if (!entry.isIntersecting && seenTimers.has(id)) {
      clearTimeout(seenTimers.get(id));
      seenTimers.delete(id);
    }
  }
}, { threshold: 0.6 });

function showUnseenCount() {
  const count = state.unread ? state.unread.total : state.unseen.size;
  const word = state.unread ? ' unread)' : ' new)';
  $('events-title').textContent = 'My notifications' + (count ? ' (' + count + word : '');
  document.title = (count ? '(' + count + ') ' : '') + 'Notifications';
}

function renderHistory() {
  $('events-list').replaceChildren(...history.items.map(renderEvent));
  showListState();
  $('events-more').hidden = !history.more;
  showUnseenCount();
}

// The empty list's words (a history, or a search that found nothing) and the tools that fit
// what the list shows.
function showListState() {
  const empty = !history.items.length;
  $('events-list').hidden = empty;
  $('events-empty').hidden = !empty || Boolean(history.search);
  $('search-empty').hidden = !empty || !history.search;
  // "Mark all read" takes every notification up to the newest shown, not only those found.
  $('events-read-all').hidden = Boolean(history.search);
  $('events-delete-app').hidden = !history.view || Boolean(history.search) || empty;
}

async function pullAll(view) {
  // Without the history route: the pull API of each app, merged, newest first.
  const ids = view ? [view] : state.packages.map((p) => p.id);
  const lists = await Promise.all(ids.map(async (id) => {
    const answer = await call('android', 'pull', { package: id });
    return (answer.list || []).map((e) => ({ id: e.id, package: id, tag: '', level: '', title: '',
                                             message: e.message, sent_time: e.sent_time }));
  }));
  return lists.flat().sort((a, b) => (b.sent_time - a.sent_time) || (b.id - a.id));
}

async function historyPage(view, before) {
  if (history.search) return searchPage(view, before);
  if (state.historyRoute) {
    const query = new URLSearchParams({ limit: String(PAGE_SIZE) });
    if (view) query.set('package', view);
    if (before !== undefined) query.set('before', String(before));
    try {
      return await request('/webapi/notifications?' + query);
    } catch (e) {
      if (e.code !== undefined || e.status !== 404) throw e;
      state.historyRoute = false;  // an older host: the pull API instead
    }
  }
  if (before === undefined || history.pulled === null) {
    history.pulled = await pullAll(view);
    history.shown = 0;
  }
  history.shown += PAGE_SIZE;
  return { list: history.pulled.slice(history.shown - PAGE_SIZE, history.shown),
           more: history.pulled.length > history.shown };
}

async function loadHistory(reset) {
  const view = $('events-package').value;
  const generation = ++history.generation;
  const before = reset || !history.items.length ? undefined : history.items[history.items.length - 1].id;
  if (reset) history.pulled = null;
  let page;
  try {
    page = await historyPage(view, before);
  } catch (e) {
    if (generation === history.generation) {
      fail('events-status', e, history.search ? SEARCH_MESSAGES : {});
    }
    return false;
  }
  if (generation !== history.generation) return false;  // another view was chosen meanwhile
  history.view = view;
  const seenIds = new Set(reset ? [] : history.items.map((e) => e.id));
  const fresh = (page.list || []).filter((e) => !seenIds.has(e.id) && !state.gone.has(e.id));
  history.items = reset ? fresh : history.items.concat(fresh);
  history.more = page.more === true;
  if (state.watermark === null) {
    state.watermark = history.items.reduce((max, e) => Math.max(max, e.id), 0);
  }
  renderHistory();
  return true;
}

// --- search ------------------------------------------------------------------------------

const SEARCH_MESSAGES = {
  114: 'Search for one or more words of letters or digits, at most 200 characters and 16 words.',
};
const SEARCH_DELAY_MS = 300;  // typing pauses this long before the list follows it
let searchTimer = null;

async function searchPage(view, before) {
  const query = new URLSearchParams({ q: history.search.q, limit: String(PAGE_SIZE),
                                      read: history.search.read });
  if (history.search.level) query.set('level', history.search.level);
  if (view) query.set('package', view);
  if (before !== undefined) query.set('before', String(before));
  return request('/webapi/notifications/search?' + query);
}

// The list follows the search field: its words and filters, or the history once it is empty.
async function runSearch() {
  clearTimeout(searchTimer);
  searchTimer = null;
  const q = $('search-q').value.trim();
  const next = q ? { q, level: $('search-level').value, read: $('search-read').value } : null;
  const same = JSON.stringify(next) === JSON.stringify(history.search);
  if (same && next) return;
  history.search = next;
  $('search-clear').hidden = !next;
  say('events-status', '');
  if (!next && same) return;
  if (!await loadHistory(true) || !history.search) return;
  const found = history.items.length;
  say('events-status', found === 0 ? 'No notifications match “' + q + '”.'
    : (history.more ? 'Showing the newest ' + found + ' that match “' : found === 1
      ? '1 notification matches “' : found + ' notifications match “') + q + '”.', 'busy');
}

function searchSoon() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(runSearch, SEARCH_DELAY_MS);
}

async function clearSearch() {
  $('search-q').value = '';
  await runSearch();
  $('search-q').focus();
}

// A click on a browser notification opens the page at "#event-ID": the notification is
// brought into view and marked, from the pages of the history that hold it.
async function showEventFromHash() {
  const match = /^#event-(\d+)$/.exec(location.hash);
  if (!match || !state.loggedIn) return;
  const id = Number(match[1]);
  const find = () => $('events-list').querySelector('li.event[data-id="' + id + '"]');
  if (history.search && !find()) {
    $('search-q').value = '';
    history.search = null;
    $('search-clear').hidden = true;
    await loadHistory(true);
  }
  if (!find() && $('events-package').value) {
    $('events-package').value = '';
    await loadHistory(true);
  }
  if (!find() && history.items.length && history.items[0].id < id) await loadHistory(true);
  for (let pages = 0; !find() && history.more && pages < 10; ++pages) await loadHistory(false);
  const item = find();
  if (!item) {
    say('events-status', 'That notification is no longer in the list.', 'busy');
    return;
  }
  for (const shown of $('events-list').querySelectorAll('li.event.shown')) shown.classList.remove('shown');
  item.classList.add('shown');
  item.setAttribute('tabindex', '-1');
  item.scrollIntoView({ block: 'center' });
  item.focus({ preventScroll: true });
  openEvent(id);
}

// A notification opened (clicked, or shown from a browser notification) is read.
function openEvent(id) {
  const event = history.items.find((e) => e.id === id);
  if (event && keepsReadState(event)) {
    if (!event.read) setRead(id, true);
  } else {
    markSeen(id);
  }
}

async function showMore() {
  const button = $('events-more');
  button.disabled = true;
  const count = history.items.length;
  await loadHistory(false);
  button.disabled = false;
  const next = $('events-list').children[count];
  if (next) say('events-status', 'Showing ' + history.items.length + ' notifications.', 'busy');
}

async function refreshHistory() {
  say('events-status', '');
  await loadHistory(true);
}

async function sendTest() {
  const view = $('events-package').value;
  const button = $('events-test');
  button.disabled = true;
  try {
    await call('Event', 'fire', { package: view || 'qor' });
    await loadHistory(true);
    await refreshUnread();
    say('events-status', 'A test notification was sent to you. It is at the top of the list.');
  } catch (e) {
    fail('events-status', e, { 101: 'The test notification could not be sent. Please try again.' });
  } finally {
    button.disabled = false;
  }
}

// The system's category for a message of one's own: its title, text and level are the
// sender's, shown as text wherever they arrive.
async function sendOwn(event) {
  event.preventDefault();
  const button = $('own-send');
  const extra = { message: $('own-message').value, level: $('own-level').value };
  if ($('own-title').value.trim()) extra.title = $('own-title').value;
  button.disabled = true;
  try {
    await call('Event', 'fire', { package: 'qor', tag: 'CustomMessage', extra_info: extra });
    await loadHistory(true);
    say('own-status', 'Your message was sent to you.');
  } catch (e) {
    fail('own-status', e, { 101: 'The message could not be sent. Please try again.' });
  } finally {
    button.disabled = false;
  }
}

// --- live notifications ----------------------------------------------------------------

function stopLive() {
  if (state.live) state.live.close();
  state.live = null;
  if (document.body.dataset.live) document.body.dataset.live = 'no';
}

function startLive() {
  stopLive();
  if (!state.historyRoute || typeof EventSource !== 'function') {
    document.body.dataset.live = 'no';
    return;
  }
  const source = new EventSource('/webapi/events?csrf=' + encodeURIComponent(state.csrf));
  state.live = source;
  source.addEventListener('open', () => { document.body.dataset.live = 'yes'; });
  source.addEventListener('error', () => {
    // A closed stream (no route, or no session) is not retried by the browser.
    if (source.readyState === EventSource.CLOSED) document.body.dataset.live = 'no';
  });
  source.addEventListener('notification', (message) => {
    let event;
    try { event = JSON.parse(message.data); } catch (e) { return; }
    if (!event || typeof event.id !== 'number') return;
    arrived(event);
  });
  // Another screen's marks and deletions (and this one's own, again: they change nothing).
  for (const [kind, apply] of [['read', applyRead], ['deleted', applyDeleted]]) {
    source.addEventListener(kind, (message) => {
      let change;
      try { change = JSON.parse(message.data); } catch (e) { return; }
      if (!change || (!Array.isArray(change.ids) && typeof change.up_to !== 'number')) return;
      apply(change);
    });
  }
}

function arrived(event) {
  if (history.items.some((e) => e.id === event.id) || state.gone.has(event.id)) return;
  if (!keepsReadState(event) && !state.seen.has(event.id)) state.unseen.add(event.id);
  // A search shows what it found; a new one is in the history when the search is cleared.
  if (!history.search && (!history.view || history.view === event.package)) {
    history.items.unshift(event);
    const item = renderEvent(event);
    $('events-list').prepend(item);
    showListState();
  }
  refreshUnread();
  if ('Notification' in window && Notification.permission === 'granted' &&
      (document.visibilityState !== 'visible' || !document.hasFocus())) {
    const title = withHost(event.title, event.package) || packageName(event.package);
    new Notification(title, { body: withHost(event.message, event.package), tag: 'pn-' + event.id });
  }
}

// Offered only where new notifications arrive live, and the browser has not been asked yet.
function offerBrowserNotifications() {
  const button = $('events-notify');
  button.hidden = !state.historyRoute || !('Notification' in window) || Notification.permission !== 'default';
}

async function askForBrowserNotifications() {
  const answer = await Notification.requestPermission();
  offerBrowserNotifications();
  say('events-status', answer === 'granted'
    ? 'This browser now shows new notifications while the page is in the background.'
    : 'This browser will not show notifications; the list here still shows them.',
      answer === 'granted' ? 'ok' : 'busy');
}

// --- start -----------------------------------------------------------------------------

function tickTimes() {
  for (const time of document.querySelectorAll('#events-list time[data-sent]')) {
    time.textContent = relativeTime(Number(time.dataset.sent));
  }
}

// --- delivery (administrators) ----------------------------------------------------------

const CHANNEL_NAMES = { mail: 'E-mail', push: 'Phones', browser: 'Browsers' };
const COUNT_LABELS = {
  waiting: 'Waiting', sent_hour: 'Sent, last hour', failed_hour: 'Failed, last hour',
  sent_day: 'Sent, last day', failed_day: 'Failed, last day',
};

function renderDelivery(overview) {
  const counts = $('delivery-counts');
  counts.replaceChildren();
  for (const [channel, name] of Object.entries(CHANNEL_NAMES)) {
    const row = element('tr');
    row.append(element('th', name, { scope: 'row' }));
    const numbers = overview.channels[channel] || {};
    // The label stands beside the number where the table's head is not shown (a phone).
    for (const [field, label] of Object.entries(COUNT_LABELS)) {
      row.append(element('td', numbers[field] || 0, { 'data-label': label }));
    }
    counts.append(row);
  }
  const list = $('delivery-failures');
  list.replaceChildren();
  for (const failure of overview.failures) {
    const item = element('li', null, { 'data-id': failure.id });
    const text = element('span', null, { class: 'failure-text' });
    text.append(element('span', (CHANNEL_NAMES[failure.channel] || failure.channel) + ' to ' +
                        (failure.host || 'an unknown host') + ', for ' + failure.user + ', ' +
                        relativeTime(failure.time)));
    text.append(element('span', failure.cause, { class: 'failure-cause' }));
    const retry = element('button', 'Try again', {
      type: 'button', class: 'secondary', 'aria-label': 'Try delivery ' + failure.id + ' again' });
    retry.addEventListener('click', () => retryDelivery(failure.id));
    item.append(text, retry);
    list.append(item);
  }
  $('delivery-failures-empty').hidden = overview.failures.length > 0;
  const relays = $('test-mail-relay');
  const chosen = relays.value;
  relays.replaceChildren();
  for (const relay of overview.relays) {
    relays.append(element('option', relay.name + ' (' + relay.host + ')', { value: relay.name }));
  }
  if (overview.relays.some((relay) => relay.name === chosen)) relays.value = chosen;
}

async function loadDelivery() {
  $('delivery-section').hidden = !state.admin;
  $('delivery-nav').hidden = !state.admin;
  if (!state.admin) return;
  try {
    renderDelivery(await request('/webapi/delivery/overview'));
    document.body.dataset.delivery = 'ready';
  } catch (e) {
    fail('delivery-status', e);
  }
}

async function retryDelivery(id) {
  say('delivery-status', 'Trying it again…', 'busy');
  try {
    await request('/webapi/delivery/retry', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id }) });
    say('delivery-status', 'Delivery ' + id + ' is tried again now.');
    renderDelivery(await request('/webapi/delivery/overview'));
  } catch (e) {
    fail('delivery-status', e, { 404: 'That delivery is no longer failed: it may be under way already.' });
  }
}

async function sendTestMail(event) {
  event.preventDefault();
  const to = $('test-mail-to');
  if (!to.checkValidity() || !$('test-mail-relay').value) {
    to.setAttribute('aria-invalid', 'true');
    say('test-mail-status', 'Enter the one address the test mail goes to.', 'error');
    return;
  }
  to.removeAttribute('aria-invalid');
  say('test-mail-status', 'Sending…', 'busy');
  try {
    const answer = await request('/webapi/delivery/test_mail', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ relay: $('test-mail-relay').value, to: to.value.trim() }) });
    say('test-mail-status', (answer.accepted ? 'The relay took it: ' : 'The relay refused it: ') +
        answer.reply, answer.accepted ? 'ok' : 'error');
  } catch (e) {
    fail('test-mail-status', e);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  $('settings-form').addEventListener('submit', saveSettings);
  $('quiet-form').addEventListener('submit', saveDeliveryTimes);
  $('settings-package').addEventListener('change', changeSettingsPackage);
  $('email_recipient').addEventListener('input', () => recipientProblem(''));
  $('filters-save').addEventListener('click', saveFilters);
  $('devices-unpair').addEventListener('click', unpairDevices);
  $('push-subscribe').addEventListener('click', subscribeThisBrowser);
  $('delivery-refresh').addEventListener('click', loadDelivery);
  $('test-mail-form').addEventListener('submit', sendTestMail);
  window.addEventListener('hashchange', showEventFromHash);
  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.addEventListener('message', (event) => {
      if (event.data && event.data.type === 'show-event' && Number.isInteger(event.data.id)) {
        const hash = '#event-' + event.data.id;
        if (location.hash === hash) showEventFromHash();
        else location.hash = hash;
      }
    });
  }
  registerWorker();
  $('events-package').addEventListener('change', refreshHistory);
  $('events-refresh').addEventListener('click', refreshHistory);
  $('events-test').addEventListener('click', sendTest);
  $('own-form').addEventListener('submit', sendOwn);
  $('events-more').addEventListener('click', showMore);
  $('events-notify').addEventListener('click', askForBrowserNotifications);
  $('events-read-all').addEventListener('click', markAllRead);
  $('events-delete').addEventListener('click', deleteSelected);
  $('events-delete-app').addEventListener('click', deleteApp);
  $('search-form').addEventListener('submit', (event) => { event.preventDefault(); runSearch(); });
  $('search-q').addEventListener('input', searchSoon);
  $('search-level').addEventListener('change', runSearch);
  $('search-read').addEventListener('change', runSearch);
  $('search-clear').addEventListener('click', clearSearch);
  $('events-list').addEventListener('click', (event) => {
    const item = event.target.closest('li.event');
    if (!item) return;
    const id = Number(item.dataset.id);
    if (event.target.closest('.event-toggle')) {
      const shown = history.items.find((e) => e.id === id);
      if (shown) setRead(id, !shown.read);
      return;
    }
    if (event.target.closest('.event-pick')) return;
    if (item.classList.contains('new')) openEvent(id);
  });
  window.addEventListener('beforeunload', (event) => {
    if (state.loggedIn && (settingsChanged() || changedFilters().length)) event.preventDefault();
  });
  setInterval(tickTimes, 60000);
  startSession().catch((e) => {
    if (e instanceof ApiError && e.code === 106) showLogin();
    else if (e instanceof ApiError && !state.loggedIn) showLogin();
    else say('page-status', e.message, 'error');
  });
});
