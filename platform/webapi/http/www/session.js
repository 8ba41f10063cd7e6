// The page's login: the login form, starting a session (loading every section), logging out,
// and the dialog that asks for the password again when the session ended while the page was
// in use. Also fills the app choices of the settings and the history once the apps are known.
// Exports: showLogin, startSession.

import { $, ApiError, element, request, say, state, whenSessionEnds } from './shared.js';
import { loadDelivery } from './delivery.js';
import { loadDevices } from './devices.js';
import { loadFilters } from './filters.js';
import { loadHistory, loadUnread } from './history.js';
import { showEventFromHash } from './inbox.js';
import { offerBrowserNotifications, startLive, stopLive } from './live.js';
import { loadDeliveryTimes } from './quiet.js';
import { loadSettings } from './settings.js';
import { loadTokens } from './tokens.js';

// --- login -----------------------------------------------------------------------------

let relogging = null;

export function showLogin(message = '') {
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

export async function startSession() {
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
  await loadTokens();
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

whenSessionEnds(logInAgain);
$('login-form').addEventListener('submit', login);
$('logout').addEventListener('click', logout);
