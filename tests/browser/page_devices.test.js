// The page's paired devices: unpairing asks first, naming the devices, and never lists
// another user's.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fixture = require('./page_fixture');

const { SIZES, succeed, pairDevice, checkScreen, feedback, logIn } = fixture;

before(fixture.start);
after(fixture.stop);

for (const size of SIZES) {
  test(`unpairing asks first, naming the devices (${size.name})`, async () => {
    await pairDevice('alice', 'alice-phone', 'Alice phone');
    await pairDevice('alice', 'alice-tablet', 'Alice tablet');
    const { context, page } = await logIn('alice', size);
    const names = () => page.locator('#devices-list .device-name').allInnerTexts();
    assert.deepEqual(await names(), ['Alice phone', 'Alice tablet']);  // never Bob's

    await page.getByRole('button', { name: 'Unpair selected devices' }).click();
    await feedback(page, '#devices-status', 'Select the devices to unpair first.');

    await page.getByLabel('Alice phone').check();
    await page.getByRole('button', { name: 'Unpair selected devices' }).click();
    const dialog = page.getByRole('dialog', { name: 'Unpair Alice phone?' });
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Alice phone/);
    await checkScreen(page, size, '12-devices-unpair-asks', { fullPage: false });
    await dialog.getByRole('button', { name: 'Keep paired' }).click();
    await feedback(page, '#devices-status', 'Nothing was unpaired.');
    assert.equal((await succeed('alice', 'Device', 'list', {})).count, 2);

    await page.getByLabel('Alice tablet').check();
    await page.getByRole('button', { name: 'Unpair selected devices' }).click();
    const both = page.getByRole('dialog', { name: 'Unpair 2 devices?' });
    assert.deepEqual(await both.locator('li').allInnerTexts(), ['Alice phone', 'Alice tablet']);
    await both.getByRole('button', { name: 'Unpair devices' }).click();
    await feedback(page, '#devices-status', 'Unpaired Alice phone and Alice tablet.');
    await page.locator('#devices-empty').waitFor();
    await checkScreen(page, size, '13-devices-unpaired');
    assert.equal((await succeed('alice', 'Device', 'list', {})).count, 0);
    assert.equal((await succeed('bob', 'Device', 'list', {})).count, 1);
    await context.close();
  });
}
