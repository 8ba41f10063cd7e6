// The page's "Notification filters" section: per kind of notification, grouped by level,
// whether it goes by e-mail, to mobile devices or to the desktop. Administrators change them
// (for every user); the others read them.
// Exports: loadFilters, changedFilters.

import { $, call, element, fail, levelClass, packageName, say, state, withHost } from './shared.js';

const TARGETS = [['mail', 'E-mail'], ['mobile', 'Mobile'], ['desktop', 'Desktop']];

function levelOrder(levels) {
  const fixed = ['Important', 'Warning', 'Information'];
  return fixed.filter((l) => levels.includes(l))
    .concat(levels.filter((l) => !fixed.includes(l)).sort());
}

function filterTarget(filter, target, label, title) {
  const on = filter.entry[target] === true;
  const where = title + ' (' + packageName(filter.package) + ')';
  const data = { 'data-package': filter.package, 'data-name': filter.name, 'data-target': target };
  if (!state.admin) {
    // Read only: a tick that reads as on or off, not a greyed-out box.
    const node = element('span', null, Object.assign({ class: 'target', 'data-on': String(on) }, data));
    node.append(element('span', on ? '✓' : '–', { class: 'tick' + (on ? ' on' : ''), 'aria-hidden': 'true' }),
                element('span', label),
                element('span', (on ? ': on' : ': off') + ' for ' + where, { class: 'visually-hidden' }));
    return node;
  }
  const wrap = element('label', null, { class: 'target' });
  const box = element('input', null, Object.assign({ type: 'checkbox', 'aria-label': label + ': ' + where }, data));
  box.checked = on;
  filter.boxes[target] = { box, was: on };
  box.addEventListener('change', () => say('filters-status', ''));
  wrap.append(box, element('span', label, { 'aria-hidden': 'true' }));
  return wrap;
}

export async function loadFilters() {
  say('filters-status', '');
  $('filters-note').textContent = state.admin
    ? 'Choose where each kind of notification goes: e-mail, mobile devices or the desktop. The filters apply to every user.'
    : 'Where each kind of notification goes. Only administrators can change this; it applies to every user.';
  $('filters-save').hidden = !state.admin;
  $('filters-actions').hidden = !state.admin;
  let answer;
  try {
    answer = await call('Filter', 'list', { packages: state.packages.map((p) => p.id).join(',') });
  } catch (e) {
    $('filters-actions').hidden = false;
    fail('filters-status', e);
    return;
  }
  state.filters = [];
  state.filtersRead = true;
  const groups = [];
  for (const level of levelOrder(Object.keys(answer))) {
    const group = element('section', null, { class: 'filter-group', 'aria-labelledby': 'filters-' + level });
    const heading = element('h3', null, { id: 'filters-' + level });
    heading.append(element('span', level, { class: levelClass(level) }));
    group.append(heading);
    const rows = element('ul', null, { class: 'filter-rows', 'aria-label': level + ' notifications' });
    for (const entry of answer[level]) {
      const filter = { package: entry.pkg_name, name: entry.name, entry, boxes: {} };
      const title = withHost(entry.title || entry.name, entry.pkg_name);
      const row = element('li', null, { class: 'filter-row' });
      const name = element('div', null, { class: 'filter-name' });
      name.append(element('span', title, { class: 'filter-title' }),
                  element('span', packageName(entry.pkg_name), { class: 'filter-app' }));
      const targets = element('div', null, { class: 'targets' });
      for (const [target, label] of TARGETS) targets.append(filterTarget(filter, target, label, title));
      row.append(name, targets);
      rows.append(row);
      state.filters.push(filter);
    }
    if (answer[level].length) group.append(rows);
    else group.append(element('p', 'No notifications of this level.', { class: 'filters-empty' }));
    groups.push(group);
  }
  $('filters-tables').replaceChildren(...groups);
}

export function changedFilters() {
  const settings = [];
  for (const filter of state.filters) {
    const changed = TARGETS.some(([t]) => filter.boxes[t] && filter.boxes[t].box.checked !== filter.boxes[t].was);
    if (!changed) continue;
    const conf = TARGETS.filter(([t]) => filter.boxes[t].box.checked).map(([t]) => t);
    // An empty list would keep the stored one; a name that is no target stores "none".
    settings.push({ package: filter.package, name: filter.name, conf: conf.length ? conf : ['none'] });
  }
  return settings;
}

async function saveFilters() {
  const settings = changedFilters();
  if (!settings.length) {
    say('filters-status', 'Nothing was changed.', 'busy');
    return;
  }
  const button = $('filters-save');
  button.disabled = true;
  try {
    await call('Filter', 'set', { settings });
    await loadFilters();
    say('filters-status', settings.length === 1 ? 'Filters saved: one change.'
                                                : 'Filters saved: ' + settings.length + ' changes.');
  } catch (e) {
    fail('filters-status', e, { 101: 'The filters could not be stored. Nothing after the first failing app was saved; please try again.' });
  } finally {
    button.disabled = false;
  }
}

$('filters-save').addEventListener('click', saveFilters);
