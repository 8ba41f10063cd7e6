// The page of the HTTP host: logs in with the session cookie and speaks to /webapi/entry with
// the CSRF token in X-Wexo-Csrf. Everything shown is built as text nodes, never as markup.
'use strict';

const API = 'WEXO.Core.PersonalNotification.';
const TARGETS = [['mail', 'E-mail'], ['mobile', 'Mobile'], ['desktop', 'Desktop']];
const MESSAGES = {
  100: 'The server ran into a problem. Please try again.',
  101: 'This could not be done.',
  102: 'This function is not available on this server.',
  103: 'This function is not available on this server.',
  104: 'This function is not available on this server.',
  105: 'You are not allowed to do this.',
  106: 'Your session has ended. Please log in again.',
  114: 'A required value is missing.',
  117: 'Your settings could not be read or saved.',
  400: 'The account name or the password is wrong.',
  17001: 'The device could not be changed.',
};

const state = { csrf: '', user: '', admin: false, packages: [], filters: [] };
const $ = (id) => document.getElementById(id);

class ApiError extends Error {
  constructor(code) {
    super(MESSAGES[code] || 'Something went wrong. Please try again.');
    this.code = code;
  }
}

async function request(path, options = {}) {
  const headers = Object.assign({}, options.headers || {});
  if (state.csrf) headers['X-Wexo-Csrf'] = state.csrf;
  let response;
  try {
    response = await fetch(path, Object.assign({}, options, { headers, credentials: 'same-origin' }));
  } catch (e) {
    throw new Error('The server cannot be reached.');
  }
  let answer = null;
  try { answer = await response.json(); } catch (e) { /* not JSON */ }
  if (!answer || typeof answer.success !== 'boolean') {
    throw new Error(response.status === 413 ? 'That is too much data to send.'
                                            : 'The server gave an answer that cannot be read.');
  }
  if (!answer.success) {
    const code = answer.error && answer.error.code;
    if (code === 106 && path !== '/webapi/login') showLogin(MESSAGES[106]);
    throw new ApiError(code);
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

function say(id, text, isError = false) {
  const node = $(id);
  node.textContent = text;
  node.classList.toggle('error', isError);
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

function fillPackageSelect(select) {
  const chosen = select.value;
  select.replaceChildren(...state.packages.map((p) => element('option', p.name, { value: p.id })));
  if (chosen) select.value = chosen;
}

// --- login -----------------------------------------------------------------------------

function showLogin(message = '') {
  state.csrf = '';
  delete document.body.dataset.ready;
  $('app-view').hidden = true;
  $('logout').hidden = true;
  $('whoami').hidden = true;
  $('login-view').hidden = false;
  say('login-error', message);
  $('account').focus();
}

async function startSession() {
  const session = await request('/webapi/session');
  state.csrf = session.csrf;
  state.user = session.user;
  state.admin = session.admin;
  $('whoami').textContent = 'Logged in as ' + session.user + (session.admin ? ' (administrator)' : '');
  $('whoami').hidden = false;
  $('logout').hidden = false;
  $('login-view').hidden = true;
  $('app-view').hidden = false;
  state.packages = (await request('/webapi/packages')).packages;
  fillPackageSelect($('settings-package'));
  fillPackageSelect($('events-package'));
  await Promise.all([loadSettings(), loadFilters(), loadDevices(), loadEvents()]);
  document.body.dataset.ready = 'yes';
}

async function login(event) {
  event.preventDefault();
  say('login-error', '');
  const button = event.submitter || $('login-form').querySelector('button');
  button.disabled = true;
  try {
    const data = await request('/webapi/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ account: $('account').value, passwd: $('passwd').value }),
    });
    state.csrf = data.csrf;
    $('passwd').value = '';
    await startSession();
  } catch (e) {
    say('login-error', e.message, true);
  } finally {
    button.disabled = false;
  }
}

async function logout() {
  try { await request('/webapi/logout', { method: 'POST' }); } catch (e) { /* gone already */ }
  showLogin('You are logged out.');
}

// --- settings --------------------------------------------------------------------------

async function loadSettings() {
  say('settings-status', '');
  const chosen = $('settings-package').value;
  try {
    const settings = await call('Settings', 'get', { package: chosen });
    if (chosen !== $('settings-package').value) return;  // another package was chosen meanwhile
    $('email_enable').checked = settings.email_enable === true;
    $('mobile_enable').checked = settings.mobile_enable === true;
    $('email_provider').value = settings.email_provider || '';
    $('email_recipient').value = settings.email_recipient || '';
  } catch (e) {
    say('settings-status', e.message, true);
  }
}

async function saveSettings(event) {
  event.preventDefault();
  const params = {
    package: $('settings-package').value,
    email_enable: $('email_enable').checked,
    mobile_enable: $('mobile_enable').checked,
  };
  for (const name of ['email_provider', 'email_recipient']) {
    const value = $(name).value.trim();
    if (value) params[name] = value;
  }
  try {
    await call('Settings', 'set', params);
    say('settings-status', 'Settings saved for ' + packageName(params.package) + '.');
  } catch (e) {
    say('settings-status', e.message, true);
  }
}

// --- filters ---------------------------------------------------------------------------

function levelOrder(levels) {
  const fixed = ['Important', 'Information'];
  return fixed.filter((l) => levels.includes(l))
    .concat(levels.filter((l) => !fixed.includes(l)).sort());
}

async function loadFilters() {
  say('filters-status', '');
  $('filters-note').textContent = state.admin
    ? 'Choose where each kind of notification goes. The filters apply to every user.'
    : 'Only administrators can change the filters; they are shown here read-only.';
  $('filters-save').hidden = !state.admin;
  let answer;
  try {
    answer = await call('Filter', 'list', { packages: state.packages.map((p) => p.id).join(',') });
  } catch (e) {
    say('filters-status', e.message, true);
    return;
  }
  state.filters = [];
  const tables = [];
  for (const level of levelOrder(Object.keys(answer))) {
    const table = element('table', null, { 'data-level': level });
    table.append(element('caption', level));
    const head = element('tr');
    head.append(element('th', 'Package', { scope: 'col' }), element('th', 'Notification', { scope: 'col' }));
    for (const [, label] of TARGETS) head.append(element('th', label, { scope: 'col', class: 'check' }));
    table.appendChild(element('thead')).append(head);
    const body = element('tbody');
    for (const entry of answer[level]) {
      const row = element('tr');
      // A category title may name the appliance the way its messages do.
      const title = (entry.title || entry.name).replace(/%HOSTNAME%/g, packageName(entry.pkg_name));
      row.append(element('td', packageName(entry.pkg_name)), element('td', title));
      const filter = { package: entry.pkg_name, name: entry.name, boxes: {} };
      for (const [target, label] of TARGETS) {
        const box = element('input', null, {
          type: 'checkbox',
          'aria-label': label + ': ' + title + ' (' + packageName(entry.pkg_name) + ')',
          'data-package': entry.pkg_name, 'data-name': entry.name, 'data-target': target,
        });
        box.checked = entry[target] === true;
        box.disabled = !state.admin;
        filter.boxes[target] = { box, was: box.checked };
        row.appendChild(element('td', null, { class: 'check' })).append(box);
      }
      state.filters.push(filter);
      body.append(row);
    }
    if (!answer[level].length) {
      body.appendChild(element('tr')).append(element('td', 'No notifications of this level.', { colspan: 5 }));
    }
    table.append(body);
    tables.push(table);
  }
  $('filters-tables').replaceChildren(...tables);
}

async function saveFilters() {
  const settings = [];
  for (const filter of state.filters) {
    const changed = TARGETS.some(([t]) => filter.boxes[t].box.checked !== filter.boxes[t].was);
    if (!changed) continue;
    const conf = TARGETS.filter(([t]) => filter.boxes[t].box.checked).map(([t]) => t);
    // An empty list would keep the stored one; a name that is no target stores "none".
    settings.push({ package: filter.package, name: filter.name, conf: conf.length ? conf : ['none'] });
  }
  if (!settings.length) {
    say('filters-status', 'Nothing was changed.');
    return;
  }
  try {
    await call('Filter', 'set', { settings });
    await loadFilters();
    say('filters-status', 'Filters saved.');
  } catch (e) {
    say('filters-status', e.message, true);
  }
}

// --- devices ---------------------------------------------------------------------------

let devices = [];

async function loadDevices() {
  let answer;
  try {
    answer = await call('Device', 'list');
  } catch (e) {
    say('devices-status', e.message, true);
    return;
  }
  devices = answer.list || [];
  const rows = devices.map((device, index) => {
    const name = device.device_name || 'Device ' + device.id;
    const row = element('tr');
    const box = element('input', null, { type: 'checkbox', 'aria-label': 'Select ' + name,
                                         'data-index': String(index) });
    row.append(element('td', null, { class: 'check' }));
    row.lastChild.append(box);
    row.append(element('td', name), element('td', packageName(device.package)),
               element('td', device.app_version || ''), element('td', device.firmware_version || ''));
    return row;
  });
  $('devices-table').tBodies[0].replaceChildren(...rows);
  $('devices-table').hidden = !devices.length;
  $('devices-empty').hidden = devices.length > 0;
  $('devices-unpair').disabled = !devices.length;
}

async function unpairDevices() {
  const chosen = [...$('devices-table').querySelectorAll('tbody input:checked')]
    .map((box) => devices[Number(box.dataset.index)]);
  if (!chosen.length) {
    say('devices-status', 'Select the devices to unpair first.', true);
    return;
  }
  try {
    await call('Device', 'unpair', { list: chosen.map((d) => ({ identity: d.identity, package: d.package })) });
    say('devices-status', chosen.length === 1 ? 'One device was unpaired.'
                                              : chosen.length + ' devices were unpaired.');
  } catch (e) {
    say('devices-status', e.message, true);
  }
  await loadDevices();
}

// --- notifications ---------------------------------------------------------------------

async function loadEvents() {
  const chosen = $('events-package').value;
  let answer;
  try {
    answer = await call('android', 'pull', { package: chosen });
  } catch (e) {
    say('events-status', e.message, true);
    return;
  }
  if (chosen !== $('events-package').value) return;
  const items = (answer.list || []).map((event) => {
    const item = element('li');
    const when = new Date(event.sent_time * 1000);
    item.append(element('time', when.toLocaleString(), { datetime: when.toISOString() }),
                element('span', event.message));
    return item;
  });
  $('events-list').replaceChildren(...items);
  $('events-empty').hidden = items.length > 0;
}

async function sendTest() {
  try {
    await call('Event', 'fire', { package: $('events-package').value });
    say('events-status', 'A test notification was sent.');
  } catch (e) {
    say('events-status', e.message, true);
  }
  await loadEvents();
}

// --- start -----------------------------------------------------------------------------

document.addEventListener('DOMContentLoaded', () => {
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  $('settings-form').addEventListener('submit', saveSettings);
  $('settings-package').addEventListener('change', loadSettings);
  $('filters-save').addEventListener('click', saveFilters);
  $('devices-unpair').addEventListener('click', unpairDevices);
  $('events-package').addEventListener('change', loadEvents);
  $('events-refresh').addEventListener('click', loadEvents);
  $('events-test').addEventListener('click', sendTest);
  startSession().catch((e) => {
    if (e instanceof ApiError) showLogin();
    else say('page-status', e.message, true);
  });
});
