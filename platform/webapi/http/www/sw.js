// The page's service worker: shows each Web Push of the appliance as a notification, and a
// click on one brings the page to that notification. The push's payload is UTF-8 JSON
// {"id", "package", "tag", "title", "message", "sent_time", "level"}, already in the user's
// language.
'use strict';

const GENERIC = { title: 'Notifications', body: 'You have a new notification. Open the page to read it.' };

// The payload as a notification; a push without one that can be used still shows one, since
// every push must show something.
function fromPush(data) {
  let event = null;
  try { event = data ? data.json() : null; } catch (e) { /* not JSON */ }
  if (!event || typeof event !== 'object') return { title: GENERIC.title, options: { body: GENERIC.body, data: { url: '/' } } };
  const title = typeof event.title === 'string' && event.title ? event.title : GENERIC.title;
  const body = typeof event.message === 'string' ? event.message : '';
  const id = Number.isInteger(event.id) && event.id > 0 ? event.id : null;
  const options = {
    body: body || (title === GENERIC.title ? GENERIC.body : ''),
    icon: '/icon-192.png',
    // The page's own pop-up of the same notification uses the same tag: one replaces the other.
    tag: id !== null ? 'pn-' + id : undefined,
    data: { url: id !== null ? '/#event-' + id : '/', id },
  };
  if (Number.isFinite(event.sent_time)) options.timestamp = event.sent_time * 1000;
  // An important one stays until it is seen; an informational one comes without a sound.
  if (['Important', 'Error', 'Critical'].includes(event.level)) options.requireInteraction = true;
  if (event.level === 'Information') options.silent = true;
  return { title, options };
}

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('push', (event) => {
  const { title, options } = fromPush(event.data);
  event.waitUntil(self.registration.showNotification(title, options));
});

// An open page is brought forward and told which notification to show; without one, the
// page opens at it.
async function openAt(data) {
  const pages = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  const open = pages.find((page) => new URL(page.url).origin === self.location.origin);
  if (!open) return self.clients.openWindow(new URL(data.url || '/', self.location.origin).href);
  // Focus is the browser's to grant (a click on the notification does); the page shows the
  // notification either way.
  try { await open.focus(); } catch (e) { /* not granted */ }
  if (data.id) open.postMessage({ type: 'show-event', id: data.id });
  return open;
}

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(openAt(event.notification.data || {}));
});
