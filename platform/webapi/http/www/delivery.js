// The page's "Delivery" section, for administrators only: what waits, was sent and failed
// per channel, the latest failures (each can be tried again), and a test mail through one of
// the relays.
// Exports: loadDelivery.

import { $, element, fail, relativeTime, request, say, state } from './shared.js';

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

export async function loadDelivery() {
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

$('delivery-refresh').addEventListener('click', loadDelivery);
$('test-mail-form').addEventListener('submit', sendTestMail);
