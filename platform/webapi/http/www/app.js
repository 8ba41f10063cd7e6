// The page of the HTTP host, served as ES modules without a bundler: this one starts it. Each
// section's module binds its own controls when it loads; this one registers the service
// worker, brings the page to the notification that "#event-ID" or the worker names, keeps
// the shown times current, has the browser ask before the page is left with unsaved changes,
// and starts the session (or shows the login).
// Exports nothing.

import { ApiError, say, state } from './shared.js';
import { registerWorker } from './devices.js';
import { changedFilters } from './filters.js';
import { tickTimes } from './history.js';
import { showEventFromHash } from './inbox.js';
import './search.js';
import { showLogin, startSession } from './session.js';
import { settingsChanged } from './settings.js';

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
window.addEventListener('beforeunload', (event) => {
  if (state.loggedIn && (settingsChanged() || changedFilters().length)) event.preventDefault();
});
setInterval(tickTimes, 60000);
startSession().catch((e) => {
  if (e instanceof ApiError && e.code === 106) showLogin();
  else if (e instanceof ApiError && !state.loggedIn) showLogin();
  else say('page-status', e.message, 'error');
});
