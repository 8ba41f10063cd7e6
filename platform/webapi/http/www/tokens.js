// The page's "Access tokens" section: makes a token (shown once, with commands to copy that
// use it on this host), lists the user's tokens with their last use, and revokes them.
// Exports: loadTokens.

import { $, API, ask, element, exactTime, fail, relativeTime, request, say } from './shared.js';

const TOKEN_SCOPES = {
  send: 'Sends you notifications',
  read: 'Reads your notifications',
  all: 'Everything you may do',
};
const TOKEN_MESSAGES = {
  114: 'Give the token a name of up to 64 characters, without line breaks.',
  409: 'You hold as many tokens as you may. Revoke one you no longer use first.',
};

// Commands that use the token on this host, for what its scope allows.
function tokenExamples(token, scope) {
  const origin = location.origin;
  const auth = "-H 'Authorization: Bearer " + token + "'";
  const examples = [];
  if (scope === 'send' || scope === 'all') {
    const body = JSON.stringify({
      api: API + 'Event', version: 1, method: 'fire',
      params: { package: 'qor', tag: 'CustomMessage',
                extra_info: { title: 'Backup', message: 'The nightly backup is done.', level: 'Information' } },
    });
    examples.push(['Send yourself a message',
      'curl -s ' + auth + " -H 'Content-Type: application/json' \\\n  -d '" + body + "' \\\n  " +
      origin + '/webapi/entry']);
  }
  if (scope === 'read' || scope === 'all') {
    examples.push(['Read your newest notifications',
      'curl -s ' + auth + " \\\n  '" + origin + "/webapi/notifications?limit=20'"]);
  }
  return examples;
}

function showMadeToken(made) {
  $('token-text').textContent = made.token;
  const blocks = tokenExamples(made.token, made.scope).map(([title, command], index) => {
    const id = 'token-example-' + index;
    const block = element('div');
    const copyable = element('div', null, { class: 'copyable' });
    copyable.append(element('pre', command, { id, 'aria-label': title }),
                    element('button', 'Copy command', { type: 'button', class: 'secondary copy', 'data-copy': id }));
    block.append(element('p', title, { class: 'hint' }), copyable);
    return block;
  });
  $('token-examples').replaceChildren(...blocks);
  say('token-copy-status', '');
  $('token-made').hidden = false;
}

async function copyText(button) {
  const text = $(button.dataset.copy).textContent;
  try {
    await navigator.clipboard.writeText(text);
    say('token-copy-status', button.textContent === 'Copy token' ? 'The token is copied.' : 'The command is copied.');
  } catch (e) {
    // Without the clipboard (plain HTTP under another name): select it for the keyboard.
    const range = document.createRange();
    range.selectNodeContents($(button.dataset.copy));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    say('token-copy-status', 'Press Ctrl+C (or ⌘C) to copy the selected text.', 'busy');
  }
}

export async function loadTokens() {
  let answer;
  try {
    answer = await request('/webapi/tokens');
  } catch (e) {
    fail('tokens-status', e);
    return;
  }
  const items = answer.list.map((token) => {
    const item = element('li', null, { class: 'token', 'data-id': String(token.id) });
    const text = element('span', null, { class: 'token-text' });
    const used = token.last_used
      ? 'last used ' + relativeTime(token.last_used) : 'never used';
    text.append(element('span', token.name, { class: 'token-name' }),
                element('span', TOKEN_SCOPES[token.scope] + ' · made ' + relativeTime(token.created) +
                        ' · ' + used, { class: 'token-meta', title: exactTime(token.created) }));
    const revoke = element('button', 'Revoke', { type: 'button', class: 'secondary revoke',
                                                 'aria-label': 'Revoke ' + token.name });
    revoke.addEventListener('click', () => revokeToken(token));
    item.append(text, revoke);
    return item;
  });
  $('tokens-list').replaceChildren(...items);
  $('tokens-list').hidden = !items.length;
  $('tokens-empty').hidden = items.length > 0;
}

async function makeToken(event) {
  event.preventDefault();
  const name = $('token-name').value.trim();
  $('token-name-error').textContent = '';
  $('token-name').removeAttribute('aria-invalid');
  if (!name) {
    $('token-name-error').textContent = 'Give the token a name.';
    $('token-name').setAttribute('aria-invalid', 'true');
    $('token-name').focus();
    return;
  }
  const button = $('token-make');
  button.disabled = true;
  say('token-status', 'Making the token…', 'busy');
  try {
    const made = await request('/webapi/tokens/create', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, scope: $('token-scope').value }),
    });
    $('token-name').value = '';
    say('token-status', 'Made “' + made.name + '”.');
    showMadeToken(made);
    await loadTokens();
  } catch (e) {
    fail('token-status', e, TOKEN_MESSAGES);
  } finally {
    button.disabled = false;
  }
}

async function revokeToken(token) {
  const sure = await ask({
    title: 'Revoke ' + token.name + '?',
    text: 'Whatever uses this token can no longer reach the appliance with it:',
    names: [token.name], ok: 'Revoke token', cancel: 'Keep it',
  });
  if (!sure) return;
  try {
    await request('/webapi/tokens/revoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: token.id }),
    });
    say('tokens-status', 'Revoked “' + token.name + '”.');
  } catch (e) {
    fail('tokens-status', e, { 404: 'That token was already revoked.' });
  }
  await loadTokens();
}

$('token-form').addEventListener('submit', makeToken);
$('token-made').addEventListener('click', (event) => {
  const button = event.target.closest('button.copy');
  if (button) copyText(button);
});
