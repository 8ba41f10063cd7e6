// The page's "Quiet hours and digests" section: the hours in which notifications are held,
// for which channels, in which time zone, and how e-mails are gathered into digests.
// Exports: loadDeliveryTimes.

import { $, ApiError, fail, request, say } from './shared.js';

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

export async function loadDeliveryTimes() {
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

$('quiet-form').addEventListener('submit', saveDeliveryTimes);
