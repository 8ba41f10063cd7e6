// The search of "My notifications": the list follows the search field (its words, the level
// and the read state, a moment after typing pauses), and "Clear search" brings the history back.
// Exports nothing: it binds the search form.

import { $, say } from './shared.js';
import { history, loadHistory } from './history.js';

const SEARCH_DELAY_MS = 300;  // typing pauses this long before the list follows it
let searchTimer = null;

// The list follows the search field: its words and filters, or the history once it is empty.
async function runSearch() {
  clearTimeout(searchTimer);
  searchTimer = null;
  const q = $('search-q').value.trim();
  const next = q ? { q, level: $('search-level').value, read: $('search-read').value } : null;
  const same = JSON.stringify(next) === JSON.stringify(history.search);
  if (same && next) return;
  history.search = next;
  $('search-clear').hidden = !next;
  say('events-status', '');
  if (!next && same) return;
  if (!await loadHistory(true) || !history.search) return;
  const found = history.items.length;
  say('events-status', found === 0 ? 'No notifications match “' + q + '”.'
    : (history.more ? 'Showing the newest ' + found + ' that match “' : found === 1
      ? '1 notification matches “' : found + ' notifications match “') + q + '”.', 'busy');
}

function searchSoon() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(runSearch, SEARCH_DELAY_MS);
}

async function clearSearch() {
  $('search-q').value = '';
  await runSearch();
  $('search-q').focus();
}

$('search-form').addEventListener('submit', (event) => { event.preventDefault(); runSearch(); });
$('search-q').addEventListener('input', searchSoon);
$('search-level').addEventListener('change', runSearch);
$('search-read').addEventListener('change', runSearch);
$('search-clear').addEventListener('click', clearSearch);
