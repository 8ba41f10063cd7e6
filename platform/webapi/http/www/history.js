// The list of the page's "My notifications" section: its pages (of the history, or of a
// search), each notification as it is shown, what is new or unread and the counts in the
// title, the app shown, "Show more", and the test notification and message of one's own.
// Exports: history, keepsReadState, renderEvent, showReadState, itemOf, refreshUnread,
// loadUnread, markSeen, showListState, loadHistory, tickTimes.

import { $, call, element, exactTime, fail, levelClass, packageName, relativeTime, request, say,
         state, withHost } from './shared.js';

const PAGE_SIZE = 20;
const SEEN_AFTER_MS = 5000;  // in view this long, a new notification counts as seen

export const history = { view: '', items: [], more: false, pulled: null, shown: 0, generation: 0,
                         search: null };  // search: {q, level, read} while the list shows a search

function isNew(id) {
  return !state.seen.has(id) && (state.unseen.has(id) || (state.watermark !== null && id > state.watermark));
}

// Notifications of a host that keeps read state carry "read"; the others are new by id.
export function keepsReadState(event) {
  return typeof event.read === 'boolean';
}

export function renderEvent(event) {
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

export function showReadState(item, event) {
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

export function itemOf(id) {
  return $('events-list').querySelector('li.event[data-id="' + id + '"]');
}


// The counts of the host, asked again after every change: a change of another screen and a
// new notification may cross, and the host's answer is the truth.
let unreadAsking = null;
let unreadAgain = false;
export function refreshUnread() {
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
export async function loadUnread() {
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

export function markSeen(id) {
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
export function showListState() {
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

export async function loadHistory(reset) {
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

// --- a search's pages ------------------------------------------------------------------

const SEARCH_MESSAGES = {
  114: 'Search for one or more words of letters or digits, at most 200 characters and 16 words.',
};

async function searchPage(view, before) {
  const query = new URLSearchParams({ q: history.search.q, limit: String(PAGE_SIZE),
                                      read: history.search.read });
  if (history.search.level) query.set('level', history.search.level);
  if (view) query.set('package', view);
  if (before !== undefined) query.set('before', String(before));
  return request('/webapi/notifications/search?' + query);
}

// --- the section's buttons -------------------------------------------------------------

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

// The times shown ("5 minutes ago") as time goes on.
export function tickTimes() {
  for (const time of document.querySelectorAll('#events-list time[data-sent]')) {
    time.textContent = relativeTime(Number(time.dataset.sent));
  }
}

$('events-package').addEventListener('change', refreshHistory);
$('events-refresh').addEventListener('click', refreshHistory);
$('events-test').addEventListener('click', sendTest);
$('own-form').addEventListener('submit', sendOwn);
$('events-more').addEventListener('click', showMore);
