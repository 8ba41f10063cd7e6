// The page's "My settings" section: per app, whether its notifications go by e-mail and to
// the mobile devices, the recipient and the mail provider; switching apps with unsaved
// changes asks first.
// Exports: loadSettings, settingsChanged.

import { $, ask, call, fail, packageName, say, state } from './shared.js';

function settingsFromForm() {
  return {
    email_enable: $('email_enable').checked,
    mobile_enable: $('mobile_enable').checked,
    email_provider: $('email_provider').value.trim(),
    email_recipient: $('email_recipient').value.trim(),
  };
}

export function settingsChanged() {
  return state.settingsLoaded !== null &&
         JSON.stringify(settingsFromForm()) !== JSON.stringify(state.settingsLoaded);
}

function recipientProblem(text) {
  $('email_recipient').setAttribute('aria-invalid', text ? 'true' : 'false');
  $('email_recipient-error').textContent = text;
}

export async function loadSettings() {
  say('settings-status', '');
  recipientProblem('');
  const chosen = $('settings-package').value;
  if (!chosen) return;
  try {
    const settings = await call('Settings', 'get', { package: chosen });
    if (chosen !== $('settings-package').value) return;  // another app was chosen meanwhile
    $('email_enable').checked = settings.email_enable === true;
    $('mobile_enable').checked = settings.mobile_enable === true;
    $('email_provider').value = typeof settings.email_provider === 'string' ? settings.email_provider : '';
    $('email_recipient').value = typeof settings.email_recipient === 'string' ? settings.email_recipient : '';
    state.settingsLoaded = settingsFromForm();
  } catch (e) {
    fail('settings-status', e);
  }
}

async function changeSettingsPackage() {
  const select = $('settings-package');
  if (settingsChanged()) {
    const leave = await ask({
      title: 'Discard your changes?',
      text: 'You changed the settings of ' + packageName(state.settingsPackage) +
            ' without saving them. They are lost if you switch to ' + packageName(select.value) + '.',
      ok: 'Discard changes', cancel: 'Keep editing',
    });
    if (!leave) {
      select.value = state.settingsPackage;
      select.focus();
      return;
    }
  }
  state.settingsPackage = select.value;
  state.settingsLoaded = null;
  await loadSettings();
}

async function saveSettings(event) {
  event.preventDefault();
  const values = settingsFromForm();
  const recipient = $('email_recipient');
  if (values.email_enable && !values.email_recipient) {
    recipientProblem('Enter the address to send e-mails to: e-mail cannot be turned on without a recipient.');
    say('settings-status', 'Not saved yet: e-mail needs a recipient.', 'error');
    recipient.focus();
    return;
  }
  if (values.email_recipient && recipient.validity.typeMismatch) {
    recipientProblem('This is not an e-mail address; it looks like name@example.com.');
    say('settings-status', 'Not saved yet: the recipient is not an e-mail address.', 'error');
    recipient.focus();
    return;
  }
  recipientProblem('');
  const params = { package: $('settings-package').value, email_enable: values.email_enable,
                   mobile_enable: values.mobile_enable };
  if (values.email_provider) params.email_provider = values.email_provider;
  if (values.email_recipient) params.email_recipient = values.email_recipient;
  const button = event.submitter || $('settings-form').querySelector('button');
  button.disabled = true;
  say('settings-status', 'Saving…', 'busy');
  try {
    await call('Settings', 'set', params);
    state.settingsLoaded = values;
    say('settings-status', 'Settings saved for ' + packageName(params.package) + '.');
  } catch (e) {
    fail('settings-status', e);
  } finally {
    button.disabled = false;
  }
}

$('settings-form').addEventListener('submit', saveSettings);
$('settings-package').addEventListener('change', changeSettingsPackage);
$('email_recipient').addEventListener('input', () => recipientProblem(''));
