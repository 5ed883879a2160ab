// Finding and reading a device: the automatic search, device cards, the cable
// picker, the read with its outcomes, plugged-in devices and the Suunto offer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, dive, DEVICE_BLE, DEVICE_SERIAL } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser.close());

const discoverCount = async (d) => (await d.calls('discover')).length;

async function runUntilQuiet(d) {
  let seen = -1;
  for (let i = 0; i < 40 && seen !== (await discoverCount(d)); i++) {
    seen = await discoverCount(d);
    await d.page.clock.runFor(2600);
  }
}

test('the automatic search gives up after 24 empty answers', async () => {
  const d = await openPage(browser, { clock: Date.now(), answers: { discover: { value: [] } } });
  await d.waitForCalls('discover');
  assert.match(await d.text('#search-status'), /Nothing yet — still looking\. Bluetooth watches are only visible while their connect screen is open\.|Looking for your dive computer/);
  await runUntilQuiet(d);
  assert.equal(await discoverCount(d), 24);
  assert.equal(await d.text('#search-status'), 'Nothing found. Wake the watch on its connect screen, or plug the cable in, then scan again.');
  assert.equal(await d.visible('#scan-again'), true);
  for (const call of await d.calls('discover')) assert.deepEqual(call.args, { scanSecs: 8 });

  await d.page.click('#scan-again');
  await d.page.clock.runFor(2600);
  assert.ok((await discoverCount(d)) > 24, 'Scan again starts a new run');
  await d.close();
});

test('hiding the window stops the search; showing it starts a fresh run', async () => {
  const d = await openPage(browser, { clock: Date.now(), answers: { discover: { value: [] } } });
  await d.waitForCalls('discover');
  await d.page.clock.runFor(2600);
  await d.setHidden(true);
  const atHide = await discoverCount(d);
  await d.page.clock.runFor(30000);
  assert.equal(await discoverCount(d), atHide);
  await d.setHidden(false);
  await d.waitForCalls('discover', atHide + 1);
  await runUntilQuiet(d);
  assert.equal(await discoverCount(d), atHide + 24);
  await d.close();
});

test('two devices found: others first, the serial port last', async () => {
  const d = await openPage(browser, { answers: { discover: { value: [DEVICE_SERIAL, DEVICE_BLE] } } });
  await d.page.waitForSelector('.device');
  assert.equal(await d.text('#search-status'), 'Found these — select yours to read the dives.');
  const groups = await d.page.locator('#devices .group-label').allTextContents();
  assert.deepEqual(groups, ['Ready to import', 'On a cable — pick the model']);
  const names = await d.page.locator('.device strong').allTextContents();
  assert.deepEqual(names, ['Shearwater Perdix 2', 'FT232R USB UART']);
  assert.deepEqual(await d.page.locator('.device .kind').allTextContents(), ['Bluetooth', 'Cable']);
  assert.equal(await d.visible('#ways'), false);
  assert.equal(await d.visible('#scan-again'), true);
  await d.close();
});

test('one device found, and a failed scan', async (t) => {
  await t.test('one', async () => {
    const d = await openPage(browser, { answers: { discover: { value: [DEVICE_BLE] } } });
    await d.page.waitForSelector('.device');
    assert.equal(await d.text('#search-status'), 'Found it — select it to read the dives.');
    await d.close();
  });
  await t.test('failed', async () => {
    const d = await openPage(browser, { answers: { discover: { error: 'bluetooth adapter is off' } } });
    await d.page.waitForSelector('#search-error:visible');
    assert.equal(await d.text('#search-status'), 'The scan could not run.');
    assert.equal(await d.text('#search-error'), 'bluetooth adapter is off');
    assert.equal(await d.visible('#scan-again'), true);
    await d.close();
  });
});

test('device card names and second lines', async () => {
  const d = await openPage(browser);
  const cases = [
    [{ vendor: '', product: '', label: 'COM3', transport: 'serial' }, 'COM3', 'Select to choose which computer is on this cable'],
    [{ vendor: ' Suunto ', product: '', label: 'Suunto EON Steel', transport: 'usbhid' }, 'Suunto', ''],
    [{ vendor: 'Garmin', product: 'garmin Descent Mk3', label: 'Descent', transport: 'garmin' }, 'garmin Descent Mk3', 'Descent'],
    [{ vendor: 'Shearwater', product: 'Teric', label: 'Teric 1A2B', transport: 'ble' }, 'Shearwater Teric', 'Teric 1A2B'],
    [{ vendor: '', product: 'Nemo', label: 'nemo on ttyUSB0', transport: 'serial' }, 'Nemo', 'Select to choose which computer is on this cable'],
    [{ vendor: '', product: 'Nemo', label: 'FTDI', transport: 'serial' }, 'Nemo', 'FTDI'],
  ];
  for (const [device, name, second] of cases) {
    assert.equal(await d.page.evaluate((dv) => displayName(dv), device), name);
    assert.equal(await d.page.evaluate((dv) => secondLine(dv), device), second);
  }
  await d.close();
});

const PAIRS = [['Suunto', 'D4i'], ['Suunto', 'Vyper'], ['Mares', 'Smart Apnea'], ['Mares', 'Puck Pro'],
  ['Cressi', 'Goa'], ['Cressi', 'Leonardo'], ['Shearwater', 'Teric'],
  ...Array.from({ length: 450 }, (_, i) => ['Generic', 'Model ' + i])];

test('the cable picker: shortlist, search, 400-row cap, choosing and downloading', async () => {
  const d = await openPage(browser, {
    answers: { discover: { value: [DEVICE_SERIAL] }, serial_models: { value: PAIRS }, download_dives: { hold: true } },
  });
  await d.page.click('.device');
  await d.page.waitForSelector('#picker:visible');
  assert.equal(await d.text('#picker-port'), DEVICE_SERIAL.label);
  assert.equal(await d.page.evaluate(() => document.activeElement.id), 'picker-search');
  await d.page.waitForSelector('#picker-list [data-model]');
  const shortlist = await d.page.locator('#picker-list [data-model]').allTextContents();
  assert.deepEqual(shortlist, ['D4i Suunto', 'Smart Apnea Mares', 'Goa Cressi', 'Teric Shearwater']);
  assert.equal(await d.text('#picker-list .info'), 'Searching shows every supported model.');
  assert.equal(await d.page.isDisabled('#picker-go'), true);

  const rowsFor = async (query) => {
    await d.page.fill('#picker-search', query);
    return d.page.locator('#picker-list [data-model]').count();
  };
  assert.equal(await rowsFor('  CRESSI '), 2);
  assert.equal(await rowsFor('generic'), 400);
  assert.equal(await rowsFor('mares puck'), 1);
  assert.equal(await rowsFor('zzz'), 0);
  assert.equal(await d.text('#picker-list'), 'No model matches that. Try the vendor name.');

  await rowsFor('puck');
  await d.page.click('#picker-list [data-model]');
  assert.deepEqual(await d.pref('lastModel'), ['Mares', 'Puck Pro']);
  assert.equal(await d.page.getAttribute('#picker-list [data-model]', 'aria-pressed'), 'true');
  await d.page.click('#picker-go');
  const [call] = await d.waitForCalls('download_dives');
  assert.deepEqual(call.args, { deviceId: DEVICE_SERIAL.id, all: false, vendor: 'Mares', product: 'Puck Pro' });
  assert.equal(await d.text('#read-title'), 'Mares Puck Pro');
  assert.deepEqual(await d.pref('lastDevice'), {
    id: DEVICE_SERIAL.id, transport: 'serial', label: DEVICE_SERIAL.label, shown: 'Mares Puck Pro', model: ['Mares', 'Puck Pro'],
  });
  assert.equal(await d.visible('#picker'), false);
  await d.close();
});

test('a remembered model off the shortlist is still chosen', async () => {
  const d = await openPage(browser, {
    storage: { lastModel: ['Suunto', 'Vyper'] },
    answers: { discover: { value: [DEVICE_SERIAL] }, serial_models: { value: PAIRS } },
  });
  await d.page.click('.device');
  await d.page.waitForSelector('#picker-list [data-model]');
  assert.equal(await d.page.isEnabled('#picker-go'), true);
  assert.equal(await d.page.locator('#picker-list [aria-pressed="true"]').count(), 0);
  await d.close();
});

test('serial_models failing keeps "loading models…" and asks again on reopening', async () => {
  const d = await openPage(browser, {
    answers: { discover: { value: [DEVICE_SERIAL] }, serial_models: [{ error: 'engine busy' }, { value: PAIRS }] },
  });
  await d.page.click('.device');
  await d.waitForCalls('serial_models');
  await d.settle();
  assert.equal(await d.text('#picker-list'), 'loading models…');
  await d.page.click('#picker-cancel');
  assert.equal(await d.visible('#picker'), false);
  await d.page.click('.device');
  await d.waitForCalls('serial_models', 2);
  await d.page.waitForSelector('#picker-list [data-model]');
  await d.close();
});

test('reading: progress, then an empty, failed or non-empty download', async (t) => {
  await t.test('empty, then read every dive again once', async () => {
    const d = await openPage(browser, { answers: { discover: { value: [DEVICE_BLE] }, download_dives: { value: [] } } });
    await d.page.click('.device');
    await d.page.waitForSelector('#no-new:visible');
    assert.match(await d.text('#no-new'), /No new dives\.\s*Every dive on this watch is already in your logbook\./);
    assert.equal(await d.visible('#stage-review'), false);
    assert.equal(await d.visible('#read-status'), false);
    assert.equal(await d.visible('#read-progress'), false);
    await d.page.click('#no-new-again');
    await d.waitForCalls('download_dives', 2);
    await d.page.waitForSelector('#no-new:visible');
    await d.page.click('#no-new-done');
    assert.equal(await d.visible('#stage-find'), true);
    await d.page.click('.device');
    const calls = await d.waitForCalls('download_dives', 3);
    assert.deepEqual(calls.map((c) => c.args.all), [false, true, false]);
    assert.deepEqual(calls[0].args, { deviceId: DEVICE_BLE.id, all: false });
    await d.close();
  });
  await t.test('failed', async () => {
    const d = await openPage(browser, { answers: { discover: { value: [DEVICE_BLE] }, download_dives: { error: 'download failed: timeout' } } });
    await d.page.click('.device');
    await d.page.waitForSelector('#back-row:visible');
    assert.equal(await d.text('#read-status'), 'stopped');
    assert.equal(await d.text('#read-error'), 'download failed: timeout');
    await d.page.click('#back-row [data-goto="help"]');
    assert.equal(await d.visible('#view-help'), true);
    await d.page.click('#tab-import');
    await d.page.click('#read-back');
    assert.equal(await d.visible('#stage-find'), true);
    await d.close();
  });
  await t.test('progress and a non-empty list with the note', async () => {
    const d = await openPage(browser, { answers: { discover: { value: [DEVICE_BLE] }, download_dives: { hold: true } } });
    await d.page.click('.device');
    await d.waitForHeld('download_dives');
    assert.equal(await d.text('#read-status'), 'connecting…');
    assert.equal(await d.text('#read-title'), 'Shearwater Perdix 2');
    assert.equal(await d.page.getAttribute('#rail [data-step="0"]', 'class'), 'step passed can-go');
    await d.emit('import-progress', { phase: 'downloading', current: 3, maximum: 10, dives: 1 });
    assert.equal(await d.text('#read-status'), 'downloading 3 of 10');
    assert.equal(await d.text('#big-count'), '1dive found');
    assert.deepEqual(await d.page.evaluate(() => [document.getElementById('read-progress').max, document.getElementById('read-progress').value]), [10, 3]);
    await d.emit('import-progress', { phase: 'finding activities', current: 0, maximum: 0, dives: 2 });
    assert.equal(await d.text('#read-status'), 'finding activities');
    assert.equal(await d.text('#big-count-label'), 'dives found');
    const note = 'Stopped at dives already in your logbook — anything older is already imported. Use “Re-read the whole watch” if older dives are missing.';
    await d.emit('download-note', note);
    await d.release('download_dives', { value: [dive(1), dive(2)] });
    await d.page.waitForSelector('#stage-review:visible');
    assert.equal(await d.text('#download-note'), note);
    assert.equal(await d.visible('#reread'), true);
    await d.page.click('#reread');
    const calls = await d.waitForCalls('download_dives', 2);
    assert.equal(calls[1].args.all, true);
    await d.close();
  });
});

test('a burst of progress events: every one is taken, the newest is drawn, the spinner is kept', async () => {
  const d = await openPage(browser, { answers: { discover: { value: [DEVICE_BLE] }, download_dives: { hold: true } } });
  await d.page.click('.device');
  await d.waitForHeld('download_dives');
  await d.emit('import-progress', { phase: 'downloading', current: 0, maximum: 4000, dives: 0 });
  const drawn = await d.page.evaluate(() => new Promise((resolve) => {
    const status = document.getElementById('read-status');
    const spinner = status.querySelector('.spin');
    let changes = 0;
    const watcher = new MutationObserver((records) => { changes += records.length; });
    watcher.observe(document.getElementById('stage-read'), { subtree: true, childList: true, characterData: true, attributes: true });
    // One evaluation, as the shell delivers what waited for a frame.
    for (let i = 1; i <= 4000; i++) {
      window.__fake.emit('import-progress', { phase: 'downloading', current: i, maximum: 4000, dives: Math.floor(i / 1000) });
    }
    requestAnimationFrame(() => {
      watcher.disconnect();
      resolve({ spinnerKept: status.querySelector('.spin') === spinner, changes, value: document.getElementById('read-progress').value });
    });
  }));
  assert.equal(drawn.spinnerKept, true);
  assert.equal(drawn.value, 4000);
  assert.ok(drawn.changes <= 4, 'one drawing for the whole burst, not one per event: ' + drawn.changes);
  assert.equal(await d.text('#read-status'), 'downloading 4000 of 4000');
  assert.equal(await d.text('#big-count'), '4dives found');
  await d.close();
});

test('a dead session before a read opens the dialog and reads nothing', async () => {
  const d = await openPage(browser, { answers: { discover: { value: [DEVICE_BLE] }, ensure_session: { value: false } } });
  await d.page.click('.device');
  await d.page.waitForSelector('#expired-dialog:visible');
  assert.equal(await d.text('#expired-title'), 'Signed out — sign in to continue');
  assert.equal((await d.calls('download_dives')).length, 0);
  assert.equal(await d.visible('#stage-find'), true);
  await d.close();
});

test('"Read every dive again" that meets an ended session does not carry over to the next read', async () => {
  const other = { ...DEVICE_BLE, id: 'ble:AA:BB:CC:DD:EE:02', label: 'Teric 11', product: 'Teric' };
  const d = await openPage(browser, {
    answers: { discover: { value: [DEVICE_BLE] }, download_dives: { value: [] }, ensure_session: [{ value: true }, { value: false }, { value: true }] },
  });
  await d.page.click('.device');
  await d.page.waitForSelector('#no-new:visible');
  await d.page.click('#no-new-again');
  await d.page.click('#expired-google');
  await d.page.waitForSelector('#expired-dialog', { state: 'hidden' });
  await d.emit('device-arrived', other);
  const calls = await d.waitForCalls('download_dives', 2);
  assert.deepEqual(calls.map((c) => [c.args.deviceId, c.args.all]), [[DEVICE_BLE.id, false], [other.id, false]]);
  await d.close();
});

test('a plugged-in device', async (t) => {
  await t.test('not on a serial port is read at once', async () => {
    const d = await openPage(browser, { answers: { download_dives: { hold: true } } });
    await d.waitForCalls('discover');
    await d.page.click('#tab-watches');
    await d.emit('device-arrived', DEVICE_BLE);
    const [call] = await d.waitForCalls('download_dives');
    assert.equal(call.args.deviceId, DEVICE_BLE.id);
    assert.equal(await d.visible('#view-import'), true);
    await d.close();
  });
  await t.test('a serial port opens the picker', async () => {
    const d = await openPage(browser, { answers: { serial_models: { value: PAIRS } } });
    await d.waitForCalls('discover');
    await d.emit('device-arrived', DEVICE_SERIAL);
    await d.page.waitForSelector('#picker:visible');
    assert.equal(await d.page.locator('.device').count(), 1);
    assert.equal((await d.calls('download_dives')).length, 0);
    await d.close();
  });
  await t.test('a cable plugged in while the search waits to retry keeps its picker', async () => {
    const d = await openPage(browser, { clock: Date.now(), answers: { discover: { value: [] }, serial_models: { value: PAIRS } } });
    await d.waitForCalls('discover');
    await d.settle();
    await d.emit('device-arrived', DEVICE_SERIAL);
    await d.page.waitForSelector('#picker:visible');
    await d.page.clock.runFor(10000);
    await d.settle();
    assert.equal(await d.visible('#picker'), true);
    assert.equal((await d.calls('discover')).length, 1, 'the automatic run ended');
    assert.equal(await d.page.locator('.device').count(), 1);
    await d.close();
  });
  await t.test('signed out, nothing happens', async () => {
    const { SIGNED_OUT } = await import('./harness.mjs');
    const d = await openPage(browser, { answers: { auth_status: { value: SIGNED_OUT } } });
    await d.waitForCalls('session_state');
    await d.emit('device-arrived', DEVICE_BLE);
    await d.waitForCalls('auth_status', 2);
    await d.settle();
    assert.equal((await d.calls('download_dives')).length, 0);
    assert.equal(await d.visible('#welcome'), true);
    await d.close();
  });
});

test('the Suunto offer', async (t) => {
  const d5 = { id: 'ble:D5', label: 'Suunto D5', vendor: 'Suunto', product: 'D5', transport: 'ble' };
  const cases = [
    { name: 'available, not connected', devices: [d5], status: { available: true, connected: false }, shown: true },
    { name: 'already connected', devices: [d5], status: { available: true, connected: true }, shown: false },
    { name: 'status fails', devices: [d5], status: { error: 'x' }, shown: false },
    { name: 'not a syncing Suunto', devices: [{ ...d5, product: 'Vyper' }], status: { available: true, connected: false }, shown: false, asked: false },
    { name: 'catalogue row decides', devices: [{ ...d5, product: 'Zoop' }], catalogue: [{ vendor: 'Suunto', product: 'zoop', transports: ['ble'], route: 'direct', note: null }], status: { available: true, connected: false }, shown: true },
    { name: 'remembered last device', devices: [], last: { id: 'ble:x', transport: 'ble', label: 'x', shown: 'Suunto  Ocean', model: null }, status: { available: true, connected: false }, shown: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const answers = {
        discover: { value: c.devices },
        suunto_status: 'error' in c.status ? c.status : { value: c.status },
      };
      if (c.catalogue) answers.supported_models = { value: c.catalogue };
      const d = await openPage(browser, { answers, storage: c.last ? { lastDevice: c.last } : {} });
      await d.waitForCalls('discover');
      await d.settle();
      assert.equal(await d.visible('#suunto-offer'), c.shown);
      if (c.asked === false) assert.equal((await d.calls('suunto_status')).length, 0);
      if (c.shown) {
        await d.page.click('#suunto-setup');
        await d.waitForCalls('open_suunto_connect');
        await d.page.click('#suunto-later');
        assert.equal(await d.visible('#suunto-offer'), false);
        const searches = (await d.calls('discover')).length;
        if (await d.visible('#scan-again')) await d.page.click('#scan-again');
        await d.waitForCalls('discover', searches + 1);
        await d.settle();
        assert.equal(await d.visible('#suunto-offer'), false, 'dismissed for the life of the page');
      }
      await d.close();
    });
  }
});

test('the rail goes back to Connect but never to Read the watch', async () => {
  const d = await openPage(browser, { answers: { discover: { value: [DEVICE_BLE] }, download_dives: { value: [dive(1)] } } });
  await d.page.click('.device');
  await d.page.waitForSelector('#stage-review:visible');
  assert.equal(await d.page.getAttribute('#rail [data-step="1"]', 'aria-disabled'), 'true');
  await d.page.click('#rail [data-step="1"]', { force: true });
  assert.equal(await d.visible('#stage-review'), true);
  await d.page.click('#rail [data-step="0"]');
  assert.equal(await d.visible('#stage-find'), true);
  await d.close();
});
