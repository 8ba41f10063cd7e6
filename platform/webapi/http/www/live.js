// New notifications while the page is open: the live stream of /webapi/events puts each
// one at the top of the list and applies another screen's marks and deletions; with the
// browser's permission (asked by "Pop up new ones while this page is open") a new one also
// pops up while the page is in the background.
// Exports: stopLive, startLive, offerBrowserNotifications.

import { $, packageName, say, state, withHost } from './shared.js';
import { history, keepsReadState, refreshUnread, renderEvent, showListState } from './history.js';
import { applyDeleted, applyRead } from './inbox.js';

export function stopLive() {
  if (state.live) state.live.close();
  state.live = null;
  if (document.body.dataset.live) document.body.dataset.live = 'no';
}

export function startLive() {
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
export function offerBrowserNotifications() {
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

$('events-notify').addEventListener('click', askForBrowserNotifications);
