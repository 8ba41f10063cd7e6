// The page's settings: quiet hours and the mail digest, a user's delivery settings per app
// (refused without a recipient, asked before losing changes), and the shared filters.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fixture = require('./page_fixture');

const { SIZES, succeed, checkScreen, feedback, ready, logIn } = fixture;

before(fixture.start);
after(fixture.stop);

for (const size of SIZES) {
  test(`quiet hours and the mail digest are saved and shown again (${size.name})`, async () => {
    const { context, page } = await logIn('bob', size);
    const section = page.locator('#quiet-section');
    assert.equal(await section.getByLabel('Hold notifications during quiet hours').isChecked(), false);
    assert.equal(await section.getByLabel('From').inputValue(), '22:00');
    assert.match(await page.locator('#quiet_zone-hint').innerText(), /appliance’s: \S+\./);
    await section.getByLabel('Hold notifications during quiet hours').check();
    await section.getByLabel('From').fill('21:30');
    await section.getByLabel('Until').fill('06:45');
    await section.getByLabel('pushes to my browsers').uncheck();
    await section.getByLabel('Time zone').fill('Mars/Olympus');
    await section.getByLabel('E-mail', { exact: true }).selectOption('daily');
    await section.getByRole('button', { name: 'Save quiet hours' }).click();
    await feedback(page, '#quiet-status', 'Not saved: check the times');
    await checkScreen(page, size, '30-quiet-refused');
    await section.getByLabel('Time zone').fill('Europe/Berlin');
    await section.getByRole('button', { name: 'Save quiet hours' }).click();
    await feedback(page, '#quiet-status', 'Quiet hours saved.');
    await checkScreen(page, size, '31-quiet-saved');

    await page.reload();
    await ready(page);
    assert.equal(await section.getByLabel('Hold notifications during quiet hours').isChecked(), true);
    assert.equal(await section.getByLabel('From').inputValue(), '21:30');
    assert.equal(await section.getByLabel('Until').inputValue(), '06:45');
    assert.equal(await section.getByLabel('pushes to my browsers').isChecked(), false);
    assert.equal(await section.getByLabel('pushes to my phones').isChecked(), true);
    assert.equal(await section.getByLabel('Time zone').inputValue(), 'Europe/Berlin');
    assert.equal(await section.getByLabel('E-mail', { exact: true }).inputValue(), 'daily');
    // Back as it was, for the other tests.
    await section.getByLabel('Hold notifications during quiet hours').uncheck();
    await section.getByLabel('From').fill('22:00');
    await section.getByLabel('Until').fill('07:00');
    await section.getByLabel('pushes to my browsers').check();
    await section.getByLabel('Time zone').fill('');
    await section.getByLabel('E-mail', { exact: true }).selectOption('off');
    await section.getByRole('button', { name: 'Save quiet hours' }).click();
    await feedback(page, '#quiet-status', 'Quiet hours saved.');
    await context.close();
  });
}

for (const size of SIZES) {
  test(`a user saves settings, is stopped without a recipient, and is asked before losing changes (${size.name})`, async () => {
    const { context, page } = await logIn('alice', size);
    await succeed('alice', 'Settings', 'set', { package: 'BackupCenter', email_enable: false, mobile_enable: false });
    const select = page.getByLabel('App', { exact: true });
    await select.selectOption('BackupCenter');
    await page.waitForFunction(() => document.getElementById('email_recipient').value === '');
    await page.getByLabel('by e-mail').check();
    await page.getByRole('button', { name: 'Save settings' }).click();
    await feedback(page, '#settings-status', 'Not saved yet: e-mail needs a recipient.');
    await feedback(page, '#email_recipient-error', 'cannot be turned on without a recipient');
    assert.equal(await page.getByLabel('Recipient').getAttribute('aria-invalid'), 'true');
    await checkScreen(page, size, '06-settings-no-recipient');
    assert.equal((await succeed('alice', 'Settings', 'get', { package: 'BackupCenter' })).email_enable, false);

    await page.getByLabel('Recipient').fill('alice@example.com');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await feedback(page, '#settings-status', 'Settings saved for Backup Center.');
    assert.equal(await page.locator('#settings-status.ok').count(), 1);
    await checkScreen(page, size, '07-settings-saved');

    // Unsaved changes: switching apps asks; "Keep editing" stays, "Discard" switches.
    await page.getByLabel('to my mobile devices').check();
    await select.selectOption('qor');
    const dialog = page.getByRole('dialog', { name: 'Discard your changes?' });
    await dialog.waitFor();
    await checkScreen(page, size, '08-settings-unsaved', { fullPage: false });
    await dialog.getByRole('button', { name: 'Keep editing' }).click();
    await page.waitForFunction(() => document.getElementById('settings-package').value === 'BackupCenter');
    assert.equal(await page.getByLabel('to my mobile devices').isChecked(), true);
    await select.selectOption('qor');
    await dialog.getByRole('button', { name: 'Discard changes' }).click();
    await page.waitForFunction(() => document.getElementById('email_recipient').value === '');
    assert.equal(await page.getByLabel('by e-mail').isChecked(), false);

    await page.reload();
    await ready(page);
    await select.selectOption('BackupCenter');
    await page.waitForFunction(() => document.getElementById('email_recipient').value !== '');
    assert.equal(await page.getByLabel('by e-mail').isChecked(), true);
    assert.equal(await page.getByLabel('to my mobile devices').isChecked(), false);
    assert.equal(await page.getByLabel('Recipient').inputValue(), 'alice@example.com');
    await context.close();
  });
}

for (const size of SIZES) {
  test(`an ordinary user sees the filters read-only and an administrator changes one (${size.name})`, async () => {
    const alice = await logIn('alice', size);
    const ticks = alice.page.locator('#filters-tables .target[data-on]');
    await ticks.first().waitFor();
    assert.equal(await alice.page.locator('#filters-tables input').count(), 0);
    assert.equal(await alice.page.getByRole('button', { name: 'Save filters' }).isHidden(), true);
    await alice.page.getByText('Only administrators can change this').waitFor();

    const admin = await logIn('admin', size);
    const selector = '#filters-tables input[data-package="qor"][data-name="TestMail"][data-target="desktop"]';
    const box = admin.page.locator(selector);
    const was = await box.isChecked();
    await box.setChecked(!was);
    await admin.page.getByRole('button', { name: 'Save filters' }).click();
    await feedback(admin.page, '#filters-status', 'Filters saved: one change.');
    await checkScreen(admin.page, size, '14-filters-saved', { fullPage: false });
    await admin.page.reload();
    await ready(admin.page);
    assert.equal(await box.isChecked(), !was);

    // Filters are shared: the ordinary user sees the change, still read-only.
    await alice.page.reload();
    await ready(alice.page);
    const seen = alice.page.locator('#filters-tables .target[data-package="qor"][data-name="TestMail"][data-target="desktop"]');
    assert.equal(await seen.getAttribute('data-on'), String(!was));
    await alice.context.close();
    await admin.context.close();
  });
}
