// The page's "My paired devices" section: lists the phones and browsers that get the user's
// pushes and unpairs them, and pairs this browser for Web Push through the service worker.
// Exports: loadDevices, postSubscription, registerWorker.

import { $, ask, call, element, fail, namesInWords, packageName, request, say, state } from './shared.js';
import { offerBrowserNotifications } from './live.js';

// What the push routes answer, in the words of the button that asked.
const PUSH_MESSAGES = {
  114: 'The appliance did not take this browser’s subscription. Please reload the page and try again.',
  503: 'Push notifications are not set up on this appliance yet. Ask your administrator.',
};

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
export async function loadDevices() {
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
export function registerWorker() {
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
export async function postSubscription(subscription) {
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

$('devices-unpair').addEventListener('click', unpairDevices);
$('push-subscribe').addEventListener('click', subscribeThisBrowser);
