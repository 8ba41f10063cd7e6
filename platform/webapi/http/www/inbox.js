// What the user does with the notifications of "My notifications": marks them read or
// unread (one, or all up to the newest shown), deletes the selected ones or all of an app,
// applies such changes of another screen, and opens the one that "#event-ID" names (a click
// on a browser notification).
// Exports: applyRead, applyDeleted, showEventFromHash.

import { $, ask, fail, packageName, request, say, state } from './shared.js';
import { history, itemOf, keepsReadState, loadHistory, markSeen, refreshUnread, showListState,
         showReadState } from './history.js';

// The items that a change of another screen (or of this one) names, read or gone.
function eventsNamed(change) {
  if (Array.isArray(change.ids)) {
    const ids = new Set(change.ids);
    return history.items.filter((e) => ids.has(e.id));
  }
  return history.items.filter((e) => e.id <= change.up_to && (!change.package || e.package === change.package));
}

export function applyRead(change) {
  for (const event of eventsNamed(change)) {
    event.read = change.read;
    const item = itemOf(event.id);
    if (item) showReadState(item, event);
  }
  refreshUnread();
}

export function applyDeleted(change) {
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

// A click on a browser notification opens the page at "#event-ID": the notification is
// brought into view and marked, from the pages of the history that hold it.
export async function showEventFromHash() {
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

$('events-read-all').addEventListener('click', markAllRead);
$('events-delete').addEventListener('click', deleteSelected);
$('events-delete-app').addEventListener('click', deleteApp);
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
